// The process table: every process of /proc, one instance each, keyed by its PID and its start
// time, so that a PID the kernel hands out again is a new instance and never continues the
// counters of the process that had it.
//
// How processes appear as channels. Each process has five array channels, one per legend group
// of the "Processes" group (a group shares one unit and one kind):
//
//   "cpu time"  counter, clock ticks   user, system
//   "memory"    level, bytes           resident, virtual, swap
//   "io"        counter, bytes         bytes read, bytes written (storage), chars read, chars written
//   "events"    counter, events        minor faults, major faults, voluntary switches,
//                                      involuntary switches, read syscalls, write syscalls
//   "process"   level, plain           ppid, uid, state (its letter's code; 'X' once for a
//                                      process that exited, see Exits), threads, open
//                                      descriptors, start time (clock ticks after boot)
//
// The "process" group's channel information carries each process's command line, cgroup and
// user name as texts ("KorvaneChannelTexts"), read once per process.
//
// all named "<pid> <comm>"; a value the process does not give (io of a process we may not trace,
// swap of a kernel thread or a zombie) is KorvaneNoValue; a process whose io cannot be read when
// it is described (not permitted, even to root for the init of a container) has no "io"
// channel, and no syscall counts. The command line and the cgroup are read once per process
// (ProcessInfo). A channel ID is pid << 40 | (start time & 2^36-1) << 4 |
// group: the same process has the same IDs in every driver and every run, and a reused PID
// differs (unless it starts exactly 2^36 ticks, 21 years at 100 Hz, after the first).
//
// Five arrays per process rather than a simple channel per value: 5 legend channels and 5 sample
// records per process instead of 21, and every value still has its unit and kind. One array per
// process would be cheaper still but would mix units and kinds that readings rely on.
//
// Churn. An update reads the processes of the last description; one that has exited (its stat
// unreadable, or its PID showing another start time) is left out of the buffer at once (after
// one more update with its final values where its exit record came: see Exits), with no new
// legend. Arrivals are looked for at most once per rescan interval (a listing of /proc), and
// only then, when the set of processes changed, is a new legend asked for: the registry changes
// at most once per interval on a busy host, never on every update. A search within the
// interval describes the driver without a new listing, leaving out only the processes updates
// found gone since the last description: a client that rediscovers after a change finds its
// legend as it was (no update ran between), so it does not republish what it just read, and
// a legend read after a search lists no process known to have exited.
//
// Exits. A process that exits between two updates would take with it the CPU time, io and
// events it used since its last read. Where the kernel allows it (root on the host: the
// taskstats listener of process_exits.h, opened with the host's table and closed with it, so
// only while the table is enabled) its exit record gives them: the update that finds it gone
// keeps it in the buffer once more with its final values (its last read raised to the record's
// totals, counters never going back), state 'X' (ExitedState), no memory, threads or
// descriptors, and it leaves after that update as any leaver does, with no legend of its own.
// A record is matched by PID and start time: the table's start is clock ticks after boot, the
// record's whole seconds since the epoch, so they match within StartSlack once the boot time
// on the real-time clock (CLOCK_REALTIME less CLOCK_BOOTTIME) is added. A process of several
// threads takes the thread group's record, which the kernel sends with its last thread (the
// process's own record holds its first thread only); where that record has only the sum of
// user and system time (older kernels), the rest is split as the last read split them.
// Without a record the process leaves as before and what it used after its last read is lost
// from the interval: not root (EPERM), a kernel without taskstats (no such family), a table
// over another tree or in an inner PID namespace (records name the initial namespace's PIDs),
// a record the kernel dropped because the listener's buffer overflowed between two updates
// (ENOBUFS, counted as lost), a start time that moved (the system suspended while the process
// ran: the kernel dates its start without the time asleep), and a kernel thread, which has no
// record. A zombie keeps its final values readable until it is reaped, so it loses nothing.
// The listener that could not open is off and says why once (exitCounts()); nothing is logged
// per process. An update drains the records that came since the last (only those of PIDs in
// the table are kept, at most MaxExitRecords): about 1.9 us of CPU a record on the 15-CPU VM,
// 0.7 us for the one receive that finds none; its 4 MiB buffer holds about 3,000 records
// between two updates before the kernel drops some.
//
// Files. stat, status and io are kept open within the process table's own bound on kept
// descriptors (a quarter of the soft RLIMIT_NOFILE, which the korvane command raises towards the
// hard limit; see setKeptFileLimit) and read with pread from 0; beyond the bound they are opened
// for each read. A kept descriptor of a process that was reaped answers ESRCH, so it never reads
// the process that took the PID; an open by path can, which is why every read of stat checks
// the start time. The descriptor count is stat() of /proc/PID/fd (its size on kernels from 6.2),
// else the directory's entries counted. io and fd of a process we may not trace (EACCES) are
// tried once and then left alone. An update allocates nothing.
//
// Cost (bench_processes, CPU per update, median of 5 rounds of bench/processes_peers.py, on a
// 15-CPU VM whose hard descriptor limit is 20,000). With 1,198 processes (1,000 idle ones added)
// every file is kept: 25.5 ms, 1.02x a plain loop that keeps the same files open (25.0 ms),
// against 1.74x for one that opens, reads and closes them, 1.45x for top's iteration, 2.68x for
// htop's refresh, 2.74x for pidstat's interval, 3.47x for ps and 10.2x for psutil.process_iter
// with 12 attributes. With 2,220 processes the bound (5,000 files at a soft limit of 20,000)
// keeps those of 1,666 processes: 58.7 ms, 1.18x the kept loop (49.3 ms; 1.13x to 1.24x over
// the rounds; all kept, 0.99x), top 1.56x, htop 3.22x, pidstat 3.06x, ps 3.30x, psutil 9.48x.
// korvane top over the group, per 1 s redraw: 1.81x at 1,198 processes, 2.02x at 2,220, against
// htop's 2.68x and 3.22x. What each field's file costs in the kept loop, a process: status
// (uid, swap, context switches) 11.8 us, half of it, the kernel formatting some 55 lines of
// which four are wanted; stat (CPU times, faults, memory, threads, state, start) 5.9 us; the
// stat() of fd (the descriptor count) 3.8 us; io 3.2 us; the driver's own code, parsing
// included, is about 5% of an update. Kernel threads keep their status and io: kworkers show
// writeback's storage bytes and their context switches. A change of the set
// adds to the update that notices it a listing of /proc, the new processes' first reads and the
// legend, about 9 ms at 2,000 processes (a description that reads every process again, as a
// search past the interval does, takes 61 ms); a client that samples the group then pays a
// rediscovery and subscription, +20 ms on its next sample (56 ms). The table holds 590 to 860
// bytes a process besides its kept descriptors (860 with command lines of 3 KB, of which it
// keeps the first 256 bytes).
#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

constexpr uint64_t A = Absent;

struct GroupShape {
    const char *subgroup;
    bool ticks;     // the unit is the clock tick (seconds divided by USER_HZ), else `unit`
    uint64_t unit;
    Kind kind;
    uint16_t category;
    uint8_t first, count;  // the process's values of this group
};
const GroupShape Groups[ProcessGroupCount] = {
    {"cpu time", true, 0, Kind::Counter, CategoryCPU, ProcessUserTime, 2},
    {"memory", false, UnitBytes, Kind::Level, CategoryMemory, ProcessResident, 3},
    {"io", false, UnitBytes, Kind::Counter, CategoryStorage, ProcessBytesRead, 4},
    {"events", false, UnitEvents, Kind::Counter, CategoryCPU | CategoryMemory, ProcessMinorFaults, 6},
    {"process", false, UnitNone, Kind::Level, CategoryCPU, ProcessParent, 6},
};

uint64_t ticksPerSecond() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? uint64_t(ticks) : 100;
}

// A process's comm or command line as a channel name: control bytes (a newline set with
// PR_SET_NAME) as \xHH like the bytes that are not UTF-8, so that a name stays one line.
std::string shownName(std::string_view bytes) {
    std::string text = nameText(bytes);
    if (std::none_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; }))
        return text;
    std::string shown;
    shown.reserve(text.size() + 8);
    for (char c : text) {
        if ((unsigned char)c >= 0x20 && c != 0x7F) {
            shown.push_back(c);
            continue;
        }
        static constexpr char Hex[] = "0123456789abcdef";
        const char escaped[4] = {'\\', 'x', Hex[(unsigned char)c >> 4], Hex[c & 0xF]};
        shown.append(escaped, 4);
    }
    return shown;
}

// Numeric entries of a directory (the PIDs of /proc), ascending, into `into`; false when it
// cannot be read.
bool listPids(const std::string &dir, std::vector<uint32_t> &into) {
    into.clear();
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    while (dirent *entry = ::readdir(d)) {
        uint64_t pid;
        if (parseCount(entry->d_name, pid) && pid > 0 && pid < (1u << 24)) into.push_back(uint32_t(pid));
    }
    ::closedir(d);
    std::sort(into.begin(), into.end());
    return true;
}

// Entries of a directory, "." and ".." left out; -1 when it cannot be read.
int64_t countEntries(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int64_t n = 0;
    while (dirent *entry = ::readdir(d))
        n += !(entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0')));
    ::closedir(d);
    return n;
}

// User names by uid from the root's /etc/passwd, read again when the file changes. Users only
// a name service knows (LDAP, systemd's dynamic users) keep their uid without a name.
class UserNames {
public:
    explicit UserNames(std::string path) : path_(std::move(path)) {}

    void refresh() {
        struct stat st;
        if (::stat(path_.c_str(), &st) != 0) {
            names_.clear();
            return;
        }
        if (st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec && st.st_size == size_) return;
        mtime_ = st.st_mtim;
        size_ = st.st_size;
        names_.clear();
        Buffer text;
        if (Root::readFull(path_, text) != ReadResult::Ok) return;
        Lines lines(text.view());
        std::string_view line;
        while (lines.next(line)) {
            // name:password:uid:gid:...
            const size_t first = line.find(':');
            const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
            const size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
            uint64_t uid;
            if (third == std::string_view::npos || first == 0 ||
                !parseCount(line.substr(second + 1, third - second - 1), uid) || uid > UINT32_MAX)
                continue;
            names_.try_emplace(uint32_t(uid), shownName(line.substr(0, first)));
        }
    }
    std::string find(uint64_t uid) const {
        auto found = uid > UINT32_MAX ? names_.end() : names_.find(uint32_t(uid));
        return found == names_.end() ? std::string() : found->second;
    }

private:
    std::string path_;
    struct timespec mtime_ = {};
    off_t size_ = -1;
    std::unordered_map<uint32_t, std::string> names_;
};

class ProcessDriver final : public HostDriver, public ProcessTable, private ExitFilter {
public:
    ProcessDriver(const Root &root, std::unique_ptr<ExitSource> exits)
        : root_(root), proc_(root.path("/proc")), ticks_(ticksPerSecond()), users_(root.path("/etc/passwd")),
          exits_(std::move(exits)) {
        if (exits_ && exits_->on()) {
            records_.reserve(MaxExitRecords);
            exited_.reserve(64);
        }
        // On procfs of kernels from 6.2 the size of /proc/PID/fd is its count of descriptors:
        // this process has some open, so a size of 0 says the kernel does not give it.
        struct statfs fs;
        struct stat self;
        const bool procfs = ::statfs(proc_.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
        fdSizeCounts_ = procfs && ::stat((proc_ + "/self/fd").c_str(), &self) == 0 && self.st_size > 0;
    }

    const char *entryName() const override { return "KorvaneProcesses"; }

    bool describe(Legend &legend) override {
        // Within the interval a search describes the set already known, less the processes that
        // the last update found gone; an update that asked for a new legend, the first
        // description and a due rescan list /proc again.
        if (!described_ || reshapeWanted() || rescanDue(lastScan_)) scan();
        else dropLeavers();
        described_ = true;
        uint64_t digest = 0;
        for (const Process &p : processes_) digest = digestAdd(digestAdd(digest, p.id | p.ioDenied), p.info.comm);
        if (!processes_.empty())
            for (uint32_t g = 0; g < ProcessGroupCount; ++g) {
                const GroupShape &shape = Groups[g];
                legend.group("Processes", shape.subgroup, shape.ticks ? unitSecondsDividedBy(ticks_) : shape.unit,
                             shape.kind);
                const uint64_t type = channelType(kQelFormatArray, shape.category, uint16_t((shape.count + 3) / 4));
                for (const Process &p : processes_)
                    if (g != ProcessIoGroup || !p.ioDenied) legend.channel(p.id | g, type, channelName(p));
                if (g == ProcessInfoGroup) legend.channelTexts({"command line", "cgroup", "user"}, texts());
            }
        described(digest);
        return !processes_.empty();
    }

    void beginUpdate() override {
        ++serial_;
        size_t gone = 0;
        for (Process &p : processes_)
            if (!readValues(p)) ++gone;
        if (exits_ && exits_->on()) takeExits(gone);
        if (!rescanDue(lastScan_)) return;
        // Arrivals: a PID not known. Departures already failed their reads above.
        if (!listPids(proc_, pids_)) {
            if (!processes_.empty()) wantReshape();
            return;
        }
        // (A PID whose stat could not be read at the last scan, one exiting then, is no arrival.)
        bool changed = gone > 0;
        for (size_t i = 0; !changed && i < pids_.size(); ++i)
            changed = byPid_.find(pids_[i]) == byPid_.end() &&
                      !std::binary_search(unreadable_.begin(), unreadable_.end(), pids_[i]);
        if (changed) {
            wantReshape();
            justRead_ = true;  // the description that follows need not read them again
        }
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        const uint32_t group = uint32_t(channelID & 0xF);
        if (group >= ProcessGroupCount) return false;
        const GroupShape &shape = Groups[group];
        const uint64_t *values = valuesOf(channelID & ~uint64_t(0xF));
        if (values == nullptr || count != uint32_t((shape.count + 3) / 4)) return false;
        const uint64_t *v = values + shape.first;
        if (group == ProcessIoGroup && v[0] == A) return false;
        for (uint32_t i = 0; i < 4 * count; ++i)
            setWord(elements + 64 * (i / 4), 32 + 8 * (i % 4),
                    i < shape.count && v[i] != A ? v[i] : uint64_t(NoValue));
        return true;
    }

    const ProcessInfo *processInfo(uint32_t pid) const override {
        auto found = byPid_.find(pid);
        return found == byPid_.end() ? nullptr : &processes_[found->second].info;
    }

    ProcessExitCounts exitCounts() const override {
        ProcessExitCounts counts = exitCounts_;
        if (const auto *listener = dynamic_cast<const ExitListener *>(exits_.get())) {
            const ExitListenerCounts &heard = listener->counts();
            counts.listening = heard.on;
            counts.error = heard.error;
            counts.records = heard.records;
            counts.lost = heard.lost;
            counts.rejected = heard.rejected;
        } else {
            counts.listening = exits_ != nullptr;
        }
        return counts;
    }

private:
    // Each process's command line, cgroup and user beside its "process" channel.
    std::vector<std::pair<uint64_t, std::vector<std::string>>> texts() {
        users_.refresh();
        std::vector<std::pair<uint64_t, std::vector<std::string>>> rows;
        rows.reserve(processes_.size());
        for (const Process &p : processes_)
            rows.push_back({p.id | ProcessInfoGroup, {p.info.commandLine, p.info.cgroup, users_.find(p.values[ProcessUid])}});
        return rows;
    }

    struct Process {
        uint64_t id = 0;  // the channel ID of group 0
        ProcessInfo info;
        File stat, status, io;
        uint64_t seen = 0;  // the update serial of the last good read
        bool ioDenied = false, fdDenied = false;
        bool left = false;  // found gone (with or without its exit record)
        uint64_t values[ProcessValueCount];
    };

    std::string pidPath(uint32_t pid, const char *file) const {
        std::string path = proc_;
        path.append("/").append(std::to_string(pid)).append(file);
        return path;
    }

    // "<pid> <comm>", made when a legend asks rather than kept with every process.
    static std::string channelName(const Process &p) {
        std::string name = std::to_string(p.info.pid);
        name.append(" ").append(p.info.comm);
        return name;
    }

    static uint64_t idOf(uint32_t pid, uint64_t start) {
        return uint64_t(pid) << 40 | (start & ((uint64_t(1) << 36) - 1)) << 4;
    }

    // One read of the process's files; false when it has exited (or its PID is another's now).
    bool readValues(Process &p) {
        if (p.stat.read(buffer_) != ReadResult::Ok) return false;
        ProcessStat st;
        if (!parseProcessStat(buffer_.view(), st) || st.pid != p.info.pid || st.start != p.info.start) return false;
        uint64_t *v = p.values;
        std::fill(v, v + ProcessValueCount, A);
        v[ProcessUserTime] = st.userTime;
        v[ProcessSystemTime] = st.systemTime;
        v[ProcessResident] = st.residentPages * pageSize_;
        v[ProcessVirtual] = st.virtualBytes;
        v[ProcessMinorFaults] = st.minorFaults;
        v[ProcessMajorFaults] = st.majorFaults;
        v[ProcessParent] = st.parent;
        v[ProcessState] = uint8_t(st.state);
        v[ProcessThreads] = st.threads;
        v[ProcessStartTime] = st.start;
        if (p.status.read(buffer_) == ReadResult::Ok) {
            ProcessStatus status;
            parseProcessStatus(buffer_.view(), status);
            v[ProcessUid] = status.uid;
            v[ProcessSwap] = status.swapKiB == A ? A : status.swapKiB * 1024;
            v[ProcessVoluntarySwitches] = status.voluntarySwitches;
            v[ProcessInvoluntarySwitches] = status.involuntarySwitches;
        }
        if (!p.ioDenied) {
            ProcessIo io;
            if (p.io.read(buffer_) == ReadResult::Ok && parseProcessIo(buffer_.view(), io)) {
                v[ProcessBytesRead] = io.readBytes;
                v[ProcessBytesWritten] = io.writeBytes;
                v[ProcessCharsRead] = io.charsRead;
                v[ProcessCharsWritten] = io.charsWritten;
                v[ProcessReadSyscalls] = io.readSyscalls;
                v[ProcessWriteSyscalls] = io.writeSyscalls;
            } else {
                p.ioDenied = true;  // not permitted, or not there: not tried again for this process
                p.io.release();
            }
        }
        if (!p.fdDenied) {
            const int64_t fds = descriptors(p.info.pid);
            if (fds >= 0) v[ProcessDescriptors] = uint64_t(fds);
            else p.fdDenied = true;
        }
        p.seen = serial_;
        return true;
    }

    int64_t descriptors(uint32_t pid) {
        // The path built in a string kept across updates: no allocation once it has grown.
        std::string &path = fdPath_;
        path.assign(proc_).append("/");
        char digits[16];
        const char *const end = std::to_chars(digits, digits + sizeof digits, pid).ptr;
        path.append(digits, size_t(end - digits)).append("/fd");
        if (fdSizeCounts_) {
            struct stat st;
            // (A kernel thread has none: its size of 0 is its count.)
            return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
        }
        return countEntries(path);
    }

    // Lists /proc and brings the set of processes in line: known ones that still run are kept
    // (with their descriptors), new ones read whole, those that left dropped.
    void scan() {
        lastScan_ = monotonicNanos();
        // Values of one serial come from one read: a scan outside an update reads every process.
        if (!std::exchange(justRead_, false)) ++serial_;
        std::vector<Process> kept;
        if (!listPids(proc_, pids_)) pids_.clear();
        unreadable_.clear();
        kept.reserve(pids_.size());
        std::unordered_map<uint32_t, uint32_t> byPid;
        byPid.reserve(pids_.size());
        for (uint32_t pid : pids_) {
            auto known = byPid_.find(pid);
            if (known != byPid_.end()) {
                Process &p = processes_[known->second];
                if (p.seen == serial_ || readValues(p)) {
                    byPid.emplace(pid, uint32_t(kept.size()));
                    kept.push_back(std::move(p));
                    continue;
                }
            }
            Process p;
            if (!start(pid, p)) {  // gone before it could be read
                unreadable_.push_back(pid);
                continue;
            }
            byPid.emplace(pid, uint32_t(kept.size()));
            kept.push_back(std::move(p));
        }
        processes_ = std::move(kept);
        byPid_ = std::move(byPid);
    }

    // Drops the processes whose last read failed (they exited).
    void dropLeavers() {
        auto left = std::remove_if(processes_.begin(), processes_.end(), [this](const Process &p) { return p.seen != serial_; });
        if (left == processes_.end()) return;
        processes_.erase(left, processes_.end());
        byPid_.clear();
        for (uint32_t i = 0; i < processes_.size(); ++i) byPid_.emplace(processes_[i].info.pid, i);
    }

    // A process seen for the first time: its identity, the fields read once, its first values.
    bool start(uint32_t pid, Process &p) {
        // Files each written by the kernel in one piece: within the process table's bound a
        // process's files are kept open.
        p.stat = File::whole(pidPath(pid, "/stat"), File::Role::Process);
        if (p.stat.read(buffer_) != ReadResult::Ok) return false;
        ProcessStat st;
        if (!parseProcessStat(buffer_.view(), st) || st.pid != pid) return false;
        p.info.pid = pid;
        p.info.start = st.start;
        p.info.comm = shownName(st.comm);
        p.id = idOf(pid, st.start);
        if (Root::readFull(pidPath(pid, "/cmdline"), buffer_) == ReadResult::Ok)
            p.info.commandLine = shownName(commandLineText(buffer_.view()));
        if (Root::readFull(pidPath(pid, "/cgroup"), buffer_) == ReadResult::Ok)
            p.info.cgroup = shownName(cgroupPath(buffer_.view()));
        p.status = File::whole(pidPath(pid, "/status"), File::Role::Process);
        p.io = File::whole(pidPath(pid, "/io"), File::Role::Process);
        return readValues(p);
    }

    // Exit records. A process found gone in this update whose record arrived keeps its
    // channels for this update, with its final values, state ExitedState, and leaves with the
    // next; without a record it leaves at once as before. A record is matched by PID and start
    // time: the table's start is clock ticks after boot, the record's seconds since the epoch
    // (rounded down, from the clock at the exit less the time the process ran), so they match
    // when they differ by less than StartSlack once the boot time on the real-time clock is added.
    // A record that arrives for a process this update still read (it exited after its read) is
    // kept for the next update.
    static constexpr size_t MaxExitRecords = 1024;
    static constexpr double StartSlack = 1.25;
    struct Exited {
        uint64_t id = 0, serial = 0;
        uint64_t values[ProcessValueCount];
    };

    bool wanted(const TaskExit &exit) const override { return byPid_.find(exit.pid) != byPid_.end(); }

    static double bootEpochSeconds() {
        timespec real, boot;
        ::clock_gettime(CLOCK_REALTIME, &real);
        ::clock_gettime(CLOCK_BOOTTIME, &boot);
        return double(real.tv_sec - boot.tv_sec) + double(real.tv_nsec - boot.tv_nsec) / 1e9;
    }

    void takeExits(size_t gone) {
        exited_.clear();
        exits_->drain(records_, *this);
        size_t kept = 0;
        if (!records_.empty()) {
            // By PID, a process's own record before its group's.
            std::sort(records_.begin(), records_.end(), [](const TaskExit &a, const TaskExit &b) {
                return a.pid != b.pid ? a.pid < b.pid : a.group < b.group;
            });
            const double boot = bootEpochSeconds();
            for (size_t i = 0; i < records_.size();) {
                size_t end = i + 1;
                while (end < records_.size() && records_[end].pid == records_[i].pid) ++end;
                auto known = byPid_.find(records_[i].pid);
                Process *p = known == byPid_.end() ? nullptr : &processes_[known->second];
                const double start = p == nullptr ? 0 : boot + double(p->info.start) / double(ticks_);
                const TaskExit *own = nullptr, *group = nullptr;
                for (size_t r = i; p != nullptr && r < end; ++r) {
                    if (records_[r].group) group = &records_[r];
                    else if (std::fabs(double(records_[r].startSeconds) - start) < StartSlack) own = &records_[r];
                }
                if (own != nullptr && !p->left) {
                    if (p->seen == serial_) {  // read in this update: exited after its read, if at all
                        const TaskExit ownRecord = *own, groupRecord = group ? *group : TaskExit{};
                        records_[kept++] = ownRecord;
                        if (group != nullptr) records_[kept++] = groupRecord;
                    } else {
                        Exited &e = exited_.emplace_back();
                        e.id = p->id;
                        e.serial = serial_;
                        finalValues(*p, *own, group, e.values);
                        p->left = true;
                        ++exitCounts_.withRecord;
                    }
                }
                i = end;
            }
        }
        records_.resize(kept);
        if (gone == exited_.size()) return;
        for (Process &p : processes_)
            if (p.seen != serial_ && !p.left) {
                p.left = true;
                ++exitCounts_.withoutRecord;
            }
    }

    // A process's values at its exit: its last read raised to the record's totals (the thread
    // group's when the record has them: the process's own record holds its first thread only);
    // a counter never goes back. It holds no memory, threads or descriptors any more.
    void finalValues(const Process &p, const TaskExit &own, const TaskExit *group, uint64_t *v) const {
        std::copy(p.values, p.values + ProcessValueCount, v);
        const TaskExit &total = group != nullptr ? *group : own;
        const auto raise = [v](ProcessValue i, uint64_t value) {
            if (v[i] != A) v[i] = std::max(v[i], value);
        };
        const auto ticks = [this](uint64_t micros) {
            return micros / 1'000'000 * ticks_ + micros % 1'000'000 * ticks_ / 1'000'000;
        };
        uint64_t user = ticks(total.userMicros), system = ticks(total.systemMicros);
        if (user + system == 0 && total.cpuNanos > 0) {
            // Only the sum (a group record of older kernels): what is new goes to user and
            // system as the last read split them.
            const uint64_t sum = ticks(total.cpuNanos / 1000), last = v[ProcessUserTime] + v[ProcessSystemTime];
            if (sum > last) {
                const uint64_t extra = sum - last;
                const uint64_t toSystem =
                    last == 0 ? 0 : uint64_t(double(extra) * double(v[ProcessSystemTime]) / double(last));
                user = v[ProcessUserTime] + extra - toSystem;
                system = v[ProcessSystemTime] + toSystem;
            }
        }
        raise(ProcessUserTime, user);
        raise(ProcessSystemTime, system);
        raise(ProcessMinorFaults, total.minorFaults);
        raise(ProcessMajorFaults, total.majorFaults);
        raise(ProcessVoluntarySwitches, total.voluntarySwitches);
        raise(ProcessInvoluntarySwitches, total.involuntarySwitches);
        raise(ProcessBytesRead, total.readBytes);
        raise(ProcessBytesWritten, total.writeBytes);
        raise(ProcessCharsRead, total.charsRead);
        raise(ProcessCharsWritten, total.charsWritten);
        raise(ProcessReadSyscalls, total.readSyscalls);
        raise(ProcessWriteSyscalls, total.writeSyscalls);
        for (ProcessValue held : {ProcessResident, ProcessVirtual, ProcessSwap, ProcessThreads, ProcessDescriptors})
            if (v[held] != A) v[held] = 0;
        if (own.ppid != 0) v[ProcessParent] = own.ppid;
        v[ProcessState] = ExitedState;
    }

    // The values of a channel's process (its ID without the group) for this update: read, or
    // final from its exit record; null when it has none.
    const uint64_t *valuesOf(uint64_t id) const {
        const uint32_t pid = uint32_t(id >> 40);
        auto found = byPid_.find(pid);
        if (found != byPid_.end()) {
            const Process &p = processes_[found->second];
            if (p.id == id && p.seen == serial_) return p.values;
        }
        // exited_ is in PID order (built from the sorted records).
        auto e = std::lower_bound(exited_.begin(), exited_.end(), id,
                                  [](const Exited &x, uint64_t key) { return x.id < key; });
        return e != exited_.end() && e->id == id && e->serial == serial_ ? e->values : nullptr;
    }

    Root root_;
    std::string proc_;
    const uint64_t ticks_;
    UserNames users_;
    const uint64_t pageSize_ = uint64_t(::sysconf(_SC_PAGESIZE));
    bool fdSizeCounts_ = false;
    bool described_ = false, justRead_ = false;
    std::vector<Process> processes_;  // ascending PIDs
    std::unordered_map<uint32_t, uint32_t> byPid_;
    std::vector<uint32_t> pids_;
    std::vector<uint32_t> unreadable_;  // listed at the last scan but not readable, ascending
    Buffer buffer_;
    std::string fdPath_;
    uint64_t serial_ = 1;
    int64_t lastScan_ = 0;
    std::unique_ptr<ExitSource> exits_;
    std::vector<TaskExit> records_;  // drained (and kept from the last update), at most MaxExitRecords
    std::vector<Exited> exited_;     // this update's processes shown with their final values
    ProcessExitCounts exitCounts_;
};

}  // namespace

bool parseProcessStat(std::string_view text, ProcessStat &out) {
    // "pid (comm) S ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice threads itrealvalue starttime vsize rss ...": the comm may hold
    // blanks, parentheses and newlines, so it ends at the last ')'.
    const size_t open = text.find(" (");
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return false;
    uint64_t pid;
    if (!parseCount(text.substr(0, open), pid) || pid > UINT32_MAX) return false;
    std::string_view rest = text.substr(close + 1);
    rest = rest.substr(0, std::min(rest.find('\n'), rest.size()));
    Line line(rest);
    const std::string_view state = line.field();
    if (state.size() != 1) return false;
    ProcessStat st;
    st.pid = uint32_t(pid);
    st.comm = text.substr(open + 2, close - open - 2);
    st.state = state[0];
    // Fields 4 to 24; those the kernel prints signed (tty, tpgid, priority, nice, cutime, ...)
    // are skipped.
    if (!line.count(st.parent) || !line.skip(5) || !line.count(st.minorFaults) || !line.skip(1) ||
        !line.count(st.majorFaults) || !line.skip(1) || !line.count(st.userTime) || !line.count(st.systemTime) ||
        !line.skip(4) || !line.count(st.threads) || !line.skip(1) || !line.count(st.start) ||
        !line.count(st.virtualBytes) || !line.count(st.residentPages))
        return false;
    out = st;
    return true;
}

bool parseProcessStatus(std::string_view text, ProcessStatus &out) {
    // Of its fifty-odd lines four are wanted: a line is looked at past its first byte only when
    // that byte starts one of the keys, and the scan ends once all four were seen.
    struct Key {
        std::string_view name;
        uint64_t ProcessStatus::*into;
    };
    static constexpr Key Keys[] = {
        {"Uid:", &ProcessStatus::uid},  // the real one, first of four
        {"VmSwap:", &ProcessStatus::swapKiB},
        {"voluntary_ctxt_switches:", &ProcessStatus::voluntarySwitches},
        {"nonvoluntary_ctxt_switches:", &ProcessStatus::involuntarySwitches},
    };
    out = ProcessStatus{};
    bool any = false;
    unsigned seen = 0;
    const char *at = text.data(), *const end = at + text.size();
    while (at < end && seen != (1u << std::size(Keys)) - 1) {
        const char *lineEnd = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
        if (lineEnd == nullptr) lineEnd = end;
        const std::string_view line(at, size_t(lineEnd - at));
        at = lineEnd + 1;
        if (line.empty()) continue;
        for (unsigned k = 0; k < std::size(Keys); ++k) {
            const std::string_view name = Keys[k].name;
            if (line[0] != name[0] || line.size() <= name.size() || line.substr(0, name.size()) != name ||
                (line[name.size()] != ' ' && line[name.size()] != '\t'))
                continue;
            seen |= 1u << k;
            Line rest(line.substr(name.size()));
            uint64_t value;
            if (rest.count(value)) {
                out.*Keys[k].into = value;
                any = true;
            }
            break;
        }
    }
    return any;
}

bool parseProcessIo(std::string_view text, ProcessIo &out) {
    out = ProcessIo{};
    Lines lines(text);
    Line line;
    int found = 0;
    while (lines.next(line)) {
        const std::string_view key = line.field();
        uint64_t *into = key == "rchar:"         ? &out.charsRead
                         : key == "wchar:"       ? &out.charsWritten
                         : key == "syscr:"       ? &out.readSyscalls
                         : key == "syscw:"       ? &out.writeSyscalls
                         : key == "read_bytes:"  ? &out.readBytes
                         : key == "write_bytes:" ? &out.writeBytes
                                                 : nullptr;
        uint64_t value;
        if (into != nullptr && line.count(value) && line.atEnd()) {
            *into = value;
            ++found;
        }
    }
    return found == 6;  // the file is taken whole or not at all
}

std::string commandLineText(std::string_view bytes) {
    // Arguments end with a NUL each; a process that rewrote its arguments may leave one string.
    // The first 256 bytes are kept, cut before a UTF-8 character that does not fit whole: enough
    // for a view's line, and the table stays under 1 KiB a process (a Java or compiler command
    // line runs to several KiB).
    size_t length = std::min(bytes.size(), CommandLineLongest);
    if (length < bytes.size())
        while (length > 0 && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80) --length;
    std::string text(bytes.substr(0, length));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::string cgroupPath(std::string_view text) {
    // "0::/user.slice/session-2.scope" is the cgroup v2 line; v1 lines name a controller.
    Lines lines(text);
    std::string_view line, first;
    while (lines.next(line)) {
        if (line.substr(0, 3) == "0::") return std::string(line.substr(3));
        if (first.empty()) first = line;
    }
    const size_t colon = first.find(':', first.find(':') + 1);
    return colon == std::string_view::npos ? std::string() : std::string(first.substr(colon + 1));
}

namespace {

// Whether this process sees PIDs of a PID namespace below the initial one (NSpid: lists more
// than one): taskstats names tasks by their PIDs in the initial namespace.
bool innerPidNamespace() {
    Buffer buffer;
    if (Root::readFull("/proc/self/status", buffer) != ReadResult::Ok) return false;
    Lines lines(buffer.view());
    Line line;
    while (lines.next(line)) {
        if (line.field() != "NSpid:") continue;
        uint64_t pid;
        return line.count(pid) && line.count(pid);
    }
    return false;
}

}  // namespace

std::unique_ptr<HostDriver> makeProcessDriverWith(const Root &root, std::unique_ptr<ExitSource> exits) {
    return std::make_unique<ProcessDriver>(root, std::move(exits));
}

std::unique_ptr<HostDriver> makeProcessDriver(const Root &root) {
    // Exit records name the host's processes: a table over another tree (a fixture) has none.
    std::unique_ptr<ExitSource> exits;
    if (root.base().empty() && !innerPidNamespace()) exits = std::make_unique<ExitListener>();
    return makeProcessDriverWith(root, std::move(exits));
}

}  // namespace qel_linux
