// Costs of presentation on a delta-like aggregate of 10,000 hand-made samples of mixed formats
// (simple; 8 states; 16 histogram buckets), by group:
//   KorvaneCreateSamplesProcessed per channel (cloneAggregate of the same aggregate beside it);
//   KorvaneSampleCopyDescription per line, with the getters' caches warm and cold, against one
//   VylStringCreateWithFormat of a line of the same shape.
// The ratios are printed at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/present_samples.h"

namespace {

using korvane::NoValue;
using vyl::Ref;
using namespace present_test;

constexpr int Channels = 10000;
constexpr int States = 8;
constexpr int Buckets = 16;
constexpr int Formats = 3;  // simple, state, histogram
// Entries here and in FormatNames follow the same order, which is also i % Formats and the
// benchmarks' format argument, so a new format must be added in the same place everywhere.
constexpr int LinesPerChannel[Formats] = {1, States, Buckets};
constexpr const char *FormatNames[Formats] = {"simple", "state", "histogram"};

// What the benchmarks share: one grouped aggregate, the samples sorted by format, and the number
// of description lines per format. With 10,000 channels dealt out in turn there are 3334 simple,
// 3333 state and 3333 histogram samples, hence 3334, 26,664 and 53,328 lines.
struct Fixture {
    Ref<VylMutableDictionaryRef> aggregate;
    std::vector<Ref<VylMutableDictionaryRef>> samples[Formats];
    long lines[Formats] = {};
};

// Cycles through the formats by index, so the mix is even and every run has the same data: i = 4
// gives a state sample named "state4" with id 0x10004.
Ref<VylMutableDictionaryRef> makeDeltaSample(int i) {
    const int format = i % Formats;
    const int64_t id = 0x10000 + i;
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", FormatNames[format], i);
    Ref<VylMutableDictionaryRef> sample;
    if (format == 0) {
        Elements e{id, typeWord(KorvaneFormatSimple, 1)};
        e.add(1000 + i);
        sample = makeSample({.name = name, .unit = UnitWatts, .group = "Power"}, e);
    } else if (format == 1) {
        Elements e{id, typeWord(KorvaneFormatState, States)};
        for (int s = 0; s < States; ++s) {
            char stateName[8];
            std::snprintf(stateName, sizeof stateName, "ST%d", s);
            // The state's name travels inside the element as an integer made by textID. The other
            // numbers grow with s: state 7 gets 10 and 1000.
            e.add(static_cast<int64_t>(textID(stateName)), 3 + s, 125 * (s + 1), NoValue);
        }
        sample = makeSample({.name = name, .unit = UnitMilliseconds, .group = "CPU", .subGroup = "Core"}, e);
    } else {
        Elements e{id, typeWord(KorvaneFormatHistogram, Buckets)};
        for (int b = 0; b < Buckets; ++b) {
            // Every fourth bucket (3, 7, 11 and 15) is empty: its count and sum are zero, and its
            // minimum and maximum are NoValue. The others hold values that fit a bucket 10 wide: b
            // = 2 gets count 3, minimum 21, maximum 29 and sum 3 * 25 = 75.
            if (b % 4 == 3)
                e.add(0, NoValue, NoValue, 0);
            else
                e.add(b + 1, 10 * b + 1, 10 * b + 9, (b + 1) * (10 * b + 5));
        }
        sample = makeSample({.name = name, .unit = UnitNanoseconds, .config = bucketConfig({{10, 0, Buckets}}),
                             .group = "Latency"},
                            e);
    }
    // Deltas own mutable copies of their elements.
    Ref<VylMutableDataRef> own(VylDataCreateMutableCopy(
        nullptr, 0, static_cast<VylDataRef>(VylDictionaryGetValue(sample.get(), korvane::key::RawElements))));
    // Stored under the key it was copied from, so the mutable copy takes the place of the elements
    // makeSample put there.
    VylDictionarySetValue(sample.get(), korvane::key::RawElements, own.get());
    return sample;
}

// Built on the first call and kept for the whole process. Since the benchmarks work on the same
// sample objects, whatever one leaves cached in them is seen by the next.
Fixture &fixture() {
    static Fixture f = [] {
        Fixture made;
        made.aggregate.reset(KorvaneCreateAggregate(KorvaneQueryOptByGroup));
        for (int i = 0; i < Channels; ++i) {
            Ref<VylMutableDictionaryRef> sample = makeDeltaSample(i);
            korvane::_addChannel(made.aggregate.get(), sample.get(), KorvaneQueryOptByGroup, nullptr);
            made.lines[i % Formats] += LinesPerChannel[i % Formats];
            // The move comes last because it empties the local reference that _addChannel still
            // needs.
            made.samples[i % Formats].push_back(std::move(sample));
        }
        return made;
    }();
    return f;
}

void perLine(benchmark::State &state, long lines) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines);
    // An inverted rate is seconds / (iterations * lines * 1e-9), which is nanoseconds per line. A
    // pass of 10 ms over 26,664 lines shows as about 375.
    state.counters["ns_per_line"] = benchmark::Counter(
        static_cast<double>(lines) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Processed(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        // The result goes out of scope inside the loop, so its destruction is timed along with its
        // creation; BM_Clone does the same, which keeps the two comparable.
        Ref<VylMutableDictionaryRef> out(KorvaneCreateSamplesProcessed(f.aggregate.get(), nullptr));
        if (!out) state.SkipWithError("processing failed");
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Channels);
}

void BM_Clone(benchmark::State &state) {
    Fixture &f = fixture();
    // Does no work per channel and returns 0, so the time left is that of the cloning itself.
    auto keep = [](VylMutableDictionaryRef, VylMutableDictionaryRef) -> int32_t { return 0; };
    for (auto _ : state) {
        Ref<VylMutableDictionaryRef> out(korvane::cloneAggregate(f.aggregate.get(), korvane::cloneCallback(keep)));
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Channels);
}

// Every sample of one format, with the caches its first description left in it.
void BM_Describe(benchmark::State &state) {
    Fixture &f = fixture();
    const int format = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (const auto &sample : f.samples[format]) {
            Ref<VylMutableStringRef> text(KorvaneSampleCopyDescription(sample.get(), 0, nullptr));
            if (!text) state.SkipWithError("no description");
            benchmark::DoNotOptimize(text.get());
        }
    }
    perLine(state, f.lines[format]);
}

// Fresh shallow copies of the samples, as every new delta is: the getters build their caches.
void BM_DescribeCold(benchmark::State &state) {
    Fixture &f = fixture();
    const int format = static_cast<int>(state.range(0));
    std::vector<Ref<VylMutableDictionaryRef>> copies;
    for (auto _ : state) {
        state.PauseTiming();
        // Last round's copies are dropped while the clock is stopped, so neither their destruction
        // nor the copying below counts.
        copies.clear();
        for (const auto &sample : f.samples[format]) {
            Ref<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, sample.get()));
            // BM_Describe may already have filled these entries in the shared samples, and a
            // shallow copy would inherit them and be warm. Removing them from the copy leaves the
            // original's caches in place.
            for (VylStringRef k : {korvane::key::ChannelName, korvane::key::UnitLabel, korvane::key::StateNames,
                                   korvane::key::ProcessedChannelConfig})
                VylDictionaryRemoveValue(copy.get(), k);
            copies.push_back(std::move(copy));
        }
        state.ResumeTiming();
        for (const auto &sample : copies) {
            Ref<VylMutableStringRef> text(KorvaneSampleCopyDescription(sample.get(), 0, nullptr));
            if (!text) state.SkipWithError("no description");
            benchmark::DoNotOptimize(text.get());
        }
    }
    perLine(state, f.lines[format]);
}

// One VylStringCreateWithFormat per line, of the same template and arguments.
void BM_FormatLine(benchmark::State &state) {
    Fixture &f = fixture();
    const int format = static_cast<int>(state.range(0));
    Ref<VylStringRef> label = str(format == 0 ? "W" : format == 1 ? "ms" : "ns");
    // Sample count times lines per channel equals f.lines[format], so perLine divides this
    // benchmark and the descriptions by the same number.
    const long long count = static_cast<long long>(f.samples[format].size());
    for (auto _ : state) {
        for (long long c = 0; c < count; ++c) {
            for (int l = 0; l < LinesPerChannel[format]; ++l) {
                VylStringRef line = nullptr;
                // The arguments mirror the fixture's values where they affect formatting: a
                // state's 125 ms becomes 0.125 s, and histogram line l = 2 covers 20 to 30 with
                // sum 75. Names are fixed strings.
                if (format == 0)
                    line = VylStringCreateWithFormat(nullptr, VYLSTR("%s%32s = { %12lld %@ }\n"), "", "simple1234",
                                                     1000 + c, label.get());
                else if (format == 1)
                    line = VylStringCreateWithFormat(nullptr, VYLSTR("%s%20s[%8s] = { # %-8llu %9.3e %s / %4.1f%% }\n"),
                                                     "", "state1234", "ST3", static_cast<unsigned long long>(3 + l),
                                                     0.125 * (l + 1), "s", 2.7 * (l + 1));
                else
                    line = VylStringCreateWithFormat(
                        nullptr, VYLSTR("%s%20s[%12lld - %12lld %@] = { m %12lld; M %12lld; s %12lld; # %12llu }\n"),
                        "", "histogram1234", 10LL * l, 10LL * l + 10, label.get(), 10LL * l + 1, 10LL * l + 9,
                        (l + 1) * (10LL * l + 5), static_cast<unsigned long long>(l + 1));
                benchmark::DoNotOptimize(line);
                VylRelease(line);
            }
        }
    }
    perLine(state, f.lines[format]);
}

// Repeated, and the fastest repetition kept: the ratios then resist a busy machine.
constexpr int Repetitions = 5;
// All five keep milliseconds, because ReportRuns multiplies by 1e6 to get nanoseconds; another
// unit would distort the printed figures.
BENCHMARK(BM_Processed)->Unit(benchmark::kMillisecond)->Repetitions(Repetitions);
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond)->Repetitions(Repetitions);
// The argument name becomes part of the key main looks up, as in "BM_Describe/format:1", and the
// range must cover 0 to Formats - 1.
BENCHMARK(BM_Describe)->ArgName("format")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(Repetitions);
BENCHMARK(BM_DescribeCold)->ArgName("format")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(Repetitions);
BENCHMARK(BM_FormatLine)->ArgName("format")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(Repetitions);

// Keeps the fastest time per iteration of every benchmark, so the ratios come from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Mean, median and similar aggregate rows are skipped, as are failed runs, so they
            // cannot pass for a fastest time.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double ns = run.GetAdjustedRealTime() * 1e6;  // the unit is ms
            // Built from function and arguments alone, without the repetition suffix, so all
            // repetitions of a benchmark meet under one key.
            const std::string name = run.run_name.function_name +
                                     (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            // emplace leaves an existing entry alone, so the minimum is kept by hand: 5.0, 4.8 and
            // 5.1 ms end as 4.8.
            auto [at, added] = perIteration.emplace(name, ns);
            if (!added && ns < at->second) at->second = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char **argv) {
    // Repetitions of different benchmarks interleaved, so that a busy spell of the machine
    // does not fall on one side of a ratio only.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Placed before the user's own arguments, so the same flag given on the command line is parsed
    // later and wins.
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Built before the first benchmark starts, but after the argument check, so a mistyped flag
    // exits without the wait.
    Fixture &f = fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto &t = reporter.perIteration;
    std::printf("\nFrom this run:\n");
    // A command-line filter can leave benchmarks out. The count checks come first because
    // operator[] would insert a zero time for a missing name and spoil the division.
    if (t.count("BM_Processed") && t.count("BM_Clone"))
        std::printf("KorvaneCreateSamplesProcessed: %8.1f ns per channel (cloneAggregate alone %.1f ns, %.1fx)\n",
                    t["BM_Processed"] / Channels, t["BM_Clone"] / Channels, t["BM_Processed"] / t["BM_Clone"]);
    for (int format = 0; format < Formats; ++format) {
        const std::string arg = "/format:" + std::to_string(format);
        const std::string warm = "BM_Describe" + arg, cold = "BM_DescribeCold" + arg, line = "BM_FormatLine" + arg;
        if (!t.count(warm) || !t.count(cold) || !t.count(line)) continue;
        const double n = static_cast<double>(f.lines[format]);
        // Both times cover the same lines, so whole passes can be divided directly: 30 ms against
        // 20 ms is 1.5x. The verdict rests on this warm ratio, with exactly 2.0 still "ok"; the
        // cold one is just printed, and a miss does not change the exit code.
        const double ratio = t[warm] / t[line];
        std::printf("%-9s description %6.1f ns per line (cold %6.1f) / one format %6.1f ns = %4.2fx warm, %4.2fx cold "
                    "(target <= 2.0x) %s\n",
                    FormatNames[format], t[warm] / n, t[cold] / n, t[line] / n, ratio, t[cold] / t[line],
                    ratio <= 2.0 ? "ok" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
