// The simulated driver of the integration tests: one channel of each format (1 simple, 2 state,
// 3 histogram, 4 array) under entry 0x2a, and the values it reports in each round.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qel/QelProvider.h"
#include "qel/legend.h"
#include "support/wire.h"
#include "vyl/Vyl.h"

namespace simulated {

using vyl::Ref;
using korvane_test::typeWord;
inline constexpr uint64_t Milliseconds = QelUnitWord(kQelUnitSeconds, kQelScaleMilli);

// A driver with one channel of each format.
inline void publishSimulatedDriver() {
    // A histogram configuration: 3 linear buckets of 10.
    std::vector<uint8_t> config(16);
    const uint32_t base = 10;
    const int32_t count = 3;
    std::memcpy(config.data(), &base, 4);
    std::memcpy(config.data() + 12, &count, 4);
    qel::Legend legend;
    legend.group("Power", "", 2ull << 56);
    legend.channel(1, typeWord(1, 1), "Watts");
    legend.group("States", "", Milliseconds);
    legend.channel(2, typeWord(2, 2), "Mode");
    legend.group("Latency", "", Milliseconds, qel::LegendKind::Counter, config);
    legend.channel(3, typeWord(3, 3), "Lat");
    legend.group("Arrays", "", 0);
    legend.channel(4, typeWord(4, 2), "Vec");
    Ref<VylArrayRef> array(legend.create());
    Ref<VylDictionaryRef> properties(qel::Legend::properties(array.get()));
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
