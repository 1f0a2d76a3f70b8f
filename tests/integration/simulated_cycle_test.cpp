// Discover, subscribe, two updates and the aggregate delta against simulated drivers: every value
// read back from the delta is what the drivers reported minus what they reported before.
#include <gtest/gtest.h>

#include <cmath>

#include "korvane/Korvane.h"
#include "simulated_driver.h"
#include "support/leak_check.h"

namespace {

using vyl::Ref;
using namespace simulated;

class SimulatedCycleTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        QelProviderResetRegistry();
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        publishSimulatedDriver();
        LeakCheckTest::SetUp();
    }
    void TearDown() override {
        LeakCheckTest::TearDown();
        QelProviderResetRegistry();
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

    reportRound(0);
    Ref<VylMutableDictionaryRef> first(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    reportRound(1);
    Ref<VylMutableDictionaryRef> second(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(second.get(), nullptr);
    Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(first.get(), second.get(), &error));
    ASSERT_NE(delta.get(), nullptr);
    ASSERT_EQ(KorvaneGetChannelCount(delta.get()), 4);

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
                EXPECT_EQ(KorvaneStateGetInTransitions(sample, 0), 2);
                EXPECT_EQ(KorvaneStateGetInTransitions(sample, 1), 1);
                EXPECT_EQ(KorvaneStateGetResidency(sample, 0), 250);
                EXPECT_EQ(KorvaneStateGetResidency(sample, 1), 750);
                EXPECT_DOUBLE_EQ(KorvaneStateGetDutyCycle(sample, 0), 0.25);
                EXPECT_EQ(KorvaneStateGetCurrent(sample), 1);  // stamps 5 and 10
                break;
            case 3: {
                EXPECT_EQ(KorvaneHistogramGetBucketHits(sample, 0), 3);
                EXPECT_EQ(KorvaneHistogramGetBucketSum(sample, 0), 21);
                EXPECT_EQ(KorvaneHistogramGetBucketHits(sample, 1), 0);
                EXPECT_EQ(KorvaneHistogramGetBucketSum(sample, 1), INT64_MIN);  // hits unchanged
                EXPECT_EQ(KorvaneHistogramGetBucketHits(sample, 2), 1);
                EXPECT_EQ(KorvaneHistogramGetBucketSum(sample, 2), 27);  // earlier hits 0: the later sum
                int64_t low = -1, high = -1;
                EXPECT_EQ(KorvaneHistogramGetBucketBounds(sample, 2, &low, &high), KorvaneStatusOK);
                EXPECT_EQ(low, 20);
                EXPECT_EQ(high, 30);
                break;
            }
            case 4: {
                const int64_t expected[] = {1, 2, INT64_MIN, 0, 40, -5, 0, 0};
                for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(KorvaneArrayGetValueAtIndex(sample, i), expected[i]) << i;
                break;
            }
            default:
                ADD_FAILURE() << "unexpected channel";
        }
        return 0;
    });
    EXPECT_EQ(seen, 4);
    // The earlier and later samples still read their own values.
    KorvaneIterate(second.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        if (KorvaneChannelGetChannelID(sample) == 1) {
            EXPECT_EQ(KorvaneSimpleGetIntegerValue(sample, nullptr), 250);
        }
        return 0;
    });
    VylRelease(error);
}

}  // namespace
