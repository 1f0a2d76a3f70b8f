// The process table's arrays over an interval, by process.
#include "readings/processes.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "readings/selection.h"

namespace korvane::readings {

// Gathers the several array channels the process table publishes for each process into one entry
// per PID, then sorts or summarises the entries. Interval readings and single samples go through
// the same gathering, which takes one kind and skips the other. Figures are found by position in
// each array, so the indexes here must match the publishing order. A figure that could not be read
// stays empty rather than zero, and the sorting and the summary rely on that difference.
const char *const ProcessActivityColumns[7] = {"cpu", "user", "system", "resident", "read", "write", "threads"};

namespace {

// The arrays' values the view needs, by the order the process table publishes them.
Number at(const std::vector<Number> &values, size_t i) { return i < values.size() ? values[i] : Number(); }
// Empty when the change is missing or the interval has no length, so nothing is divided by zero.
Number perSecond(const Reading &r, size_t i) {
    const Number change = at(r.changes, i);
    return change && r.seconds > 0 ? Number(*change / r.seconds) : Number();
}

// The entries of the table's process channels read over an interval (or from one sample).
std::vector<ProcessActivity> processesOf(const Table &table, bool interval) {
    std::vector<ProcessActivity> out;
    std::unordered_map<int64_t, size_t> byPid;
    byPid.reserve(table.size() / 5);  // five channels a process
    for (const Channel &c : table) {
        const Identity &id = c.identity;
        const Reading &r = c.reading;
        if (id.group != ProcessGroupName || id.format != KorvaneFormatArray || !r.present || r.interval != interval)
            continue;
        // The PID sits above the low 40 bits of the channel ID: 0x7B0000000003 gives 0x7B, PID
        // 123. The shift is done unsigned so that a set top bit is not spread as a sign.
        const int64_t pid = int64_t(uint64_t(id.channelID) >> 40);
        // Maps a PID to its index in `out`, not to a pointer, because the vector may move its
        // entries as it grows. The channels of a process can therefore come in any order.
        auto [found, added] = byPid.try_emplace(pid, out.size());
        if (added) {
            out.emplace_back();
            ProcessActivity &p = out.back();
            p.pid = pid;
            // Clearing the low four bits gives the channels of a process one common ID, whichever
            // of them came first: 0x7B0000000003 becomes 0x7B0000000000.
            p.channelID = int64_t(uint64_t(id.channelID) & ~uint64_t(0xF));
            p.name = id.name;
            const size_t blank = id.name.find(' ');
            // Only the first blank splits, so a command with blanks stays whole: "123 tmux:
            // server" gives "tmux: server". Without a blank the whole name is used.
            p.comm = blank == std::string::npos ? id.name : id.name.substr(blank + 1);
        }
        ProcessActivity &p = out[found->second];
        if (id.subgroup == "cpu time") {
            p.user = perSecond(r, 0);
            p.system = perSecond(r, 1);
            // A sum is set only when both parts are known; half of it would look like a real but
            // too low figure.
            if (p.user && p.system) p.cpu = *p.user + *p.system;
            const Number user = at(r.values, 0), system = at(r.values, 1);
            if (user && system) p.cpuSeconds = *user + *system;
            p.userSeconds = user;
            p.systemSeconds = system;
        } else if (id.subgroup == "memory") {
            p.resident = at(r.values, 0);
            p.virtualSize = at(r.values, 1);
            p.swap = at(r.values, 2);
        } else if (id.subgroup == "io") {
            p.readRate = perSecond(r, 0);
            p.writeRate = perSecond(r, 1);
            p.bytesRead = at(r.values, 0);
            p.bytesWritten = at(r.values, 1);
            if (p.readRate && p.writeRate) p.io = *p.readRate + *p.writeRate;
            p.charsRead = at(r.values, 2);
            p.charsWritten = at(r.values, 3);
            p.charsReadRate = perSecond(r, 2);
            p.charsWrittenRate = perSecond(r, 3);
            p.hasIo = true;
        } else if (id.subgroup == "events") {
            p.minorFaultRate = perSecond(r, 0);
            p.majorFaultRate = perSecond(r, 1);
            const Number voluntary = perSecond(r, 2), involuntary = perSecond(r, 3);
            if (voluntary && involuntary) p.switchRate = *voluntary + *involuntary;
            p.minorFaults = at(r.values, 0);
            p.majorFaults = at(r.values, 1);
            p.voluntarySwitches = at(r.values, 2);
            p.involuntarySwitches = at(r.values, 3);
            p.readSyscalls = at(r.values, 4);
            p.writeSyscalls = at(r.values, 5);
        } else if (id.subgroup == "process") {
            p.parent = at(r.values, 0);
            p.uid = at(r.values, 1);
            const Number state = at(r.values, 2);
            // The state arrives as a number and is kept only when it is a nonzero ASCII code, so
            // 90 becomes 'Z', which processSummary looks for.
            if (state && *state > 0 && *state < 128) p.state = char(*state);
            p.threads = at(r.values, 3);
            p.descriptors = at(r.values, 4);
            // The start time is published in clock ticks after boot.
            static const double ticks = double(std::max(::sysconf(_SC_CLK_TCK), 1L));
            // With 100 ticks a second, a start of 250000 becomes 2500 seconds after boot. The
            // divisor is held at 1 or more, as sysconf can return -1.
            if (const Number start = at(r.values, 5)) p.startTime = *start / ticks;
            if (const std::string *text = id.text("command line")) p.commandLine = *text;
            if (const std::string *text = id.text("cgroup")) p.cgroup = *text;
            if (const std::string *text = id.text("user")) p.userName = *text;
        }
    }
    return out;
}

}  // namespace

std::vector<ProcessActivity> processActivity(const Table &table) {
    std::vector<ProcessActivity> out = processesOf(table, true);
    sortProcesses(out, "cpu");
    return out;
}

std::vector<ProcessActivity> processTotals(const Table &table) {
    std::vector<ProcessActivity> out = processesOf(table, false);
    sortProcesses(out, "pid");
    return out;
}

// Figures sort from high to low, PIDs from low to high. Any key other than "memory", "io" or "pid"
// sorts by CPU.
void sortProcesses(std::vector<ProcessActivity> &processes, std::string_view key) {
    // The entries are large: their order is sorted as indexes, then each entry moves once.
    std::vector<uint32_t> order(processes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
    // A missing figure sorts last, then by PID.
    const auto by = [&processes, &order](auto figure) {
        std::stable_sort(order.begin(), order.end(), [&processes, &figure](uint32_t i, uint32_t j) {
            const ProcessActivity &a = processes[i], &b = processes[j];
            const Number x = figure(a), y = figure(b);
            // Settled before the values are compared, so the next line reads both figures only
            // when both exist. Two missing figures fall through to the PID.
            if (x.has_value() != y.has_value()) return x.has_value();
            if (x && *x != *y) return *x > *y;
            return a.pid < b.pid;
        });
    };
    if (key == "memory") by([](const ProcessActivity &p) { return p.resident; });
    else if (key == "io") by([](const ProcessActivity &p) { return p.io; });
    else if (key == "pid")
        std::stable_sort(order.begin(), order.end(),
                         [&processes](uint32_t i, uint32_t j) { return processes[i].pid < processes[j].pid; });
    else by([](const ProcessActivity &p) { return p.cpu; });
    std::vector<ProcessActivity> sorted;
    sorted.reserve(processes.size());
    // Runs only after the sort has finished, because the comparisons read the entries in place and
    // a moved one would have lost its strings.
    for (const uint32_t i : order) sorted.push_back(std::move(processes[i]));
    processes = std::move(sorted);
}

ProcessSummary processSummary(const std::vector<ProcessActivity> &processes) {
    ProcessSummary s;
    s.processes = processes.size();
    for (const ProcessActivity &p : processes) {
        // PID 2 is the kernel's thread parent, kthreadd; kernel threads are that process and its
        // children. A process with an unknown parent counts as an ordinary one.
        const bool kernelThread = p.pid == 2 || (p.parent && *p.parent == 2);
        s.kernelThreads += kernelThread;
        s.zombies += p.state == 'Z';
        // (A zombie's io and descriptors are gone with it, a kernel thread has none: not counted.)
        if (kernelThread || p.state == 'Z') continue;
        // An empty figure means it could not be read; a process that read 0 bytes has a value and
        // is not counted.
        s.ioUnreadable += !p.bytesRead.has_value();
        s.descriptorsUnreadable += !p.descriptors.has_value();
    }
    return s;
}

// Works on copies, leaving the caller's list and its order alone. Processes with no I/O figure or
// a zero rate are dropped, which is also why the sort can read io without checking it.
std::vector<ProcessActivity> busiestByIo(const std::vector<ProcessActivity> &processes) {
    std::vector<ProcessActivity> out;
    for (const ProcessActivity &p : processes)
        if (p.io && *p.io > 0) out.push_back(p);
    std::stable_sort(out.begin(), out.end(), [](const ProcessActivity &a, const ProcessActivity &b) {
        return *a.io != *b.io ? *a.io > *b.io : a.pid < b.pid;
    });
    return out;
}

}  // namespace korvane::readings
