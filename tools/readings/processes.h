// The host's processes over one interval, from the arrays of the process table's "Processes"
// group (a selection of that group publishes it): per process its CPU time as a share of one
// CPU (1.5: one and a half CPUs busy), its resident memory, its storage I/O rates and threads.
// Ordered busiest first by CPU, or by I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readings/readings.h"

namespace korvane::readings {

// The state of a process that exited since the last update, which the table shows once more with
// its final values (from the kernel's exit record) so that the interval keeps what it used.
inline constexpr char ExitedState = 'X';

struct ProcessActivity {
    int64_t pid = 0;
    int64_t channelID = 0;   // of its "cpu time" channel: pid and start time, unique per process
    std::string name;        // "<pid> <comm>", the channel name
    std::string comm;        // the command name
    std::string commandLine, cgroup, userName;  // empty when not known (the user: uid only)
    Number cpu, user, system;  // shares of one CPU over the interval
    Number cpuSeconds;       // CPU time (user and system) since the process started
    Number resident, virtualSize, swap;  // bytes
    Number readRate, writeRate;  // storage bytes per second
    Number bytesRead, bytesWritten;  // storage bytes since the process started
    Number minorFaultRate, majorFaultRate, switchRate;  // per second (switches: both kinds)
    Number parent, uid, threads, descriptors;
    Number startTime;        // seconds after boot
    char state = 0;          // the kernel's state letter (R, S, D, Z, ...); 0 when not known
    Number io;               // readRate + writeRate, when both are there
    // Every other figure the table publishes, for views that show them all (Python): totals
    // since the process started, and their rates over the interval.
    Number userSeconds, systemSeconds;  // CPU time since the process started
    Number charsRead, charsWritten, readSyscalls, writeSyscalls;  // all reads and writes (io)
    Number charsReadRate, charsWrittenRate;  // per second
    Number minorFaults, majorFaults, voluntarySwitches, involuntarySwitches;
    bool hasIo = false;      // the process's io could be read (its "io" channel is there)
};

// One entry per process that an interval reading of `table` holds, busiest first (by CPU, then
// by PID; a process whose CPU time is missing comes last).
std::vector<ProcessActivity> processActivity(const Table &table);
// The same for a reading of one sample (totals and levels, no rates), ordered by PID.
std::vector<ProcessActivity> processTotals(const Table &table);
// The entries that did storage I/O over the interval, most bytes first (then by PID).
std::vector<ProcessActivity> busiestByIo(const std::vector<ProcessActivity> &processes);

// How many processes an interval holds and how many of them are of a kind that shows fewer
// fields: kernel threads (kthreadd, PID 2, and its children: no memory, no command line),
// zombies, and those whose io or descriptors this user may not read (another user's processes
// for a user that is not root; every process's io beyond a container's namespace).
struct ProcessSummary {
    size_t processes = 0, kernelThreads = 0, zombies = 0, ioUnreadable = 0, descriptorsUnreadable = 0;
};
ProcessSummary processSummary(const std::vector<ProcessActivity> &processes);

// The entries ordered by `key`: "cpu" (as processActivity), "memory" (resident, most first),
// "io" (most first), "pid" (ascending); ties by PID.
void sortProcesses(std::vector<ProcessActivity> &processes, std::string_view key);

// The column names of a process line, in the order of ProcessActivity's values.
extern const char *const ProcessActivityColumns[7];

}  // namespace korvane::readings
