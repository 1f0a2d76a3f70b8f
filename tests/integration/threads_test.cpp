// Eight threads discover, subscribe, sample, take deltas and render for a bounded time while a
// ninth publishes and removes drivers and changes values: the only failure allowed is a registry
// that changed during discovery (null without an error), and nothing is left behind. Under
// ThreadSanitizer this is the race check of the library, the registry and the hub together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvane/Korvane.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"
#include "qel/legend.h"
#include "support/leak_check.h"
#include "support/wire.h"

namespace {

using vyl::Ref;
using korvane_test::typeWord;
using Clock = std::chrono::steady_clock;

// The ids of the registry entries: 0x2a stays published for the whole test, while 0x40 to 0x43 are
// published and removed in turn.
constexpr uint64_t kStable = 0x2a;
constexpr uint64_t kFirstComing = 0x40;
constexpr int kComing = 4;
constexpr int kWorkers = 8;

// A public legend of one group holding the channels [id, type].
Ref<VylDictionaryRef> properties(const char *groupName, std::initializer_list<std::pair<int64_t, uint64_t>> channels) {
    qel::Legend legend;
    legend.group(groupName, "", qel::Legend::NoUnit);
    for (auto [id, type] : channels) legend.channel(uint64_t(id), type, "");
    Ref<VylArrayRef> array(legend.create());
    return Ref<VylDictionaryRef>(qel::Legend::properties(array.get()));
}

std::string describe(const char *what, VylErrorRef error) {
    // Accepts a null error, so a call that failed without reporting one still gives a readable
    // line. The buffer starts as "<unreadable>", which is what shows when the error has no reason
    // string.
    std::string text = what;
    if (!error) return text + ": no error";
    Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
    char buffer[256] = "<unreadable>";
    if (reason) VylStringGetCString(reason.get(), buffer, sizeof buffer, kVylStringEncodingUTF8);
    return text + ": " + std::to_string(VylErrorGetCode(error)) + " " + buffer;
}

// Shared by the workers. The counters are atomic, while the set needs the mutex. Being a set, it
// keeps one copy of a message however many cycles repeat it.
struct Tally {
    std::atomic<long> cycles{0};
    std::atomic<long> registryChanged{0};
    std::mutex mutex;
    std::set<std::string> failures;
    void fail(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.insert(std::move(what));
    }
};

// One discover-subscribe-sample-delta-render cycle; false when it failed.
bool cycle(int32_t options, Tally &tally) {
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> channels(KorvaneCopyAllChannels(options, &error));
    // The Ref takes over the error and releases it on every return path. The raw pointer stays
    // usable for the checks below until it is set to null for the next call.
    Ref<VylErrorRef> discoveryError(error);
    if (!channels) {
        // A registry change during the walk is the one documented failure, reported without an error.
        if (error) tally.fail(describe("discovery", error));
        else ++tally.registryChanged;
        // A registry change ends the cycle early without counting as a failure: it returns true,
        // but the cycle is not added to tally.cycles.
        return !error;
    }
    // Cleared before each call that takes it, so that a message below cannot describe an error
    // left from an earlier step.
    error = nullptr;
    VylMutableDictionaryRef subscribedRaw = nullptr;
    Ref<KorvaneSubscriptionRef> subscription(
        KorvaneCreateSubscription(nullptr, channels.get(), &subscribedRaw, 0, &error));
    Ref<VylMutableDictionaryRef> subscribed(subscribedRaw);
    Ref<VylErrorRef> subscribeError(error);
    if (!subscription || !subscribed) {
        tally.fail(describe("subscription", error));
        return false;
    }
    Ref<VylMutableDictionaryRef> first(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
    error = nullptr;
    Ref<VylMutableDictionaryRef> second(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    Ref<VylErrorRef> sampleError(error);
    if (!first || !second) {
        tally.fail(describe("samples", error));
        return false;
    }
    error = nullptr;
    // The order matters: the earlier samples go first and the later ones second.
    Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(first.get(), second.get(), &error));
    Ref<VylErrorRef> deltaError(error);
    if (!delta) {
        tally.fail(describe("delta", error));
        return false;
    }
    // The delta holds the channels of whichever drivers were there at discovery, so its total size
    // varies. Only the stable driver's share is fixed: its channels 1, 2 and 3 must each appear
    // once.
    int stableChannels = 0;
    bool rendered = true;
    KorvaneIterate(delta.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        if (KorvaneChannelGetDriverID(sample) == int64_t(kStable)) ++stableChannels;
        Ref<VylMutableStringRef> text(KorvaneSampleCopyDescription(sample, 0, "  "));
        // A missing text only sets the flag and the iteration goes on, because stopping here would
        // also cut the count of stable channels short.
        if (!text || VylStringGetLength(text.get()) == 0) rendered = false;
        return KorvaneIterResultContinue;
    });
    if (!rendered) tally.fail("a sample without text");
    if (stableChannels != 3) tally.fail("the stable driver's channels missing: " + std::to_string(stableChannels));
    error = nullptr;
    Ref<VylMutableDictionaryRef> processed(KorvaneCreateSamplesProcessed(delta.get(), &error));
    Ref<VylErrorRef> processError(error);
    if (!processed) tally.fail(describe("processed samples", error));
    // Counts the cycles that got as far as a delta, including those that recorded a failure after
    // it. The test judges by the tally, since the workers ignore the return value.
    ++tally.cycles;
    return rendered && processed;
}

// Falls back to 2 seconds when the variable is unset, is not a number (atof gives 0), or is zero
// or negative; "0.5" gives half a second.
double testSeconds() {
    const char *text = std::getenv("KORVANE_THREADS_SECONDS");
    const double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0 ? seconds : 2.0;
}

class ThreadsTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        // The registry is emptied before the handles are counted, so entries left by earlier code
        // in the process do not raise the baseline that TearDown compares with.
        QelProviderResetRegistry();
        handles_ = QelProviderGetLiveHandleCount();
        LeakCheckTest::SetUp();
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        // The host drivers over the fixture tree run their updates beside everything else.
        ASSERT_EQ(QelProviderInstallHostDrivers(KORVANE_TEST_DATA "/../../linux/data/host"), kQelReturnSuccess);
        // The second argument of typeWord matches the number of elements set below: one for
        // channel 1, two each for channels 2 and 3.
        Ref<VylDictionaryRef> stable(properties("Stable", {{1, typeWord(1, 1)}, {2, typeWord(2, 2)}, {3, typeWord(4, 2)}}));
        ASSERT_EQ(QelProviderPublishEntry("Stable", kStable, nullptr, stable.get(), nullptr), kQelReturnSuccess);
        QelProviderSetElement(kStable, 1, 0, 0, 1, 0, 0, 0);
        for (uint32_t i = 0; i < 2; ++i) QelProviderSetElement(kStable, 2, i, 0, 1, 10, 20, 0);
        QelProviderSetElement(kStable, 3, 0, 0, 5, 6, 0, 0);
        QelProviderSetElement(kStable, 3, 1, 0, 7, 8, 0, 0);
        // The drivers that come and go report values whenever they are there.
        for (int k = 0; k < kComing; ++k) QelProviderSetElement(kFirstComing + k, 1, 0, 0, 100 + k, 0, 0, 0);
    }
    void TearDown() override {
        // Mirrors SetUp: the entries go first, then the handle count must be back at its baseline,
        // and the base class finishes last, once the registry holds nothing of this test.
        QelProviderResetRegistry();
        EXPECT_EQ(QelProviderGetLiveHandleCount(), handles_) << "registry handles left behind";
        LeakCheckTest::TearDown();
    }
    long handles_ = 0;
};

TEST_F(ThreadsTest, EightClientsWhileDriversComeAndGo) {
    // One deadline for all workers, on a steady clock that changes of the system time do not move.
    // The cast is needed because fractional seconds do not convert implicitly to the clock's whole
    // ticks.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(testSeconds()));
    Tally tally;
    std::atomic<bool> stop{false};
    std::atomic<long> publications{0};
    std::thread publisher([&] {
        Ref<VylDictionaryRef> legend(properties("Coming", {{1, typeWord(1, 1)}}));
        int64_t value = 1;
        for (long round = 0; !stop.load(); ++round) {
            const uint64_t id = kFirstComing + uint64_t(round % kComing);
            // Passes of four rounds alternate: rounds 0 to 3 publish 0x40 to 0x43, rounds 4 to 7
            // remove them in the same order, and round 8 publishes 0x40 again.
            if (round / kComing % 2 == 0) {
                if (QelProviderPublishEntry("Coming", id, nullptr, legend.get(), nullptr) == kQelReturnSuccess)
                    ++publications;
            } else {
                QelProviderRemoveEntry(id);
            }
            // The first value written is 2, above the 1 from SetUp, so the second sample of a
            // cycle is not below its first and the delta does not go backwards.
            QelProviderSetElement(kStable, 1, 0, 0, ++value, 0, 0, 0);  // counts only go up
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            // Even workers also set the group option, so four threads discover with each set of
            // options at the same time.
            const int32_t options = w % 2 ? KorvaneQueryOptByDriver : (KorvaneQueryOptByDriver | KorvaneQueryOptByGroup);
            while (Clock::now() < deadline) cycle(options, tally);
        });
    }
    // The workers are joined before the publisher is told to stop, so drivers keep coming and
    // going until the last cycle ends. After both joins the tally can be read without its lock.
    for (std::thread &t : workers) t.join();
    stop = true;
    publisher.join();

    // The streamed message is evaluated only when the expectation fails, so begin() is not
    // dereferenced on an empty set.
    EXPECT_TRUE(tally.failures.empty()) << *tally.failures.begin();
    EXPECT_GT(tally.cycles.load(), kWorkers) << "every worker should finish cycles";
    // One pass publishes at most four entries, so a fifth success shows that a removal pass was
    // completed and publishing began again.
    EXPECT_GT(publications.load(), 4);
    std::printf("%ld cycles, %ld discoveries met a registry change, %ld publications\n", tally.cycles.load(),
                tally.registryChanged.load(), publications.load());
}

}  // namespace
