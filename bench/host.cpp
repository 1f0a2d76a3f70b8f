// One update of every host channel through the library, against a plain program that reads and
// parses the same files once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "korvane/Korvane.h"
#include "linux/host_driver.h"
#include "linux/parse.h"
#include "qel/QelProvider.h"

namespace {

int32_t channelCount = 0;

void BM_KorvaneCreateSamples(benchmark::State &state) {
    VylErrorRef error = nullptr;
    VylMutableDictionaryRef channels = KorvaneCopyAllChannels(0, &error);
    channelCount = KorvaneGetChannelCount(channels);
    VylMutableDictionaryRef subscribed = nullptr;
    KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(nullptr, channels, &subscribed, 0, &error);
    if (subscription == nullptr) {
        state.SkipWithError("no subscription");
        return;
    }
    for (auto _ : state) {
        VylMutableDictionaryRef samples = KorvaneCreateSamples(subscription, subscribed, &error);
        benchmark::DoNotOptimize(samples);
        VylRelease(samples);
    }
    state.counters["channels"] = channelCount;
    state.counters["per_channel_ns"] =
        benchmark::Counter(double(channelCount), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    VylRelease(subscribed);
    VylRelease(subscription);
    VylRelease(channels);
}
BENCHMARK(BM_KorvaneCreateSamples)->Unit(benchmark::kMicrosecond);

// The same sources, read and parsed once each, as the host drivers find them.
void BM_PlainReadAndParse(benchmark::State &state) {
    using namespace qel_linux;
    std::vector<std::string> extra;
    for (const std::string &zone : listDirectory("", "/sys/class/powercap/"))
        extra.push_back("/sys/class/powercap/" + zone + "/energy_uj");
    for (const std::string &policy : listDirectory("", "/sys/devices/system/cpu/cpufreq/")) {
        extra.push_back("/sys/devices/system/cpu/cpufreq/" + policy + "/stats/time_in_state");
        extra.push_back("/sys/devices/system/cpu/cpufreq/" + policy + "/stats/trans_table");
    }
    for (const std::string &cpu : listDirectory("", "/sys/devices/system/cpu/"))
        for (const std::string &s : listDirectory("", "/sys/devices/system/cpu/" + cpu + "/cpuidle/")) {
            extra.push_back("/sys/devices/system/cpu/" + cpu + "/cpuidle/" + s + "/time");
            extra.push_back("/sys/devices/system/cpu/" + cpu + "/cpuidle/" + s + "/usage");
        }
    std::string text;
    for (auto _ : state) {
        size_t n = 0;
        if (readFile("", "/proc/stat", text)) n += parseProcStat(text).cpus.size();
        if (readFile("", "/proc/net/dev", text)) n += parseNetDev(text).size();
        if (readFile("", "/proc/diskstats", text)) n += parseDiskStats(text).size();
        if (readFile("", "/proc/meminfo", text)) n += parseMemInfo(text).size();
        if (readFile("", "/proc/buddyinfo", text)) n += parseBuddyInfo(text).size();
        for (const char *p : {"/proc/pressure/cpu", "/proc/pressure/memory", "/proc/pressure/io"})
            if (readFile("", p, text)) n += parsePressure(text).someTotal.has_value();
        for (const std::string &p : extra)
            if (readFile("", p, text)) n += splitLines(text).size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["per_channel_ns"] =
        benchmark::Counter(double(channelCount), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainReadAndParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
