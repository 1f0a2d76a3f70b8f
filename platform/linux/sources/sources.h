// The kernel sources the host drivers read: each file of this folder holds one source's parser
// and its field table. Parsers take a file's text and hand rows or sets to the driver; lines of
// an unexpected shape are skipped, never half-read. The fuzz target and the tests call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "linux/sources/process_exits.h"
#include "linux/state_driver.h"
#include "linux/table_driver.h"

namespace qel_linux {

// /proc/softirqs: the header's CPUs and each CPU's counts of one read.
struct SoftIrqTable {
    std::vector<uint32_t> cpus;
    std::vector<uint64_t> values;  // CPU-major
};

// What a parser keeps of its file from one read to the next: the field of each line's key
// (keyed files: meminfo, vmstat, snmp; built on the first read from the parser's own keys
// unless given), the lines of names of snmp and netstat, and the table softirqs fills. One per
// file that is read.
struct Memo {
    std::optional<FieldIndex> index;
    SoftIrqTable softIrqs;
    // Files of pairs of lines, names then values (snmp, netstat): each pair's line of names as
    // last read and the field of each of its columns (-1 for none), so that a line of names
    // that has not changed is not parsed again.
    struct NamesLine {
        std::string text;
        std::vector<int> fields;
    };
    std::vector<NamesLine> namesLines;
    std::vector<int> lineFields;  // the line being parsed

    FieldIndex &fieldIndex(const Field *fields, size_t count, const char *const *keys) {
        return index ? *index : index.emplace(fields, count, keys);
    }
};

// Every parser of a source's file: its text in, rows (or sets) handed to `rows`, what it keeps
// between reads in `memo`; false when the text held nothing it reads. A file of one row asks for
// the row "" once.
using ParseFunction = bool(std::string_view text, TableRows &rows, Memo &memo);
using Parser = ParseFunction *;

// /proc/stat: CPU time per CPU and the counters beside it (the extra row).
inline constexpr int CpuStateCount = 10;
ParseFunction parseProcStat;
// /proc/net/dev: sixteen counters per interface.
ParseFunction parseNetDev;
// /proc/diskstats, every device.
ParseFunction parseDiskStats;
// /proc/meminfo
ParseFunction parseMemInfo;
// /proc/buddyinfo
ParseFunction parseBuddyInfo;
// /proc/pressure/<resource>: the row's totals and averages.
ParseFunction parsePressure;
// /proc/loadavg: the three averages in hundredths, runnable and total entities.
ParseFunction parseLoadAvg;
// /proc/vmstat: the row's event counters, found by key.
ParseFunction parseVmStat;
// /proc/net/snmp and /proc/net/netstat: the row's protocol counters, found by "Section:Name".
ParseFunction parseNetSnmp;
// /proc/cpuinfo: each CPU's "cpu MHz" in kHz, in a row named "cpuN".
ParseFunction parseCpuInfoMHz;
// Whether every CPU block of /proc/cpuinfo has a "flags" line without "aperfmperf": its
// "cpu MHz" is then the boot-time cpu_khz, not a measurement (see current_frequency.cpp).
bool cpuInfoFrequencyFixed(std::string_view text);
// A cgroup's cpu.stat (usage, user, system, then periods, throttled periods and throttled
// time where the cpu controller is on), memory.events (low, high, max, oom, oom_kill) and
// io.stat (bytes read and written, reads and writes, summed over devices) into consecutive
// words of its row.
ParseFunction parseCgroupCpuStat;
ParseFunction parseCgroupMemoryEvents;
ParseFunction parseCgroupIoStat;
// io.stat device by device: its "MAJ:MIN" and bytes read and written, reads and writes.
class CgroupIoSink {
public:
    virtual void device(std::string_view majorMinor, const uint64_t values[4]) = 0;

protected:
    ~CgroupIoSink() = default;
};
bool parseCgroupIoDevices(std::string_view text, CgroupIoSink &sink);
// /proc/softirqs: one row per CPU of the header, its counts kept in the memo between reads.
ParseFunction parseSoftIrqs;

// Hands a parser of one row words that are already there: a named row (a pressure file's), a
// part of a larger row (a cgroup's files), one row filled from two files (snmp and netstat).
class RowAt final : public TableRows {
public:
    explicit RowAt(uint64_t *words) : words_(words) {}
    uint64_t *row(std::string_view) override { return words_; }

private:
    uint64_t *words_;
};

// The source of one file that lists every row (or set): each read hands the file's text to
// its parser. Source is TableSource or StateSource.
template <class Source>
class FileSource : public Source {
public:
    using Shape = std::remove_cvref_t<decltype(std::declval<const Source &>().shape())>;
    FileSource(File file, const Shape &shape, Parser parser)
        : file_(std::move(file)), shape_(shape), parser_(parser) {}
    const Shape &shape() const override { return shape_; }
    bool read(const Root &, TableRows &rows) override {
        return file_.read(buffer_) == ReadResult::Ok && parser_(buffer_.view(), rows, memo_);
    }

private:
    File file_;
    Buffer buffer_;
    Memo memo_;
    const Shape &shape_;
    Parser parser_;
};

// The table driver of such a source.
inline std::unique_ptr<HostDriver> makeFileTableDriver(const Root &root, File file, const TableShape &shape,
                                                       Parser parser) {
    return makeTableDriver(root, std::make_unique<FileSource<TableSource>>(std::move(file), shape, parser));
}

// cpufreq stats/time_in_state and stats/trans_table of one policy.
bool parseTimeInState(std::string_view text, uint64_t *kHz, uint64_t *time, uint32_t states);
uint32_t countTimeInState(std::string_view text);
bool parseTransTable(std::string_view text, const uint64_t *kHz, uint64_t *into, uint32_t states);
// One hwmon or thermal attribute: a signed decimal on a line of its own.
bool parseSensorValue(std::string_view text, int64_t &value);

// /proc/self/mounts: each line's source, mount point (still escaped) and type.
class MountSink {
public:
    virtual void mount(std::string_view source, std::string_view point, std::string_view type) = 0;

protected:
    ~MountSink() = default;
};
bool parseMounts(std::string_view text, MountSink &sink);
// A mount point with the kernel's octal escapes (\040 for a space) undone.
void unescapeMountField(std::string_view field, std::string &into);

// The process table: one process's /proc/PID/stat (its comm as the bytes between the first
// " (" and the last ')'), status, io, cmdline and cgroup.
struct ProcessStat {
    uint32_t pid = 0;
    std::string_view comm;
    char state = 0;
    uint64_t parent = 0, minorFaults = 0, majorFaults = 0, userTime = 0, systemTime = 0, threads = 0, start = 0,
             virtualBytes = 0, residentPages = 0;
};
bool parseProcessStat(std::string_view text, ProcessStat &out);
struct ProcessStatus {  // Absent where the file has no such line (a kernel thread has no VmSwap)
    uint64_t uid = Absent, swapKiB = Absent, voluntarySwitches = Absent, involuntarySwitches = Absent;
};
bool parseProcessStatus(std::string_view text, ProcessStatus &out);
struct ProcessIo {
    uint64_t charsRead = Absent, charsWritten = Absent, readSyscalls = Absent, writeSyscalls = Absent,
             readBytes = Absent, writeBytes = Absent;
};
bool parseProcessIo(std::string_view text, ProcessIo &out);
// The arguments of cmdline joined by blanks (their first CommandLineLongest bytes, cut at a
// character); the cgroup v2 path of /proc/PID/cgroup, else the first hierarchy's.
constexpr size_t CommandLineLongest = 256;
std::string commandLineText(std::string_view bytes);
std::string cgroupPath(std::string_view text);

// The values of a process, in the order of its channels' arrays (see processes.cpp).
enum ProcessValue {
    ProcessUserTime, ProcessSystemTime,                                        // "cpu time"
    ProcessResident, ProcessVirtual, ProcessSwap,                              // "memory"
    ProcessBytesRead, ProcessBytesWritten, ProcessCharsRead, ProcessCharsWritten,  // "io"
    ProcessMinorFaults, ProcessMajorFaults, ProcessVoluntarySwitches, ProcessInvoluntarySwitches,
    ProcessReadSyscalls, ProcessWriteSyscalls,                                 // "events"
    ProcessParent, ProcessUid, ProcessState, ProcessThreads, ProcessDescriptors,
    ProcessStartTime,                                                          // "process"
    ProcessValueCount
};
enum ProcessGroup { ProcessCpuGroup, ProcessMemoryGroup, ProcessIoGroup, ProcessEventGroup, ProcessInfoGroup,
                    ProcessGroupCount };
// What the process table reads once per process.
struct ProcessInfo {
    uint32_t pid = 0;
    uint64_t start = 0;  // clock ticks after boot
    std::string comm, commandLine, cgroup;  // as channel names show bytes
};
// How the process table fared with exit records (process_exits.h) since it was made.
struct ProcessExitCounts {
    bool listening = false;  // records can arrive
    int error = 0;           // why the listener is off (an errno), 0 when on or not tried
    uint64_t records = 0, lost = 0, rejected = 0;  // the listener's counts
    uint64_t withRecord = 0;     // processes that left with their final values
    uint64_t withoutRecord = 0;  // processes that left without: their time since their last read is lost
};
// The state code of a process shown with its exit record's final values.
inline constexpr uint8_t ExitedState = 'X';

// The process table driver's look-up beside its channels.
class ProcessTable {
public:
    virtual const ProcessInfo *processInfo(uint32_t pid) const = 0;
    virtual ProcessExitCounts exitCounts() const = 0;

protected:
    ~ProcessTable() = default;
};

// Field tables the tests read.
const TableShape &memInfoShape();
const char *const *memInfoKeys();  // the file's key of each field

std::unique_ptr<HostDriver> makeCpuTimeDriver(const Root &root);
std::unique_ptr<HostDriver> makeCpuFrequencyDriver(const Root &root);
std::unique_ptr<HostDriver> makeCpuIdleDriver(const Root &root);
std::unique_ptr<HostDriver> makeNetworkDriver(const Root &root);
std::unique_ptr<HostDriver> makeBlockDriver(const Root &root);
std::unique_ptr<HostDriver> makeMemoryDriver(const Root &root);
std::unique_ptr<HostDriver> makeBuddyDriver(const Root &root);
std::unique_ptr<HostDriver> makePressureDriver(const Root &root);
std::unique_ptr<HostDriver> makeEnergyDriver(const Root &root);
std::unique_ptr<HostDriver> makeSensorsDriver(const Root &root);
std::unique_ptr<HostDriver> makeFileSystemDriver(const Root &root);
std::unique_ptr<HostDriver> makeNetworkProtocolDriver(const Root &root);
std::unique_ptr<HostDriver> makeCurrentFrequencyDriver(const Root &root);
std::unique_ptr<HostDriver> makeCgroupDriver(const Root &root);
std::unique_ptr<HostDriver> makeLoadDriver(const Root &root);
std::unique_ptr<HostDriver> makeVmStatDriver(const Root &root);
std::unique_ptr<HostDriver> makeSoftIrqDriver(const Root &root);
std::unique_ptr<HostDriver> makeProcessDriver(const Root &root);
// The process table with exit records from `exits` (none: processes that exit leave unread);
// makeProcessDriver gives the host's own table the taskstats listener.
std::unique_ptr<HostDriver> makeProcessDriverWith(const Root &root, std::unique_ptr<ExitSource> exits);

}  // namespace qel_linux
