// Discover, subscribe, two updates and the aggregate delta against simulated drivers: every value
// read back from the delta is what the drivers reported minus what they reported before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "korvane/Korvane.h"
#include "qel/QelProvider.h"
#include "support/leak_check.h"
#include "support/wire.h"

namespace {

using vyl::Ref;

using korvane_test::typeWord;
constexpr uint64_t Milliseconds = QelUnitWord(kQelUnitSeconds, kQelScaleMilli);

// Returns a reference that the caller owns, hence the Ref around each use.
VylNumberRef number(int64_t v) { return VylNumberCreate(nullptr, kVylNumberSInt64Type, &v); }

// One legend group {name, unit, config} with channels [id, type, name].
VylDictionaryRef group(const char *name, uint64_t unit, VylDataRef config,
                       std::initializer_list<std::tuple<int64_t, uint64_t, const char *>> channels) {
    VylMutableArrayRef list = VylArrayCreateMutable(nullptr, 0);
    for (auto [id, t, n] : channels) {
        // The type word is stored as a signed number with the same 64 bits, since the number type
        // used here is signed.
        Ref<VylNumberRef> idNumber(number(id)), typeNumber(number(int64_t(t)));
        Ref<VylStringRef> channelName(VylStringCreateWithCString(nullptr, n, kVylStringEncodingUTF8));
        const void *items[] = {idNumber.get(), typeNumber.get(), channelName.get()};
        Ref<VylArrayRef> channel(VylArrayCreate(nullptr, items, 3));
        VylArrayAppendValue(list, channel.get());
    }
    VylMutableDictionaryRef info = VylDictionaryCreateMutable(nullptr, 0);
    Ref<VylNumberRef> unitNumber(number(int64_t(unit)));
    VylDictionarySetValue(info, VYLSTR("KorvaneChannelUnit"), unitNumber.get());
    // The key is left out entirely when there is no configuration; here only the histogram group
    // has one.
    if (config) VylDictionarySetValue(info, VYLSTR("KorvaneChannelConfig"), config);
    Ref<VylStringRef> groupName(VylStringCreateWithCString(nullptr, name, kVylStringEncodingUTF8));
    const void *keys[] = {VYLSTR("KorvaneGroupName"), VYLSTR("KorvaneChannelInfo"), VYLSTR("KorvaneChannels")};
    const void *values[] = {groupName.get(), info, list};
    VylDictionaryRef result = VylDictionaryCreate(nullptr, keys, values, 3);
    // Drops this function's own references; the dictionary it returns goes on using both objects,
    // and the caller owns that dictionary.
    VylRelease(info);
    VylRelease(list);
    return result;
}

class SimulatedCycleTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        QelProviderResetRegistry();
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        // The hub is in place before the driver is published, and the base class is set up last,
        // so its check covers only the test body.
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
        uint8_t config[16] = {};
        const uint32_t base = 10;
        const int32_t count = 3;
        std::memcpy(config, &base, 4);
        std::memcpy(config + 12, &count, 4);
        Ref<VylDataRef> configData(VylDataCreate(nullptr, config, 16));
        // The second number given to typeWord is how many elements the channel has, and report
        // fills exactly that many: one value, two states, three buckets, and two array elements of
        // four values each.
        Ref<VylDictionaryRef> power(group("Power", (2ull << 56), nullptr, {{1, typeWord(1, 1), "Watts"}}));
        Ref<VylDictionaryRef> states(group("States", Milliseconds, nullptr, {{2, typeWord(2, 2), "Mode"}}));
        Ref<VylDictionaryRef> latency(group("Latency", Milliseconds, configData.get(), {{3, typeWord(3, 3), "Lat"}}));
        Ref<VylDictionaryRef> arrays(group("Arrays", 0, nullptr, {{4, typeWord(4, 2), "Vec"}}));
        const void *groups[] = {power.get(), states.get(), latency.get(), arrays.get()};
        Ref<VylArrayRef> legend(VylArrayCreate(nullptr, groups, 4));
        const void *keys[] = {VYLSTR("KorvaneLegendPublic"), VYLSTR("KorvaneLegend")};
        const void *values[] = {kVylBooleanTrue, legend.get()};
        Ref<VylDictionaryRef> properties(VylDictionaryCreate(nullptr, keys, values, 2));
        // The ID 0x2a ties the published driver to the elements that report sets.
        ASSERT_EQ(QelProviderPublishEntry("Sim", 0x2a, nullptr, properties.get(), nullptr), kQelReturnSuccess);
    }

    // The values the simulated driver reports in round r.
    static void report(int r) {
        // The value goes from 100 in round 0 to 250 in round 1, so the delta is 150.
        QelProviderSetElement(0x2a, 1, 0, 0, 100 + 150 * r, 0, 0, 0);
        QelProviderSetElement(0x2a, 2, 0, 5, 0x4f4e, 10 + 2 * r, 1000 + 250 * r, 0);        // "ON"
        // The argument before the name is a stamp. It moves from 9 to 10 here and stays at 5 for
        // the other state, so this one is the current state in the later sample.
        QelProviderSetElement(0x2a, 2, 1, 9 + r, 0x4f4646, 20 + r, 3000 + 750 * r, 0);      // "OFF"
        // The last four values are hits, lowest, highest and sum. Hits go from 4 to 7 and the sum
        // from 20 to 41, which gives 3 hits and a sum of 21.
        QelProviderSetElement(0x2a, 3, 0, 0, 4 + 3 * r, 1, 9, 20 + 21 * r);                 // hits grow
        QelProviderSetElement(0x2a, 3, 1, 0, 7, 11, 19, 100);                               // unchanged
        QelProviderSetElement(0x2a, 3, 2, 0, r, 25, 29, 27 * r);                            // from 0 hits
        QelProviderSetElement(0x2a, 4, 0, 0, 1 + r, 2 * r, INT64_MIN, 7);
        // INT64_MIN stands for no value. The first slot has none in round 0 and 40 in round 1, so
        // the delta is the later 40; the third slot above has none in either round, and the delta
        // has none either.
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

    // The first report must come before the first sample and the second between the two samples;
    // each sample then holds exactly one round.
    report(0);
    Ref<VylMutableDictionaryRef> first(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    report(1);
    Ref<VylMutableDictionaryRef> second(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(second.get(), nullptr);
    Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(first.get(), second.get(), &error));
    ASSERT_NE(delta.get(), nullptr);
    ASSERT_EQ(KorvaneGetChannelCount(delta.get()), 4);

    int seen = 0;
    KorvaneIterate(delta.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        ++seen;
        // Picks the expectations by channel ID, so the test does not depend on the order of the
        // walk.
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
                // The duty cycle is the state's share of the residency in the delta: 250 / (250 +
                // 750) = 0.25.
                EXPECT_DOUBLE_EQ(KorvaneStateGetDutyCycle(sample, 0), 0.25);
                EXPECT_EQ(KorvaneStateGetCurrent(sample), 1);  // stamps 5 and 10
                break;
            case 3: {
                EXPECT_EQ(KorvaneHistogramGetBucketHits(sample, 0), 3);
                EXPECT_EQ(KorvaneHistogramGetBucketSum(sample, 0), 21);
                EXPECT_EQ(KorvaneHistogramGetBucketHits(sample, 1), 0);
                // With no new hits the sum has no meaning, so the delta reports no value instead
                // of 100 - 100 = 0.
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
                // The two elements one after the other, four values each: index 4 is the first
                // value of the second element.
                const int64_t expected[] = {1, 2, INT64_MIN, 0, 40, -5, 0, 0};
                for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(KorvaneArrayGetValueAtIndex(sample, i), expected[i]) << i;
                break;
            }
            default:
                ADD_FAILURE() << "unexpected channel";
        }
        return 0;
    });
    // Guards against a walk that ends early, which would skip checks without failing any.
    EXPECT_EQ(seen, 4);
    // The earlier and later samples still read their own values.
    KorvaneIterate(second.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        if (KorvaneChannelGetChannelID(sample) == 1) {
            // Still 250 and not 150: taking the delta must leave its later input unchanged.
            EXPECT_EQ(KorvaneSimpleGetIntegerValue(sample, nullptr), 250);
        }
        return 0;
    });
    VylRelease(error);
}

}  // namespace
