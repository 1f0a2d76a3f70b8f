// Helpers of the benchmarks that compare a view with the library over every host channel: the
// host's channels subscribed once, the CPU time of n runs of an operation, and the spread of
// interleaved rounds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "korvane/Korvane.h"

namespace bench_support {

struct Host {
    vyl::Ref<VylMutableDictionaryRef> channels, subscribed;
    vyl::Ref<KorvaneSubscriptionRef> subscription;
    int32_t count = 0;
    Host() {
        channels.reset(KorvaneCopyAllChannels(0, nullptr));
        count = KorvaneGetChannelCount(channels.get());
        VylMutableDictionaryRef out = nullptr;
        subscription.reset(KorvaneCreateSubscription(nullptr, channels.get(), &out, 0, nullptr));
        subscribed.reset(out);
    }
    vyl::Ref<VylMutableDictionaryRef> sample() const {
        return vyl::Ref<VylMutableDictionaryRef>(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
    }
};

inline const Host &host() {
    static Host h;
    return h;
}

// Per-channel counters of a benchmark over every host channel.
inline void perChannel(benchmark::State &state) {
    state.counters["channels"] = host().count;
    state.counters["per_channel_ns"] =
        benchmark::Counter(double(host().count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

inline double cpuNow() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// This process's CPU seconds per run of f over n runs.
template <class F>
double cpuPer(F &f, int n) {
    const double start = cpuNow();
    for (int i = 0; i < n; ++i) f();
    return (cpuNow() - start) / n;
}

// Interleaved rounds of a baseline and a contender, so that the machine's load falls on both
// alike: each one's CPU seconds per run in every round, and the contender / baseline ratio.
struct Rounds {
    std::vector<double> baseline, contender, ratios;
};
template <class B, class C>
Rounds interleaved(B &baseline, C &contender, int rounds, int runs) {
    Rounds r;
    for (int round = 0; round < rounds; ++round) {
        const double b = cpuPer(baseline, runs), c = cpuPer(contender, runs);
        r.baseline.push_back(b);
        r.contender.push_back(c);
        r.ratios.push_back(c / b);
    }
    return r;
}

inline void printSpread(const char *what, std::vector<double> v, const char *unit, double scale) {
    std::sort(v.begin(), v.end());
    std::printf("%s: median %.3f%s (min %.3f, max %.3f) over %zu rounds\n", what, v[v.size() / 2] * scale, unit,
                v.front() * scale, v.back() * scale, v.size());
}

// The main of such a benchmark: Google Benchmark's runs, then the rounds that print ratios.
template <class Rounds>
int runHostBenchmarks(int argc, char **argv, Rounds rounds) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (host().count <= 0) {
        std::fprintf(stderr, "no host channels\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rounds();
    return 0;
}

}  // namespace bench_support
