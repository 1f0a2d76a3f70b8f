// cgroup v2: for each cgroup one level below the root of the cgroup2 mount (systemd slices,
// containers), its CPU usage, current memory (a level), I/O bytes and operations summed over
// devices, and its cpu, memory and io pressure files.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

enum Column { Usage, User, System, Memory, BytesRead, BytesWritten, Reads, Writes, PressureFirst, ColumnCount = 32 };
constexpr int PressureColumns = 8;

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
};
#undef PRESSURE
const TableShape Shape = {"KorvaneCgroups", "Cgroups", nullptr, CategoryCPU | CategoryMemory | CategoryStorage,
                          Fields, ColumnCount};
const char *const PressureFiles[] = {"/cpu.pressure", "/memory.pressure", "/io.pressure"};

// The mount point of the cgroup2 file system.
struct Cgroup2Mount final : MountSink {
    void mount(std::string_view, std::string_view point, std::string_view type) override {
        if (type == "cgroup2" && found.empty()) unescapeMountField(point, found);
    }
    std::string found;
};

class CgroupSource final : public TableSource {
public:
    const TableShape &shape() const override { return Shape; }
    bool listsRows() const override { return false; }

    void scan(const Root &root) override {
        FileCarry carry;
        for (Group &g : groups_)
            for (File *file : {&g.cpu, &g.memory, &g.io, &g.pressure[0], &g.pressure[1], &g.pressure[2]})
                carry.put(std::move(*file));
        groups_.clear();
        Buffer mounts;
        if (root.read("/proc/self/mounts", mounts) != ReadResult::Ok) return;
        Cgroup2Mount cgroup2;
        parseMounts(mounts.view(), cgroup2);
        if (cgroup2.found.empty()) return;
        for (const std::string &name : root.list(cgroup2.found)) {
            const std::string dir = root.path(cgroup2.found + "/" + name);
            struct stat st;
            if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            Group g{name, carry.take(dir + "/cpu.stat"), carry.take(dir + "/memory.current"), carry.take(dir + "/io.stat"),
                    {}};
            for (int r = 0; r < 3; ++r) g.pressure[r] = carry.take(dir + PressureFiles[r]);
            groups_.push_back(std::move(g));
        }
    }

    bool read(const Root &, TableRows &rows) override {
        for (Group &g : groups_) {
            // Every cgroup has cpu.stat: without it the cgroup has gone.
            if (g.cpu.read(buffer_) == ReadResult::Missing) continue;
            uint64_t *row = rows.row(g.name);
            RowAt cpu(row), io(row + BytesRead);
            parseCgroupCpuStat(buffer_.view(), cpu, memo_);
            uint64_t bytes;
            if (g.memory.readCount(bytes) == ReadResult::Ok) row[Memory] = bytes;
            if (g.io.read(buffer_) == ReadResult::Ok) parseCgroupIoStat(buffer_.view(), io, memo_);
            for (int r = 0; r < 3; ++r)
                if (g.pressure[r].read(buffer_) == ReadResult::Ok) {
                    RowAt pressure(row + PressureFirst + PressureColumns * r);
                    parsePressure(buffer_.view(), pressure, memo_);
                }
        }
        return !groups_.empty();
    }

private:
    struct Group {
        std::string name;
        File cpu, memory, io;
        File pressure[3];
    };
    std::vector<Group> groups_;
    Buffer buffer_;
    Memo memo_;  // the parsers of these files keep nothing
};

}  // namespace

bool parseCgroupCpuStat(std::string_view text, TableRows &rows, Memo &) {
    uint64_t *row = rows.row("");
    // "usage_usec 123", "user_usec 100", "system_usec 23", ...
    const char *const keys[] = {"usage_usec", "user_usec", "system_usec"};
    Lines lines(text);
    Line line;
    bool any = false;
    while (lines.next(line)) {
        const std::string_view key = line.field();
        uint64_t value;
        for (int k = 0; k < 3; ++k)
            if (key == keys[k] && line.count(value) && line.atEnd()) {
                row[k] = value;
                any = true;
            }
    }
    return any;
}

bool parseCgroupIoStat(std::string_view text, TableRows &rows, Memo &) {
    uint64_t *row = rows.row("");
    // "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=0 dios=0" per device, summed.
    const std::string_view keys[] = {"rbytes=", "wbytes=", "rios=", "wios="};
    uint64_t sums[4] = {};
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
        for (int k = 0; k < 4; ++k) sums[k] += values[k];
        any = true;
    }
    // An empty io.stat is a cgroup that did no I/O yet.
    for (int k = 0; k < 4; ++k) row[k] = sums[k];
    return any;
}

std::unique_ptr<HostDriver> makeCgroupDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<CgroupSource>());
}

}  // namespace qel_linux
