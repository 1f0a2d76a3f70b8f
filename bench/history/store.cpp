// The history store's cost: recording an interval against the sample alone (interleaved rounds
// in one run), the bytes a synthetic day of every host channel takes, a seek to any second of it
// with that interval's report, korvane top --at's steps over it, and a whole day's report at
// 1-minute steps.
//
// The day is made from real samples of this host, taken as fast as the hub gives them and
// repeated at 1 s steps for 86,400 frames.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readings/readings.h"
#include "store/reader.h"
#include "store/recording.h"
#include "store/writer.h"
#include "support/host_rounds.h"
#include "top/model.h"
#include "top/player.h"
#include "views/views.h"

namespace {

using namespace bench_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t Second = 1000000000;
constexpr int64_t Start = 1798761600LL * Second;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One interval's report of two frames, as korvane report makes it.
size_t reportOf(const korvane::store::Frame &before, const std::vector<std::string> &beforeElements,
                const korvane::store::Frame &now, std::string &out) {
    vyl::Ref<VylMutableDictionaryRef> channels(korvane::store::aggregateOf(*now.channels));
    korvane::readings::Table table(channels.get());
    vyl::Ref<VylMutableDictionaryRef> previous(korvane::store::sampleOf(*before.channels, beforeElements));
    vyl::Ref<VylMutableDictionaryRef> current(korvane::store::sampleOf(*now.channels, *now.elements));
    const double seconds = double(now.times.monotonicNanos - before.times.monotonicNanos) / 1e9;
    table.read(previous.get(), current.get(), seconds);
    korvane::readings::Tick tick;
    tick.seconds = seconds;
    tick.wallNanos = now.times.wallNanos;
    tick.previous = previous.get();
    tick.current = current.get();
    tick.table = &table;
    out.clear();
    korvane::views::appendReport(out, tick, korvane::views::ReportOptions{});
    return out.size();
}

}  // namespace

int main() {
    const fs::path base = fs::temp_directory_path() / ("korvane-bench-history-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const Host &h = host();
    std::printf("%d host channels\n", h.count);

    // Recording an interval against the sample alone, in format 3 and (for comparison) 2, the
    // three interleaved round by round.
    {
        std::string problem;
        korvane::store::WriterOptions three, two;
        three.dir = (base / "rounds").string();
        two.dir = (base / "rounds-2").string();
        two.formatVersion = 2;
        auto writer = korvane::store::Writer::open(three, problem);
        auto writer2 = korvane::store::Writer::open(two, problem);
        if (!writer || !writer2) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        int64_t n = 0, n2 = 0;
        auto sampleAlone = [&] {
            vyl::Ref<VylMutableDictionaryRef> s = h.sample();
            benchmark::DoNotOptimize(s.get());
        };
        auto sampleAndRecord = [&] {
            vyl::Ref<VylMutableDictionaryRef> s = h.sample();
            ++n;
            writer->append(s.get(), n == 1, {Start + n * Second, n * Second}, problem);
        };
        auto sampleAndRecord2 = [&] {
            vyl::Ref<VylMutableDictionaryRef> s = h.sample();
            ++n2;
            writer2->append(s.get(), n2 == 1, {Start + n2 * Second, n2 * Second}, problem);
        };
        sampleAndRecord();
        sampleAndRecord2();
        std::vector<double> alone, recorded, recorded2, ratios, ratios2;
        for (int round = 0; round < 7; ++round) {
            const double a = cpuPer(sampleAlone, 100), r = cpuPer(sampleAndRecord, 100), r2 = cpuPer(sampleAndRecord2, 100);
            alone.push_back(a);
            recorded.push_back(r);
            recorded2.push_back(r2);
            ratios.push_back(r / a);
            ratios2.push_back(r2 / a);
        }
        printSpread("sample alone", alone, " us", 1e6);
        printSpread("sample and record", recorded, " us", 1e6);
        printSpread("sample and record, format 2", recorded2, " us", 1e6);
        printSpread("record / sample", ratios, "x", 1);
        printSpread("record / sample, format 2", ratios2, "x", 1);
        std::printf("bytes per recorded sample: %.0f (format 2: %.0f)\n", double(writer->bytesWritten()) / double(n),
                    double(writer2->bytesWritten()) / double(n2));
    }

    // A synthetic day.
    std::vector<vyl::Ref<VylMutableDictionaryRef>> samples;
    for (int i = 0; i < 120; ++i) samples.push_back(h.sample());
    const std::string day = (base / "day").string();
    {
        std::string problem;
        korvane::store::RecordingOptions options;
        options.dir = day;
        auto writer = korvane::store::Recording::open(options, problem);
        const auto t = Clock::now();
        for (int64_t n = 0; n < 86400; ++n)
            if (!writer->append(samples[size_t(n % 120)].get(), n == 0, {Start + n * Second, n * Second}, problem)) {
                std::fprintf(stderr, "%s\n", problem.c_str());
                return 1;
            }
        uint64_t bytes = 0;
        for (const korvane::store::RecordedFile &f : korvane::store::recordedFiles(day)) bytes += f.bytes;
        std::printf("a day at 1 s and its tiers: %.1f MiB, written in %.2f s (%.0f us a frame)\n", double(bytes) / 1048576.0,
                    secondsSince(t), secondsSince(t) / 86400 * 1e6);
    }

    // A seek to a second and its interval's report.
    {
        std::mt19937 random(3);
        std::vector<double> times;
        std::string out;
        for (int i = 0; i < 15; ++i) {
            const int64_t at = Start + std::uniform_int_distribution<int64_t>(1, 86399)(random) * Second;
            const auto t = Clock::now();
            korvane::store::Reader reader(day);
            reader.seek(at - Second);
            korvane::store::Frame before, now;
            if (!reader.next(before)) return 1;
            const std::vector<std::string> beforeElements = *before.elements;
            if (!reader.next(now)) return 1;
            reportOf(before, beforeElements, now, out);
            times.push_back(secondsSince(t));
        }
        printSpread("seek and report one interval", times, " ms", 1e3);
    }

    // korvane top --at over the day: a start at a second, a step back and one forward, each with
    // the panels' models of the intervals it hands on (a sparkline's length of them but forward).
    {
        std::mt19937 random(5);
        std::vector<double> starts, backs, forwards, bareBacks;
        korvane_top::ModelBuilder builder;
        size_t built = 0;
        const korvane_top::Player::OnTick feed = [&](const korvane::readings::Tick &tick, bool fresh, bool) {
            if (fresh) builder = korvane_top::ModelBuilder();
            benchmark::DoNotOptimize(builder.build(*tick.table, tick.seconds).seconds);
            ++built;
        };
        for (int i = 0; i < 15; ++i) {
            const int64_t at = Start + std::uniform_int_distribution<int64_t>(120, 86399)(random) * Second;
            korvane_top::Player player(day);
            std::string problem;
            auto t = Clock::now();
            if (!player.start(at, feed, problem)) {
                std::fprintf(stderr, "%s\n", problem.c_str());
                return 1;
            }
            starts.push_back(secondsSince(t));
            t = Clock::now();
            if (!player.back(feed)) return 1;
            backs.push_back(secondsSince(t));
            t = Clock::now();
            if (!player.forward(feed)) return 1;
            forwards.push_back(secondsSince(t));
            // The seek and read alone: no lead of intervals before the one shown.
            korvane_top::Player bare(day, nullptr, 0);
            if (!bare.start(at, feed, problem)) return 1;
            t = Clock::now();
            if (!bare.back(feed)) return 1;
            bareBacks.push_back(secondsSince(t));
        }
        printSpread("top --at: start at a second", starts, " ms", 1e3);
        printSpread("top --at: a step back", backs, " ms", 1e3);
        printSpread("top --at: a step forward", forwards, " ms", 1e3);
        printSpread("top --at: a step back without the lead", bareBacks, " ms", 1e3);
        std::printf("top --at: %zu intervals modelled\n", built);
    }

    // A whole day's report at 1-minute steps, from the tier korvane report reads for it, as it
    // reads it: one table while the channel set stays, each sample made once.
    {
        const auto t = Clock::now();
        korvane::store::Reader reader(korvane::store::tierToRead(day, 60 * Second, INT64_MIN));
        korvane::store::Frame frame;
        std::unique_ptr<korvane::readings::Table> table;
        uint64_t serial = 0;
        vyl::Ref<VylMutableDictionaryRef> previous;
        int64_t previousMonotonic = 0;
        std::string out;
        size_t reports = 0, bytes = 0;
        while (reader.next(frame)) {
            if (!table || frame.setSerial != serial) {
                vyl::Ref<VylMutableDictionaryRef> channels(korvane::store::aggregateOf(*frame.channels));
                table = std::make_unique<korvane::readings::Table>(channels.get());
                serial = frame.setSerial;
            }
            vyl::Ref<VylMutableDictionaryRef> current(korvane::store::sampleOf(*frame.channels, *frame.elements));
            if (previous) {
                const double seconds = double(frame.times.monotonicNanos - previousMonotonic) / 1e9;
                table->read(previous.get(), current.get(), seconds);
                korvane::readings::Tick tick;
                tick.seconds = seconds;
                tick.wallNanos = frame.times.wallNanos;
                tick.previous = previous.get();
                tick.current = current.get();
                tick.table = table.get();
                out.clear();
                korvane::views::appendReport(out, tick, korvane::views::ReportOptions{});
                bytes += out.size();
                ++reports;
            }
            previous = std::move(current);
            previousMonotonic = frame.times.monotonicNanos;
        }
        std::printf("a day's report at 1-minute steps: %zu intervals in %.2f s (%zu bytes of report)\n", reports,
                    secondsSince(t), bytes);
    }
    fs::remove_all(base);
    return 0;
}
