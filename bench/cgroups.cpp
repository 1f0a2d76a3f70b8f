// The cgroup table: one update of the driver (every cgroup's cpu.stat, memory.current,
// memory.events, io.stat, pids.current, pids.max and pressure files read and parsed, every channel
// filled) against the floors, a plain C loop that opens, reads and closes the same files, and the
// same loop with every descriptor kept open and read with pread from 0; and the
// walk of the tree that runs at the rescan interval (a listing of each cgroup's directory), with
// the legend built, as a change of the tree costs it.
//
// Over this host's cgroup2 mount, and over a fixture tree of 500 cgroups three levels deep (10
// slices, 7 services in each, 6 scopes in each service), each doing I/O on two disks. Fixture
// files are on a regular file system and are opened for every read, as the driver does for the
// files beyond its bound of kept descriptors; the host's are kept within the bound (and, in the
// _all_kept variant, every one of them).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvane/Korvane.h"
#include "linux/sources/sources.h"
#include "qel/QelProvider.h"

namespace {

namespace fs = std::filesystem;

const char *const CgroupFiles[] = {"cpu.stat", "memory.current", "memory.events", "io.stat", "pids.current",
                                   "pids.max", "cpu.pressure", "memory.pressure", "io.pressure"};

// ---- The fixture of 500 cgroups -------------------------------------------------------------

void put(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void putCgroup(const std::string &dir, int n) {
    const std::string v = std::to_string(1000 + n);
    put(dir + "/cpu.stat", "usage_usec " + v + "000\nuser_usec " + v + "00\nsystem_usec " + v +
                               "0\nnr_periods " + v + "\nnr_throttled 3\nthrottled_usec 1500\nnr_bursts 0\nburst_usec 0\n");
    put(dir + "/memory.current", v + "4096\n");
    put(dir + "/memory.events", "low 0\nhigh 4\nmax 1\noom 0\noom_kill 0\noom_group_kill 0\n");
    put(dir + "/io.stat", "259:0 rbytes=" + v + "512 wbytes=" + v + "096 rios=" + v + " wios=" + v +
                              " dbytes=0 dios=0\n8:0 rbytes=4096 wbytes=8192 rios=1 wios=2 dbytes=0 dios=0\n");
    put(dir + "/pids.current", "4\n");
    put(dir + "/pids.max", n % 2 ? "max\n" : "4915\n");
    for (const char *p : {"cpu.pressure", "memory.pressure", "io.pressure"})
        put(dir + "/" + p, "some avg10=0.10 avg60=0.05 avg300=0.01 total=" + v +
                               "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=12\n");
}

const std::string &fixtureRoot() {
    static std::string root;
    if (!root.empty()) return root;
    root = (fs::temp_directory_path() / ("korvane-bench-cgroups-" + std::to_string(getpid()))).string();
    put(root + "/proc/self/mounts", "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec 0 0\n");
    put(root + "/sys/dev/block/259:0/uevent", "MAJOR=259\nMINOR=0\nDEVNAME=nvme0n1\nDEVTYPE=disk\n");
    put(root + "/sys/dev/block/8:0/uevent", "MAJOR=8\nMINOR=0\nDEVNAME=sda\nDEVTYPE=disk\n");
    const std::string top = root + "/sys/fs/cgroup";
    put(top + "/cgroup.procs", "1\n");
    int n = 0;
    for (int s = 0; s < 10; ++s) {
        const std::string slice = top + "/s" + std::to_string(s) + ".slice";
        putCgroup(slice, n++);
        for (int v = 0; v < 7; ++v) {
            const std::string service = slice + "/v" + std::to_string(v) + ".service";
            putCgroup(service, n++);
            for (int c = 0; c < 6; ++c) putCgroup(service + "/c" + std::to_string(c) + ".scope", n++);
        }
    }
    std::atexit([] { fs::remove_all(root); });
    return root;
}

// ---- The plain C loop -----------------------------------------------------------------------

char plainBuffer[8192];
uint64_t plainSink;

// Every cgroup directory below the mount, at every level.
void plainWalk(const std::string &dir, std::vector<std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent *e = readdir(d))
        if (e->d_type == DT_DIR && e->d_name[0] != '.') {
            const std::string child = dir + "/" + e->d_name;
            out.push_back(child);
            plainWalk(child, out);
        }
    closedir(d);
}

std::string cgroup2Of(const std::string &root) {
    std::ifstream mounts(root + "/proc/self/mounts");
    for (std::string source, point, type, rest; mounts >> source >> point >> type && std::getline(mounts, rest);)
        if (type == "cgroup2") return root + point;
    return "";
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

void plainLoop(benchmark::State &state, const std::string &root, bool keep) {
    std::vector<std::string> dirs, paths;
    const std::string top = cgroup2Of(root);
    if (!top.empty()) plainWalk(top, dirs);
    for (const std::string &dir : dirs)
        for (const char *f : CgroupFiles)
            if (access((dir + "/" + f).c_str(), R_OK) == 0) paths.push_back(dir + "/" + f);
    std::vector<int> kept(paths.size(), -1);
    for (auto _ : state)
        for (size_t p = 0; p < paths.size(); ++p) {
            const int fd = kept[p] >= 0 ? kept[p] : open(paths[p].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = pread(fd, plainBuffer, sizeof plainBuffer, 0);
            if (n > 0) plainParse(plainBuffer, n);
            if (keep) kept[p] = fd;
            else close(fd);
        }
    for (int fd : kept)
        if (fd >= 0) close(fd);
    benchmark::DoNotOptimize(plainSink);
    state.counters["cgroups"] = double(dirs.size());
    state.counters["files"] = double(paths.size());
    state.counters["per_cgroup_us"] = benchmark::Counter(
        double(dirs.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- The driver -----------------------------------------------------------------------------

struct Driver {
    std::unique_ptr<qel_linux::HostDriver> driver;
    std::vector<std::pair<uint64_t, uint64_t>> channels;  // (ID, type)
    size_t cgroups = 0;
    explicit Driver(const std::string &root) : driver(qel_linux::makeCgroupDriver(qel_linux::Root(root))) {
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
                cgroups += (uint64_t(id) & 0xFFFFFFFF) == 0;  // a cgroup's "cpu usage"
            }
        }
    }
};

void perCgroup(benchmark::State &state, const Driver &d) {
    state.counters["cgroups"] = double(d.cgroups);
    state.counters["channels"] = double(d.channels.size());
    state.counters["per_cgroup_us"] = benchmark::Counter(
        double(d.cgroups) / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One update: every cgroup read, every channel filled (no rescan: the interval has not passed).
void driverUpdate(benchmark::State &state, const std::string &root) {
    Driver d(root);
    uint8_t elements[64];
    for (auto _ : state) {
        d.driver->beginUpdate();
        for (const auto &[id, type] : d.channels) d.driver->fill(id, type, elements, 1);
        benchmark::DoNotOptimize(elements);
    }
    perCgroup(state, d);
}

// An update at the rescan interval: the tree walked again, then read; the tree did not change,
// so nothing is described.
void rescanUpdate(benchmark::State &state, const std::string &root) {
    Driver d(root);
    qel_linux::setRescanInterval(0);
    for (auto _ : state) d.driver->beginUpdate();
    qel_linux::setRescanInterval(2'000'000'000);
    perCgroup(state, d);
}

// A change of the tree: the walk, one read and the legend built as the registry gets it.
void describeAndLegend(benchmark::State &state, const std::string &root) {
    Driver d(root);
    for (auto _ : state) {
        qel_linux::Legend legend;
        d.driver->describe(legend);
        vyl::Ref<VylArrayRef> array(legend.create());
        benchmark::DoNotOptimize(array.get());
    }
    perCgroup(state, d);
}

// KORVANE_BENCH_CGROUPS=1 (as root) makes the fixture's 500 cgroups, empty, below this host's
// cgroup2 root ("korvane-bench-PID/..."), so that the host's figures are those of real cgroup
// files; they are removed, deepest first, at the end.
std::vector<std::string> made;

void makeHostCgroups() {
    const char *wanted = std::getenv("KORVANE_BENCH_CGROUPS");
    const std::string top = cgroup2Of("");
    if (!wanted || std::string(wanted) != "1" || top.empty()) return;
    auto make = [](const std::string &dir) {
        if (mkdir(dir.c_str(), 0755) == 0) made.push_back(dir);
        return !made.empty() && made.back() == dir;
    };
    const std::string base = top + "/korvane-bench-" + std::to_string(getpid());
    if (!make(base)) return;
    for (int s = 0; s < 10; ++s) {
        const std::string slice = base + "/s" + std::to_string(s) + ".slice";
        make(slice);
        for (int v = 0; v < 7; ++v) {
            const std::string service = slice + "/v" + std::to_string(v) + ".service";
            make(service);
            for (int c = 0; c < 6; ++c) make(service + "/c" + std::to_string(c) + ".scope");
        }
    }
}

void removeHostCgroups() {
    for (auto dir = made.rbegin(); dir != made.rend(); ++dir) rmdir(dir->c_str());
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The _all_kept variant keeps every file of the tree open.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    makeHostCgroups();
    const std::string host, fixture = fixtureRoot();
    for (const auto &[name, root] : {std::pair<const char *, std::string>{"host", host}, {"fixture500", fixture}}) {
        const std::string r = root;
        benchmark::RegisterBenchmark((std::string("driver_update/") + name).c_str(),
                                     [r](benchmark::State &s) { driverUpdate(s, r); });
        benchmark::RegisterBenchmark((std::string("driver_update_all_kept/") + name).c_str(),
                                     [r](benchmark::State &s) {
                                         qel_linux::setKeptFileLimit(1 << 20);
                                         driverUpdate(s, r);
                                         qel_linux::setKeptFileLimit(256);
                                     });
        benchmark::RegisterBenchmark((std::string("plain_open_read_close/") + name).c_str(),
                                     [r](benchmark::State &s) { plainLoop(s, r, false); });
        benchmark::RegisterBenchmark((std::string("plain_kept_pread/") + name).c_str(),
                                     [r](benchmark::State &s) { plainLoop(s, r, true); });
        benchmark::RegisterBenchmark((std::string("rescan_update/") + name).c_str(),
                                     [r](benchmark::State &s) { rescanUpdate(s, r); });
        benchmark::RegisterBenchmark((std::string("describe_legend/") + name).c_str(),
                                     [r](benchmark::State &s) { describeAndLegend(s, r); });
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeHostCgroups();
    return 0;
}
