// Every exported call with an error out-parameter, swept in persistent-failure mode: from the nth
// allocation on every allocation fails, including those the failure path makes for its error.
// Each run that fails must still hand the caller an error (the preallocated no-memory error when
// nothing else could be made), a run that succeeds leaves the error location alone, and no run
// leaves anything behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane/Korvane.h"
#include "sampling/sampling_support.h"
#include "simulated_driver.h"
#include "support/leak_check.h"

namespace {

using vyl::Ref;
using namespace simulated;

// What one call gave: whether it reported failure (null, or a nonzero status) and what it made.
struct Outcome {
    // A default Outcome counts as a success that made nothing. It is what a run returns when its
    // own preparation failed before the call under test was reached.
    bool failed = false;
    // Owns the result, so it is released when the outcome goes out of scope at the end of each run
    // and cannot pile up over the sweep.
    Ref<VylTypeRef> made;
};
// Takes over the caller's reference; null is the failure sign of the calls that create something.
Outcome built(VylTypeRef value) { return {value == nullptr, Ref<VylTypeRef>(value)}; }
Outcome acted(int32_t status) { return {status != 0, {}}; }
// For calls that return an iteration result: the stop bit is read as failure, and other bits are
// ignored.
Outcome walked(int32_t result) { return {(result & KorvaneIterResultStop) != 0, {}}; }

// The record of a channel in an aggregate, or null.
VylMutableDictionaryRef recordOf(VylDictionaryRef aggregate, int64_t channelID) {
    // The record is returned without a retain, so it is only good while the aggregate lives. The
    // walk stops at the first match, and null is returned when there is none.
    VylMutableDictionaryRef found = nullptr;
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef record) -> int32_t {
        if (KorvaneChannelGetChannelID(record) != channelID) return KorvaneIterResultContinue;
        found = record;
        return KorvaneIterResultStop;
    });
    return found;
}

// The caller owns the returned dictionary and has to release it or pass it to a call that takes it
// over.
VylDictionaryRef nameMatching(const char *name) {
    Ref<VylStringRef> text(VylStringCreateWithCString(nullptr, name, kVylStringEncodingUTF8));
    const void *keys[] = {kQelNameMatchKey};
    const void *values[] = {text.get()};
    return VylDictionaryCreate(nullptr, keys, values, 1);
}

class PersistentFailureTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        // Everything the sweep needs is built here without failures, so later runs only exercise
        // the call under test. The error arguments are null because the assertions already check
        // the results.
        QelProviderResetRegistry();
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        publishSimulatedDriver();
        channels_.reset(KorvaneCopyAllChannels(KorvaneQueryOptByGroup, nullptr));
        ASSERT_EQ(KorvaneGetChannelCount(channels_.get()), 4);
        subscription_.reset(KorvaneCreateSubscription(nullptr, channels_.get(), subscribed_.out(), 0, nullptr));
        ASSERT_TRUE(subscription_);
        ASSERT_TRUE(subscribed_);
        // Each round is reported just before its sample, so first_ holds round 0, second_ holds
        // round 1 and delta_ has real differences to process.
        reportRound(0);
        first_.reset(KorvaneCreateSamples(subscription_.get(), subscribed_.get(), nullptr));
        reportRound(1);
        second_.reset(KorvaneCreateSamples(subscription_.get(), subscribed_.get(), nullptr));
        ASSERT_EQ(KorvaneGetChannelCount(second_.get()), 4);
        delta_.reset(KorvaneCreateSamplesDelta(first_.get(), second_.get(), nullptr));
        ASSERT_EQ(KorvaneGetChannelCount(delta_.get()), 4);
        // The raw buffer has runs for channels 1, 2 and 4 of driver 0x2a, and none for the
        // histogram, channel 3.
        const std::vector<uint8_t> runs = sampling_test::buildBuffer(
            {{0x2a, 1, typeWord(1, 1), 1}, {0x2a, 2, typeWord(2, 2), 2}, {0x2a, 4, typeWord(4, 2), 2}});
        buffer_.reset(VylDataCreate(nullptr, runs.data(), static_cast<VylIndex>(runs.size())));
        matching_.reset(nameMatching("Sim"));
        driver_ = QelServiceGetMatchingService(kQelMainPortDefault, nameMatching("Sim"));  // takes the matching
        ASSERT_NE(driver_, 0u);
        // Called last, unlike in a usual fixture, so that the objects held in the members exist
        // before the leak check starts and are not taken for leftovers of the calls.
        LeakCheckTest::SetUp();
    }
    void TearDown() override {
        // Mirrors SetUp: the leak check ends while the members still hold their objects. Releasing
        // them first would upset the comparison.
        LeakCheckTest::TearDown();
        // A plain handle that no Ref looks after, so it is released by hand.
        QelObjectRelease(driver_);
        // The members are emptied here because their destructors would only run after the registry
        // has been reset below.
        for (Ref<VylMutableDictionaryRef> *held : {&channels_, &subscribed_, &first_, &second_, &delta_}) held->reset();
        matching_.reset();
        buffer_.reset();
        subscription_.reset();
        QelProviderResetRegistry();
    }

    Ref<VylMutableDictionaryRef> channels_, subscribed_, first_, second_, delta_;
    Ref<KorvaneSubscriptionRef> subscription_;
    Ref<VylDictionaryRef> matching_;
    Ref<VylDataRef> buffer_;
    QelServiceRef driver_ = 0;
};

TEST_F(PersistentFailureTest, NoCallFailsWithoutAnError) {
    const int32_t byBoth = KorvaneQueryOptByDriver | KorvaneQueryOptByGroup;
    // One entry of the sweep. `run` is repeated once for each failure point, so it has to start
    // from the same state every time and leave the shared fixture objects unchanged.
    struct Call {
        const char *what;
        std::function<Outcome(VylErrorRef *)> run;
    };
    const std::vector<Call> calls = {
        {"KorvaneAddChannelDescription",
         [&](VylErrorRef *error) {
             Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(byBoth));
             if (!aggregate) return Outcome{};  // no error out-parameter: not this sweep's concern
             return acted(KorvaneAddChannelDescription(aggregate.get(), 0x2a, VYLSTR("Sim"), 9, typeWord(1, 1),
                                                       VYLSTR("Nine"), VYLSTR("Power"), VYLSTR("Sub"), nullptr,
                                                       error));
         }},
        {"KorvaneMergeChannels",
         [&](VylErrorRef *error) {
             // Merging changes its destination, so each run gets a fresh one; a shared one would
             // already hold the channels from the run before.
             Ref<VylMutableDictionaryRef> destination(KorvaneCreateAggregate(byBoth));
             if (!destination) return Outcome{};
             return walked(KorvaneMergeChannels(destination.get(), channels_.get(), error));
         }},
        {"KorvaneCopyAllChannels", [&](VylErrorRef *error) { return built(KorvaneCopyAllChannels(byBoth, error)); }},
        {"KorvaneCopyChannelsForDriver",
         [&](VylErrorRef *error) { return built(KorvaneCopyChannelsForDriver(driver_, byBoth, error)); }},
        {"KorvaneCopyChannelsForDrivers",
         [&](VylErrorRef *error) { return built(KorvaneCopyChannelsForDrivers(matching_.get(), byBoth, error)); }},
        {"KorvaneCopyChannelsWithID",
         [&](VylErrorRef *error) { return built(KorvaneCopyChannelsWithID(matching_.get(), 2, error)); }},
        {"KorvaneCopyChannelsInGroup",
         [&](VylErrorRef *error) { return built(KorvaneCopyChannelsInGroup(VYLSTR("States"), nullptr, byBoth, error)); }},
        {"KorvaneSelectChannelsInGroup",
         [&](VylErrorRef *error) {
             Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(byBoth, error));
             // The copy takes the same error location, so its failure is reported as this run's
             // failure. An empty Outcome would claim success while an error is stored.
             if (!all) return Outcome{true, {}};
             return walked(KorvaneSelectChannelsInGroup(all.get(), VYLSTR("Latency"), nullptr, error));
         }},
        {"KorvaneCopyChannelsInCategories",
         [&](VylErrorRef *error) { return built(KorvaneCopyChannelsInCategories(0xFFFF, byBoth, error)); }},
        {"KorvaneCopyChannelsOfFormat",
         [&](VylErrorRef *error) { return built(KorvaneCopyChannelsOfFormat(KorvaneFormatState, byBoth, error)); }},
        {"KorvaneCopyChannelsWithUnit",
         [&](VylErrorRef *error) { return built(KorvaneCopyChannelsWithUnit(Milliseconds, byBoth, error)); }},
        {"KorvaneCreateSubscription",
         [&](VylErrorRef *error) {
             Ref<VylMutableDictionaryRef> subscribed;
             Outcome outcome = built(KorvaneCreateSubscription(nullptr, channels_.get(), subscribed.out(), 0, error));
             // Both results come together or not at all: a failed call must not leave a subscribed
             // aggregate behind, and a successful one must deliver it.
             EXPECT_EQ(outcome.failed, !subscribed) << "a subscription without its subscribed aggregate";
             return outcome;
         }},
        {"KorvaneCreateSamples",
         [&](VylErrorRef *error) { return built(KorvaneCreateSamples(subscription_.get(), subscribed_.get(), error)); }},
        {"KorvaneCreateSamplesRaw",
         [&](VylErrorRef *error) { return built(KorvaneCreateSamplesRaw(subscribed_.get(), buffer_.get(), error)); }},
        {"KorvaneSampleCreateDelta",
         [&](VylErrorRef *error) {
             // Uses the histogram channel. The two records are borrowed from the fixture's
             // samples, which stay alive throughout the sweep.
             return built(KorvaneSampleCreateDelta(recordOf(first_.get(), 3), recordOf(second_.get(), 3), error));
         }},
        {"KorvaneCreateSamplesDelta",
         [&](VylErrorRef *error) { return built(KorvaneCreateSamplesDelta(first_.get(), second_.get(), error)); }},
        {"KorvaneCreateSamplesProcessed",
         [&](VylErrorRef *error) { return built(KorvaneCreateSamplesProcessed(delta_.get(), error)); }},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.what);
        long failures = 0;
        const long allocations = korvane_test::sweepPersistentAllocationFailures([&](auto fired) {
            VylErrorRef error = nullptr;
            Outcome outcome = call.run(&error);
            // Tells whether an allocation was made to fail in this run. It is asked right after
            // the call, before the results are judged.
            const bool injected = fired();
            // Takes ownership so that the error is released at the end of the run; the raw pointer
            // is still compared below.
            Ref<VylErrorRef> owned(error);
            if (outcome.failed) {
                ++failures;
                EXPECT_NE(error, nullptr) << "failure without an error";
            } else {
                // Also holds when an allocation failed but the call managed without it: success
                // with a stored error is wrong either way.
                EXPECT_EQ(error, nullptr) << "an error stored by a call that succeeded";
            }
            // A failure without an injected one would have another cause, such as a bad argument,
            // and would make the sweep meaningless for this call.
            if (!injected) {
                EXPECT_FALSE(outcome.failed) << "the call fails with no allocation failing";
            }
        });
        // Guards against an empty sweep: a call that never allocates would pass the checks above
        // without having been tested.
        EXPECT_GT(allocations, 0);
        EXPECT_GT(failures, 0) << "no run failed: the sweep proved nothing";
    }
}

}  // namespace
