// The simulated driver of the integration tests: one channel of each format (1 simple, 2 state,
// 3 histogram, 4 array) under entry 0x2a, and the values it reports in each round.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <tuple>

#include "qel/QelProvider.h"
#include "support/wire.h"
#include "vyl/Vyl.h"

namespace simulated {

using vyl::Ref;
using korvane_test::typeWord;
inline constexpr uint64_t Milliseconds = QelUnitWord(kQelUnitSeconds, kQelScaleMilli);

inline VylNumberRef number(int64_t v) { return VylNumberCreate(nullptr, kVylNumberSInt64Type, &v); }

// One legend group {name, unit, config} with channels [id, type, name].
inline VylDictionaryRef group(const char *name, uint64_t unit, VylDataRef config,
                              std::initializer_list<std::tuple<int64_t, uint64_t, const char *>> channels) {
    VylMutableArrayRef list = VylArrayCreateMutable(nullptr, 0);
    for (auto [id, t, n] : channels) {
        Ref<VylNumberRef> idNumber(number(id)), typeNumber(number(int64_t(t)));
        Ref<VylStringRef> channelName(VylStringCreateWithCString(nullptr, n, kVylStringEncodingUTF8));
        const void *items[] = {idNumber.get(), typeNumber.get(), channelName.get()};
        Ref<VylArrayRef> channel(VylArrayCreate(nullptr, items, 3));
        VylArrayAppendValue(list, channel.get());
    }
    VylMutableDictionaryRef info = VylDictionaryCreateMutable(nullptr, 0);
    Ref<VylNumberRef> unitNumber(number(int64_t(unit)));
    VylDictionarySetValue(info, VYLSTR("KorvaneChannelUnit"), unitNumber.get());
    if (config) VylDictionarySetValue(info, VYLSTR("KorvaneChannelConfig"), config);
    Ref<VylStringRef> groupName(VylStringCreateWithCString(nullptr, name, kVylStringEncodingUTF8));
    const void *keys[] = {VYLSTR("KorvaneGroupName"), VYLSTR("KorvaneChannelInfo"), VYLSTR("KorvaneChannels")};
    const void *values[] = {groupName.get(), info, list};
    VylDictionaryRef result = VylDictionaryCreate(nullptr, keys, values, 3);
    VylRelease(info);
    VylRelease(list);
    return result;
}

// A driver with one channel of each format.
inline void publishSimulatedDriver() {
    // A histogram configuration: 3 linear buckets of 10.
    uint8_t config[16] = {};
    const uint32_t base = 10;
    const int32_t count = 3;
    std::memcpy(config, &base, 4);
    std::memcpy(config + 12, &count, 4);
    Ref<VylDataRef> configData(VylDataCreate(nullptr, config, 16));
    Ref<VylDictionaryRef> power(group("Power", (2ull << 56), nullptr, {{1, typeWord(1, 1), "Watts"}}));
    Ref<VylDictionaryRef> states(group("States", Milliseconds, nullptr, {{2, typeWord(2, 2), "Mode"}}));
    Ref<VylDictionaryRef> latency(group("Latency", Milliseconds, configData.get(), {{3, typeWord(3, 3), "Lat"}}));
    Ref<VylDictionaryRef> arrays(group("Arrays", 0, nullptr, {{4, typeWord(4, 2), "Vec"}}));
    const void *groups[] = {power.get(), states.get(), latency.get(), arrays.get()};
    Ref<VylArrayRef> legend(VylArrayCreate(nullptr, groups, 4));
    const void *keys[] = {VYLSTR("KorvaneLegendPublic"), VYLSTR("KorvaneLegend")};
    const void *values[] = {kVylBooleanTrue, legend.get()};
    Ref<VylDictionaryRef> properties(VylDictionaryCreate(nullptr, keys, values, 2));
    ASSERT_EQ(QelProviderPublishEntry("Sim", 0x2a, nullptr, properties.get(), nullptr), kQelReturnSuccess);
}

// The values the simulated driver reports in round r.
inline void reportRound(int r) {
    QelProviderSetElement(0x2a, 1, 0, 0, 100 + 150 * r, 0, 0, 0);
    QelProviderSetElement(0x2a, 2, 0, 5, 0x4f4e, 10 + 2 * r, 1000 + 250 * r, 0);        // "ON"
    QelProviderSetElement(0x2a, 2, 1, 9 + r, 0x4f4646, 20 + r, 3000 + 750 * r, 0);      // "OFF"
    QelProviderSetElement(0x2a, 3, 0, 0, 4 + 3 * r, 1, 9, 20 + 21 * r);                 // hits grow
    QelProviderSetElement(0x2a, 3, 1, 0, 7, 11, 19, 100);                               // unchanged
    QelProviderSetElement(0x2a, 3, 2, 0, r, 25, 29, 27 * r);                            // from 0 hits
    QelProviderSetElement(0x2a, 4, 0, 0, 1 + r, 2 * r, INT64_MIN, 7);
    QelProviderSetElement(0x2a, 4, 1, 0, r ? 40 : INT64_MIN, -5 * r, 0, 9);
}

}  // namespace simulated
