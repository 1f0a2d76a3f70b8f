// Loading the latency programs with libbpf from their skeletons (made at build time), and reading
// their maps. Without BPF support in the build the loaders say so and load nothing.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "linux/bpf/latency_maps.h"

#if KORVANE_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "block_latency.skel.h"
#include "runqueue_latency.skel.h"
#endif

namespace qel_linux {

#if KORVANE_HAVE_BPF

namespace {

// libbpf's messages would go to standard error; the drivers say why they are absent instead.
int quiet(enum libbpf_print_level, const char *, va_list) { return 0; }

// Why the kernel would refuse before trying, or "".
std::string refusal() {
    // The programs, maps and links hold about 16 descriptors for the life of the process; under
    // a small descriptor limit they would take those the program itself needs.
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 256)
        return "the descriptor limit (" + std::to_string(limit.rlim_cur) + ") leaves no room for the programs";
    if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) return "the kernel has no BTF (/sys/kernel/btf/vmlinux)";
    const Root host;
    if (const auto lockdown = host.readLine("/sys/kernel/security/lockdown");
        lockdown && lockdown->find("[confidentiality]") != std::string::npos)
        return "the kernel's lockdown (confidentiality) forbids BPF";
    return "";
}

// Why a load or attach failed, from its errno.
std::string failure(const char *what, int error) {
    if (error < 0) error = -error;
    if (error == EPERM || error == EACCES)
        return "not permitted (needs root, or CAP_BPF and CAP_PERFMON)";
    return std::string(what) + " failed: " + std::strerror(error);
}

// Opens, loads and attaches a skeleton; null with the reason on failure. `prepare` sizes maps
// between open and load.
template <class Skeleton, class Prepare>
Skeleton *loadSkeleton(Skeleton *(*open)(), int (*load)(Skeleton *), int (*attach)(Skeleton *),
                       void (*destroy)(Skeleton *), Prepare &&prepare, std::string &reason) {
    errno = 0;
    Skeleton *skeleton = open();
    if (!skeleton) {
        reason = failure("opening the programs", errno ? errno : EINVAL);
        return nullptr;
    }
    int status = prepare(skeleton);
    if (status == 0) status = load(skeleton);
    if (status != 0) {
        reason = failure("loading the programs", status);
        destroy(skeleton);
        return nullptr;
    }
    if ((status = attach(skeleton)) != 0) {
        reason = failure("attaching the programs", status);
        destroy(skeleton);
        return nullptr;
    }
    return skeleton;
}

// Runs and run time summed over a skeleton's programs.
bool sumRuns(std::initializer_list<bpf_program *> programs, uint64_t &runs, uint64_t &nanoseconds) {
    runs = nanoseconds = 0;
    for (bpf_program *program : programs) {
        bpf_prog_info info{};
        uint32_t size = sizeof info;
        if (bpf_obj_get_info_by_fd(bpf_program__fd(program), &info, &size) != 0) return false;
        runs += info.run_cnt;
        nanoseconds += info.run_time_ns;
    }
    return true;
}

class BlockMaps final : public BlockLatencyMaps {
public:
    BlockMaps(block_latency *skeleton, uint32_t cpus)
        : skeleton_(skeleton), fd_(bpf_map__fd(skeleton->maps.block_latency)),
          queuesFd_(bpf_map__fd(skeleton->maps.queues)), perCpu_(cpus) {}
    ~BlockMaps() override { block_latency__destroy(skeleton_); }

    bool read(std::vector<DiskLatency> &disks) override {
        disks.clear();
        // The queues' disks and slots (a few entries), then each slot's two histograms; a
        // direction that has counted nothing is left out.
        uint64_t queue = 0, next = 0;
        const uint64_t *previous = nullptr;
        errno = 0;
        while (bpf_map_get_next_key(queuesFd_, previous, &next) == 0) {
            korvane_queue q{};
            if (bpf_map_lookup_elem(queuesFd_, &next, &q) == 0 && q.slot < KORVANE_LATENCY_DISKS)
                for (uint32_t op = 0; op < 2; ++op) {
                    const uint32_t at = q.slot * 2 + op;
                    if (bpf_map_lookup_elem(fd_, &at, perCpu_.data()) != 0) return false;
                    DiskLatency d;
                    d.dev = q.dev;
                    d.op = op;
                    for (const LatencyHistogram &h : perCpu_) addHistogram(d.histogram, h);
                    if (std::any_of(std::begin(d.histogram.buckets), std::end(d.histogram.buckets),
                                    [](const LatencyBucket &b) { return b.hits > 0; }))
                        disks.push_back(d);
                }
            queue = next;
            previous = &queue;
        }
        return errno == ENOENT;
    }

    bool programRuns(uint64_t &runs, uint64_t &nanoseconds) const override {
        return sumRuns({skeleton_->progs.block_issue, skeleton_->progs.block_complete}, runs, nanoseconds);
    }

private:
    block_latency *skeleton_;
    int fd_, queuesFd_;
    std::vector<LatencyHistogram> perCpu_;
};

class RunQueueMaps final : public RunQueueLatencyMaps {
public:
    RunQueueMaps(runqueue_latency *skeleton, uint32_t cpus, bool stateFromTask)
        : skeleton_(skeleton), fd_(bpf_map__fd(skeleton->maps.runqueue_latency)), cpus_(cpus),
          switch_(stateFromTask ? skeleton->progs.sched_switch_reading_state : skeleton->progs.sched_switch) {
        keys_.resize(cpus);
        for (uint32_t i = 0; i < cpus; ++i) keys_[i] = i;
    }
    ~RunQueueMaps() override { runqueue_latency__destroy(skeleton_); }
    uint32_t cpuCount() const override { return cpus_; }

    bool read(std::vector<LatencyHistogram> &cpus) override {
        cpus.resize(cpus_);
        // One batch call for every CPU's slot where the kernel has it, else one lookup each.
        uint32_t count = cpus_, out = 0;
        if (bpf_map_lookup_batch(fd_, nullptr, &out, keys_.data(), cpus.data(), &count, nullptr) == 0 ||
            (errno == ENOENT && count == cpus_))
            return true;
        for (uint32_t i = 0; i < cpus_; ++i)
            if (bpf_map_lookup_elem(fd_, &keys_[i], &cpus[i]) != 0) return false;
        return true;
    }

    bool programRuns(uint64_t &runs, uint64_t &nanoseconds) const override {
        return sumRuns({skeleton_->progs.sched_wakeup, skeleton_->progs.sched_wakeup_new, switch_},
                       runs, nanoseconds);
    }

private:
    runqueue_latency *skeleton_;
    int fd_;
    uint32_t cpus_;
    bpf_program *switch_;  // the switch program attached
    std::vector<uint32_t> keys_;
};

}  // namespace

ProgramStatistics::ProgramStatistics() : fd_(bpf_enable_stats(BPF_STATS_RUN_TIME)) {}
ProgramStatistics::~ProgramStatistics() {
    if (fd_ >= 0) ::close(fd_);
}

// Tracing programs need CAP_BPF and CAP_PERFMON, or CAP_SYS_ADMIN where the kernel predates those.
bool permitted() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    const auto has = [&data](int capability) { return (data[capability / 32].effective >> (capability % 32)) & 1; };
    return has(CAP_SYS_ADMIN) || (has(CAP_BPF) && has(CAP_PERFMON));
}

std::string latencyRefusal() {
    if (std::string why = refusal(); !why.empty()) return why;
    if (!permitted()) return "not permitted (needs root, or CAP_BPF and CAP_PERFMON)";
    return "";
}

int possibleCpus() { return libbpf_num_possible_cpus(); }

std::unique_ptr<BlockLatencyMaps> loadBlockLatency(std::string &reason) {
    libbpf_set_print(quiet);
    if (reason = refusal(); !reason.empty()) return nullptr;
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return reason = "the number of possible CPUs is unknown", nullptr;
    block_latency *skeleton = loadSkeleton(
        block_latency__open, block_latency__load, block_latency__attach, block_latency__destroy,
        [](block_latency *) { return 0; }, reason);
    if (!skeleton) return nullptr;
    try {
        return std::make_unique<BlockMaps>(skeleton, uint32_t(cpus));
    } catch (...) {
        block_latency__destroy(skeleton);
        reason = "out of memory";
        return nullptr;
    }
}

std::unique_ptr<RunQueueLatencyMaps> loadRunQueueLatencyWith(SwitchState state, std::string &reason) {
    libbpf_set_print(quiet);
    if (reason = refusal(); !reason.empty()) return nullptr;
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return reason = "the number of possible CPUs is unknown", nullptr;
    const bool fromTask = state == SwitchState::FromTask;
    runqueue_latency *skeleton = loadSkeleton(
        runqueue_latency__open, runqueue_latency__load, runqueue_latency__attach, runqueue_latency__destroy,
        [cpus, fromTask](runqueue_latency *s) {
            int status = bpf_program__set_autoload(s->progs.sched_switch, !fromTask);
            if (status == 0) status = bpf_program__set_autoload(s->progs.sched_switch_reading_state, fromTask);
            if (status == 0) status = bpf_map__set_max_entries(s->maps.runqueue_latency, uint32_t(cpus));
            return status;
        },
        reason);
    if (!skeleton) return nullptr;
    try {
        return std::make_unique<RunQueueMaps>(skeleton, uint32_t(cpus), fromTask);
    } catch (...) {
        runqueue_latency__destroy(skeleton);
        reason = "out of memory";
        return nullptr;
    }
}

// Kernels before 5.18 give the switch's tracepoint three arguments, and a program that reads a
// fourth is refused when it attaches: the program that reads the state from the task follows.
std::unique_ptr<RunQueueLatencyMaps> loadRunQueueLatency(std::string &reason) {
    if (auto maps = loadRunQueueLatencyWith(SwitchState::FromTracepoint, reason)) return maps;
    if (reason.rfind("attaching", 0) != 0) return nullptr;
    std::string second;
    auto maps = loadRunQueueLatencyWith(SwitchState::FromTask, second);
    if (maps) reason.clear();
    return maps;
}

#else

ProgramStatistics::ProgramStatistics() = default;

std::string latencyRefusal() { return "built without BPF support (clang's BPF target, bpftool or libbpf-dev was missing)"; }

int possibleCpus() { return 0; }
ProgramStatistics::~ProgramStatistics() = default;

std::unique_ptr<BlockLatencyMaps> loadBlockLatency(std::string &reason) {
    reason = "built without BPF support (clang's BPF target, bpftool or libbpf-dev was missing)";
    return nullptr;
}

std::unique_ptr<RunQueueLatencyMaps> loadRunQueueLatencyWith(SwitchState, std::string &reason) {
    reason = "built without BPF support (clang's BPF target, bpftool or libbpf-dev was missing)";
    return nullptr;
}

std::unique_ptr<RunQueueLatencyMaps> loadRunQueueLatency(std::string &reason) {
    reason = "built without BPF support (clang's BPF target, bpftool or libbpf-dev was missing)";
    return nullptr;
}

#endif

}  // namespace qel_linux
