// The BPF latency programs' cost, as root on a host that lets them load:
//  - per traced event: a tight loop of 4 KiB O_DIRECT reads of a loop device, without and with
//    the programs attached (the best of several rounds each); the difference per read spread
//    over the events the read traced (its issue and completion, and the wakeups and switches
//    the run-queue histogram counted meanwhile, two events each);
//  - per interval: reading the maps (every disk and CPU histogram) against reading the same
//    number of values from /proc (diskstats and stat, parsed by the host drivers' parsers).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "linux/bpf/latency_maps.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;
using Clock = std::chrono::steady_clock;

std::string output(const std::string &command) {
    std::string text;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
        ::pclose(p);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Nanoseconds per read of `reads` 4 KiB direct reads over the first 16 MiB of the device.
double readLoop(int fd, void *buffer, int reads) {
    const auto start = Clock::now();
    for (int i = 0; i < reads; ++i)
        if (::pread(fd, buffer, 4096, off_t(i % 4096) * 4096) != 4096) return -1;
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reads;
}

double best(int fd, void *buffer, int reads, int rounds) {
    double b = 1e18;
    for (int r = 0; r < rounds; ++r) b = std::min(b, readLoop(fd, buffer, reads));
    return b;
}

uint64_t hits(const LatencyHistogram &h) {
    uint64_t n = 0;
    for (const LatencyBucket &b : h.buckets) n += b.hits;
    return n;
}

uint64_t runQueueHits(RunQueueLatencyMaps &maps) {
    std::vector<LatencyHistogram> cpus;
    uint64_t n = 0;
    if (maps.read(cpus))
        for (const auto &h : cpus) n += hits(h);
    return n;
}

// A sink that counts the rows and values a /proc parser hands over.
class CountingRows final : public TableRows {
public:
    uint64_t *row(std::string_view) override {
        ++rows;
        std::fill(std::begin(words), std::end(words), Absent);
        return words;
    }
    uint64_t rows = 0;
    uint64_t words[64];
};

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("bpf_latency: skipped (loading BPF programs needs root)\n");
        return 0;
    }
    const std::string file = (std::filesystem::temp_directory_path() / "korvane-bpf-bench").string();
    if (std::system(("truncate -s 16M " + file).c_str()) != 0) return 1;
    const std::string device = output("losetup --find --show " + file + " 2>/dev/null");
    if (device.rfind("/dev/", 0) != 0) {
        std::printf("bpf_latency: skipped (no free loop device)\n");
        std::filesystem::remove(file);
        return 0;
    }
    const int fd = ::open(device.c_str(), O_RDONLY | O_DIRECT);
    void *buffer = nullptr;
    if (fd < 0 || ::posix_memalign(&buffer, 4096, 4096) != 0) return 1;
    constexpr int Reads = 20000, Rounds = 5;
    readLoop(fd, buffer, 2000);  // warm up

    const double without = best(fd, buffer, Reads, Rounds);
    std::string reason;
    std::unique_ptr<BlockLatencyMaps> block = loadBlockLatency(reason);
    std::unique_ptr<RunQueueLatencyMaps> runQueue = block ? loadRunQueueLatency(reason) : nullptr;
    int status = 0;
    if (!block || !runQueue) {
        std::printf("bpf_latency: skipped (%s)\n", reason.c_str());
    } else {
        const uint64_t queuedBefore = runQueueHits(*runQueue);
        const double with = best(fd, buffer, Reads, Rounds);
        const uint64_t queued = runQueueHits(*runQueue) - queuedBefore;
        // The kernel's own account of the time in the programs: runs and nanoseconds while its
        // run statistics are on (they add two clock reads per run, counted in the figure).
        {
            ProgramStatistics statistics;
            uint64_t blockRuns0 = 0, blockNs0 = 0, queueRuns0 = 0, queueNs0 = 0;
            block->programRuns(blockRuns0, blockNs0);
            runQueue->programRuns(queueRuns0, queueNs0);
            readLoop(fd, buffer, Reads);
            uint64_t blockRuns = 0, blockNs = 0, queueRuns = 0, queueNs = 0;
            if (statistics.on() && block->programRuns(blockRuns, blockNs) && runQueue->programRuns(queueRuns, queueNs) &&
                blockRuns > blockRuns0 && queueRuns > queueRuns0)
                std::printf("time in the programs (the kernel's run statistics): block %.1f ns per run over %llu runs, "
                            "run queue %.1f ns per run over %llu runs (target <= 100)\n",
                            double(blockNs - blockNs0) / double(blockRuns - blockRuns0),
                            (unsigned long long)(blockRuns - blockRuns0),
                            double(queueNs - queueNs0) / double(queueRuns - queueRuns0),
                            (unsigned long long)(queueRuns - queueRuns0));
            else
                std::printf("time in the programs: the kernel keeps no run statistics here\n");
        }
        // Per read: issue and completion, plus the run-queue events measured alongside.
        const double events = 2.0 + 2.0 * double(queued) / double(Reads * Rounds);
        const double perEvent = (with - without) / events;
        std::printf("direct 4 KiB reads of %s: %.0f ns without the programs, %.0f ns with: %+.0f ns per read, "
                    "%.1f traced events per read, %+.1f ns per event in wall time\n",
                    device.c_str(), without, with, with - without, events, perEvent);

        // One interval's map reads against /proc reads of as many values.
        std::vector<DiskLatency> disks;
        std::vector<LatencyHistogram> cpus;
        constexpr int Intervals = 2000;
        auto start = Clock::now();
        for (int i = 0; i < Intervals; ++i) {
            block->read(disks);
            runQueue->read(cpus);
        }
        const double maps = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Intervals;
        const double mapValues = double(disks.size() + cpus.size()) * LatencyBuckets * 4;
        Buffer text;
        Memo memo;
        CountingRows rows;
        double procValues = 0;
        start = Clock::now();
        for (int i = 0; i < Intervals; ++i) {
            rows.rows = 0;
            double values = 0;
            if (Root().read("/proc/diskstats", text) == ReadResult::Ok) parseDiskStats(text.view(), rows, memo);
            values += double(rows.rows) * 17;
            rows.rows = 0;
            if (Root().read("/proc/stat", text) == ReadResult::Ok) parseProcStat(text.view(), rows, memo);
            values += double(rows.rows) * 10;
            procValues = values;
        }
        const double proc = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / Intervals;
        const double ratio = (maps / mapValues) / (proc / std::max(1.0, procValues));
        std::printf("reading the maps: %.1f us per interval for %.0f values (%.2f ns per value); /proc/diskstats "
                    "and /proc/stat: %.1f us for %.0f values (%.2f ns per value): %.2fx (target <= 1.2x)\n",
                    maps / 1000, mapValues, maps / mapValues, proc / 1000, procValues, proc / procValues, ratio);
    }
    block.reset();
    runQueue.reset();
    ::close(fd);
    std::free(buffer);
    std::system(("losetup -d " + device).c_str());
    std::filesystem::remove(file);
    return status;
}
