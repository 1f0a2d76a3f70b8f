// The process table: one update of the driver (every process's stat, status, io and descriptor
// count read and parsed, every channel filled) against the floor, a plain C loop over the same
// files of every /proc/PID with their descriptors kept open and read with pread from 0, and
// against the same loop opening and closing each file. Also what a change of the process set
// costs: the description (a listing of /proc, the legend built) and, for a client, discovering
// and sampling the "Processes" group through the library.
//
// The floor's files one at a time say what each field costs (stat: CPU times, faults, memory,
// threads, state; status: uid, swap, context switches; io: bytes and syscalls; the stat() of fd:
// the descriptor count).
//
// Over this host's /proc, and over a fixture tree of 2,000 processes (files on a regular file
// system, opened for every read as a fixture's files are). KORVANE_BENCH_IDLE=n starts n idle
// children first (stopped by PID at the end), so the host's own count can be brought to about
// 2,000: the cost of real procfs files at that count.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "korvane/Korvane.h"
#include "linux/sources/sources.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"

// Allocations made by the code under measurement, counted by replacing the global operator new.
std::atomic<uint64_t> allocations{0};

void *operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

// ---- The plain C loop -----------------------------------------------------------------------

struct PlainProcess {
    std::string dir;
    int fds[3] = {-1, -1, -1};  // stat, status, io
};
const char *const PlainFiles[] = {"/stat", "/status", "/io"};
char plainBuffer[8192];
uint64_t plainSink;

std::vector<PlainProcess> plainList(const std::string &proc) {
    std::vector<PlainProcess> out;
    if (DIR *d = opendir(proc.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') out.push_back({proc + "/" + e->d_name});
        closedir(d);
    }
    return out;
}

// Sums every number of the text: the least parsing that looks at every field.
void plainParse(const char *p, ssize_t n) {
    uint64_t v = 0;
    for (const char *end = p + n; p < end; ++p) {
        if (*p >= '0' && *p <= '9') v = v * 10 + uint64_t(*p - '0');
        else plainSink += v, v = 0;
    }
    plainSink += v;
}

// The files of the loop: bits 0 to 2 stat, status, io; bit 3 the stat() of fd.
constexpr unsigned AllFiles = 0xF;

void plainScan(std::vector<PlainProcess> &processes, bool keep, unsigned files = AllFiles) {
    for (PlainProcess &p : processes) {
        for (int f = 0; f < 3; ++f) {
            if (!(files & (1u << f))) continue;
            int fd = p.fds[f];
            if (fd < 0) fd = open((p.dir + PlainFiles[f]).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = pread(fd, plainBuffer, sizeof plainBuffer, 0);
            if (n > 0) plainParse(plainBuffer, n);
            if (keep) p.fds[f] = fd;
            else close(fd);
        }
        struct stat st;
        if ((files & 8) && stat((p.dir + "/fd").c_str(), &st) == 0) plainSink += uint64_t(st.st_size);
    }
}

void plainClose(std::vector<PlainProcess> &processes) {
    for (PlainProcess &p : processes)
        for (int &fd : p.fds)
            if (fd >= 0) close(fd), fd = -1;
}

// ---- The fixture of 2,000 processes -------------------------------------------------------

void put(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

const std::string &fixtureRoot() {
    static std::string root;
    if (!root.empty()) return root;
    root = (fs::temp_directory_path() / ("korvane-bench-processes-" + std::to_string(getpid()))).string();
    for (int pid = 1000; pid < 3000; ++pid) {
        const std::string dir = root + "/proc/" + std::to_string(pid);
        const std::string p = std::to_string(pid);
        put(dir + "/stat", p + " (worker " + p + ") S 1 " + p + " " + p +
                               " 0 -1 4194560 52000 900 120 15 1500 700 30 12 20 0 4 0 " + std::to_string(5000 + pid) +
                               " 171000000 3000 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
        put(dir + "/status", "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + p + "\nPid:\t" + p +
                                 "\nPPid:\t1\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n"
                                 "VmPeak:\t  171000 kB\nVmSize:\t  167000 kB\nVmRSS:\t   12000 kB\nVmSwap:\t       0 kB\n"
                                 "Threads:\t4\nvoluntary_ctxt_switches:\t9000\nnonvoluntary_ctxt_switches:\t450\n");
        put(dir + "/io", "rchar: 1000000\nwchar: 500000\nsyscr: 3000\nsyscw: 1500\nread_bytes: 40960\n"
                         "write_bytes: 8192\ncancelled_write_bytes: 0\n");
        // A command line of 3 KB, as a Java program's runs to: the table keeps only its start.
        put(dir + "/cmdline", std::string("/usr/bin/worker\0--id\0", 21) + p + std::string("\0--classpath\0", 13) +
                                  std::string(3000, 'j'));
        put(dir + "/cgroup", "0::/system.slice/worker.service\n");
        for (int fd = 0; fd < 4; ++fd) put(dir + "/fd/" + std::to_string(fd), "");
    }
    std::atexit([] { fs::remove_all(root); });
    return root;
}

// ---- The benchmarks -------------------------------------------------------------------------

std::string procOf(const std::string &root) { return root + "/proc"; }

struct Driver {
    std::unique_ptr<qel_linux::HostDriver> driver;
    std::vector<std::pair<uint64_t, uint64_t>> channels;  // (ID, type)
    size_t processes = 0;
    explicit Driver(const std::string &root) : driver(qel_linux::makeProcessDriver(qel_linux::Root(root))) {
        qel_linux::Legend legend;
        driver->describe(legend);
        vyl::Ref<VylArrayRef> array(legend.create());
        for (VylIndex g = 0; array && g < VylArrayGetCount(array.get()); ++g) {
            auto group = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(array.get(), g));
            auto list = static_cast<VylArrayRef>(VylDictionaryGetValue(group, VYLSTR("KorvaneChannels")));
            for (VylIndex c = 0; c < VylArrayGetCount(list); ++c) {
                auto ch = static_cast<VylArrayRef>(VylArrayGetValueAtIndex(list, c));
                int64_t id = 0, type = 0;
                VylNumberGetValue(static_cast<VylNumberRef>(VylArrayGetValueAtIndex(ch, 0)), kVylNumberSInt64Type, &id);
                VylNumberGetValue(static_cast<VylNumberRef>(VylArrayGetValueAtIndex(ch, 1)), kVylNumberSInt64Type, &type);
                channels.emplace_back(uint64_t(id), uint64_t(type));
            }
        }
        processes = channels.size() / qel_linux::ProcessGroupCount;
    }
};

void perProcess(benchmark::State &state, size_t processes) {
    state.counters["processes"] = double(processes);
    state.counters["per_process_us"] = benchmark::Counter(double(processes) / 1e6,
                                                          benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}

// One update: every process read, every channel filled. By default the driver keeps the
// descriptors of the first processes within the process-wide bound and opens the others' files
// for each read; the _all_kept variant lifts the bound.
void driverUpdate(benchmark::State &state, const std::string &root) {
    // The heap the driver holds per process (its table, names, command lines, paths; the legend
    // the bench keeps is made and released inside Driver).
    const size_t before = mallinfo2().uordblks;
    Driver d(root);
    d.channels.shrink_to_fit();
    const size_t held = mallinfo2().uordblks - before - d.channels.capacity() * sizeof d.channels[0];
    state.counters["bytes_per_process"] = double(held) / double(d.processes ? d.processes : 1);
    uint8_t elements[64 * 2];
    uint64_t made = 0;
    for (auto _ : state) {
        const uint64_t before = allocations.load(std::memory_order_relaxed);
        d.driver->beginUpdate();
        for (const auto &[id, type] : d.channels) d.driver->fill(id, type, elements, uint32_t((type >> 32) & 0xFFFF));
        made += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(elements);
    }
    // Allocations in the updates (none on the steady path; a rescan that finds the set changed
    // lists /proc and may grow the list of PIDs).
    state.counters["allocations_per_update"] =
        benchmark::Counter(double(made), benchmark::Counter::kAvgIterations);
    perProcess(state, d.processes);
}

void plainLoop(benchmark::State &state, const std::string &root, bool keep, unsigned files = AllFiles) {
    std::vector<PlainProcess> processes = plainList(procOf(root));
    for (auto _ : state) plainScan(processes, keep, files);
    plainClose(processes);
    benchmark::DoNotOptimize(plainSink);
    perProcess(state, processes.size());
}

// A change of the process set: the listing, the new legend built as the registry gets it.
void describeAndLegend(benchmark::State &state, const std::string &root) {
    Driver d(root);
    qel_linux::setRescanInterval(0);
    for (auto _ : state) {
        qel_linux::Legend legend;
        d.driver->describe(legend);
        vyl::Ref<VylArrayRef> array(legend.create());
        benchmark::DoNotOptimize(array.get());
    }
    qel_linux::setRescanInterval(2'000'000'000);
    perProcess(state, d.processes);
}

// What a client pays after a change: the "Processes" group discovered, subscribed, sampled once.
void discoverAndSample(benchmark::State &state, const std::string &root) {
    QelProviderResetRegistry();
    QelProviderInstallHub();
    QelProviderSetHostProcessTable(1);
    QelProviderInstallHostDrivers(root.empty() ? nullptr : root.c_str());
    vyl::Ref<VylStringRef> group(VylStringCreateWithCString(nullptr, "Processes", kVylStringEncodingUTF8));
    int32_t channels = 0;
    for (auto _ : state) {
        vyl::Ref<VylMutableDictionaryRef> found(KorvaneCopyChannelsInGroup(group.get(), nullptr, 0, nullptr));
        channels = KorvaneGetChannelCount(found.get());
        VylMutableDictionaryRef subscribed = nullptr;
        vyl::Ref<KorvaneSubscriptionRef> subscription(KorvaneCreateSubscription(nullptr, found.get(), &subscribed, 0, nullptr));
        vyl::Ref<VylMutableDictionaryRef> held(subscribed);
        vyl::Ref<VylMutableDictionaryRef> sample(KorvaneCreateSamples(subscription.get(), subscribed, nullptr));
        benchmark::DoNotOptimize(sample.get());
    }
    QelProviderRemoveHostDrivers();
    QelProviderSetHostProcessTable(0);
    perProcess(state, size_t(channels) / qel_linux::ProcessGroupCount);
}

// One sample of the subscribed group: what every update of a view of processes costs.
void sampleOnly(benchmark::State &state, const std::string &root) {
    QelProviderResetRegistry();
    QelProviderInstallHub();
    QelProviderSetHostProcessTable(1);
    QelProviderInstallHostDrivers(root.empty() ? nullptr : root.c_str());
    vyl::Ref<VylStringRef> group(VylStringCreateWithCString(nullptr, "Processes", kVylStringEncodingUTF8));
    vyl::Ref<VylMutableDictionaryRef> found(KorvaneCopyChannelsInGroup(group.get(), nullptr, 0, nullptr));
    VylMutableDictionaryRef subscribed = nullptr;
    vyl::Ref<KorvaneSubscriptionRef> subscription(KorvaneCreateSubscription(nullptr, found.get(), &subscribed, 0, nullptr));
    vyl::Ref<VylMutableDictionaryRef> held(subscribed);
    for (auto _ : state) {
        vyl::Ref<VylMutableDictionaryRef> sample(KorvaneCreateSamples(subscription.get(), subscribed, nullptr));
        benchmark::DoNotOptimize(sample.get());
    }
    QelProviderRemoveHostDrivers();
    QelProviderSetHostProcessTable(0);
    perProcess(state, size_t(KorvaneGetChannelCount(found.get())) / qel_linux::ProcessGroupCount);
}

std::vector<pid_t> idle;

void startIdle() {
    const char *n = std::getenv("KORVANE_BENCH_IDLE");
    for (int i = 0, count = n ? std::atoi(n) : 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        if (child > 0) idle.push_back(child);
    }
}

void stopIdle() {
    for (pid_t child : idle) kill(child, SIGKILL);
    for (pid_t child : idle) waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
    // The floor keeps three descriptors per process open.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    startIdle();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string host, fixture = fixtureRoot();
    for (const auto &[name, root] : {std::pair<const char *, std::string>{"host", host}, {"fixture2000", fixture}}) {
        const std::string r = root;
        benchmark::RegisterBenchmark((std::string("driver_update/") + name).c_str(),
                                     [r](benchmark::State &s) { driverUpdate(s, r); });
        benchmark::RegisterBenchmark((std::string("driver_update_all_kept/") + name).c_str(),
                                     [r](benchmark::State &s) {
                                         qel_linux::setKeptFileLimit(1 << 20);
                                         driverUpdate(s, r);
                                         qel_linux::setKeptFileLimit(SIZE_MAX);
                                     });
        benchmark::RegisterBenchmark((std::string("plain_kept_pread/") + name).c_str(),
                                     [r](benchmark::State &s) { plainLoop(s, r, true); });
        benchmark::RegisterBenchmark((std::string("plain_open_read_close/") + name).c_str(),
                                     [r](benchmark::State &s) { plainLoop(s, r, false); });
        // What each field's file costs in the floor: one file kept and read alone.
        const char *const single[] = {"stat", "status", "io", "fd_count"};
        for (unsigned f = 0; f < 4; ++f)
            benchmark::RegisterBenchmark((std::string("plain_kept_pread_") + single[f] + "/" + name).c_str(),
                                         [r, f](benchmark::State &s) { plainLoop(s, r, true, 1u << f); });
        benchmark::RegisterBenchmark((std::string("describe_legend/") + name).c_str(),
                                     [r](benchmark::State &s) { describeAndLegend(s, r); });
        benchmark::RegisterBenchmark((std::string("library_sample/") + name).c_str(),
                                     [r](benchmark::State &s) { sampleOnly(s, r); });
        benchmark::RegisterBenchmark((std::string("library_discover_subscribe_sample/") + name).c_str(),
                                     [r](benchmark::State &s) { discoverAndSample(s, r); });
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stopIdle();
    return 0;
}
