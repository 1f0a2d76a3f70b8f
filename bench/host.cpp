// One update of every host channel (the hub's refresh of a subscription to all of them: every
// host driver reads and parses its files and fills its channels) against a plain C program that
// reads and parses the same files doing only the necessary work: each file opened once before
// the timing and kept open, read with pread from offset 0 into a buffer it keeps, the numbers it
// needs taken in place, and the statvfs of each real mount. Both run on this host and on a
// synthetic host of 128 CPUs (a 3,000-IRQ intr line, 4 idle states per CPU). The ratio of the
// two is the figure to watch: after Google Benchmark's runs, interleaved rounds of both print the
// ratio of their CPU time (user and kernel), min/median/max over 5 runs of the rounds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvane/Korvane.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"
#include "support/host_rounds.h"

namespace {

namespace fs = std::filesystem;

// ---- The plain C reader -------------------------------------------------------------------

struct PlainFile {
    std::string path;
    int kind;            // how its text is parsed
    bool whole = false;  // a /proc file of one record, written in one piece
    int fd = -1;         // opened once, before the timing
};
// Stat takes the numbers of the whole line but just the first of "intr"; Table takes those after a
// colon, or of the whole line if there is none; KeyValue takes the first number after the colon
// and skips lines without one; Single takes the whole line; CpuInfo takes the "cpu MHz" lines;
// Mounts goes to plainMount.
enum { Stat, Table, KeyValue, Single, CpuInfo, Mounts };

// One buffer serves all files, so a file has to be parsed before the next is read. It is null
// until plainC or main allocates it, which must happen before the first plainRead. It grows to fit
// the largest file and never shrinks.
char *plainBuffer;
size_t plainCapacity = 1 << 16;

// Reads a kept file whole from offset 0: a sysfs attribute or a /proc file of one record with
// one pread, any other /proc file until a pread gives nothing (a seq_file of many records gives
// a page of them per read), growing the buffer when full.
// With plainReopen, each file is opened and closed around its reads instead, as the host drivers
// read the files of a fixture tree (a kept descriptor would go on reading a replaced file).
bool plainReopen = false;
long plainRead(const PlainFile &file) {
    const bool oneRead = file.whole || file.path.find("/sys/") != std::string::npos;
    const int fd = plainReopen ? open(file.path.c_str(), O_RDONLY | O_CLOEXEC) : file.fd;
    if (fd < 0) return -1;
    struct Closer {
        int fd;
        ~Closer() {
            if (plainReopen) close(fd);
        }
    } closer{fd};
    size_t used = 0;
    for (;;) {
        ssize_t n = pread(fd, plainBuffer + used, plainCapacity - used, off_t(used));
        if (n < 0) return -1;
        used += size_t(n);
        if (n == 0 || (oneRead && used < plainCapacity)) break;
        if (used < plainCapacity) continue;
        plainCapacity *= 2;
        plainBuffer = static_cast<char *>(realloc(plainBuffer, plainCapacity));
    }
    return long(used);
}

// Parses every number of a line into out (up to max), skipping the words before them.
int plainNumbers(const char *p, const char *end, uint64_t *out, int max) {
    // Digits alone make a number; signs and decimal points just separate. "avg10=0.28" gives 10, 0
    // and 28, and "eth0" gives 0. This is enough to cost the parsing, as the values are merely
    // summed.
    int n = 0;
    while (p < end && n < max) {
        while (p < end && (*p < '0' || *p > '9')) ++p;
        if (p >= end) break;
        uint64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') v = v * 10 + uint64_t(*p++ - '0');
        out[n++] = v;
    }
    return n;
}

// The sum gives the parsed values a use, so that the compiler cannot drop the parsing. Its value
// means nothing and may wrap around.
uint64_t plainSink;

// The file system types that need a device ("\text4" lines of /proc/filesystems, not "nodev").
std::vector<std::string> plainDeviceTypes;
// The sources of the real mounts seen in this read (views into the buffer) and the mount point
// of one, made a C string in a kept buffer.
std::vector<std::string_view> plainSeen;
char plainPoint[4096];

// A mount line: its source, mount point and type; the space of the real ones, each device once.
void plainMount(const char *p, const char *eol) {
    const char *fields[3], *ends[3];
    for (int f = 0; f < 3; ++f) {
        while (p < eol && *p == ' ') ++p;
        fields[f] = p;
        while (p < eol && *p != ' ') ++p;
        ends[f] = p;
    }
    const std::string_view type(fields[2], size_t(ends[2] - fields[2])), source(fields[0], size_t(ends[0] - fields[0]));
    bool real = false;
    for (const std::string &t : plainDeviceTypes) real |= t == type;
    for (std::string_view s : plainSeen) real &= s != source;
    const size_t length = size_t(ends[1] - fields[1]);
    if (!real || length >= sizeof plainPoint) return;
    plainSeen.push_back(source);
    memcpy(plainPoint, fields[1], length);
    plainPoint[length] = '\0';
    struct statvfs fs;
    if (statvfs(plainPoint, &fs) == 0) plainSink += fs.f_blocks + fs.f_bfree + fs.f_files;
}

void plainParse(const PlainFile &file, long length) {
    const char *p = plainBuffer, *end = plainBuffer + length;
    uint64_t values[32];
    plainSeen.clear();
    while (p < end) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        if (eol == nullptr) eol = end;
        int n = 0;
        if (file.kind == Mounts) {
            plainMount(p, eol);
        } else if (file.kind == CpuInfo) {
            if (eol - p > 7 && memcmp(p, "cpu MHz", 7) == 0) n = plainNumbers(p, eol, values, 2);
        } else if (file.kind == Stat && end - p > 4 && memcmp(p, "intr", 4) == 0) {
            n = plainNumbers(p, eol, values, 1);  // the total; the per-IRQ counts are not needed
        } else if (file.kind == KeyValue) {
            const char *colon = static_cast<const char *>(memchr(p, ':', size_t(eol - p)));
            if (colon) n = plainNumbers(colon + 1, eol, values, 1);
        } else {
            const char *colon = file.kind == Table ? static_cast<const char *>(memchr(p, ':', size_t(eol - p))) : nullptr;
            n = plainNumbers(colon ? colon + 1 : p, eol, values, 32);
        }
        for (int i = 0; i < n; ++i) plainSink += values[i];
        p = eol + 1;
    }
}

// Skips names that begin with a dot, which covers the directory itself and its parent. A directory
// that cannot be opened gives an empty list, so the loops over it add nothing.
std::vector<std::string> plainList(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The files the host drivers read on one update of every channel, below root.
std::vector<PlainFile> plainFiles(const std::string &root) {
    plainDeviceTypes.clear();
    std::vector<PlainFile> files = {{root + "/proc/stat", Stat, true},       {root + "/proc/net/dev", Table},
                                    {root + "/proc/diskstats", Table},       {root + "/proc/meminfo", KeyValue, true},
                                    {root + "/proc/buddyinfo", Table}};
    for (const char *r : {"cpu", "memory", "io", "irq"}) files.push_back({root + "/proc/pressure/" + r, Table, true});
    const std::string freq = root + "/sys/devices/system/cpu/cpufreq/";
    for (const std::string &policy : plainList(freq)) {
        files.push_back({freq + policy + "/stats/time_in_state", Table});
        files.push_back({freq + policy + "/stats/trans_table", Table});
    }
    const std::string cpus = root + "/sys/devices/system/cpu/";
    for (const std::string &cpu : plainList(cpus))
        for (const std::string &state : plainList(cpus + cpu + "/cpuidle")) {
            files.push_back({cpus + cpu + "/cpuidle/" + state + "/time", Single});
            files.push_back({cpus + cpu + "/cpuidle/" + state + "/usage", Single});
        }
    const std::string zones = root + "/sys/class/powercap/";
    for (const std::string &zone : plainList(zones)) files.push_back({zones + zone + "/energy_uj", Single});
    for (const char *f : {"/proc/loadavg", "/proc/net/snmp", "/proc/net/netstat", "/proc/sys/fs/file-nr", "/proc/softirqs"})
        files.push_back({root + f, Table, true});
    files.push_back({root + "/proc/vmstat", Table});
    files.push_back({root + "/proc/self/mounts", Mounts});
    // The current frequency of each policy, or each CPU's "cpu MHz" where there is no cpufreq.
    bool policies = false;
    for (const std::string &policy : plainList(freq))
        if (policy.rfind("policy", 0) == 0 && access((freq + policy + "/scaling_cur_freq").c_str(), R_OK) == 0) {
            files.push_back({freq + policy + "/scaling_cur_freq", Single});
            policies = true;
        }
    if (!policies) files.push_back({root + "/proc/cpuinfo", CpuInfo});
    const std::string hwmon = root + "/sys/class/hwmon/";
    for (const std::string &chip : plainList(hwmon))
        for (const std::string &file : plainList(hwmon + chip))
            for (const char *prefix : {"temp", "fan", "in", "curr", "power", "energy"})
                if (file.rfind(prefix, 0) == 0 && file.size() > 6 && file.substr(file.size() - 6) == "_input" &&
                    file.find_first_not_of("0123456789", strlen(prefix)) == file.size() - 6)
                    files.push_back({hwmon + chip + "/" + file, Single});
    const std::string thermal = root + "/sys/class/thermal/";
    for (const std::string &zone : plainList(thermal))
        if (zone.rfind("thermal_zone", 0) == 0) files.push_back({thermal + zone + "/temp", Single});
    // cgroup v2: every cgroup below the root of the cgroup2 mount, at every level (breadth first
    // as the driver walks it, at most 4096).
    std::ifstream mounts(root + "/proc/self/mounts");
    for (std::string source, point, type, rest; mounts >> source >> point >> type && std::getline(mounts, rest);) {
        if (type != "cgroup2") continue;
        std::vector<std::string> level = {root + point}, next;
        for (size_t cgroups = 0; !level.empty() && cgroups < 4096; level.swap(next)) {
            next.clear();
            for (const std::string &parent : level)
                for (const std::string &group : plainList(parent)) {
                    const std::string dir = parent + "/" + group;
                    struct stat st;
                    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || cgroups >= 4096) continue;
                    ++cgroups;
                    next.push_back(dir);
                    for (const char *f : {"/cpu.stat", "/memory.current", "/memory.events", "/io.stat", "/pids.current",
                                          "/pids.max", "/cpu.pressure", "/memory.pressure", "/io.pressure"})
                        files.push_back({dir + f, Table});
                }
        }
        break;
    }
    std::ifstream types(root + "/proc/filesystems");
    for (std::string line; std::getline(types, line);)
        if (line.rfind("nodev", 0) != 0 && line.find('\t') != std::string::npos)
            plainDeviceTypes.push_back(line.substr(line.find('\t') + 1));
    plainSeen.reserve(64);
    std::vector<PlainFile> present;
    for (PlainFile &f : files) {
        f.fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (f.fd >= 0) present.push_back(std::move(f));
    }
    return present;
}

void plainClose(const std::vector<PlainFile> &files) {
    for (const PlainFile &f : files) close(f.fd);
}

void plainUpdate(const std::vector<PlainFile> &files) {
    for (const PlainFile &f : files) {
        const long n = plainRead(f);
        if (n > 0) plainParse(f, n);
    }
}

// ---- The host drivers through the hub -----------------------------------------------------

struct HubSubscription {
    // Zero means that no connection was opened, and the destructor then has nothing to undo.
    QelConnectRef connection = 0;
    uint64_t token = 0, address = 0, size = 0;
    int channels = 0;

    // Finds the channels, packs them into a request, opens the hub and subscribes. The calls in
    // the final return run in order and stop at the first failure: the mapping needs the token
    // that selector 2 gives back. After a failure the destructor still closes a connection that
    // was opened.
    bool open() {
        VylErrorRef error = nullptr;
        VylMutableDictionaryRef all = KorvaneCopyAllChannels(0, &error);
        if (all == nullptr) return false;
        // The request is an 8-byte header followed by 24 bytes per channel: driver ID, channel ID
        // and type word. Two channels take 8 + 48 = 56 bytes. The count fills the first 4 bytes
        // and is written after the iteration, when it is known; the other 4 stay zero.
        std::vector<uint8_t> list(8);
        KorvaneIterate(all, [&](VylMutableDictionaryRef channel) -> int32_t {
            VylTypeRef type = VylArrayGetValueAtIndex(
                static_cast<VylArrayRef>(VylDictionaryGetValue(channel, VYLSTR("LegendChannel"))), 1);
            int64_t words[3] = {KorvaneChannelGetDriverID(channel), KorvaneChannelGetChannelID(channel), 0};
            VylNumberGetValue(static_cast<VylNumberRef>(type), kVylNumberSInt64Type, &words[2]);
            // The old size is the offset of the new entry. The data pointer is fetched after the
            // resize, which may move the storage.
            const size_t at = list.size();
            list.resize(at + 24);
            memcpy(list.data() + at, words, 24);
            ++channels;
            return 0;
        });
        VylRelease(all);
        const uint32_t count = uint32_t(channels);
        memcpy(list.data(), &count, 4);
        QelServiceRef hub = QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching("KorvaneHub"));
        if (hub == 0 || QelServiceOpen(hub, QelTaskSelf(), 0, &connection) != kQelReturnSuccess) return false;
        QelObjectRelease(hub);
        uint32_t outputs = 1;
        return QelConnectCallScalarMethod(connection, 0, nullptr, 0, nullptr, nullptr) == kQelReturnSuccess &&
               QelConnectCallMethod(connection, 2, nullptr, 0, list.data(), list.size(), &token, &outputs, nullptr,
                                    nullptr) == kQelReturnSuccess &&
               QelConnectMapMemory(connection, uint32_t(token), QelTaskSelf(), &address, &size, kQelMapAnywhere) ==
                   kQelReturnSuccess;
    }
    // Passes the token from open(), so open() must have returned true first.
    void update() { QelConnectCallMethod(connection, 3, &token, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr); }
    ~HubSubscription() {
        // The memory is unmapped while the connection it was mapped through is still open.
        if (connection == 0) return;
        QelConnectUnmapMemory(connection, uint32_t(token), QelTaskSelf(), address);
        QelServiceClose(connection);
    }
};

// ---- The synthetic host -------------------------------------------------------------------

void put(const fs::path &path, const std::string &text) {
    // Writing a file does not create its directories, so they are made first.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string syntheticRoot() {
    // The tree is written on the first call and later calls just return its path, also after main
    // has removed it, so it must not be used after that. The process ID in the name keeps
    // simultaneous runs apart.
    static std::string root;
    if (!root.empty()) return root;
    root = (fs::temp_directory_path() / ("korvane-bench-128-" + std::to_string(getpid()))).string();
    const int cpus = 128, irqs = 3000, states = 4;
    std::string stat = "cpu  4705 356 584 3699 23 23 0 0 0 0\n";
    for (int c = 0; c < cpus; ++c)
        stat += "cpu" + std::to_string(c) + " 1393280 32966 572056 13343292 6130 0 17875 0 0 0\n";
    // The total comes first, then 3000 counts of one to three digits: i * 7 % 1000 gives 0, 7, 14
    // and, at i = 143, 1. The plain reader still reads this whole line from the file but parses
    // just the total.
    stat += "intr 1462898";
    for (int i = 0; i < irqs; ++i) stat += " " + std::to_string(i * 7 % 1000);
    stat += "\nctxt 115315\nbtime 1769041603\nprocesses 86257\nprocs_running 1\nprocs_blocked 0\n";
    stat += "softirq 288977 23 51236 0 14524 0 0 112 2810 0 220272\n";
    put(root + "/proc/stat", stat);
    std::string dev = "Inter-|   Receive                                                |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                      "fifo colls carrier compressed\n";
    for (int i = 0; i < 4; ++i)
        dev += "  eth" + std::to_string(i) + ": 98765432 1234 5 6 0 0 0 7 1234567 890 1 2 0 0 0 0\n";
    put(root + "/proc/net/dev", dev);
    std::string disks;
    // The cast turns the integer sum back into a letter, giving sda to sdd; their minor numbers
    // are 0, 16, 32 and 48.
    for (int i = 0; i < 4; ++i)
        disks += "   8       " + std::to_string(16 * i) + " sd" + char('a' + i) +
                 " 1200 10 40960 500 300 20 8192 700 0 900 1200 0 0 0 0 0 0\n";
    put(root + "/proc/diskstats", disks);
    std::string meminfo;
    for (const char *key : {"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapCached", "Active",
                            "Inactive", "Active(anon)", "Inactive(anon)", "Active(file)", "Inactive(file)",
                            "Unevictable", "Mlocked", "SwapTotal", "SwapFree", "Dirty", "Writeback", "AnonPages",
                            "Mapped", "Shmem", "KReclaimable", "Slab", "SReclaimable", "SUnreclaim", "KernelStack",
                            "PageTables", "NFS_Unstable", "Bounce", "WritebackTmp", "CommitLimit", "Committed_AS",
                            "VmallocTotal", "VmallocUsed", "VmallocChunk", "Percpu", "AnonHugePages"})
        meminfo += std::string(key) + ":  123456 kB\n";
    meminfo += "HugePages_Total:       0\nHugePages_Free:        0\nHugePages_Rsvd:        0\n"
               "HugePages_Surp:        0\nHugepagesize:       2048 kB\nHugetlb:               0 kB\n";
    put(root + "/proc/meminfo", meminfo);
    put(root + "/proc/buddyinfo", "Node 0, zone      DMA      0      0      0      0      0      0      0      0"
                                  "      1      1      3\nNode 0, zone   Normal   3335   2796   1851   1240    826"
                                  "    100     50     20     10      5      1\n");
    for (const char *r : {"cpu", "memory", "io"})
        put(root + "/proc/pressure/" + r, "some avg10=0.28 avg60=0.40 avg300=0.11 total=1467263\n"
                                          "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    const char *names[] = {"POLL", "C1", "C1E", "C6"};
    // Writes three files for each of 512 states. The plain reader takes time and usage from each
    // and leaves the name alone.
    for (int c = 0; c < cpus; ++c)
        for (int s = 0; s < states; ++s) {
            const std::string dir =
                root + "/sys/devices/system/cpu/cpu" + std::to_string(c) + "/cpuidle/state" + std::to_string(s);
            put(dir + "/name", std::string(names[s]) + "\n");
            put(dir + "/time", std::to_string(123456789 + c * 11 + s) + "\n");
            put(dir + "/usage", std::to_string(4321 + c + s) + "\n");
        }
    return root;
}

// ---- The benchmarks -------------------------------------------------------------------------

void install(const std::string &root) {
    // The reset comes first so that drivers installed for another root do not remain beside the
    // new ones. An empty root is passed on as null, which the callers use for this host.
    QelProviderResetRegistry();
    QelProviderInstallHub();
    QelProviderInstallHubLatency();
    QelProviderInstallHostDrivers(root.empty() ? nullptr : root.c_str());
}

void hostDrivers(benchmark::State &state, const std::string &root) {
    install(root);
    // Opened after install(), since it looks the hub up among the installed providers. Being
    // local, it is closed before the next benchmark resets the registry.
    HubSubscription hub;
    if (!hub.open()) {
        state.SkipWithError("no subscription");
        return;
    }
    // One update before the timing keeps first-time costs out of the measured loop.
    hub.update();
    for (auto _ : state) hub.update();
    state.counters["channels"] = hub.channels;
    // The channel count is multiplied by the iterations, divided by the time and inverted, which
    // gives seconds per channel: 1 ms for 2000 channels is 500 ns.
    state.counters["per_channel_ns"] = benchmark::Counter(
        double(hub.channels), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void plainC(benchmark::State &state, const std::string &root) {
    if (plainBuffer == nullptr) plainBuffer = static_cast<char *>(malloc(plainCapacity));
    const std::vector<PlainFile> files = plainFiles(root);
    for (auto _ : state) plainUpdate(files);
    benchmark::DoNotOptimize(plainSink);
    state.counters["files"] = double(files.size());
    plainClose(files);
}

void BM_HostDrivers_ThisHost(benchmark::State &state) { hostDrivers(state, ""); }
void BM_PlainC_ThisHost(benchmark::State &state) { plainC(state, ""); }
void BM_HostDrivers_Synthetic128(benchmark::State &state) { hostDrivers(state, syntheticRoot()); }
void BM_PlainC_Synthetic128(benchmark::State &state) { plainC(state, syntheticRoot()); }
BENCHMARK(BM_HostDrivers_ThisHost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainC_ThisHost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostDrivers_Synthetic128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainC_Synthetic128)->Unit(benchmark::kMicrosecond);

// The whole library path on this host, for reference: a sample aggregate of every channel.
void BM_KorvaneCreateSamples_ThisHost(benchmark::State &state) {
    install("");
    VylErrorRef error = nullptr;
    VylMutableDictionaryRef channels = KorvaneCopyAllChannels(0, &error);
    VylMutableDictionaryRef subscribed = nullptr;
    KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(nullptr, channels, &subscribed, 0, &error);
    if (subscription == nullptr) {
        state.SkipWithError("no subscription");
        VylRelease(channels);
        return;
    }
    for (auto _ : state) {
        // The release is part of the timed work, so the figure covers a sample's whole life.
        VylMutableDictionaryRef samples = KorvaneCreateSamples(subscription, subscribed, &error);
        benchmark::DoNotOptimize(samples);
        VylRelease(samples);
    }
    state.counters["channels"] = KorvaneGetChannelCount(channels);
    VylRelease(subscribed);
    VylRelease(subscription);
    VylRelease(channels);
}
BENCHMARK(BM_KorvaneCreateSamples_ThisHost)->Unit(benchmark::kMicrosecond);

}  // namespace

// Rounds that alternate the two, so that both see the same load of a busy machine: 5 rounds of
// `runs` updates of each, the ratio of each round and the CPU time of one update of either.
void ratioRound(const char *what, HubSubscription &hub, const std::vector<PlainFile> &files, int runs) {
    auto drivers = [&] { hub.update(); };
    auto plain = [&] { plainUpdate(files); };
    drivers();
    plain();
    const bench_support::Rounds r = bench_support::interleaved(plain, drivers, 5, runs);
    std::printf("  %s (%zu files)\n", what, files.size());
    bench_support::printSpread("    host drivers / floor", r.ratios, "x", 1);
    bench_support::printSpread("    floor", r.baseline, " us", 1e6);
    bench_support::printSpread("    host drivers", r.contender, " us", 1e6);
}

// Against the floor of every file; then, where the drivers skip /proc/cpuinfo while its
// "cpu MHz" cannot change (see current_frequency.cpp), against the floor without it; on a
// fixture tree also against the floor that opens each file for its read, as the drivers do there.
void ratioRounds(const char *what, const std::string &root, int runs) {
    install(root);
    HubSubscription hub;
    if (!hub.open()) {
        std::fprintf(stderr, "%s: no subscription\n", what);
        return;
    }
    std::vector<PlainFile> files = plainFiles(root);
    std::printf("%s (%d channels):\n", what, hub.channels);
    ratioRound("pread floor, files kept open", hub, files, runs);
    std::vector<PlainFile> withoutCpuInfo;
    for (const PlainFile &f : files)
        if (f.kind != CpuInfo) withoutCpuInfo.push_back(f);
    if (withoutCpuInfo.size() != files.size())
        ratioRound("pread floor without /proc/cpuinfo", hub, withoutCpuInfo, runs);
    if (!root.empty()) {
        plainReopen = true;
        ratioRound("floor opening each file for its read", hub, files, runs);
        plainReopen = false;
    }
    plainClose(files);
}

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter can leave out the plain benchmarks that allocate the buffer, and the rounds below
    // need it in any case.
    if (plainBuffer == nullptr) plainBuffer = static_cast<char *>(malloc(plainCapacity));
    ratioRounds("this host", "", 200);
    ratioRounds("synthetic 128 CPUs", syntheticRoot(), 10);
    std::error_code ignored;
    // Comes after the last rounds, which still read the tree. With an error code passed, a failed
    // removal does not throw and the exit status stays 0.
    if (!syntheticRoot().empty()) fs::remove_all(syntheticRoot(), ignored);
    return 0;
}
