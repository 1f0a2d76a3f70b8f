// The sampler loop over fixture drivers: intervals on the monotonic clock, readings per tick,
// re-discovery when the registry changes, and stops by signal within 100 ms.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "readings/sampler.h"

using namespace readings_test;
using namespace korvane::readings;

namespace {

// Tests that add a second driver publish it as Driver + 1.
constexpr uint64_t Driver = 0x91;

class SamplerTest : public RegistryTest {
protected:
    // The base class goes first because it resets the registry, which would remove a driver
    // published before it.
    void SetUp() override {
        RegistryTest::SetUp();
        publish("Sim", Driver, {{.group = "G", .channels = {{1, type(1, 1), "ops"}}}});
        set(Driver, 1, 0, 0);
    }
    // The default interval is 20 ms. A count of 0 sets no limit, so such a run needs another way
    // to end.
    static SamplerOptions options(uint64_t count, int64_t intervalNanos = 20000000) {
        SamplerOptions o;
        o.count = count;
        o.intervalNanos = intervalNanos;
        // Called again at a rediscovery, so it must copy the channels afresh; the string takes the
        // reason when it returns null.
        o.select = [](std::string &) { return KorvaneCopyAllChannels(0, nullptr); };
        return o;
    }
};

// The view raises the counter by 100 after each tick's reading, so the first interval shows no
// change and the next two show 100.
TEST_F(SamplerTest, TicksEveryIntervalWithReadingsAndADelta) {
    Sampler sampler(options(3));
    int64_t value = 0;
    std::vector<double> seconds, rates;
    bool deltas = true;
    Outcome outcome = sampler.run([&](const Tick &tick) {
        // Ticks count from 1, and seconds holds one entry for each earlier tick.
        EXPECT_EQ(tick.index, seconds.size() + 1);
        EXPECT_FALSE(tick.rediscovered);
        seconds.push_back(tick.seconds);
        EXPECT_EQ(tick.table->size(), 1u);
        const Reading &r = (*tick.table)[0].reading;
        // Rate times length gives the change back whatever the interval really lasted. A missing
        // rate becomes a negative product and fails the checks below.
        rates.push_back(r.rate.value_or(-1) * tick.seconds);
        std::string problem;
        VylDictionaryRef delta = tick.delta(problem);
        // Asking twice in one tick must give the same dictionary, so the view does not release it.
        deltas = deltas && delta != nullptr && KorvaneGetChannelCount(delta) == 1 && tick.delta(problem) == delta;
        value += 100;
        set(Driver, 1, 0, value);  // read by the next sample
        // True asks for the next tick; false ends the run.
        return true;
    });
    EXPECT_EQ(outcome.end, End::Done);
    ASSERT_EQ(seconds.size(), 3u);
    EXPECT_TRUE(deltas);
    // Deadlines are absolute: one interval is short by what the sample before it ran late, so
    // only the whole span is held to the intervals' sum.
    double span = 0;
    for (double s : seconds) {
        EXPECT_GT(s, 0.0);
        // A wide limit that leaves room for a busy machine.
        EXPECT_LT(s, 0.5);
        span += s;
    }
    // Three intervals of 20 ms make 60 ms nominally; 45 ms leaves slack for a late first sample.
    EXPECT_GE(span, 0.045);
    EXPECT_NEAR(rates[0], 0, 1e-6);
    EXPECT_NEAR(rates[1], 100, 1e-6);  // the change, from rate x seconds
    EXPECT_NEAR(rates[2], 100, 1e-6);
}

// The second driver is published during tick 1. Tick 2 reports the rediscovery and has two rows,
// but only the old channel is present because the late one has no earlier sample. At tick 3 both
// are.
TEST_F(SamplerTest, ARegistryChangeRediscoversAndNewChannelsJoinAtTheirNextInterval) {
    Sampler sampler(options(3));
    std::vector<size_t> sizes, present;
    std::vector<bool> rediscovered;
    sampler.run([&](const Tick &tick) {
        sizes.push_back(tick.table->size());
        rediscovered.push_back(tick.rediscovered);
        size_t n = 0;
        // Adds each flag as 0 or 1, which counts the channels present.
        for (const Channel &c : *tick.table) n += c.reading.present;
        present.push_back(n);
        if (tick.index == 1) {
            publish("Late", Driver + 1, {{.group = "G", .channels = {{2, type(1, 1), "late"}}}});
            set(Driver + 1, 2, 0, 5);
        }
        return true;
    });
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 2}));
    EXPECT_EQ(rediscovered, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(present, (std::vector<size_t>{1, 1, 2}));
}

TEST_F(SamplerTest, EmptySelectionsAndFailuresEndTheLoopWithoutATick) {
    SamplerOptions empty = options(1);
    // An aggregate without channels is a valid selection with nothing in it, which ends as Empty
    // and not as Failed.
    empty.select = [](std::string &) { return KorvaneCreateAggregate(0); };
    Outcome outcome = Sampler(std::move(empty)).run([](const Tick &) {
        ADD_FAILURE() << "no tick expected";
        return true;
    });
    EXPECT_EQ(outcome.end, End::Empty);

    SamplerOptions failing = options(1);
    // Null means failure, and the text left in problem reaches the outcome unchanged.
    failing.select = [](std::string &problem) -> VylMutableDictionaryRef {
        problem = "no such group";
        return nullptr;
    };
    Sampler sampler(std::move(failing));
    outcome = sampler.run([](const Tick &) { return true; });
    EXPECT_EQ(outcome.end, End::Failed);
    EXPECT_EQ(outcome.problem, "no such group");
}

TEST_F(SamplerTest, TheViewOrTheWakeDescriptorStopsTheLoop) {
    Sampler sampler(options(0));
    // With no limit on the count, only the view's false at tick 2 ends this run.
    Outcome outcome = sampler.run([](const Tick &tick) { return tick.index < 2; });
    EXPECT_EQ(outcome.end, End::Stopped);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A 10 s interval: if the descriptor did not interrupt the wait, the 2 s limit below would
    // fail.
    SamplerOptions woken = options(0, 10000000000);
    woken.wakeFd = fds[0];
    int wakes = 0;
    // The byte has to be read here, since one left in the pipe keeps the descriptor readable. The
    // first wake returns true and the loop goes on waiting; the second returns false and stops it.
    woken.onWake = [&] {
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        return ++wakes < 2;
    };
    std::thread writer([&] {
        for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(write(fds[1], "k", 1), 1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    outcome = Sampler(std::move(woken)).run([](const Tick &) { return true; });
    // Joined before the checks and before the pipe is closed, so the thread does not write to a
    // closed descriptor.
    writer.join();
    EXPECT_EQ(outcome.end, End::Stopped);
    EXPECT_EQ(wakes, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    close(fds[0]);
    close(fds[1]);
}

// sampleNow() takes samples without the loop. It returns a sample that the caller owns, and
// reports through its two arguments how it ended and whether the channels were discovered again.
TEST_F(SamplerTest, OnDemandSamplesReadTotalsAndRediscoverAfterARegistryChange) {
    Sampler sampler(options(0));
    Outcome outcome;
    bool rediscovered = false;
    set(Driver, 1, 0, 250);
    vyl::Ref<VylMutableDictionaryRef> first(sampler.sampleNow(outcome, rediscovered));
    ASSERT_TRUE(first);
    // The first call has no subscription yet, so it counts as a discovery.
    EXPECT_TRUE(rediscovered);
    ASSERT_EQ(sampler.table().size(), 1u);
    EXPECT_EQ(sampler.table()[0].reading.value, Number(250));  // the running total, no delta
    EXPECT_FALSE(sampler.table()[0].reading.interval);

    set(Driver, 1, 0, 400);
    vyl::Ref<VylMutableDictionaryRef> second(sampler.sampleNow(outcome, rediscovered));
    ASSERT_TRUE(second);
    // The registry has not changed, so the subscription is kept.
    EXPECT_FALSE(rediscovered);
    EXPECT_EQ(sampler.table()[0].reading.value, Number(400));

    publish("Late", Driver + 1, {{.group = "G", .channels = {{2, type(1, 1), "late"}}}});
    set(Driver + 1, 2, 0, 5);
    vyl::Ref<VylMutableDictionaryRef> third(sampler.sampleNow(outcome, rediscovered));
    ASSERT_TRUE(third);
    // Publishing a driver changed the registry, and the new channel is read in this very sample
    // because totals need no earlier one.
    EXPECT_TRUE(rediscovered);
    ASSERT_EQ(sampler.table().size(), 2u);
    EXPECT_EQ(sampler.table()[sampler.table().find(Driver + 1, 2)].reading.value, Number(5));
}

TEST_F(SamplerTest, OnDemandFailuresSayWhyAndTheNextSampleSubscribesAgain) {
    SamplerOptions empty = options(0);
    empty.select = [](std::string &) { return KorvaneCreateAggregate(0); };
    Sampler none(std::move(empty));
    Outcome outcome;
    // Set to true beforehand so that the check below sees the call clear it.
    bool rediscovered = true;
    EXPECT_EQ(none.sampleNow(outcome, rediscovered), nullptr);
    EXPECT_EQ(outcome.end, End::Empty);
    EXPECT_FALSE(rediscovered);

    Sampler sampler(options(0));
    vyl::Ref<VylMutableDictionaryRef> sample(sampler.sampleNow(outcome, rediscovered));
    ASSERT_TRUE(sample);
    // Makes the hub refuse the request until the code is set back to 0 below.
    QelProviderHubFailSelector(3, kQelReturnNoResources);
    EXPECT_EQ(sampler.sampleNow(outcome, rediscovered), nullptr);
    EXPECT_EQ(outcome.end, End::Failed);
    // rfind() with position 0 tests for the prefix alone; the text after it depends on the error.
    EXPECT_EQ(outcome.problem.rfind("couldn't sample: ", 0), 0u) << outcome.problem;
    QelProviderHubFailSelector(3, 0);
    sample.reset(sampler.sampleNow(outcome, rediscovered));
    ASSERT_TRUE(sample);
    // After a failed sample the next one starts from a new subscription, although the registry is
    // the same.
    EXPECT_TRUE(rediscovered);
    EXPECT_EQ(sampler.table()[0].reading.value, Number(0));
}

// A signal ends a 10 s wait at once. Run in a child process: a caught signal stays caught for
// the process's life.
int stoppedBy(int signal) {
    // The options are made in place, because the helper in SamplerTest is protected and this is a
    // free function.
    Sampler sampler([] {
        SamplerOptions o;
        o.intervalNanos = 10000000000;
        o.select = [](std::string &) { return KorvaneCopyAllChannels(0, nullptr); };
        return o;
    }());
    std::thread killer([signal] {
        // Gives the run 50 ms to reach its wait before the signal is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), signal);
    });
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = sampler.run([](const Tick &) { return true; });
    const auto took = std::chrono::steady_clock::now() - start;
    killer.join();
    if (outcome.end != End::Signal) return 1;
    // 50 ms until the signal plus the 100 ms allowed for stopping.
    if (took > std::chrono::milliseconds(150)) return 2;
    // The shell's convention for a signal: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
    // The codes 1 and 2 tell a wrong end from a late one.
    return 128 + outcome.signal;
}

TEST_F(SamplerTest, SignalsEndTheWaitWithinAHundredMilliseconds) {
    // In this style the child starts the test program anew instead of continuing from a fork,
    // which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child; _exit() passes the code on without running exit handlers
    // there.
    EXPECT_EXIT(_exit(stoppedBy(SIGINT)), testing::ExitedWithCode(130), "");
    EXPECT_EXIT(_exit(stoppedBy(SIGTERM)), testing::ExitedWithCode(143), "");
}

}  // namespace
