// Unit words, unit labels, channel names and descriptions.
#pragma once

#include <cstdint>

#include "channels/channels.h"
#include "qel/QelWire.h"

namespace korvane {

// The unit word of seconds: base unit 1, scale 0.
inline constexpr uint64_t UnitSeconds = QelUnitWord(kQelUnitSeconds, 0);
inline constexpr uint64_t UnitScaleMask = kQelUnitScaleMask;
inline constexpr uint64_t UnitBaseMask = kQelUnitBaseMask;

// The label of a unit word; null for NoValue or when the string cannot be made.
VylStringRef copyUnitLabel(uint64_t unit) noexcept;
// Multiplier and divisor of a scale (bits 56-63 ignored); StatusBadArgument for a hardware scale.
int32_t getFactorsFromScale(uint64_t scale, uint64_t *multiplier, uint64_t *divisor) noexcept;
// The text of an ID's printable bytes (zero bytes skipped), or null.
VylStringRef copyPrintableIDString(uint64_t id) noexcept;
// True when copyPrintableIDString(id) gives a text (when it can allocate): tells an ID without
// text from a text that could not be made.
bool idHasPrintableText(uint64_t id) noexcept;

}  // namespace korvane
