// Sweeps over the hub calls of subscribing and sampling: every call fails in turn, then every
// allocation of the calls that reach the hub, and scripted buffers over consecutive updates.
// Each run gives the documented status and message, leaves no object, handle or open
// connection behind and its inputs unchanged, and the next call without faults works.
#include <set>
#include <string>

#include "sampling_support.h"
#include "support/platform_sweep.h"
#include "support/text.h"

using namespace sampling_test;
using korvane::Ref;
using korvane_test::kNullReason;
using korvane_test::PlatformFault;
using korvane_test::sweepAllocationFailures;
using korvane_test::sweepPlatformCalls;

namespace {

// The cast to int32_t comes before the widening, so a fault value with bit 31 set becomes a
// negative int64_t: a value of 0x80000001 would give -2147483647, not 2147483649.
constexpr int64_t kFaultCode = static_cast<int32_t>(PlatformFault);
constexpr uint64_t kSimple = typeWord(1, 1, 2);
constexpr uint64_t kState3 = typeWord(2, 3, 4);
constexpr uint64_t kArray2 = typeWord(4, 2, 8);

// Builds the same "code reason" text as message(), so a status and its reason are checked in one
// string comparison. A null error gives a text without a leading number, which no message() result
// can equal.
std::string describe(VylErrorRef error) {
    if (!error) return "<no error>";
    return std::to_string(VylErrorGetCode(error)) + " " + failureReason(error);
}
std::string message(int64_t code, const char *reason) { return std::to_string(code) + " " + reason; }

// The sweeps take this text before the calls under test and compare it after each one, which shows
// a changed input without knowing its layout. It copies a string, so inside a sweep it has to run
// after the fault check.
std::string descriptionOf(VylTypeRef value) {
    Ref<VylStringRef> d(VylCopyDescription(value));
    char text[16384];
    if (!d || !VylStringGetCString(d.get(), text, sizeof text, kVylStringEncodingUTF8)) return "<no description>";
    return text;
}

// The list starts with room for 64 events and is then cut to the count the hub returns, so callers
// see just the recorded ones.
std::vector<QelHubEvent> hubEvents() {
    std::vector<QelHubEvent> events(64);
    events.resize(QelProviderHubCopyEvents(events.data(), events.size()));
    return events;
}

// Every connection the hub accepted was closed again.
void expectConnectionsEnded() {
    // A balance, not a count of accepts: accept then close gives 0, an accept alone gives 1, and
    // an attempt that failed before the hub accepted it gives 0 as well. The list covers what
    // happened since the last reset, so this has to run before another subscribe().
    int open = 0;
    for (QelHubEvent e : hubEvents()) {
        if (e == kQelHubEventAccept) ++open;
        if (e == kQelHubEventClose) --open;
    }
    EXPECT_EQ(open, 0) << "a connection left open";
}

// Sets up a hub and two drivers with two channels each, and one aggregate naming all four
// channels, which is the input of each subscription. Tests go through subscribe() when a fault may
// strike and through subscribeWithoutFaults() when they need a working subscription. TearDown then
// compares the live handles with the count taken in SetUp.
class PlatformSweepTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        QelProviderResetRegistry();
        LeakCheckTest::SetUp();
        ASSERT_EQ(QelProviderInstallHub(), 0);
        driverA_ = static_cast<int64_t>(publishDriver("SensorA", 0x100, {{1, kSimple}, {2, kState3}}));
        driverB_ = static_cast<int64_t>(publishDriver("SensorB", 0x200, {{7, kArray2}, {8, kSimple}}));
        // Taken once the hub and both drivers are registered, so the handles they hold belong to
        // the baseline and later differences come from the code under test.
        handles_ = QelProviderGetLiveHandleCount();
        aggregate_.reset(buildAggregate(
            {{driverA_, 1, kSimple}, {driverA_, 2, kState3}, {driverB_, 7, kArray2}, {driverB_, 8, kSimple}}, 1));
        ASSERT_TRUE(aggregate_);
        QelProviderHubResetEvents();
    }
    void TearDown() override {
        // The order matters: the aggregate goes first, armed faults are cleared next, and the
        // handles are counted while the hub and drivers are still registered, as they were when
        // the baseline was taken.
        aggregate_.reset();
        QelProviderResetFaults();
        EXPECT_EQ(QelProviderGetLiveHandleCount(), handles_) << "registry handles left behind";
        QelProviderResetRegistry();
        LeakCheckTest::TearDown();
    }
    // One subscription attempt on the fixture's channels; `after` runs right after the call (the
    // sweeps' fault check), before anything else allocates or calls the platform. The subscribed
    // aggregate stays Untouched unless the call stored one.
    struct Attempt {
        Ref<KorvaneSubscriptionRef> subscription;
        // A raw pointer, because it may hold the Untouched marker, which a Ref would try to
        // release. Whoever receives an Attempt with a subscription has to take over or release
        // this reference.
        VylMutableDictionaryRef subscribed;
        Ref<VylErrorRef> error;
    };
    // A marker address that is only compared, not dereferenced or released. Starting from it
    // instead of null tells a call that left the output alone from one that stored null.
    static inline const VylMutableDictionaryRef Untouched = reinterpret_cast<VylMutableDictionaryRef>(0x1);
    template <class After>
    Attempt subscribe(After &&after) {
        // Drops the events of earlier attempts, so expectConnectionsEnded() judges this attempt
        // alone.
        QelProviderHubResetEvents();
        VylMutableDictionaryRef subscribed = Untouched;
        VylErrorRef error = nullptr;
        KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(nullptr, aggregate_.get(), &subscribed, 0, &error);
        after();
        return {Ref<KorvaneSubscriptionRef>(subscription), subscribed, Ref<VylErrorRef>(error)};
    }
    struct Live {
        Ref<KorvaneSubscriptionRef> subscription;
        Ref<VylMutableDictionaryRef> subscribed;
    };
    Live subscribeWithoutFaults() {
        Attempt a = subscribe([] {});
        // The output is taken over only when there is a subscription; otherwise it may still be
        // Untouched, which must not end up in a Ref. This test has to come before the move below,
        // which empties a.subscription.
        Ref<VylMutableDictionaryRef> subscribed(a.subscription ? a.subscribed : nullptr);
        return {std::move(a.subscription), std::move(subscribed)};
    }
    // A subscription without faults, and one update's samples of all four channels.
    void expectSubscribingWorks() {
        Live live = subscribeWithoutFaults();
        // An ASSERT in a helper returns from the helper only; the calling test is marked failed
        // but goes on.
        ASSERT_TRUE(live.subscription);
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(live.subscription.get(), live.subscribed.get(), nullptr));
        EXPECT_EQ(KorvaneGetChannelCount(samples.get()), 4);
    }
    int64_t driverA_ = 0, driverB_ = 0;
    long handles_ = 0;
    Ref<VylMutableDictionaryRef> aggregate_;
};

TEST_F(PlatformSweepTest, SubscribingGivesEachHubCallsStatusAndMessage) {
    const std::string before = descriptionOf(aggregate_.get());
    const std::map<QelCall, std::string> expected = {
        {kQelCallServiceMatching, message(KorvaneStatusNoMemory, kNullReason)},
        {kQelCallGetMatchingService, message(KorvaneStatusNotFound, kNullReason)},
        {kQelCallServiceOpen, message(kFaultCode, "Could not open KorvaneHub")},
        {kQelCallSelectorOpen, message(kFaultCode, "kKorvaneUserClientOpen failed")},
        {kQelCallSelectorConfigure, message(kFaultCode, "kKorvaneUserClientConfigureInterests failed")},
        {kQelCallMapMemory, message(kFaultCode, "QelConnectMapMemory() failed")},
    };
    std::set<QelCall> failedCalls;
    // The sweep runs this body repeatedly and hands it a function that tells which platform call
    // failed, with kQelCallAny standing for a run where none did. A failed ASSERT leaves only the
    // current run.
    const long calls = sweepPlatformCalls([&](auto failed) {
        QelCall call = kQelCallAny;
        Attempt a = subscribe([&] { call = failed(); });
        SCOPED_TRACE(QelProviderGetCallName(call));
        EXPECT_EQ(descriptionOf(aggregate_.get()), before);
        if (call == kQelCallAny) {
            ASSERT_TRUE(a.subscription);
            EXPECT_EQ(a.error.get(), nullptr);
            // Takes ownership in the successful run only, since in the failing runs the output
            // must still be the marker.
            Ref<VylMutableDictionaryRef> held(a.subscribed);
            EXPECT_EQ(KorvaneGetChannelCount(a.subscribed), 4);
            return;
        }
        failedCalls.insert(call);
        EXPECT_FALSE(a.subscription);
        EXPECT_EQ(a.subscribed, Untouched);
        ASSERT_TRUE(expected.count(call));
        EXPECT_EQ(describe(a.error.get()), expected.at(call));
        // Has to come before expectSubscribingWorks(), which subscribes again and thereby clears
        // the event list.
        expectConnectionsEnded();
        expectSubscribingWorks();
    });
    EXPECT_EQ(calls, 6);
    // Each failed call was looked up in expected, so equal sizes mean both hold the same calls.
    // Together with the count of 6 this also shows that no call was made twice.
    EXPECT_EQ(failedCalls.size(), expected.size());
}

TEST_F(PlatformSweepTest, ReleasingCallsThatFailAreIgnored) {
    // A failing unmap or close inside the finaliser changes nothing the caller sees; a close
    // that failed leaves the connection to whoever holds its handle.
    for (QelCall call : {kQelCallUnmapMemory, kQelCallServiceClose}) {
        SCOPED_TRACE(QelProviderGetCallName(call));
        VylMutableDictionaryRef subscribed = nullptr;
        KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(nullptr, aggregate_.get(), &subscribed, 0, nullptr);
        ASSERT_TRUE(subscription);
        VylRelease(subscribed);
        // Read while the subscription is still alive; after the release its fields are gone, but
        // the handle is needed for the check below.
        const QelConnectRef connection = subscription->connection;
        // Armed only after subscribing, so that the fault meets the finaliser and not the setup.
        QelProviderFailCall(call, 1, PlatformFault, false);
        VylRelease(subscription);
        // Proves that the finaliser really reached the call; without this the test would also pass
        // if the fault had not been hit.
        EXPECT_EQ(QelProviderGetFailedCall(), call);
        QelProviderResetFaults();
        // Faults are cleared first, so this is a real close. After a failed close the connection
        // is still open: closing it gives 0 and also returns the handle before TearDown counts.
        // After a failed unmap the finaliser must have gone on to close it, so a second close
        // reports not open.
        EXPECT_EQ(QelServiceClose(connection), call == kQelCallServiceClose ? 0 : kQelReturnNotOpen);
    }
    expectSubscribingWorks();
}

TEST_F(PlatformSweepTest, SamplingPassesTheUpdatesStatusOnAndTheNextUpdateWorks) {
    Live live = subscribeWithoutFaults();
    ASSERT_TRUE(live.subscription);
    Ref<KorvaneSubscriptionRef> &subscription = live.subscription;
    Ref<VylMutableDictionaryRef> &subscribed = live.subscribed;
    const std::string before = descriptionOf(subscribed.get());
    // A plain copy of the struct's fields that takes no references; it serves only to compare the
    // field values after each update.
    const KorvaneSubscription copy = *subscription.get();
    std::set<QelCall> failedCalls;
    const long calls = sweepPlatformCalls([&](auto failed) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
        const QelCall call = failed();
        // Owns the error from here on, while the raw pointer stays usable for describe() until the
        // end of the run.
        Ref<VylErrorRef> owned(error);
        EXPECT_EQ(descriptionOf(subscribed.get()), before);
        EXPECT_EQ(subscription.get()->connection, copy.connection);
        EXPECT_EQ(subscription.get()->token, copy.token);
        EXPECT_EQ(subscription.get()->bufferAddress, copy.bufferAddress);
        if (call == kQelCallAny) {
            EXPECT_EQ(KorvaneGetChannelCount(samples.get()), 4);
            return;
        }
        failedCalls.insert(call);
        EXPECT_FALSE(samples);
        EXPECT_EQ(describe(error), message(kFaultCode, kNullReason));
        Ref<VylMutableDictionaryRef> next(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
        EXPECT_EQ(KorvaneGetChannelCount(next.get()), 4);
    });
    // One update makes a single platform call, so the sweep has just one place to fail.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(failedCalls, std::set<QelCall>{kQelCallSelectorUpdate});
}

TEST_F(PlatformSweepTest, ScriptedBuffersOverConsecutiveUpdates) {
    const int64_t a = driverA_, b = driverB_;
    // Every channel, in another order than subscribed; then a buffer whose first run has no
    // elements; then one without channel 8 (a run of another channel fills the mapping, whose
    // bytes past a shorter buffer read as a run without elements); then the hub's own runs.
    const std::vector<uint8_t> all = buildBuffer(
        {{b, 8, kSimple, 1}, {a, 2, kState3, 3}, {b, 7, kArray2, 2}, {a, 1, kSimple, 1}});
    // The second run is complete and names a subscribed channel, yet it must not be sampled: the
    // run without elements in front of it ends the reading, so this update yields no samples.
    const std::vector<uint8_t> stop = buildBuffer({{a, 1, kSimple, 0}, {a, 2, kState3, 3}});
    // Holds the same types and element counts as the first buffer, so both have the same size.
    // Channel 99 was not subscribed and must be skipped, which leaves samples for channels 1, 7
    // and 2.
    const std::vector<uint8_t> partial =
        buildBuffer({{a, 1, kSimple, 1}, {b, 7, kArray2, 2}, {a, 2, kState3, 3}, {a, 99, kSimple, 1}});
    for (const auto *bytes : {&all, &stop, &partial}) ASSERT_EQ(QelProviderHubQueueBuffer(bytes->data(), bytes->size()), 0);

    Live live = subscribeWithoutFaults();
    ASSERT_TRUE(live.subscription);
    Ref<KorvaneSubscriptionRef> &subscription = live.subscription;
    Ref<VylMutableDictionaryRef> &subscribed = live.subscribed;
    // The mapping has the size of the first scripted buffer, which is why the shorter one is
    // padded to that size below.
    ASSERT_EQ(subscription.get()->bufferSize, all.size());
    const std::string before = descriptionOf(subscribed.get());

    std::vector<Ref<VylMutableDictionaryRef>> kept;  // samples outlive the later updates
    std::vector<std::vector<SampleKey>> seen;
    for (const auto *bytes : {&all, &stop, &partial}) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
        Ref<VylErrorRef> owned(error);
        std::vector<uint8_t> mapped = *bytes;  // what the update leaves in the mapping
        // Adds zero bytes to the shorter buffer and leaves the other two as they are.
        mapped.resize(all.size());
        const Expected want = expectFor(subscribed.get(), mapped.data(), mapped.size());
        if (want.null) {
            EXPECT_FALSE(samples);
            EXPECT_EQ(describe(error), message(want.status, "couldn't create samples"));
        } else if (!samples) {
            // Records the failure without leaving the test, so the remaining buffers are still
            // tried.
            ADD_FAILURE() << describe(error);
        } else {
            ASSERT_TRUE(samples);
            EXPECT_EQ(error, nullptr) << describe(error);
            EXPECT_EQ(samplesOf(samples.get()), want.samples);
            // Pushed together with the samples, so seen[i] belongs to kept[i]. The update without
            // samples adds to neither list, which puts the third buffer at index 1.
            seen.push_back(want.samples);
            kept.push_back(std::move(samples));
        }
        EXPECT_EQ(descriptionOf(subscribed.get()), before);
    }
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(seen[0].size(), 4u);
    EXPECT_EQ(seen[1].size(), 3u);
    EXPECT_EQ(QelProviderHubGetQueuedBufferCount(), 0u);
    // The hub writes its own runs again; the kept samples still hold the scripted bytes.
    Ref<VylMutableDictionaryRef> own(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
    EXPECT_EQ(KorvaneGetChannelCount(own.get()), 4);
    // Compared only after the further update has overwritten the mapping: samples that pointed
    // into it instead of holding their own bytes would differ here.
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(samplesOf(kept[i].get()), seen[i]);
}

TEST_F(PlatformSweepTest, AllocationFailuresWhileSubscribingGiveEveryDocumentedMessage) {
    const std::string before = descriptionOf(aggregate_.get());
    const std::set<std::string> documented = {
        message(KorvaneStatusNoMemory, "createInterestList() failed"),
        message(KorvaneStatusNoMemory, kNullReason),  // the instance or the matching request
        message(KorvaneStatusNoMemory, "cloneAggregate() failed"),
    };
    std::set<std::string> seen;
    sweepAllocationFailures([&](auto fired) {
        bool failed = false;
        Attempt a = subscribe([&] { failed = fired(); });
        VylMutableDictionaryRef subscribed = a.subscribed;
        const std::string outcome = describe(a.error.get());
        EXPECT_EQ(descriptionOf(aggregate_.get()), before);
        if (!a.subscription) {
            // Checked in this branch only, since a successful attempt still holds its connection
            // until the end of the run.
            EXPECT_EQ(QelProviderGetLiveHandleCount(), handles_);
            // A missing subscription is acceptable only if an allocation really failed in this
            // run.
            EXPECT_TRUE(failed);
            EXPECT_EQ(subscribed, Untouched);
            seen.insert(outcome);
            // Not found is accepted when it occurs but is kept out of the documented set, so the
            // final loop does not demand it.
            EXPECT_TRUE(documented.count(outcome) || outcome == message(KorvaneStatusNotFound, kNullReason)) << outcome;
            expectConnectionsEnded();
        } else {
            // Also reached when an allocation failed but the call got by without it; the result
            // must then be complete, with no error and all four channels.
            EXPECT_EQ(a.error.get(), nullptr);
            // A subscription always comes with its clone of the channels.
            ASSERT_NE(subscribed, Untouched);
            ASSERT_NE(subscribed, nullptr);
            EXPECT_EQ(KorvaneGetChannelCount(subscribed), 4);
            VylRelease(subscribed);
        }
        // In a run that succeeded despite the failure, the first subscription is still alive here,
        // so the new one is made alongside it.
        if (failed) expectSubscribingWorks();
    });
    // The loop above rejects unexpected messages; this is the other direction, that each
    // documented message came from at least one failing allocation.
    for (const std::string &m : documented) EXPECT_TRUE(seen.count(m)) << "never produced: " << m;
}

TEST_F(PlatformSweepTest, AllocationFailuresWhileSamplingLeaveTheSubscriptionWorking) {
    // Made outside the sweep, so only the allocations of sampling fail, and all runs share this
    // one subscription. Damage left by one run would therefore show in the next.
    Live live = subscribeWithoutFaults();
    ASSERT_TRUE(live.subscription);
    Ref<KorvaneSubscriptionRef> &subscription = live.subscription;
    Ref<VylMutableDictionaryRef> &subscribed = live.subscribed;
    const std::string before = descriptionOf(subscribed.get());
    std::set<std::string> seen;
    sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
        const bool failed = fired();
        Ref<VylErrorRef> owned(error);
        EXPECT_EQ(descriptionOf(subscribed.get()), before);
        if (!samples) {
            EXPECT_TRUE(failed);
            seen.insert(describe(error));
            // Samples again on the same subscription, not a fresh one, to show that the failed
            // update left it usable.
            Ref<VylMutableDictionaryRef> next(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
            EXPECT_EQ(KorvaneGetChannelCount(next.get()), 4);
        } else {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(KorvaneGetChannelCount(samples.get()), 4);
        }
    });
    // The second: the wrapper of the shared buffer could not be made.
    EXPECT_EQ(seen, (std::set<std::string>{message(KorvaneStatusError, "couldn't create samples"),
                                           message(KorvaneStatusNoMemory, kNullReason)}));
}

}  // namespace
