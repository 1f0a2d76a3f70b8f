// The korvane command's cost per interval (default text view, every host channel) against the
// library's own sample and delta of the same channels.
//
// Three figures: the in-process cost of each (Google Benchmark, per channel); their ratio over
// interleaved rounds in one run (median, min, max); and the command itself, run as a process,
// its CPU time per interval from the difference of two runs of different lengths.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "readings/readings.h"
#include "readings/sampler.h"
#include "support/host_rounds.h"
#include "views/views.h"

namespace {

using namespace bench_support;

using korvane::readings::Table;
using korvane::readings::Tick;

// One interval as the library's users do it: sample, delta.
struct LibraryInterval {
    const Host &host;
    vyl::Ref<VylMutableDictionaryRef> previous = host.sample();
    void operator()() {
        vyl::Ref<VylMutableDictionaryRef> current = host.sample();
        vyl::Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(previous.get(), current.get(), nullptr));
        benchmark::DoNotOptimize(delta.get());
        previous = std::move(current);
    }
};

// One interval as korvane sample does it: sample, read, format the report, write it.
struct CommandInterval {
    const Host &host;
    Table table{host.subscribed.get()};
    vyl::Ref<VylMutableDictionaryRef> previous = host.sample();
    korvane::views::Report report{korvane::views::ReportOptions{}};
    int devNull = open("/dev/null", O_WRONLY);
    std::string out{};
    ~CommandInterval() { close(devNull); }
    void operator()() {
        vyl::Ref<VylMutableDictionaryRef> current = host.sample();
        table.read(previous.get(), current.get(), 1.0);
        Tick tick;
        tick.seconds = 1.0;
        tick.wallNanos = 1766500000000000000;
        tick.previous = previous.get();
        tick.current = current.get();
        tick.table = &table;
        out.clear();
        report.append(out, tick);
        if (write(devNull, out.data(), out.size()) < 0) std::perror("write");
        previous = std::move(current);
    }
};

void BM_LibrarySampleAndDelta(benchmark::State &state) {
    LibraryInterval interval{host()};
    for (auto _ : state) interval();
    perChannel(state);
}
BENCHMARK(BM_LibrarySampleAndDelta)->Unit(benchmark::kMicrosecond);

void BM_CommandReportInterval(benchmark::State &state) {
    CommandInterval interval{host()};
    for (auto _ : state) interval();
    perChannel(state);
}
BENCHMARK(BM_CommandReportInterval)->Unit(benchmark::kMicrosecond);

// Interleaved rounds of both, so the machine's load falls on both alike.
void ratioRounds() {
    LibraryInterval library{host()};
    CommandInterval command{host()};
    const Rounds r = interleaved(library, command, 9, 200);
    std::printf("\n%d channels, CPU time per interval in process:\n", host().count);
    printSpread("  library sample + delta", r.baseline, " ms", 1e3);
    printSpread("  command sample + readings + report", r.contender, " ms", 1e3);
    printSpread("  ratio command / library", r.ratios, "x", 1);
}

#ifdef KORVANE_TOOL_PATH
// CPU time of `korvane sample --interval 1ms --count n > /dev/null` (user + system).
double commandRun(long n) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        const std::string count = std::to_string(n);
        execl(KORVANE_TOOL_PATH, "korvane", "sample", "--interval", "1ms", "--count", count.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void processRounds() {
    LibraryInterval library{host()};
    std::vector<double> ratios, perInterval;
    for (int round = 0; round < 5; ++round) {
        const double shortRun = commandRun(100), longRun = commandRun(1100);
        if (shortRun < 0 || longRun < 0) {
            std::printf("the command failed; no process figures\n");
            return;
        }
        const double command = (longRun - shortRun) / 1000;
        perInterval.push_back(command);
        ratios.push_back(command / cpuPer(library, 200));
    }
    std::printf("\nthe command as a process (korvane sample --interval 1ms, 1100 minus 100 intervals):\n");
    printSpread("  CPU time per interval", perInterval, " ms", 1e3);
    printSpread("  ratio command / library sample + delta", ratios, "x", 1);
}
#endif

}  // namespace

int main(int argc, char **argv) {
    return bench_support::runHostBenchmarks(argc, argv, [] {
        ratioRounds();
#ifdef KORVANE_TOOL_PATH
        processRounds();
#endif
    });
}
