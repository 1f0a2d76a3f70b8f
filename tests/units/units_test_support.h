// Helpers shared by the unit and name tests: channel records built from their parts, and the
// text of a string value.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/leak_check.h"
#include "support/text.h"
#include "units/units.h"

namespace units_test {

using vyl::Ref;

using korvane_test::text;

struct RecordParts {
    int64_t driverID = 0x2a;
    const char *driverName = "Sensor <id 0x2a>";
    int64_t channelID = 0x2b;
    uint64_t channelType = 0;
    const char *channelName = nullptr;
    const char *group = nullptr;
    const char *subGroup = nullptr;
    bool hasUnit = false;
    uint64_t unit = 0;
};

inline Ref<VylStringRef> str(const char *s) {
    return Ref<VylStringRef>(s ? VylStringCreateWithCString(nullptr, s, kVylStringEncodingUTF8) : nullptr);
}

// A channel record as the library builds it.
inline Ref<VylMutableDictionaryRef> makeRecord(const RecordParts &p) {
    auto name = str(p.channelName);
    Ref<VylMutableArrayRef> legend(korvane::_createLegendChannel(p.channelID, p.channelType, name.get(), nullptr));
    auto driverName = str(p.driverName);
    auto group = str(p.group);
    auto subGroup = str(p.subGroup);
    Ref<VylMutableDictionaryRef> info(p.hasUnit ? KorvaneCreateUnitInfo(p.unit) : nullptr);
    return Ref<VylMutableDictionaryRef>(korvane::_createChannel(p.driverID, driverName.get(), legend.get(),
                                                                group.get(), subGroup.get(), info.get(), nullptr));
}

}  // namespace units_test
