// The latency histograms the BPF programs keep, as their drivers read them: a reader per
// program behind an interface, so that the drivers' readings are tested over fixed map contents
// without loading anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linux/bpf/latency.h"
#include "linux/host_driver.h"

namespace qel_linux {

using LatencyBucket = korvane_latency_bucket;
using LatencyHistogram = korvane_latency_histogram;
inline constexpr int LatencyBuckets = KORVANE_LATENCY_BUCKETS;

// A disk's histogram of one direction, its CPUs' parts summed.
struct DiskLatency {
    uint32_t dev = 0;  // major << 20 | minor
    uint32_t op = 0;   // 0 read, 1 write
    LatencyHistogram histogram{};
};

class BlockLatencyMaps {
public:
    virtual ~BlockLatencyMaps() = default;
    // Every disk and direction that has completed I/O since the programs were loaded; false when
    // the map cannot be read.
    virtual bool read(std::vector<DiskLatency> &disks) = 0;
    // Programs that load at the first read (lazyBlockLatency): whether they have, and whether
    // loading them failed (the driver is then absent, its note says why).
    virtual bool loaded() const { return true; }
    virtual bool failed() const { return false; }
    // The programs' runs and their time in them (nanoseconds) while the kernel keeps run
    // statistics (see ProgramStatistics); false where it cannot say.
    virtual bool programRuns(uint64_t &, uint64_t &) const { return false; }
};

class RunQueueLatencyMaps {
public:
    virtual ~RunQueueLatencyMaps() = default;
    // The number of CPUs the map has a histogram for (the possible CPUs).
    virtual uint32_t cpuCount() const = 0;
    // Each CPU's histogram, cpuCount() of them; false when the map cannot be read.
    virtual bool read(std::vector<LatencyHistogram> &cpus) = 0;
    virtual bool failed() const { return false; }
    virtual bool programRuns(uint64_t &, uint64_t &) const { return false; }
};

// Keeps the kernel's run statistics of BPF programs on while it lives (for benchmarks).
class ProgramStatistics {
public:
    ProgramStatistics();
    ~ProgramStatistics();
    bool on() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Loads and attaches the programs; null, with why in one line in `reason`, when the build has no
// BPF support or the kernel refuses (no privilege, no BTF, a lockdown, a failed load).
std::unique_ptr<BlockLatencyMaps> loadBlockLatency(std::string &reason);
std::unique_ptr<RunQueueLatencyMaps> loadRunQueueLatency(std::string &reason);
// The run-queue programs with a given switch program: the one that takes the switched-out
// task's state from the tracepoint (kernels from 5.18) or the one that reads it from the task.
// loadRunQueueLatency tries the first and, where it does not attach, the second.
enum class SwitchState { FromTracepoint, FromTask };
std::unique_ptr<RunQueueLatencyMaps> loadRunQueueLatencyWith(SwitchState state, std::string &reason);
using BlockLoader = std::unique_ptr<BlockLatencyMaps> (*)(std::string &reason);
using RunQueueLoader = std::unique_ptr<RunQueueLatencyMaps> (*)(std::string &reason);

// Why loading would be refused, from checks that load nothing (no BPF in the build, no privilege,
// no BTF, a lockdown, a small descriptor limit), or "".
std::string latencyRefusal();
// The possible CPUs, as the programs' per-CPU maps count them; 0 when unknown.
int possibleCpus();

// Maps whose programs `load` on a thread of their own when first read, not when the driver is
// made or described: a program that only lists the channels pays nothing for them. Until the
// load is done a read gives no hits (nothing was traced yet); a load that fails sets the
// entry's note. The thread takes no signals and nothing waits for it, so a command that is
// stopped during the load exits at once.
std::unique_ptr<BlockLatencyMaps> lazyBlockLatency(BlockLoader load, const char *entry);
std::unique_ptr<RunQueueLatencyMaps> lazyRunQueueLatency(RunQueueLoader load, const char *entry, uint32_t cpus);
// Waits until no programs are loading; false when some still were after `milliseconds`.
bool waitForLatencyPrograms(int milliseconds);
// How many loads have started in this process.
uint64_t latencyLoadsStarted();

// Adds two histograms bucket by bucket (hits and sums add, the smallest and largest are kept).
void addHistogram(LatencyHistogram &into, const LatencyHistogram &from);

// The drivers over given maps; `root` names the disks (/sys/block/*/dev).
std::unique_ptr<HostDriver> makeBlockLatencyDriverWith(const Root &root, std::unique_ptr<BlockLatencyMaps> maps);
std::unique_ptr<HostDriver> makeRunQueueLatencyDriverWith(std::unique_ptr<RunQueueLatencyMaps> maps);

// The host's drivers over the host's root, their programs loaded when first read (lazy maps
// above), or, over a fixture root or where a check refuses them, an absent driver with a note.
std::unique_ptr<HostDriver> makeBlockLatencyDriver(const Root &root);
std::unique_ptr<HostDriver> makeRunQueueLatencyDriver(const Root &root);

// Why a host driver is absent, as `korvane list --verbose` says it: one line per driver, set by
// the makers ("" removes the note).
void setDriverNote(const char *entry, std::string note);
std::string driverNotes();

}  // namespace qel_linux
