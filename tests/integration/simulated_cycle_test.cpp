// Discover, subscribe, two updates and the aggregate delta against simulated drivers: every value
// read back from the delta is what the drivers reported minus what they reported before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "korvane/Korvane.h"
#include "qel/QelProvider.h"
#include "qel/legend.h"
#include "support/leak_check.h"
#include "support/wire.h"

namespace {

using vyl::Ref;

using korvane_test::typeWord;
constexpr uint64_t Milliseconds = QelUnitWord(kQelUnitSeconds, kQelScaleMilli);

class SimulatedCycleTest : public korvane_test::LeakCheckTest {
protected:
    // The driver is published before the base SetUp, so the registry's own objects are not counted
    // against the test. TearDown keeps the same order in reverse and checks before it empties the
    // registry.
    void SetUp() override {
        QelProviderResetRegistry();
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        publishDriver();
        LeakCheckTest::SetUp();
    }
    void TearDown() override {
        LeakCheckTest::TearDown();
        QelProviderResetRegistry();
    }

    // A driver with one channel of each format.
    static void publishDriver() {
        // A histogram configuration: 3 linear buckets of 10.
        std::vector<uint8_t> config(16);
        // The bucket width goes to byte 0 and the bucket count to byte 12, with the bytes between
        // left zero. Width 10 and count 3 give buckets starting at 0, 10 and 20.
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
    static void report(int r) {
        // The values are linear in r, so the factor of r is the expected delta: 100 in round 0 and
        // 250 in round 1 differ by 150.
        QelProviderSetElement(0x2a, 1, 0, 0, 100 + 150 * r, 0, 0, 0);
        QelProviderSetElement(0x2a, 2, 0, 5, 0x4f4e, 10 + 2 * r, 1000 + 250 * r, 0);        // "ON"
        // The stamp moves from 9 to 10 while the other state stays at 5, which makes this the
        // current state.
        QelProviderSetElement(0x2a, 2, 1, 9 + r, 0x4f4646, 20 + r, 3000 + 750 * r, 0);      // "OFF"
        QelProviderSetElement(0x2a, 3, 0, 0, 4 + 3 * r, 1, 9, 20 + 21 * r);                 // hits grow
        QelProviderSetElement(0x2a, 3, 1, 0, 7, 11, 19, 100);                               // unchanged
        QelProviderSetElement(0x2a, 3, 2, 0, r, 25, 29, 27 * r);                            // from 0 hits
        QelProviderSetElement(0x2a, 4, 0, 0, 1 + r, 2 * r, INT64_MIN, 7);
        // The first value goes from INT64_MIN to 40, covering an array value that only appears in
        // the later round; the last stays at 9 and so has a delta of 0.
        QelProviderSetElement(0x2a, 4, 1, 0, r ? 40 : INT64_MIN, -5 * r, 0, 9);
    }
};

TEST_F(SimulatedCycleTest, DeltaValuesAreTheDifferenceOfWhatTheDriverReported) {
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> channels(KorvaneCopyAllChannels(KorvaneQueryOptByGroup, &error));
    ASSERT_NE(channels.get(), nullptr);
    ASSERT_EQ(KorvaneGetChannelCount(channels.get()), 4);
    Ref<VylMutableDictionaryRef> subscribed;
    Ref<KorvaneSubscriptionRef> subscription(KorvaneCreateSubscription(nullptr, channels.get(), subscribed.out(), 0, &error));
    ASSERT_NE(subscription.get(), nullptr);

    // A report replaces the driver's values, so each sample has to be taken before the next round
    // is reported.
    report(0);
    Ref<VylMutableDictionaryRef> first(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    report(1);
    Ref<VylMutableDictionaryRef> second(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(second.get(), nullptr);
    Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(first.get(), second.get(), &error));
    ASSERT_NE(delta.get(), nullptr);
    ASSERT_EQ(KorvaneGetChannelCount(delta.get()), 4);

    // Counts the records visited, since the checks inside the walk would pass unnoticed if it
    // visited none.
    int seen = 0;
    KorvaneIterate(delta.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        ++seen;
        switch (KorvaneChannelGetChannelID(sample)) {
            case 1: {
                uint64_t unit = 0;
                EXPECT_EQ(KorvaneSimpleGetIntegerValue(sample, &unit), 150);
                EXPECT_EQ(unit, 2ull << 56);
                break;
            }
            case 2:
                EXPECT_EQ(KorvaneStateGetCount(sample), 2);
                // In-transitions go from 10 to 12 and from 20 to 21; residencies go from 1000 to
                // 1250 and from 3000 to 3750. The duty cycle is the state's share of the total:
                // 250 / (250 + 750) = 0.25.
                EXPECT_EQ(KorvaneStateGetInTransitions(sample, 0), 2);
                EXPECT_EQ(KorvaneStateGetInTransitions(sample, 1), 1);
                EXPECT_EQ(KorvaneStateGetResidency(sample, 0), 250);
                EXPECT_EQ(KorvaneStateGetResidency(sample, 1), 750);
                EXPECT_DOUBLE_EQ(KorvaneStateGetDutyCycle(sample, 0), 0.25);
                EXPECT_EQ(KorvaneStateGetCurrent(sample), 1);  // stamps 5 and 10
                break;
            case 3: {
                // Hits go from 4 to 7 and the sum from 20 to 41, giving 3 and 21.
                EXPECT_EQ(KorvaneHistogramGetBucketHits(sample, 0), 3);
                EXPECT_EQ(KorvaneHistogramGetBucketSum(sample, 0), 21);
                EXPECT_EQ(KorvaneHistogramGetBucketHits(sample, 1), 0);
                EXPECT_EQ(KorvaneHistogramGetBucketSum(sample, 1), INT64_MIN);  // hits unchanged
                EXPECT_EQ(KorvaneHistogramGetBucketHits(sample, 2), 1);
                EXPECT_EQ(KorvaneHistogramGetBucketSum(sample, 2), 27);  // earlier hits 0: the later sum
                int64_t low = -1, high = -1;
                // Bucket 2 runs from 2 * 10 to 3 * 10, and both bounds are read from the delta's
                // own record.
                EXPECT_EQ(KorvaneHistogramGetBucketBounds(sample, 2, &low, &high), KorvaneStatusOK);
                EXPECT_EQ(low, 20);
                EXPECT_EQ(high, 30);
                break;
            }
            case 4: {
                // Two elements of four values each, in order. INT64_MIN in both rounds stays
                // INT64_MIN, INT64_MIN followed by 40 gives 40, and the unchanged 7 and 9 give 0.
                const int64_t expected[] = {1, 2, INT64_MIN, 0, 40, -5, 0, 0};
                for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(KorvaneArrayGetValueAtIndex(sample, i), expected[i]) << i;
                break;
            }
            default:
                // Any other channel ID fails the test, so a stray record cannot slip by while the
                // count still comes to 4.
                ADD_FAILURE() << "unexpected channel";
        }
        return 0;
    });
    EXPECT_EQ(seen, 4);
    // The earlier and later samples still read their own values.
    KorvaneIterate(second.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        // Round 1 reported 100 + 150 = 250. Had the delta been written into the later sample, it
        // would read 150 here.
        if (KorvaneChannelGetChannelID(sample) == 1) {
            EXPECT_EQ(KorvaneSimpleGetIntegerValue(sample, nullptr), 250);
        }
        return 0;
    });
    VylRelease(error);
}

}  // namespace
