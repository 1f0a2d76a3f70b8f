// cgroup v2: every cgroup below the root of the cgroup2 mount, at every level, named by its path
// from the root ("system.slice/ssh.service"): CPU usage and throttling, current memory and the
// memory events, I/O bytes and operations summed over devices and per device (a row of its own,
// "<cgroup> <device>", in the device's subgroup), the number of tasks and its limit, and the
// cpu, memory and io pressure files.
//
// The walk is breadth first, so the first level keeps the rows (and channel IDs) it had before
// deeper levels were read, and it is bounded: at most MaxCgroups cgroups at most MaxDepth levels
// down; the cgroups beyond are counted in the "cgroups left out" channel. Which files a cgroup
// has is learnt from its directory listing at the scan, so an update opens no file that is not
// there; a controller enabled later is seen at the next scan (the rescan interval).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

constexpr int PressureColumns = 8;
enum Column {
    Usage, User, System, Memory, BytesRead, BytesWritten, Reads, Writes, PressureFirst,
    Periods = PressureFirst + 3 * PressureColumns, ThrottledPeriods, Throttled,
    LowEvents, HighEvents, MaxEvents, OomEvents, OomKills, Pids, PidsMax, LeftOut, ColumnCount
};
constexpr size_t MaxCgroups = 4096;
constexpr int MaxDepth = 32;

#define PRESSURE(r)                                                                                               \
    {r " some", UnitMicroseconds}, {r " full", UnitMicroseconds}, {r " some avg10", UnitHundredths, Kind::Level}, \
        {r " some avg60", UnitHundredths, Kind::Level}, {r " some avg300", UnitHundredths, Kind::Level},         \
        {r " full avg10", UnitHundredths, Kind::Level}, {r " full avg60", UnitHundredths, Kind::Level},           \
        {r " full avg300", UnitHundredths, Kind::Level}
const Field Fields[ColumnCount] = {
    {"cpu usage", UnitMicroseconds}, {"cpu user", UnitMicroseconds}, {"cpu system", UnitMicroseconds},
    {"memory", UnitBytes, Kind::Level}, {"bytes read", UnitBytes}, {"bytes written", UnitBytes},
    {"reads", UnitEvents}, {"writes", UnitEvents},
    PRESSURE("cpu pressure"), PRESSURE("memory pressure"), PRESSURE("io pressure"),
    {"cpu periods", UnitEvents}, {"cpu throttled periods", UnitEvents}, {"cpu throttled", UnitMicroseconds},
    {"memory low events", UnitEvents}, {"memory high events", UnitEvents}, {"memory max events", UnitEvents},
    {"memory oom events", UnitEvents}, {"memory oom kills", UnitEvents},
    {"pids", UnitNone, Kind::Level}, {"pids max", UnitNone, Kind::Level},
    {"cgroups left out", UnitNone, Kind::Level, "Left out"},
};
#undef PRESSURE
const TableShape Shape = {"KorvaneCgroups", "Cgroups", nullptr, CategoryCPU | CategoryMemory | CategoryStorage,
                          Fields, ColumnCount};

// The files read of each cgroup, in the order of a group's files.
enum CgroupFile { CpuStat, MemoryCurrent, MemoryEvents, IoStat, PidsCurrent, PidsMaxFile, CpuPressure,
                  MemoryPressure, IoPressure, FileCount };
const char *const FileNames[FileCount] = {"cpu.stat",    "memory.current", "memory.events",
                                          "io.stat",     "pids.current",   "pids.max",
                                          "cpu.pressure", "memory.pressure", "io.pressure"};

// The mount point of the cgroup2 file system.
struct Cgroup2Mount final : MountSink {
    void mount(std::string_view, std::string_view point, std::string_view type) override {
        // The first cgroup2 mount wins, since a filled found blocks later ones. Mount tables
        // escape characters such as spaces, so the point must be unescaped before it serves as a
        // path.
        if (type == "cgroup2" && found.empty()) unescapeMountField(point, found);
    }
    std::string found;
};

// A directory's subdirectories (sorted) and which of the cgroup files it holds, by one listing.
bool listCgroup(const std::string &dir, std::vector<std::string> &children, unsigned &files) {
    children.clear();
    files = 0;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return false;
    while (const dirent *e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        bool directory = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            directory = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        if (directory) {
            children.emplace_back(name);
            continue;
        }
        for (int f = 0; f < FileCount; ++f)
            if (name == FileNames[f]) files |= 1u << f;
    }
    ::closedir(d);
    std::sort(children.begin(), children.end());
    return true;
}

// A cgroup's pids.max: a count, or "max" (no limit), which reads as no value.
bool parseLimit(std::string_view text, uint64_t &value) {
    Lines lines(text);
    Line line;
    if (!lines.next(line)) return false;
    const std::string_view word = line.field();
    if (!line.atEnd()) return false;
    if (word == "max") {
        value = NoReading;
        return true;
    }
    return parseCount(word, value) && value < Absent;
}

// io.stat read per device (for a cgroup's device rows) and summed (into its own row).
struct IoDevices final : CgroupIoSink {
    struct Device {
        std::string key;   // "8:0"
        std::string row;   // "<cgroup> <device name>"
        std::string name;  // the device's name, its rows' subgroup
        uint64_t values[4];
        uint64_t serial = 0;  // the read that last listed it
    };
    std::vector<Device> *devices = nullptr;
    const Root *root = nullptr;
    std::unordered_map<std::string, std::string> *names = nullptr;
    const std::string *cgroup = nullptr;
    uint64_t serial = 0;
    uint64_t sums[4] = {};

    void device(std::string_view key, const uint64_t values[4]) override {
        for (int k = 0; k < 4; ++k) sums[k] += values[k];
        Device *found = nullptr;
        for (Device &d : *devices)
            if (d.key == key) found = &d;
        if (!found) {  // a device this cgroup did not use before: its rows are new, and so is this
            const std::string name = deviceName(key);
            found = &devices->emplace_back(Device{std::string(key), *cgroup + " " + name, name, {}, 0});
        }
        if (found->serial == serial) return;  // a device listed twice: its first line stands
        found->serial = serial;
        for (int k = 0; k < 4; ++k) found->values[k] = values[k];
    }

    // The kernel's name of a block device by its numbers (/sys/dev/block/8:0/uevent DEVNAME),
    // else the numbers themselves.
    const std::string &deviceName(std::string_view key) {
        auto known = names->find(std::string(key));
        if (known != names->end()) return known->second;
        std::string name(key);
        Buffer text;
        if (root->read("/sys/dev/block/" + name + "/uevent", text) == ReadResult::Ok) {
            Lines lines(text.view());
            Line line;
            while (lines.next(line)) {
                const std::string_view field = line.field();
                if (field.substr(0, 8) == "DEVNAME=" && field.size() > 8) name = std::string(field.substr(8));
            }
        }
        return names->emplace(std::string(key), std::move(name)).first->second;
    }
};

class CgroupSource final : public TableSource {
public:
    const TableShape &shape() const override { return Shape; }
    bool listsRows() const override { return false; }

    void scan(const Root &root) override {
        FileCarry carry;
        for (Group &g : groups_)
            for (File &file : g.files) carry.put(std::move(file));
        groups_.clear();
        deviceNames_.clear();
        leftOut_ = 0;
        Buffer mounts;
        if (root.read("/proc/self/mounts", mounts) != ReadResult::Ok) return;
        Cgroup2Mount cgroup2;
        parseMounts(mounts.view(), cgroup2);
        if (cgroup2.found.empty()) return;
        const std::string top = root.path(cgroup2.found);
        // Breadth first: each level's cgroups in name order, below every cgroup of the level above.
        std::vector<std::string> level = {""}, next, children;
        unsigned files;
        for (int depth = 0; !level.empty(); ++depth) {
            next.clear();
            for (const std::string &parent : level) {
                const std::string dir = parent.empty() ? top : top + "/" + parent;
                if (!listCgroup(dir, children, files)) continue;
                if (!parent.empty()) {
                    if (depth <= MaxDepth && groups_.size() < MaxCgroups) add(carry, parent, dir, files);
                    else ++leftOut_;
                }
                for (const std::string &child : children) next.push_back(parent.empty() ? child : parent + "/" + child);
            }
            std::swap(level, next);
        }
    }

    bool read(const Root &root, TableRows &rows) override {
        ++serial_;
        for (Group &g : groups_) {
            // Every cgroup has cpu.stat: without it the cgroup has gone.
            const ReadResult present = g.has(CpuStat) ? g.files[CpuStat].read(buffer_) : ReadResult::Missing;
            if (present == ReadResult::Missing) continue;
            uint64_t *row = rows.row(g.name);
            uint64_t cpu[6] = {Absent, Absent, Absent, Absent, Absent, Absent};
            RowAt cpuRow(cpu);
            if (present == ReadResult::Ok) parseCgroupCpuStat(buffer_.view(), cpuRow, memo_);
            for (int k = 0; k < 3; ++k) row[Usage + k] = cpu[k];
            for (int k = 0; k < 3; ++k) row[Periods + k] = cpu[3 + k];
            uint64_t count;
            if (g.has(MemoryCurrent) && g.files[MemoryCurrent].readCount(count) == ReadResult::Ok) row[Memory] = count;
            if (g.has(MemoryEvents) && g.files[MemoryEvents].read(buffer_) == ReadResult::Ok) {
                RowAt events(row + LowEvents);
                parseCgroupMemoryEvents(buffer_.view(), events, memo_);
            }
            IoDevices io;
            bool readIo = false;
            if (g.has(IoStat) && g.files[IoStat].read(buffer_) == ReadResult::Ok) {
                io.devices = &g.devices;
                io.root = &root;
                io.names = &deviceNames_;
                io.cgroup = &g.name;
                io.serial = serial_;
                parseCgroupIoDevices(buffer_.view(), io);
                for (int k = 0; k < 4; ++k) row[BytesRead + k] = io.sums[k];  // none yet: no I/O done
                readIo = true;
            }
            if (g.has(PidsCurrent) && g.files[PidsCurrent].readCount(count) == ReadResult::Ok) row[Pids] = count;
            if (g.has(PidsMaxFile) && g.files[PidsMaxFile].read(buffer_) == ReadResult::Ok &&
                parseLimit(buffer_.view(), count))
                row[PidsMax] = count;
            for (int r = 0; r < 3; ++r)
                if (g.has(CpuPressure + r) && g.files[CpuPressure + r].read(buffer_) == ReadResult::Ok) {
                    RowAt pressure(row + PressureFirst + PressureColumns * r);
                    parsePressure(buffer_.view(), pressure, memo_);
                }
            g.ioSerial = readIo ? serial_ : 0;
        }
        if (groups_.empty()) return false;
        rows.row("")[LeftOut] = leftOut_;
        // The device rows after every cgroup's own, so that the cgroups' rows keep their places
        // (and instance numbers) whatever devices they use.
        for (const Group &g : groups_)
            if (g.ioSerial == serial_)
                for (const IoDevices::Device &d : g.devices) {
                    if (d.serial != serial_) continue;
                    uint64_t *device = rows.rowIn(d.row, d.name);
                    for (int k = 0; k < 4; ++k) device[BytesRead + k] = d.values[k];
                }
        return true;
    }

private:
    struct Group {
        std::string name;
        unsigned present = 0;  // which of FileNames the directory held at the scan
        File files[FileCount];
        std::vector<IoDevices::Device> devices;
        uint64_t ioSerial = 0;  // the read whose io.stat gave the devices' values
        bool has(int file) const { return present & (1u << file); }
    };

    void add(FileCarry &carry, const std::string &name, const std::string &dir, unsigned files) {
        Group &g = groups_.emplace_back();
        g.name = name;
        g.present = files;
        for (int f = 0; f < FileCount; ++f)
            if (g.has(f)) g.files[f] = carry.take(dir + "/" + FileNames[f]);
    }

    std::vector<Group> groups_;
    std::unordered_map<std::string, std::string> deviceNames_;  // "8:0" -> "sda", for one scan
    uint64_t leftOut_ = 0;
    uint64_t serial_ = 0;
    Buffer buffer_;
    Memo memo_;  // the parsers of these files keep nothing
};

}  // namespace

bool parseCgroupCpuStat(std::string_view text, TableRows &rows, Memo &) {
    uint64_t *row = rows.row("");
    // "usage_usec 123", "user_usec 100", "system_usec 23", "nr_periods 5", "nr_throttled 1",
    // "throttled_usec 800", ... (the last three with the cpu controller only)
    const char *const keys[] = {"usage_usec", "user_usec", "system_usec", "nr_periods", "nr_throttled",
                                "throttled_usec"};
    Lines lines(text);
    Line line;
    bool any = false;
    while (lines.next(line)) {
        const std::string_view key = line.field();
        uint64_t value;
        for (int k = 0; k < 6; ++k)
            if (key == keys[k] && line.count(value) && line.atEnd()) {
                row[k] = value;
                any = true;
            }
    }
    return any;
}

bool parseCgroupMemoryEvents(std::string_view text, TableRows &rows, Memo &) {
    uint64_t *row = rows.row("");
    // "low 0", "high 12", "max 3", "oom 1", "oom_kill 1", ...
    const char *const keys[] = {"low", "high", "max", "oom", "oom_kill"};
    Lines lines(text);
    Line line;
    bool any = false;
    while (lines.next(line)) {
        const std::string_view key = line.field();
        uint64_t value;
        for (int k = 0; k < 5; ++k)
            if (key == keys[k] && line.count(value) && line.atEnd()) {
                row[k] = value;
                any = true;
            }
    }
    return any;
}

bool parseCgroupIoDevices(std::string_view text, CgroupIoSink &sink) {
    // "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=0 dios=0" per device.
    const std::string_view keys[] = {"rbytes=", "wbytes=", "rios=", "wios="};
    Lines lines(text);
    Line line;
    bool any = false;
    while (lines.next(line)) {
        const std::string_view device = line.field();
        if (device.find(':') == std::string_view::npos) continue;
        uint64_t values[4];
        bool have[4] = {};
        for (std::string_view f = line.field(); !f.empty(); f = line.field())
            for (int k = 0; k < 4; ++k)
                if (f.substr(0, keys[k].size()) == keys[k]) have[k] = parseCount(f.substr(keys[k].size()), values[k]);
        if (!(have[0] && have[1] && have[2] && have[3])) continue;  // a line is taken whole or not at all
        sink.device(device, values);
        any = true;
    }
    return any;
}

bool parseCgroupIoStat(std::string_view text, TableRows &rows, Memo &) {
    struct Sum final : CgroupIoSink {
        uint64_t sums[4] = {};
        void device(std::string_view, const uint64_t values[4]) override {
            for (int k = 0; k < 4; ++k) sums[k] += values[k];
        }
    } sum;
    const bool any = parseCgroupIoDevices(text, sum);
    // An empty io.stat is a cgroup that did no I/O yet.
    uint64_t *row = rows.row("");
    for (int k = 0; k < 4; ++k) row[k] = sum.sums[k];
    return any;
}

// The source gets no root here because its paths depend on the mount point, which scan() looks up
// each time.
std::unique_ptr<HostDriver> makeCgroupDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<CgroupSource>());
}

}  // namespace qel_linux
