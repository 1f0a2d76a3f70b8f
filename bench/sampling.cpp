// Sampling costs per channel: KorvaneCreateSamplesRaw over 1,000, 10,000 and 100,000 one-element
// channels next to cloneAggregate of the same aggregate and one mutable copy of a record, a
// monitor's steady state (100 consecutive samples, each released before the next, with the minor
// page faults of each sample), and KorvaneCreateSamples end to end through the in-process hub for
// 10,000 channels. Prints the per-channel ratios at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/repetitions.h"
#include "qel/QelWire.h"
#include "korvane/Korvane.h"
#include "qel/QelProvider.h"
#include "sampling/sampling.h"

using vyl::Ref;

namespace {

constexpr uint64_t kSimpleType = QelTypeWord(kQelFormatSimple, 0, 1);
constexpr int64_t kDrivers = 10;

// An aggregate by driver of `channels` simple channels spread over kDrivers drivers: channel i
// is channel i / kDrivers of driver i % kDrivers. The records are made one driver after another,
// as discovery reads one driver's legend after another, so each driver's records lie together
// in memory as they do in an aggregate the library built.
VylMutableDictionaryRef makeAggregate(int64_t channels, int64_t firstDriver = 1) {
    VylMutableDictionaryRef aggregate = KorvaneCreateAggregate(KorvaneQueryOptByDriver);
    for (int64_t d = 0; d < kDrivers; ++d) {
        for (int64_t i = d; i < channels; i += kDrivers)
            KorvaneAddChannelDescription(aggregate, firstDriver + d, VYLSTR("Driver"), i / kDrivers, kSimpleType,
                                         nullptr, VYLSTR("Group"), nullptr, nullptr, nullptr);
    }
    return aggregate;
}

// One single-element run per channel, in the order the walk visits the channels.
std::vector<uint8_t> makeBuffer(VylDictionaryRef aggregate) {
    std::vector<uint8_t> bytes;
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef r) {
        uint8_t e[64] = {};
        const int64_t d = KorvaneChannelGetDriverID(r), c = KorvaneChannelGetChannelID(r);
        std::memcpy(e, &d, 8);
        std::memcpy(e + 8, &c, 8);
        std::memcpy(e + 16, &kSimpleType, 8);
        std::memcpy(e + 32, &c, 8);
        bytes.insert(bytes.end(), e, e + 64);
        return 0;
    });
    return bytes;
}

void perChannel(benchmark::State &state, int64_t channels) {
    state.counters["per_channel"] =
        benchmark::Counter(static_cast<double>(channels), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}

void BM_CreateSamplesRaw(benchmark::State &state) {
    const int64_t n = state.range(0);
    Ref<VylMutableDictionaryRef> aggregate(makeAggregate(n));
    const std::vector<uint8_t> bytes = makeBuffer(aggregate.get());
    Ref<VylDataRef> buffer(VylDataCreateWithBytesNoCopy(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
    for (auto _ : state) {
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), nullptr));
        if (!samples) state.SkipWithError("no samples");
        benchmark::DoNotOptimize(samples.get());
    }
    perChannel(state, n);
}
BENCHMARK(BM_CreateSamplesRaw)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same buffer with every driver ID shifted: the index is built and searched for every
// channel, and no channel is found, so no sample is made.
void BM_CreateSamplesRawNoneFound(benchmark::State &state) {
    const int64_t n = state.range(0);
    Ref<VylMutableDictionaryRef> aggregate(makeAggregate(n));
    std::vector<uint8_t> bytes = makeBuffer(aggregate.get());
    for (size_t at = 0; at < bytes.size(); at += 64) bytes[at + 7] ^= 0x40;
    Ref<VylDataRef> buffer(VylDataCreateWithBytesNoCopy(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
    for (auto _ : state) {
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), nullptr));
        if (!samples || KorvaneGetChannelCount(samples.get()) != 0) state.SkipWithError("unexpected samples");
        benchmark::DoNotOptimize(samples.get());
    }
    perChannel(state, n);
}
BENCHMARK(BM_CreateSamplesRawNoneFound)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_CloneAggregate(benchmark::State &state) {
    const int64_t n = state.range(0);
    Ref<VylMutableDictionaryRef> aggregate(makeAggregate(n));
    auto keep = [](VylMutableDictionaryRef, VylMutableDictionaryRef) noexcept -> int32_t { return 0; };
    for (auto _ : state) {
        Ref<VylMutableDictionaryRef> clone(korvane::cloneAggregate(aggregate.get(), korvane::cloneCallback(keep)));
        if (!clone) state.SkipWithError("no clone");
        benchmark::DoNotOptimize(clone.get());
    }
    perChannel(state, n);
}
BENCHMARK(BM_CloneAggregate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One mutable copy of a channel record and its release: the unit the raw samples are judged by.
void BM_CopyChannelRecord(benchmark::State &state) {
    Ref<VylMutableDictionaryRef> aggregate(makeAggregate(kDrivers));
    VylMutableDictionaryRef record = nullptr;
    KorvaneIterate(aggregate.get(), [&](VylMutableDictionaryRef r) {
        record = r;
        return 1;
    });
    for (auto _ : state) {
        VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopy(nullptr, 0, record);
        benchmark::DoNotOptimize(copy);
        VylRelease(copy);
    }
    perChannel(state, 1);
}
BENCHMARK(BM_CopyChannelRecord);

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A monitor's steady state: 100 consecutive samples of the same channels, each released before
// the next is made. Reports the largest number of minor page faults of one sample after the
// first five, and their sum over those samples.
constexpr int kSteadySamples = 100;
constexpr int kWarmSamples = 5;

void BM_SteadyState(benchmark::State &state) {
    const int64_t n = state.range(0);
    Ref<VylMutableDictionaryRef> aggregate(makeAggregate(n));
    const std::vector<uint8_t> bytes = makeBuffer(aggregate.get());
    Ref<VylDataRef> buffer(VylDataCreateWithBytesNoCopy(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
    long sample = 0, worst = 0, total = 0;
    for (auto _ : state) {
        const long before = minorFaults();
        VylMutableDictionaryRef samples = KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), nullptr);
        if (!samples) state.SkipWithError("no samples");
        benchmark::DoNotOptimize(samples);
        VylRelease(samples);
        const long faults = minorFaults() - before;
        if (sample++ >= kWarmSamples) {
            worst = std::max(worst, faults);
            total += faults;
        }
    }
    perChannel(state, n);
    state.counters["faults_max"] = static_cast<double>(worst);
    state.counters["faults_sum"] = static_cast<double>(total);
}
BENCHMARK(BM_SteadyState)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(kSteadySamples)->Unit(benchmark::kMicrosecond);

// Publishes kDrivers drivers whose legends hold the channels of makeAggregate(channels, first).
void publishDrivers(int64_t channels, int64_t first) {
    for (int64_t d = 0; d < kDrivers; ++d) {
        Ref<VylMutableArrayRef> list(VylArrayCreateMutable(nullptr, 0));
        for (int64_t c = 0; c < (channels + kDrivers - 1 - d) / kDrivers; ++c) {
            Ref<VylMutableArrayRef> legendChannel(korvane::_createLegendChannel(c, kSimpleType, nullptr, nullptr));
            VylArrayAppendValue(list.get(), legendChannel.get());
            QelProviderSetElement(static_cast<uint64_t>(first + d), static_cast<uint64_t>(c), 0, 0, c, 0, 0, 0);
        }
        Ref<VylMutableDictionaryRef> group(VylDictionaryCreateMutable(nullptr, 0));
        VylDictionarySetValue(group.get(), korvane::key::KorvaneChannels, list.get());
        Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, 0));
        VylArrayAppendValue(legend.get(), group.get());
        Ref<VylMutableDictionaryRef> properties(VylDictionaryCreateMutable(nullptr, 0));
        VylDictionarySetValue(properties.get(), korvane::key::KorvaneLegend, legend.get());
        VylDictionarySetValue(properties.get(), korvane::key::KorvaneLegendPublic, kVylBooleanTrue);
        QelProviderPublishEntry("BenchDriver", static_cast<uint64_t>(first + d), nullptr, properties.get(), nullptr);
    }
}

void BM_CreateSamplesThroughHub(benchmark::State &state) {
    const int64_t n = state.range(0);
    const int64_t first = 0x5000;
    QelProviderResetRegistry();
    QelProviderInstallHub();
    publishDrivers(n, first);
    Ref<VylMutableDictionaryRef> aggregate(makeAggregate(n, first));
    VylMutableDictionaryRef subscribedRaw = nullptr;
    Ref<KorvaneSubscriptionRef> subscription(
        KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribedRaw, 0, nullptr));
    Ref<VylMutableDictionaryRef> subscribed(subscribedRaw);
    if (!subscription || !subscribed) {
        state.SkipWithError("no subscription");
        return;
    }
    for (auto _ : state) {
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
        if (!samples || KorvaneGetChannelCount(samples.get()) != n) state.SkipWithError("missing samples");
        benchmark::DoNotOptimize(samples.get());
    }
    perChannel(state, n);
    subscription.reset();
    QelProviderResetRegistry();
}
BENCHMARK(BM_CreateSamplesThroughHub)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per channel for the ratios printed at the end: the fastest of its
// repetitions, since the host's other load only ever adds time (memory-bound runs like these
// swing by half between repetitions when other processes share the cache).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.str();
            auto faults = run.counters.find("faults_max");
            if (faults != run.counters.end()) faults_[name] = std::max(faults_[name], faults->second.value);
            auto counter = run.counters.find("per_channel");
            if (counter == run.counters.end()) continue;
            const double ns = counter->second.value * 1e9;
            auto it = perChannel_.find(name);
            if (it == perChannel_.end() || ns < it->second) perChannel_[name] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        auto get = [&](const char *name) {
            auto it = perChannel_.find(name);
            return it == perChannel_.end() ? 0.0 : it->second;
        };
        const double raw1k = get("BM_CreateSamplesRaw/1000"), raw100k = get("BM_CreateSamplesRaw/100000");
        std::printf("\nper channel (ns): raw 1k %.1f, 10k %.1f, 100k %.1f; clone 1k %.1f, 10k %.1f, 100k %.1f; "
                    "hub 10k %.1f\n",
                    raw1k, get("BM_CreateSamplesRaw/10000"), raw100k, get("BM_CloneAggregate/1000"),
                    get("BM_CloneAggregate/10000"), get("BM_CloneAggregate/100000"),
                    get("BM_CreateSamplesThroughHub/10000"));
        if (raw1k > 0) std::printf("raw scaling, 100k / 1k per channel: %.2f (want <= 1.5)\n", raw100k / raw1k);
        const double clone1k = get("BM_CloneAggregate/1000"), clone100k = get("BM_CloneAggregate/100000");
        if (clone1k > 0) std::printf("clone scaling, 100k / 1k per channel: %.2f\n", clone100k / clone1k);
        const double none1k = get("BM_CreateSamplesRawNoneFound/1000"),
                     none100k = get("BM_CreateSamplesRawNoneFound/100000");
        if (none1k > 0)
            std::printf("no channel found, 100k / 1k per channel: %.2f; over clone: +%.1f ns at 1k, +%.1f ns at 100k\n",
                        none100k / none1k, none1k - clone1k, none100k - clone100k);
        for (const char *n : {"1000", "10000", "100000"}) {
            const double raw = get((std::string("BM_CreateSamplesRaw/") + n).c_str());
            const double clone = get((std::string("BM_CloneAggregate/") + n).c_str());
            if (clone > 0) std::printf("raw / clone per record at %s: %.2f\n", n, raw / clone);
        }
        const double copy = get("BM_CopyChannelRecord");
        if (copy > 0)
            std::printf("raw at 10k / one mutable copy of a record: %.1f / %.1f ns = %.2f (want <= 3)\n",
                        get("BM_CreateSamplesRaw/10000"), copy, get("BM_CreateSamplesRaw/10000") / copy);
        const double steady1k = get("BM_SteadyState/1000/iterations:100");
        const double steady100k = get("BM_SteadyState/100000/iterations:100");
        std::printf("steady state per channel (ns): 1k %.1f, 10k %.1f, 100k %.1f\n", steady1k,
                    get("BM_SteadyState/10000/iterations:100"), steady100k);
        if (steady1k > 0)
            std::printf("steady state scaling, 100k / 1k per channel: %.2f (want <= 1.5)\n", steady100k / steady1k);
        for (const auto &[name, worst] : faults_)
            std::printf("%s: at most %.0f minor faults per sample after the first %d (want 0)\n", name.c_str(),
                        worst, kWarmSamples);
    }

private:
    std::map<std::string, double> perChannel_;
    std::map<std::string, double> faults_;
};

}  // namespace

int main(int argc, char **argv) {
    // The ratios use the fastest of each benchmark's repetitions.
    std::vector<char *> args;
    bench_support::defaultRepetitions(argc, argv, args);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
