// Runtime costs against their plain-C floors, in one run:
//   copy:  VylDictionaryCreateMutableCopy + release of an 8-entry record vs malloc + memcpy + free
//          of the same entry block;
//   get:   VylDictionaryGetValue with constant keys (same pointers) vs a linear scan of 8 pointers;
//   equal: the same lookup with equal but distinct string keys vs the constant-key lookup.
// The ratios (fastest repetition of each) are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/repetitions.h"
#include "foundation/values/keys.h"
#include "vyl/Vyl.h"

namespace {

using namespace korvane;

const VylStringRef kKeys[8] = {key::DriverID, key::DriverName, key::ChannelName, key::UnitLabel,
                               key::Format,   key::Unit,       key::RawElements, key::StateName};

struct Record {
    VylMutableDictionaryRef dict = nullptr;
    VylStringRef equalKeys[8] = {};
    Record() {
        dict = VylDictionaryCreateMutable(nullptr, 0);
        for (int i = 0; i < 8; ++i) {
            int64_t v = i;
            VylNumberRef n = VylNumberCreate(nullptr, kVylNumberSInt64Type, &v);
            VylDictionarySetValue(dict, kKeys[i], n);
            VylRelease(n);
            equalKeys[i] = VylStringCreateWithCString(
                nullptr, VylStringGetCStringPtr(kKeys[i], kVylStringEncodingUTF8), kVylStringEncodingUTF8);
        }
    }
    ~Record() {
        for (VylStringRef k : equalKeys) VylRelease(k);
        VylRelease(dict);
    }
};

void BM_CopyRecord(benchmark::State &state) {
    Record r;
    for (auto _ : state) {
        VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopy(nullptr, 0, r.dict);
        benchmark::DoNotOptimize(copy);
        VylRelease(copy);
    }
}
BENCHMARK(BM_CopyRecord);

struct Entry {
    uint64_t hash;
    const void *key;
    const void *value;
};

void BM_MallocCopyEntries(benchmark::State &state) {
    Entry entries[8];
    for (int i = 0; i < 8; ++i) entries[i] = {static_cast<uint64_t>(i), kKeys[i], kKeys[i]};
    for (auto _ : state) {
        void *block = std::malloc(sizeof entries);
        benchmark::DoNotOptimize(block);
        std::memcpy(block, entries, sizeof entries);
        benchmark::ClobberMemory();
        std::free(block);
    }
}
BENCHMARK(BM_MallocCopyEntries);

// The floor of a shallow copy and its release under atomic reference counts: the 8 value
// retains and 8 value releases alone (locked read-modify-writes), with nothing else.
void BM_SixteenAtomicCounts(benchmark::State &state) {
    struct alignas(64) Count {
        uint32_t n = 1;
    };
    static Count counts[8];
    for (auto _ : state) {
        for (Count &c : counts) __atomic_fetch_add(&c.n, 1u, __ATOMIC_RELAXED);
        for (Count &c : counts) benchmark::DoNotOptimize(__atomic_fetch_sub(&c.n, 1u, __ATOMIC_ACQ_REL));
    }
}
BENCHMARK(BM_SixteenAtomicCounts);

void BM_GetConstantKey(benchmark::State &state) {
    Record r;
    unsigned i = 0;
    for (auto _ : state) {
        const void *k = kKeys[i++ & 7];
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(VylDictionaryGetValue(r.dict, k));
    }
}
BENCHMARK(BM_GetConstantKey);

void BM_LinearScan8(benchmark::State &state) {
    const void *keys[8];
    const void *values[8];
    for (int i = 0; i < 8; ++i) {
        keys[i] = kKeys[i];
        values[i] = kKeys[7 - i];
    }
    benchmark::DoNotOptimize(keys);
    unsigned i = 0;
    for (auto _ : state) {
        const void *k = kKeys[i++ & 7];
        benchmark::DoNotOptimize(k);
        const void *found = nullptr;
        for (int j = 0; j < 8; ++j) {
            if (keys[j] == k) {
                found = values[j];
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_LinearScan8);

void BM_GetEqualKey(benchmark::State &state) {
    Record r;
    unsigned i = 0;
    for (auto _ : state) {
        const void *k = r.equalKeys[i++ & 7];
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(VylDictionaryGetValue(r.dict, k));
    }
}
BENCHMARK(BM_GetEqualKey);

// Keeps each benchmark's time per iteration and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        // The fastest repetition of each: the host's other load only ever adds time.
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            std::string name = run.run_name.function_name;
            double t = run.GetAdjustedRealTime();
            if (!times_.count(name) || t < times_[name]) times_[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("copy  (CreateMutableCopy+release / malloc+memcpy+free), target <= 3", "BM_CopyRecord",
              "BM_MallocCopyEntries");
        ratio("copy floor (16 atomic count changes / malloc+memcpy+free)", "BM_SixteenAtomicCounts",
              "BM_MallocCopyEntries");
        ratio("get   (constant-key lookup / linear scan of 8 pointers), target <= 2", "BM_GetConstantKey",
              "BM_LinearScan8");
        ratio("equal (equal-key lookup / constant-key lookup),          target <= 3", "BM_GetEqualKey",
              "BM_GetConstantKey");
    }

private:
    void ratio(const char *label, const std::string &a, const std::string &b) {
        if (!times_.count(a) || !times_.count(b) || times_[b] <= 0) return;
        std::printf("ratio %s: %.2f\n", label, times_[a] / times_[b]);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    // The ratios use the fastest of each benchmark's repetitions.
    std::vector<char *> args;
    bench_support::defaultRepetitions(argc, argv, args);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
