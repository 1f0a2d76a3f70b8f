// Costs of the traversal engine on aggregates of 10,000 records, flat and sorted by driver and
// group (100 drivers x 10 groups x 10 channels), each against a plain baseline:
//   KorvaneIterate     against a loop that reads the same records from their arrays;
//   cloneAggregate     against one VylDictionaryCreateMutableCopy plus release per record;
//   compareAggregates  (two same-shaped sample aggregates) against cloneAggregate of one.
// Every benchmark reports its cost per record; the ratios, from the fastest of each benchmark's
// repetitions, are printed at the end of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "support/repetitions.h"

namespace {

using vyl::Ref;
namespace key = korvane::key;

constexpr int Drivers = 100;
constexpr int Groups = 10;
constexpr int ChannelsPerGroup = 10;
constexpr int Records = Drivers * Groups * ChannelsPerGroup;
constexpr uint64_t SimpleType = 0x0000000100010001ull;

struct Fixture {
    Ref<VylMutableDictionaryRef> flat;
    Ref<VylMutableDictionaryRef> sorted;
    Ref<VylMutableDictionaryRef> flatLater;    // same shape as flat, its own records
    Ref<VylMutableDictionaryRef> sortedLater;  // same shape as sorted, its own records
    Ref<VylMutableDictionaryRef> flatSample;         // a sample of flat: copies of its records
    Ref<VylMutableDictionaryRef> sortedSample;       // a sample of sorted
    Ref<VylMutableDictionaryRef> flatSampleLater;    // the next sample of flat
    Ref<VylMutableDictionaryRef> sortedSampleLater;  // the next sample of sorted
    std::vector<VylArrayRef> flatArrays;
    std::vector<VylArrayRef> sortedArrays;
};

void addRawElements(VylMutableDictionaryRef record) {
    uint8_t bytes[korvane::ElementSize] = {};
    const int64_t driver = KorvaneChannelGetDriverID(record);
    const int64_t channel = KorvaneChannelGetChannelID(record);
    std::memcpy(bytes + korvane::ElementDriverID, &driver, 8);
    std::memcpy(bytes + korvane::ElementChannelID, &channel, 8);
    std::memcpy(bytes + korvane::ElementChannelType, &SimpleType, 8);
    Ref<VylDataRef> data(VylDataCreate(nullptr, bytes, sizeof bytes));
    VylDictionarySetValue(record, key::RawElements, data.get());
}

Ref<VylMutableDictionaryRef> build(int32_t options) {
    Ref<VylMutableDictionaryRef> agg(KorvaneCreateAggregate(options));
    std::vector<Ref<VylStringRef>> driverNames, groupNames;
    for (int d = 0; d < Drivers; ++d) {
        char text[64];
        std::snprintf(text, sizeof text, "driver%d <id %#llx>", d, 0x1000ull + d);
        driverNames.emplace_back(VylStringCreateWithCString(nullptr, text, kVylStringEncodingUTF8));
    }
    for (int g = 0; g < Groups; ++g) {
        char text[32];
        std::snprintf(text, sizeof text, "group%d", g);
        groupNames.emplace_back(VylStringCreateWithCString(nullptr, text, kVylStringEncodingUTF8));
    }
    for (int d = 0; d < Drivers; ++d)
        for (int g = 0; g < Groups; ++g)
            for (int c = 0; c < ChannelsPerGroup; ++c)
                if (KorvaneAddChannelDescription(agg.get(), 0x1000 + d, driverNames[d].get(),
                                                 g * ChannelsPerGroup + c, SimpleType, nullptr,
                                                 groupNames[g].get(), nullptr, nullptr,
                                                 nullptr) != 0)
                    std::abort();
    KorvaneIterate(agg.get(), [](VylMutableDictionaryRef record) {
        addRawElements(record);
        return 0;
    });
    if (KorvaneGetChannelCount(agg.get()) != Records) std::abort();
    return agg;
}

// What sampling makes of an aggregate: shallow copies of its records (sharing their legend
// channels), each made together with raw elements of its own.
int32_t ownElements(void *, VylMutableDictionaryRef record, VylMutableDictionaryRef *copy) noexcept {
    auto elements = korvane::asData(VylDictionaryGetValue(record, key::RawElements));
    *copy = VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record, key::RawElements,
                                                    VylDataGetBytePtr(elements), VylDataGetLength(elements));
    return *copy ? 0 : 1;
}

Ref<VylMutableDictionaryRef> sampleOf(VylDictionaryRef aggregate) {
    korvane::CloneCallback maker;
    maker.make = ownElements;
    Ref<VylMutableDictionaryRef> sample(korvane::cloneAggregate(aggregate, maker));
    if (KorvaneGetChannelCount(sample.get()) != Records) std::abort();
    return sample;
}

void collectArrays(VylDictionaryRef level, std::vector<VylArrayRef> &arrays) {
    if (auto array = korvane::asArray(VylDictionaryGetValue(level, key::KorvaneChannels)))
        arrays.push_back(array);
    for (VylStringRef container : {key::KorvaneDrivers, key::KorvaneChannelGroups}) {
        auto box = korvane::asDictionary(VylDictionaryGetValue(level, container));
        if (!box) continue;
        std::vector<const void *> values(VylDictionaryGetCount(box));
        VylDictionaryGetKeysAndValues(box, nullptr, values.data());
        for (const void *v : values) collectArrays(korvane::asDictionary(v), arrays);
    }
}

Fixture &fixture() {
    static Fixture f = [] {
        Fixture made;
        made.flat = build(0);
        made.sorted = build(korvane::QueryOptByDriver | korvane::QueryOptByGroup);
        made.flatLater = build(0);
        made.sortedLater = build(korvane::QueryOptByDriver | korvane::QueryOptByGroup);
        made.flatSample = sampleOf(made.flat.get());
        made.sortedSample = sampleOf(made.sorted.get());
        made.flatSampleLater = sampleOf(made.flat.get());
        made.sortedSampleLater = sampleOf(made.sorted.get());
        collectArrays(made.flat.get(), made.flatArrays);
        collectArrays(made.sorted.get(), made.sortedArrays);
        return made;
    }();
    return f;
}

VylDictionaryRef aggregateOf(int sorted) { return sorted ? fixture().sorted.get() : fixture().flat.get(); }
VylDictionaryRef laterOf(int sorted) {
    return sorted ? fixture().sortedLater.get() : fixture().flatLater.get();
}
const std::vector<VylArrayRef> &arraysOf(int sorted) {
    return sorted ? fixture().sortedArrays : fixture().flatArrays;
}

// Records per second; the summary at the end prints nanoseconds per record.
void perRecord(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Records);
}

int32_t readRecord(void *context, VylMutableDictionaryRef record) noexcept {
    benchmark::DoNotOptimize(record);
    ++*static_cast<int64_t *>(context);
    return 0;
}

void BM_PlainLoop(benchmark::State &state) {
    const auto &arrays = arraysOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int64_t seen = 0;
        for (VylArrayRef array : arrays) {
            const VylIndex n = VylArrayGetCount(array);
            for (VylIndex i = 0; i < n; ++i) {
                auto record = korvane::asMutableDictionary(VylArrayGetValueAtIndex(array, i));
                readRecord(&seen, record);
            }
        }
        benchmark::DoNotOptimize(seen);
    }
    perRecord(state);
}

void BM_Iterate(benchmark::State &state) {
    VylDictionaryRef agg = aggregateOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int64_t seen = 0;
        if (KorvaneIterate(agg, readRecord, &seen) != 0 || seen != Records) state.SkipWithError("walk");
        benchmark::DoNotOptimize(seen);
    }
    perRecord(state);
}

void BM_CopyLoop(benchmark::State &state) {
    const auto &arrays = arraysOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (VylArrayRef array : arrays) {
            const VylIndex n = VylArrayGetCount(array);
            for (VylIndex i = 0; i < n; ++i) {
                auto record = korvane::asDictionary(VylArrayGetValueAtIndex(array, i));
                VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopy(nullptr, 0, record);
                benchmark::DoNotOptimize(copy);
                VylRelease(copy);
            }
        }
    }
    perRecord(state);
}

// The same copies, all made before any is released (as a clone holds them), into storage made
// beforehand: what the allocator costs when ten thousand copies live at once.
void BM_CopyAllThenRelease(benchmark::State &state) {
    const auto &arrays = arraysOf(static_cast<int>(state.range(0)));
    std::vector<VylMutableDictionaryRef> copies(Records);
    for (auto _ : state) {
        size_t made = 0;
        for (VylArrayRef array : arrays) {
            const VylIndex n = VylArrayGetCount(array);
            for (VylIndex i = 0; i < n; ++i) {
                auto record = korvane::asDictionary(VylArrayGetValueAtIndex(array, i));
                copies[made++] = VylDictionaryCreateMutableCopy(nullptr, 0, record);
            }
        }
        benchmark::DoNotOptimize(copies.data());
        for (size_t i = 0; i < made; ++i) VylRelease(copies[i]);
    }
    perRecord(state);
}

int32_t keepCopy(void *, VylMutableDictionaryRef, VylMutableDictionaryRef) noexcept { return 0; }

void BM_Clone(benchmark::State &state) {
    VylDictionaryRef agg = aggregateOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        VylMutableDictionaryRef clone = korvane::cloneAggregate(agg, korvane::CloneCallback{keepCopy, nullptr});
        if (!clone) state.SkipWithError("clone");
        VylRelease(clone);
    }
    perRecord(state);
}

// The clone walk doing the element copy that every paired record of a comparison gets: what a
// comparison costs without the pairing itself.
int32_t copyElements(void *, VylMutableDictionaryRef record, VylMutableDictionaryRef copy) noexcept {
    return korvane::cloneElements(copy, record, 1) == 0 ? 0 : 1;
}

void BM_CloneWithElements(benchmark::State &state) {
    VylDictionaryRef agg = aggregateOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        VylMutableDictionaryRef clone =
            korvane::cloneAggregate(agg, korvane::CloneCallback{copyElements, nullptr});
        if (!clone) state.SkipWithError("clone");
        VylRelease(clone);
    }
    perRecord(state);
}

int32_t pairCopy(void *, VylMutableDictionaryRef, VylMutableDictionaryRef, VylMutableDictionaryRef) noexcept {
    return 0;
}

void compare(benchmark::State &state, VylDictionaryRef previous, VylDictionaryRef current) {
    for (auto _ : state) {
        VylMutableDictionaryRef delta =
            korvane::compareAggregates(previous, current, korvane::CompareCallback{pairCopy, nullptr});
        if (!delta) state.SkipWithError("compare");
        VylRelease(delta);
    }
    perRecord(state);
}

// Two aggregates built apart: every pairing reads both records' identities.
void BM_Compare(benchmark::State &state) {
    const int sorted = static_cast<int>(state.range(0));
    compare(state, aggregateOf(sorted), laterOf(sorted));
}

// Two consecutive samples of one aggregate, as deltas are taken: the records share their legends.
void BM_CompareSamples(benchmark::State &state) {
    const Fixture &f = fixture();
    if (state.range(0)) {
        compare(state, f.sortedSample.get(), f.sortedSampleLater.get());
    } else {
        compare(state, f.flatSample.get(), f.flatSampleLater.get());
    }
}

BENCHMARK(BM_PlainLoop)->ArgName("sorted")->Arg(0)->Arg(1);
BENCHMARK(BM_Iterate)->ArgName("sorted")->Arg(0)->Arg(1);
BENCHMARK(BM_CopyLoop)->ArgName("sorted")->Arg(0)->Arg(1);
BENCHMARK(BM_CopyAllThenRelease)->ArgName("sorted")->Arg(0)->Arg(1);
BENCHMARK(BM_Clone)->ArgName("sorted")->Arg(0)->Arg(1);
BENCHMARK(BM_CloneWithElements)->ArgName("sorted")->Arg(0)->Arg(1);
BENCHMARK(BM_Compare)->ArgName("sorted")->Arg(0)->Arg(1);
BENCHMARK(BM_CompareSamples)->ArgName("sorted")->Arg(0)->Arg(1);

// Keeps the time per iteration of every run (the fastest of the repetitions: the host's other
// load only ever adds time), so the ratios come from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.run_name.str()].push_back(run.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    void finish() {
        for (auto &[name, list] : times) perIteration[name] = *std::min_element(list.begin(), list.end());
    }
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, double> perIteration;
};

void printRatio(const RatioReporter &reporter, const char *what, const char *engine,
                const char *baseline, double target) {
    for (const char *shape : {"sorted:0", "sorted:1"}) {
        auto a = reporter.perIteration.find(std::string(engine) + "/" + shape);
        auto b = reporter.perIteration.find(std::string(baseline) + "/" + shape);
        if (a == reporter.perIteration.end() || b == reporter.perIteration.end()) continue;
        const double ratio = a->second / b->second;
        std::printf("%-46s %-6s %7.1f / %7.1f ns per record = %5.2fx", what,
                    shape[7] == '1' ? "sorted" : "flat", a->second / Records, b->second / Records,
                    ratio);
        if (target > 0) std::printf(" (target <= %.1fx) %s", target, ratio <= target ? "ok" : "MISSED");
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The ratios use the fastest of each benchmark's repetitions.
    std::vector<char *> args;
    bench_support::defaultRepetitions(argc, argv, args);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.finish();
    std::printf("\nRatios, per record, from this run:\n");
    printRatio(reporter, "KorvaneIterate / plain array loop", "BM_Iterate", "BM_PlainLoop", 2.0);
    printRatio(reporter, "cloneAggregate / copy+release per record", "BM_Clone", "BM_CopyLoop", 1.5);
    printRatio(reporter, "cloneAggregate / copy all, then release all", "BM_Clone", "BM_CopyAllThenRelease", 1.5);
    printRatio(reporter, "compareAggregates / cloneAggregate", "BM_Compare", "BM_Clone", 2.0);
    printRatio(reporter, "compareAggregates (samples) / cloneAggregate", "BM_CompareSamples", "BM_Clone", 2.0);
    std::printf("\nWhere the comparison's time goes (no targets):\n");
    printRatio(reporter, "clone + cloneElements / cloneAggregate", "BM_CloneWithElements", "BM_Clone", 0);
    printRatio(reporter, "compareAggregates / clone + cloneElements", "BM_Compare", "BM_CloneWithElements", 0);
    printRatio(reporter, "compare (samples) / clone + cloneElements", "BM_CompareSamples", "BM_CloneWithElements", 0);
    benchmark::Shutdown();
    return 0;
}
