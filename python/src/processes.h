// The host's processes as Python sees them: korvane.processes() and korvane.Process, read through
// the process table's channels (group "Processes") and the readings' per-process entries.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "readings/processes.h"
#include "readings/sampler.h"
#include "sampling.h"

namespace korvane_py {

// Keeps the host's process table published while something of the module reads it; the last
// one to go unpublishes it again, unless a program asked korvane.channels() for the group.
class ProcessTableUse {
public:
    ProcessTableUse();
    ~ProcessTableUse();
    ProcessTableUse(const ProcessTableUse &) = delete;
    ProcessTableUse &operator=(const ProcessTableUse &) = delete;
    // korvane.channels(group="Processes") was called: the table stays published from now on.
    static void pin();
};

// One process's readings at a moment (and over the interval before it, when there was one).
struct ProcessReading {
    readings::ProcessActivity activity;
    double time = 0;       // seconds since the epoch when it was read
    double bootTime = 0;   // seconds since the epoch when the host booted
    double interval = 0;   // seconds of the interval the rates cover; 0: no rates
};

// A process: its identity (PID and start time, through its channels' IDs), its latest reading
// and, once made, a subscription to its own channels for refresh().
class ProcessData {
public:
    // The process with this PID now. Call without the GIL; throws Failure (ProcessGone).
    explicit ProcessData(int64_t pid);
    // A process of a korvane.processes() listing; it subscribes on its first refresh.
    explicit ProcessData(ProcessReading reading);

    // Reads the process again; rates cover the time since the previous read of this
    // subscription. Call without the GIL; throws Failure (ProcessGone) when it has exited.
    void refresh();
    ProcessReading reading();
    int64_t pid() const { return pid_; }
    int64_t identity() const { return identity_; }

private:
    void subscribe(bool byPid);
    readings::ProcessActivity sampleOnce(bool first);

    std::mutex lock_;
    int64_t pid_ = 0;
    int64_t identity_ = 0;  // the channel ID of its "cpu time" channel (PID and start time)
    bool gone_ = false;     // a refresh found it exited
    std::unique_ptr<ProcessTableUse> use_;  // from the first subscription on
    ProcessReading reading_;
    vyl::Ref<VylTypeRef> subscription_;
    vyl::Ref<VylMutableDictionaryRef> subscribed_, previous_;
    double previousMonotonic_ = 0;
    readings::Table table_;
};

using Process = std::shared_ptr<ProcessData>;

// A listing of every process: the table sampled once when it is made, and again by finish()
// for an interval, so that the caller waits between the two as it likes. Call both without the
// GIL; they throw Failure.
class ProcessListing {
public:
    ProcessListing();
    ~ProcessListing();
    // One Process per process of the sample, ordered by PID; with `interval`, the table is
    // sampled again and each carries its rates since the first sample (a process that started
    // or exited meanwhile is left out).
    std::vector<Process> finish(bool interval);

private:
    std::unique_ptr<ProcessTableUse> use_;
    vyl::Ref<VylTypeRef> subscription_;
    vyl::Ref<VylMutableDictionaryRef> subscribed_, first_;
    double firstMonotonic_ = 0;
    readings::Table table_;
};

// korvane.ProcessSampler: the table sampled on demand, each sample's processes with their rates
// since the previous sample; the channels are discovered again when the table's legend changed
// (processes came or went).
class ProcessSamplerData {
public:
    ProcessSamplerData();
    ~ProcessSamplerData();
    // Every process now, ordered by PID; those also in the previous sample carry their rates
    // since it. Call without the GIL; throws Failure.
    std::vector<Process> sample();
    void close();
    bool closed();

private:
    std::mutex lock_;
    std::unique_ptr<ProcessTableUse> use_;
    std::unique_ptr<readings::Sampler> sampler_;
    readings::Table interval_;  // the channels of the latest discovery, read over an interval
    vyl::Ref<VylMutableDictionaryRef> previous_;
    double previousMonotonic_ = 0;
};

// Defines korvane.Process, korvane.ProcessSampler and korvane.processes().
void defineProcesses(pybind11::module_ &module);

}  // namespace korvane_py
