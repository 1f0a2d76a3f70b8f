// Discovery costs: reading every public legend (100 drivers of 100 channels) per channel, against
// building the same records by hand; and the cached name and label getters against a plain
// dictionary lookup. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qel/QelWire.h"
#include "discovery/discovery.h"
#include "qel/QelProvider.h"

using vyl::Ref;
namespace key = korvane::key;

namespace {

constexpr int Drivers = 100;
constexpr int ChannelsPerDriver = 100;
// Has to divide ChannelsPerDriver evenly: 100 / 4 gives 25 channels per group, and both the
// published legends and the hand-built records rely on that split.
constexpr int Groups = 4;
constexpr uint64_t Milliseconds = 0x0100007C00000000ull;

Ref<VylStringRef> str(const std::string &s) {
    return Ref<VylStringRef>(VylStringCreateWithCString(nullptr, s.c_str(), kVylStringEncodingUTF8));
}
Ref<VylNumberRef> num(int64_t v) { return Ref<VylNumberRef>(korvane::createInt64(v)); }

// Sets one of 16 mask bits in turn: channel 0 gives 1, channel 15 gives 0x8000 and channel 17
// gives 2, so the value fits the 16-bit cast. Both sides of the comparison take their types from
// here.
uint64_t channelType(int c) { return QelTypeWord(kQelFormatSimple, uint16_t(1u << (c % 16)), 1); }

// Publishes the drivers once; their legends give Drivers * ChannelsPerDriver channels.
void publishDrivers() {
    // The benchmark library may call a benchmark function several times while it settles on an
    // iteration count; only the first call publishes. The flag is not cleared when main resets the
    // registry, so nothing can be published again after that.
    static bool done = false;
    if (done) return;
    done = true;
    QelProviderResetRegistry();
    Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(Milliseconds));
    for (int d = 0; d < Drivers; ++d) {
        Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, Groups));
        for (int g = 0; g < Groups; ++g) {
            Ref<VylMutableArrayRef> channels(VylArrayCreateMutable(nullptr, ChannelsPerDriver / Groups));
            // Channel numbers run on across the groups: group 0 takes 0 to 24, group 1 takes 25 to
            // 49. The IDs below repeat for each driver, so a channel is told apart by its driver
            // ID and channel ID together.
            for (int c = g * ChannelsPerDriver / Groups; c < (g + 1) * ChannelsPerDriver / Groups; ++c) {
                auto id = num(0x1000 + c);
                auto type = num(static_cast<int64_t>(channelType(c)));
                auto name = str("Channel" + std::to_string(c));
                // The order inside a channel entry is ID, type, name.
                const void *values[] = {id.get(), type.get(), name.get()};
                Ref<VylArrayRef> channel(VylArrayCreate(nullptr, values, 3));
                VylArrayAppendValue(channels.get(), channel.get());
            }
            Ref<VylMutableDictionaryRef> group(VylDictionaryCreateMutable(nullptr, 4));
            auto groupName = str("Group" + std::to_string(g));
            auto subGroupName = str("Sub" + std::to_string(g));
            VylDictionarySetValue(group.get(), key::KorvaneGroupName, groupName.get());
            VylDictionarySetValue(group.get(), key::KorvaneSubGroupName, subGroupName.get());
            // One unit dictionary is shared by all groups of all drivers.
            VylDictionarySetValue(group.get(), key::KorvaneChannelInfo, info.get());
            VylDictionarySetValue(group.get(), key::KorvaneChannels, channels.get());
            VylArrayAppendValue(legend.get(), group.get());
        }
        Ref<VylMutableDictionaryRef> properties(VylDictionaryCreateMutable(nullptr, 2));
        VylDictionarySetValue(properties.get(), key::KorvaneLegendPublic, kVylBooleanTrue);
        VylDictionarySetValue(properties.get(), key::KorvaneLegend, legend.get());
        // The entry ID 0x100 + d is the driver ID that the hand-built records use as well.
        QelProviderPublishEntry(("Driver" + std::to_string(d)).c_str(), 0x100 + d, nullptr, properties.get(), nullptr);
    }
}

void perChannel(benchmark::State &state) {
    // An inverted rate is time per channel, in seconds: an iteration of 5 ms over 10,000 channels
    // shows as 500 ns.
    state.counters["per_channel"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * Drivers * ChannelsPerDriver,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CopyAllChannels(benchmark::State &state) {
    publishDrivers();
    for (auto _ : state) {
        Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(0, nullptr));
        // Guards against timing an incomplete discovery. A run marked with an error is also left
        // out of the ratios by RatioReporter.
        if (KorvaneGetChannelCount(all.get()) != Drivers * ChannelsPerDriver) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(all.get());
    }
    perChannel(state);
}
BENCHMARK(BM_CopyAllChannels)->Unit(benchmark::kMillisecond);

void BM_AddChannelDescription(benchmark::State &state) {
    // The strings are made before the loop, so the timed part is the building of records from
    // ready names.
    std::vector<Ref<VylStringRef>> driverNames, channelNames, groups, subGroups;
    for (int d = 0; d < Drivers; ++d) driverNames.push_back(str("Driver" + std::to_string(d) + " <id 0x" + std::to_string(d) + ">"));
    for (int c = 0; c < ChannelsPerDriver; ++c) channelNames.push_back(str("Channel" + std::to_string(c)));
    for (int g = 0; g < Groups; ++g) {
        groups.push_back(str("Group" + std::to_string(g)));
        subGroups.push_back(str("Sub" + std::to_string(g)));
    }
    Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(Milliseconds));
    for (auto _ : state) {
        // A fresh aggregate on each pass keeps the adds from meeting channels of the pass before.
        Ref<VylMutableDictionaryRef> all(KorvaneCreateAggregate(0));
        for (int d = 0; d < Drivers; ++d)
            for (int c = 0; c < ChannelsPerDriver; ++c) {
                // Integer division gives the same groups as publishDrivers: channel 24 gives 96 /
                // 100 = 0, channel 25 gives 1.
                const int g = c * Groups / ChannelsPerDriver;
                KorvaneAddChannelDescription(all.get(), 0x100 + d, driverNames[d].get(), 0x1000 + c, channelType(c),
                                             channelNames[c].get(), groups[g].get(), subGroups[g].get(), info.get(),
                                             nullptr);
            }
        benchmark::DoNotOptimize(all.get());
    }
    perChannel(state);
}
BENCHMARK(BM_AddChannelDescription)->Unit(benchmark::kMillisecond);

// One record as discovery gives it, with its name and label cached.
Ref<VylMutableDictionaryRef> cachedRecord() {
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0));
    Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(Milliseconds));
    auto driver = str("Driver <id 0x100>");
    auto name = str("Busy");
    auto group = str("CPU");
    KorvaneAddChannelDescription(aggregate.get(), 0x100, driver.get(), 0x2b, channelType(1), name.get(), group.get(),
                                 nullptr, info.get(), nullptr);
    // The aggregate holds one channel, hence index 0. The two getter calls that follow are made
    // for their caching alone and their results are dropped.
    auto record = korvane::_getChannelAtIndex(
        korvane::asArray(VylDictionaryGetValue(aggregate.get(), key::KorvaneChannels)), 0);
    (void)KorvaneChannelGetUnitLabel(record);
    (void)KorvaneChannelGetChannelName(record);
    // The record was borrowed from the aggregate, which is released on return, so it needs a
    // reference of its own to outlive it.
    return Ref<VylMutableDictionaryRef>::retain(record);
}

void BM_GetUnitLabel(benchmark::State &state) {
    auto record = cachedRecord();
    for (auto _ : state) benchmark::DoNotOptimize(KorvaneChannelGetUnitLabel(record.get()));
}
BENCHMARK(BM_GetUnitLabel);

void BM_GetChannelName(benchmark::State &state) {
    auto record = cachedRecord();
    for (auto _ : state) benchmark::DoNotOptimize(KorvaneChannelGetChannelName(record.get()));
}
BENCHMARK(BM_GetChannelName);

// The plain lookup of the key that each getter serves its cached value from.
void BM_DictionaryGetValue(benchmark::State &state, VylStringRef k) {
    auto record = cachedRecord();
    for (auto _ : state) {
        // Makes the compiler treat the key as used on each pass, so that it does not simplify the
        // lookup around a known constant.
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(VylDictionaryGetValue(record.get(), k));
    }
}
// The second argument becomes part of the benchmark's name, as in BM_DictionaryGetValue/UnitLabel.
// main looks the times up by these names, so a rename here has to be made there too.
BENCHMARK_CAPTURE(BM_DictionaryGetValue, UnitLabel, key::UnitLabel);
BENCHMARK_CAPTURE(BM_DictionaryGetValue, ChannelName, key::ChannelName);

// Keeps each benchmark's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // Keeps plain runs without errors and leaves out aggregates such as means. With
        // repetitions, a later run of the same name replaces the earlier one. The time is in the
        // benchmark's own unit, so the two sides of a ratio must be registered with the same unit.
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints nothing when either benchmark has no stored time, for example because a filter left
    // it out. The target is printed for the reader and not enforced.
    void ratio(const char *what, const std::string &a, const std::string &b, double target) const {
        auto x = times_.find(a), y = times_.find(b);
        if (x == times_.end() || y == times_.end()) return;
        const double r = x->second / y->second;
        std::printf("%-58s %6.2fx (target <= %.1fx)\n", what, r, target);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // Both benchmarks handle 10,000 channels per iteration, so the ratio of their iteration times
    // is also the ratio per channel.
    reporter.ratio("KorvaneCopyAllChannels / KorvaneAddChannelDescription", "BM_CopyAllChannels",
                   "BM_AddChannelDescription", 3.0);
    reporter.ratio("KorvaneChannelGetUnitLabel (cached) / VylDictionaryGetValue", "BM_GetUnitLabel",
                   "BM_DictionaryGetValue/UnitLabel", 1.5);
    reporter.ratio("KorvaneChannelGetChannelName (cached) / VylDictionaryGetValue", "BM_GetChannelName",
                   "BM_DictionaryGetValue/ChannelName", 1.5);
    benchmark::Shutdown();
    QelProviderResetRegistry();
    return 0;
}
