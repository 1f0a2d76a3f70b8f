// Costs of deltas and value reads:
//   KorvaneCreateSamplesDelta over two 10,000-channel sample aggregates of mixed formats (simple,
//   8-state, 16-bucket histogram), per channel, against KorvaneCreateSamplesRaw on the same
//   aggregate and against cloneAggregate of it;
//   all duty cycles of a 16-state sample, per value;
//   all bucket bounds of a 64-bucket histogram once cached, per value.
// The ratios are printed at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qel/QelWire.h"
#include "values/sample_values.h"

namespace {

using vyl::Ref;
namespace key = korvane::key;

constexpr int Channels = 10000;
// Both the channel descriptions and the elements in the buffers carry this driver ID, with channel
// IDs 0 to 9999, so each buffer describes the channels of the aggregate it is sampled against.
constexpr int64_t Driver = 0x4200;

constexpr uint64_t typeWord(uint8_t format, uint16_t count) { return QelTypeWord(format, 0x10, count); }
constexpr uint64_t SimpleType = typeWord(KorvaneFormatSimple, 1);
constexpr uint64_t StateType = typeWord(KorvaneFormatState, 8);
constexpr uint64_t HistogramType = typeWord(KorvaneFormatHistogram, 16);

// Deals the three formats out in turn: of channels 0 to 9999, 3,334 are simple (0, 3, ... 9999),
// 3,333 are state and 3,333 are histogram. The descriptions and the sample buffers both take their
// types from here, so the two cannot disagree.
uint64_t typeOf(int channel) {
    switch (channel % 3) {
        case 0: return SimpleType;
        case 1: return StateType;
        default: return HistogramType;
    }
}

void appendElement(std::vector<uint8_t> &buffer, int64_t channel, uint64_t type, uint64_t stamp,
                   const int64_t words[4]) {
    // Kept as an offset, not a pointer, because the resize may move the buffer. The resize also
    // zero-fills the new element, so bytes that no memcpy below covers are zero.
    const size_t at = buffer.size();
    buffer.resize(at + korvane::ElementSize);
    std::memcpy(&buffer[at + korvane::ElementDriverID], &Driver, 8);
    std::memcpy(&buffer[at + korvane::ElementChannelID], &channel, 8);
    std::memcpy(&buffer[at + korvane::ElementChannelType], &type, 8);
    std::memcpy(&buffer[at + korvane::ElementStamp], &stamp, 8);
    // 32 bytes are the four 8-byte words.
    std::memcpy(&buffer[at + korvane::ElementWord0], words, 32);
}

// The sample buffer of every channel at one point in time; `tick` moves the counters on.
std::vector<uint8_t> sampleBuffer(int64_t tick) {
    std::vector<uint8_t> buffer;
    for (int c = 0; c < Channels; ++c) {
        const uint64_t type = typeOf(c);
        // A channel gets as many consecutive elements as its type word calls for, in channel
        // order.
        const int elements = korvane::typeElementCount(type);
        for (int e = 0; e < elements; ++e) {
            const int64_t base = (c + 1) * 1000 + e * 10;
            // Words grow with the tick, so two ticks differ. Channel 0, element 0 has base 1000:
            // tick 1 gives 1000, 1001, 2000, 3000 and tick 2 gives 2000, 1002, 4000, 6000.
            int64_t words[4] = {base * tick, base + tick, base * 2 * tick, base * 3 * tick};
            // Replaces the counter in word 0, so the ID of a state is the same at both ticks: 0x41
            // for element 0, 0x42 for element 1 and so on.
            if (korvane::typeFormat(type) == KorvaneFormatState) words[0] = 0x41 + e;  // state ID
            appendElement(buffer, c, type, static_cast<uint64_t>(tick * 100 + e), words);
        }
    }
    return buffer;
}

struct Fixture {
    Ref<VylMutableDictionaryRef> aggregate;
    Ref<VylDataRef> buffers[2];
    // Index 0 is the earlier sample (tick 1) and index 1 the later (tick 2), each made from the
    // buffer of the same index.
    Ref<VylMutableDictionaryRef> samples[2];
    Ref<VylMutableDictionaryRef> states16;
    Ref<VylMutableDictionaryRef> histogram64;
};

// Built once, on the first call, and shared by every benchmark. A failed setup step that is
// checked aborts the process, so no figures come from a partial fixture.
Fixture &fixture() {
    static Fixture f = [] {
        Fixture made;
        made.aggregate.reset(KorvaneCreateAggregate(0));
        for (int c = 0; c < Channels; ++c)
            if (KorvaneAddChannelDescription(made.aggregate.get(), Driver, VYLSTR("bench driver"), c, typeOf(c),
                                             nullptr, VYLSTR("Group"), nullptr, nullptr, nullptr) != 0)
                std::abort();
        for (int k = 0; k < 2; ++k) {
            // Ticks 1 and 2, not 0 and 1: at tick 0 every word that is a multiple of the tick
            // would be zero.
            const std::vector<uint8_t> bytes = sampleBuffer(k + 1);
            made.buffers[k].reset(VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
            made.samples[k].reset(KorvaneCreateSamplesRaw(made.aggregate.get(), made.buffers[k].get(), nullptr));
            if (!made.samples[k] || KorvaneGetChannelCount(made.samples[k].get()) != Channels) std::abort();
        }

        // One 16-state sample.
        Ref<VylMutableArrayRef> legend(korvane::_createLegendChannel(1, typeWord(2, 16), nullptr, nullptr));
        made.states16.reset(korvane::_createChannel(Driver, VYLSTR("bench driver"), legend.get(), nullptr,
                                                    nullptr, nullptr, nullptr));
        std::vector<uint8_t> states;
        for (int e = 0; e < 16; ++e) {
            // The third word runs from 1000 to 16000, so it differs from state to state and is
            // nowhere zero.
            const int64_t words[4] = {0x41 + e, e, (e + 1) * 1000, 0};
            appendElement(states, 1, typeWord(2, 16), e, words);
        }
        Ref<VylDataRef> stateData(VylDataCreate(nullptr, states.data(), static_cast<VylIndex>(states.size())));
        VylDictionarySetValue(made.states16.get(), key::RawElements, stateData.get());

        // One 64-bucket histogram channel: 32 linear buckets of 10 (10 ... 320), one exponential
        // bucket of ratio 512, then 31 linear buckets of 1024 (1024 ... 31744).
        struct Segment {
            // The array goes into the channel's configuration as raw bytes, four 32-bit fields per
            // segment, so field order and widths matter. The counts 32 + 1 + 31 add up to the 64
            // buckets of the type word below.
            uint32_t base;
            int32_t progression, reserved, count;
        } segments[] = {{10, 0, 0, 32}, {512, 1, 0, 1}, {1024, 0, 0, 31}};
        Ref<VylDataRef> config(VylDataCreate(nullptr, reinterpret_cast<const uint8_t *>(segments), sizeof segments));
        Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
        VylDictionarySetValue(info.get(), key::KorvaneChannelConfig, config.get());
        Ref<VylMutableArrayRef> histLegend(korvane::_createLegendChannel(2, typeWord(3, 64), nullptr, nullptr));
        made.histogram64.reset(korvane::_createChannel(Driver, VYLSTR("bench driver"), histLegend.get(), nullptr,
                                                       nullptr, info.get(), nullptr));
        // Asks for the last bucket once before any timing, so that BM_BucketBounds64 measures
        // reads of cached bounds, and stops the run if the configuration gives no bounds.
        if (KorvaneHistogramGetBucketBounds(made.histogram64.get(), 63, nullptr, nullptr) != 0) std::abort();
        return made;
    }();
    return f;
}

void perChannel(benchmark::State &state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * Channels);
}

void BM_CreateSamplesRaw(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        // Uses the later buffer. The release below is inside the timed loop too, here and in the
        // clone and delta benchmarks, so their ratios compare creation plus release on each side.
        VylMutableDictionaryRef samples = KorvaneCreateSamplesRaw(f.aggregate.get(), f.buffers[1].get(), nullptr);
        if (!samples) state.SkipWithError("samples");
        VylRelease(samples);
    }
    perChannel(state);
}

// Leaves the copy as it is, so BM_CloneAggregate adds no work of its own per record.
int32_t keepCopy(void *, VylMutableDictionaryRef, VylMutableDictionaryRef) noexcept { return 0; }

void BM_CloneAggregate(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        VylMutableDictionaryRef clone = korvane::cloneAggregate(f.samples[1].get(), {keepCopy, nullptr});
        if (!clone) state.SkipWithError("clone");
        VylRelease(clone);
    }
    perChannel(state);
}

void BM_CreateSamplesDelta(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        // The earlier sample comes first, the later second.
        VylMutableDictionaryRef delta = KorvaneCreateSamplesDelta(f.samples[0].get(), f.samples[1].get(), nullptr);
        if (!delta) state.SkipWithError("delta");
        VylRelease(delta);
    }
    perChannel(state);
}

void BM_DutyCycles16(benchmark::State &state) {
    VylDictionaryRef sample = fixture().states16.get();
    for (auto _ : state) {
        double total = 0;
        // Summing the values and handing the total to DoNotOptimize keeps the compiler from
        // dropping the reads.
        for (int32_t i = 0; i < 16; ++i) total += KorvaneStateGetDutyCycle(sample, i);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

void BM_BucketBounds64(benchmark::State &state) {
    VylDictionaryRef channel = fixture().histogram64.get();
    for (auto _ : state) {
        int64_t total = 0;
        for (int32_t i = 0; i < 64; ++i) {
            int64_t low = 0, high = 0;
            if (KorvaneHistogramGetBucketBounds(channel, i, &low, &high) != 0) state.SkipWithError("bounds");
            total += high - low;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
}

BENCHMARK(BM_CreateSamplesRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneAggregate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateSamplesDelta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DutyCycles16);
BENCHMARK(BM_BucketBounds64);

// Prints to the console as usual and keeps each benchmark's time in nanoseconds for the ratios
// that main prints.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // Aggregate rows (mean, median) and failed runs are left out. With several repetitions
        // each one overwrites the one before, so the last remains.
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                perIteration[run.benchmark_name()] = run.GetAdjustedRealTime() * nanosPer(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    // Reported times are in the benchmark's own unit, so 2.5 in milliseconds becomes 2,500,000 ns.
    // The default covers nanoseconds.
    static double nanosPer(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kSecond: return 1e9;
            default: return 1;
        }
    }
    // Gives -1 for a benchmark with no recorded time, such as one filtered out on the command
    // line; main then omits the lines that need it.
    double ns(const char *name) const {
        auto it = perIteration.find(name);
        return it == perIteration.end() ? -1 : it->second;
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Builds the fixture before the benchmarks run, so its cost falls in no measurement.
    fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A time of 20 ms per iteration is 2,000 ns per channel. A missing benchmark's -1 stays
    // negative after the division, so the checks below still catch it.
    const double raw = reporter.ns("BM_CreateSamplesRaw") / Channels;
    const double clone = reporter.ns("BM_CloneAggregate") / Channels;
    const double delta = reporter.ns("BM_CreateSamplesDelta") / Channels;
    std::printf("\nFrom this run, per channel (10,000 channels: simple, 8-state, 16-bucket histogram):\n");
    // A missed target only changes the printed word; the exit status stays 0.
    if (raw > 0 && delta > 0)
        std::printf("  KorvaneCreateSamplesDelta / KorvaneCreateSamplesRaw: %7.1f / %7.1f ns = %5.2fx (target <= 2x) %s\n",
                    delta, raw, delta / raw, delta / raw <= 2.0 ? "ok" : "MISSED");
    if (clone > 0 && delta > 0)
        std::printf("  KorvaneCreateSamplesDelta / cloneAggregate:          %7.1f / %7.1f ns = %5.2fx\n", delta,
                    clone, delta / clone);
    if (reporter.ns("BM_DutyCycles16") > 0)
        std::printf("  duty cycle of a 16-state sample:  %6.1f ns per value\n", reporter.ns("BM_DutyCycles16") / 16);
    if (reporter.ns("BM_BucketBounds64") > 0)
        std::printf("  bounds of a 64-bucket histogram:  %6.1f ns per value (cached)\n",
                    reporter.ns("BM_BucketBounds64") / 64);
    benchmark::Shutdown();
    return 0;
}
