// The BPF latency programs' cost, as root on a host that lets them load, in interleaved rounds
// (min/median/max over the rounds):
//  - per traced event, by the kernel's run statistics: the programs' time per run less that of
//    an empty program on the same tracepoints (what the statistics themselves cost); a program
//    that only reads the clock shows what the one clock read every program needs costs;
//  - per traced event, in wall time: a tight loop of 4 KiB O_DIRECT reads of a loop device,
//    without and with the programs attached; the difference per read spread over the events
//    the read traced (its issue and completion, and the wakeups and switches the run-queue
//    histogram counted meanwhile, two events each);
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

#if KORVANE_HAVE_BPF
#include <bpf/bpf.h>
#endif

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

#if KORVANE_HAVE_BPF
// A program of one or two instructions before "return 0" (an empty one, or one that reads the
// clock), attached to the tracepoints the latency programs use; its run statistics are the floor.
class FloorProgram {
public:
    explicit FloorProgram(bool clock) {
        const bpf_insn call{0x85, 0, 0, 0, 5 /* BPF_FUNC_ktime_get_ns */};
        const bpf_insn zero{0xb7, 0, 0, 0, 0}, exit{0x95, 0, 0, 0, 0};
        std::vector<bpf_insn> code;
        if (clock) code.push_back(call);
        code.push_back(zero);
        code.push_back(exit);
        fd_ = bpf_prog_load(BPF_PROG_TYPE_RAW_TRACEPOINT, "korvane_floor", "GPL", code.data(), code.size(), nullptr);
        if (fd_ < 0) return;
        for (const char *tp : {"block_rq_issue", "block_rq_complete", "sched_wakeup", "sched_wakeup_new", "sched_switch"}) {
            const int link = bpf_raw_tracepoint_open(tp, fd_);
            if (link >= 0) links_.push_back(link);
        }
    }
    ~FloorProgram() {
        for (int link : links_) ::close(link);
        if (fd_ >= 0) ::close(fd_);
    }
    bool runs(uint64_t &count, uint64_t &nanoseconds) const {
        bpf_prog_info info{};
        uint32_t size = sizeof info;
        if (fd_ < 0 || bpf_obj_get_info_by_fd(fd_, &info, &size) != 0) return false;
        count = info.run_cnt;
        nanoseconds = info.run_time_ns;
        return true;
    }

private:
    int fd_ = -1;
    std::vector<int> links_;
};

// Nanoseconds per run of a floor program over a read loop, with the statistics on; -1 without.
// With `wall`, first the read loop's nanoseconds per read under the program, statistics off.
double floorNs(bool clock, int fd, void *buffer, int reads, double *wall = nullptr) {
    FloorProgram program(clock);
    if (wall) *wall = readLoop(fd, buffer, reads);
    ProgramStatistics statistics;
    uint64_t runs0 = 0, ns0 = 0, runs = 0, ns = 0;
    if (!statistics.on() || !program.runs(runs0, ns0)) return -1;
    readLoop(fd, buffer, reads);
    if (!program.runs(runs, ns) || runs <= runs0) return -1;
    return double(ns - ns0) / double(runs - runs0);
}
#else
double floorNs(bool, int, void *, int, double * = nullptr) { return -1; }
#endif

struct Spread {
    explicit Spread(int decimals = 1) : decimals(decimals) {}
    int decimals;
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    std::string text() {
        if (values.empty()) return "-";
        std::sort(values.begin(), values.end());
        char out[96];
        std::snprintf(out, sizeof out, "%.*f/%.*f/%.*f", decimals, values.front(), decimals, values[values.size() / 2],
                      decimals, values.back());
        return out;
    }
};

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
    constexpr int Reads = 20000, Rounds = 7;
    readLoop(fd, buffer, 2000);  // warm up

    // Each round: the loop without the programs, then with them loaded, again with the kernel's
    // run statistics on (which cost time of their own), then under each floor program alone.
    Spread wall, emptyWall, blockRun, queueRun, blockNet, queueNet, empty, clock, ratio(3);
    std::string reason;
    std::unique_ptr<BlockLatencyMaps> block0;
    std::unique_ptr<RunQueueLatencyMaps> runQueue0;
    for (int r = 0; r < Rounds; ++r) {
        const double without = readLoop(fd, buffer, Reads);
        std::unique_ptr<BlockLatencyMaps> b = loadBlockLatency(reason);
        std::unique_ptr<RunQueueLatencyMaps> q = b ? loadRunQueueLatency(reason) : nullptr;
        if (!b || !q) break;
        const uint64_t queuedBefore = runQueueHits(*q);
        const double with = readLoop(fd, buffer, Reads);
        const uint64_t queued = runQueueHits(*q) - queuedBefore;
        double blockNs = -1, queueNs = -1;
        {
            ProgramStatistics statistics;
            uint64_t blockRuns0 = 0, blockNs0 = 0, queueRuns0 = 0, queueNs0 = 0;
            b->programRuns(blockRuns0, blockNs0);
            q->programRuns(queueRuns0, queueNs0);
            readLoop(fd, buffer, Reads);
            uint64_t blockRuns = 0, bNs = 0, queueRuns = 0, qNs = 0;
            if (statistics.on() && b->programRuns(blockRuns, bNs) && q->programRuns(queueRuns, qNs) &&
                blockRuns > blockRuns0 && queueRuns > queueRuns0) {
                blockNs = double(bNs - blockNs0) / double(blockRuns - blockRuns0);
                queueNs = double(qNs - queueNs0) / double(queueRuns - queueRuns0);
            }
        }
        // Per read: issue and completion, plus the run-queue events measured alongside.
        const double events = 2.0 + 2.0 * double(queued) / double(Reads);
        wall.add((with - without) / events);
        ratio.add(with / without);
        double underEmpty = 0;
        const double e = floorNs(false, fd, buffer, Reads, &underEmpty), c = floorNs(true, fd, buffer, Reads);
        emptyWall.add((underEmpty - without) / events);
        if (blockNs >= 0) blockRun.add(blockNs), queueRun.add(queueNs);
        if (e >= 0) empty.add(e), clock.add(c);
        if (blockNs >= 0 && e >= 0) blockNet.add(blockNs - e), queueNet.add(queueNs - e);
        if (r == Rounds - 1) block0 = std::move(b), runQueue0 = std::move(q);
    }
    std::unique_ptr<BlockLatencyMaps> block = std::move(block0);
    std::unique_ptr<RunQueueLatencyMaps> runQueue = std::move(runQueue0);
    int status = 0;
    if (!block || !runQueue) {
        std::printf("bpf_latency: skipped (%s)\n", reason.c_str());
    } else {
        std::printf("%d interleaved rounds, min/median/max:\n", Rounds);
        std::printf("time in the programs per run (the kernel's run statistics): block %s ns, run queue %s ns\n",
                    blockRun.text().c_str(), queueRun.text().c_str());
        std::printf("floor: an empty program %s ns per run, one that reads the clock %s ns\n", empty.text().c_str(),
                    clock.text().c_str());
        std::printf("per traced event, less the empty program: block %s ns, run queue %s ns (target <= 100)\n",
                    blockNet.text().c_str(), queueNet.text().c_str());
        std::printf("direct 4 KiB reads of %s, with/without the programs: %s; per traced event in wall time %s ns\n",
                    device.c_str(), ratio.text().c_str(), wall.text().c_str());
        std::printf("the same with an empty program on the same tracepoints instead (the kernel's cost of running "
                    "any program there): %s ns\n",
                    emptyWall.text().c_str());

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
