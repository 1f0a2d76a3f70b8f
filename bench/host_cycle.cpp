// A monitor's full cycle on the host's own channels: sample every subscribed channel, take the
// delta with the previous sample, release the previous sample and the delta. Prints the cost of
// one cycle, per channel, and the minor page faults of the cycles after the first five.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>

#include "korvane/Korvane.h"

namespace {

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void BM_HostCycle(benchmark::State &state) {
    VylMutableDictionaryRef channels = KorvaneCopyAllChannels(0, nullptr);
    const int32_t count = KorvaneGetChannelCount(channels);
    VylMutableDictionaryRef subscribed = nullptr;
    KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(nullptr, channels, &subscribed, 0, nullptr);
    VylMutableDictionaryRef previous = subscription ? KorvaneCreateSamples(subscription, subscribed, nullptr) : nullptr;
    if (!previous) {
        state.SkipWithError("no subscription or no first sample");
    } else {
        long cycles = 0, worst = 0;
        for (auto _ : state) {
            const long before = minorFaults();
            VylMutableDictionaryRef current = KorvaneCreateSamples(subscription, subscribed, nullptr);
            VylMutableDictionaryRef delta = KorvaneCreateSamplesDelta(previous, current, nullptr);
            if (!current || !delta) state.SkipWithError("no sample or delta");
            benchmark::DoNotOptimize(delta);
            VylRelease(delta);
            VylRelease(previous);
            previous = current;
            if (cycles++ >= 5) worst = std::max(worst, minorFaults() - before);
        }
        state.counters["channels"] = count;
        state.counters["per_channel"] = benchmark::Counter(
            double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        state.counters["faults_max"] = static_cast<double>(worst);
    }
    VylRelease(previous);
    VylRelease(subscribed);
    VylRelease(subscription);
    VylRelease(channels);
}
BENCHMARK(BM_HostCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
