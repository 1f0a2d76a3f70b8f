// The process table as korvane serve exports it: per-process channels are unbounded in number,
// so the series are per command-name group (groupname = comm) and per cgroup, as
// process-exporter users configure theirs, and per process only for the processes named.
//
// A group's counters never go down when a member exits: the last totals of every member that
// left (a member is a process, pid and start time, so a reused PID is a new member) stay in its
// group. The CPU time, I/O and events a member had after its last sampling are lost, unless the
// driver reports its exit: an exited process then stays in the table for one more update with
// its final values and state 'X', counted in the counters but not in the gauges.
#pragma once

#include <chrono>
#include <limits>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "readings/readings.h"
#include "serve/exposition.h"

namespace korvane_serve {

struct ProcessOptions {
    bool byComm = true;    // korvane_process_group_*{groupname=<comm>}
    bool byCgroup = true;  // korvane_process_cgroup_*{cgroup=<path>}
    // korvane_process_*{pid,comm} for each process whose command name one of these matches in
    // full (ECMAScript regular expressions; a plain name matches itself).
    std::vector<std::string> named;
    // How long a group whose members all left keeps its series (its counters as they ended, a
    // count of 0); after that it is dropped, and counts from 0 if it comes back, which
    // Prometheus reads as a counter reset.
    std::chrono::steady_clock::duration retention = std::chrono::minutes(5);
    // The start times are given as Unix times: boot time plus seconds after boot. NaN: the
    // host's boot time, taken once.
    double bootTime = std::numeric_limits<double>::quiet_NaN();

    bool any() const { return byComm || byCgroup || !named.empty(); }
};

// Parses a --process-groups value: "none", "comm", "cgroup" or "both". False when it is not one.
bool parseProcessGroups(const std::string &text, ProcessOptions &options);

// The process series of one sampling; never changed once made.
struct ProcessSeries {
    std::vector<Family> families;  // those with series, in name order
    std::vector<double> values;
};

// The names of the process families, which no channel may take.
const std::vector<std::string> &processFamilyNames();

// Kept by the sampling thread: the members seen and the groups' totals, updated from each
// sampling's table.
class ProcessExporter {
public:
    // Throws std::regex_error for a name that is no regular expression.
    explicit ProcessExporter(ProcessOptions options);

    // The series of the table's "Processes" channels (null when there are none and no group is
    // kept). Throws std::bad_alloc.
    std::shared_ptr<const ProcessSeries> update(const korvane::readings::Table &table,
                                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    const ProcessOptions &options() const { return options_; }

    // The values kept of each process, as totals (counters) or as they are now (gauges).
    enum Counter { CpuUser, CpuSystem, ReadBytes, WrittenBytes, MinorFaults, MajorFaults, Voluntary, Involuntary, CounterCount };
    enum Gauge { Resident, Virtual, Swap, Threads, Descriptors, GaugeCount };

private:
    // What a family's series take from a group or a process.
    struct Totals {
        double counters[CounterCount];
        double gauges[GaugeCount];
        double count = 0;
        double oldest;  // seconds after boot
        void clear();
    };
    struct Group {
        std::string labels;  // `groupname="..."` or `cgroup="..."`, escaped
        double departed[CounterCount] = {};  // the last totals of the members that left
        Totals now;
        uint32_t members = 0;
        std::chrono::steady_clock::time_point emptySince{};
    };
    struct Member {
        int64_t pid = 0;
        std::string comm;
        Group *byComm = nullptr, *byCgroup = nullptr;
        std::string labels;  // named processes: `pid="...",comm="..."`
        bool named = false;
        char state = 0;
        uint64_t seen = 0;  // the epoch it was last read in
        double counters[CounterCount];
        double gauges[GaugeCount];
        double start;
    };
    void read(const korvane::readings::Table &table);
    void leave(Member &member);
    void forget(std::chrono::steady_clock::time_point now);

    ProcessOptions options_;
    std::vector<std::regex> named_;
    uint64_t epoch_ = 0;
    std::unordered_map<int64_t, Member> members_;  // by pid and start time
    std::map<std::string, Group> comms_, cgroups_;
};

}  // namespace korvane_serve
