// Constant dictionary keys: static, immortal strings shared by every file of the library, so
// lookups cost no allocation and usually match on the pointer. The legend's keys are the wire
// names of qel/QelWire.h.
#pragma once

#include "qel/QelWire.h"
#include "vyl/Vyl.h"

namespace korvane::key {

// Defined only for the list below and undefined after it, so the short macro does not leak into
// the files that include this header.
#define KORVANE_KEY(id, text) VYL_CONSTANT_STRING(id, text)

KORVANE_KEY(KorvaneChannels, kQelLegendChannelsKey)
KORVANE_KEY(KorvaneDrivers, "KorvaneDrivers")
KORVANE_KEY(KorvaneChannelGroups, "KorvaneChannelGroups")
KORVANE_KEY(QueryOpts, "QueryOpts")
KORVANE_KEY(DriverID, "DriverID")
KORVANE_KEY(DriverName, "DriverName")
KORVANE_KEY(LegendChannel, "LegendChannel")
KORVANE_KEY(KorvaneGroupName, kQelLegendGroupNameKey)
KORVANE_KEY(KorvaneSubGroupName, kQelLegendSubGroupNameKey)
KORVANE_KEY(KorvaneChannelInfo, kQelLegendChannelInfoKey)
KORVANE_KEY(KorvaneChannelUnit, kQelLegendChannelUnitKey)
KORVANE_KEY(KorvaneChannelConfig, kQelLegendChannelConfigKey)
KORVANE_KEY(ChannelName, "ChannelName")
KORVANE_KEY(UnitLabel, "UnitLabel")
KORVANE_KEY(StateNames, "StateNames")
KORVANE_KEY(ProcessedChannelConfig, "ProcessedChannelConfig")
KORVANE_KEY(RawElements, "RawElements")
KORVANE_KEY(KorvaneLegendPublic, kQelLegendPublicKey)
KORVANE_KEY(KorvaneLegend, kQelLegendKey)
KORVANE_KEY(QelPropertyMatch, "QelPropertyMatch")
KORVANE_KEY(Format, "Format")
KORVANE_KEY(SimpleReport, "SimpleReport")
KORVANE_KEY(StateReport, "StateReport")
KORVANE_KEY(HistogramReport, "HistogramReport")
KORVANE_KEY(Unit, "Unit")
KORVANE_KEY(Units, "Units")
KORVANE_KEY(InTransitions, "InTransitions")
KORVANE_KEY(DutyCycle, "DutyCycle")
KORVANE_KEY(Residency, "Residency")
KORVANE_KEY(StateID, "StateID")
KORVANE_KEY(StateName, "StateName")
KORVANE_KEY(BucketIndex, "BucketIndex")
KORVANE_KEY(LowBound, "LowBound")
KORVANE_KEY(HighBound, "HighBound")
KORVANE_KEY(BucketHits, "BucketHits")
KORVANE_KEY(BucketMin, "BucketMin")
KORVANE_KEY(BucketMax, "BucketMax")
KORVANE_KEY(BucketSum, "BucketSum")
KORVANE_KEY(UnitScale, "UnitScale")
KORVANE_KEY(BaseUnitLabel, "BaseUnitLabel")
KORVANE_KEY(KorvaneChannelKind, kQelLegendChannelKindKey)
KORVANE_KEY(Kind, "Kind")
KORVANE_KEY(Level, kQelLegendChannelKindLevel)

#undef KORVANE_KEY

}  // namespace korvane::key
