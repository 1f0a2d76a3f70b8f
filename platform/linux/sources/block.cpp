// Block devices from /proc/diskstats: every field iostat needs (operations, merges, bytes and
// time of reads, writes, discards and flushes; requests in flight; time busy and weighted
// time). Whole devices only: a partition's I/O is already its disk's. Loop devices with nothing
// attached (size 0) and RAM disks are left out, as other collectors do.
#include <set>
#include <string>
#include <vector>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

enum Column {
    Reads, ReadsMerged, BytesRead, ReadTime, Writes, WritesMerged, BytesWritten, WriteTime, InFlight, IoTime,
    WeightedIoTime, Discards, DiscardsMerged, BytesDiscarded, DiscardTime, Flushes, FlushTime, ColumnCount
};
const Field Fields[ColumnCount] = {
    {"reads", UnitEvents},
    {"reads merged", UnitEvents},
    {"bytes read", UnitBytes},
    {"read time", UnitMilliseconds},
    {"writes", UnitEvents},
    {"writes merged", UnitEvents},
    {"bytes written", UnitBytes},
    {"write time", UnitMilliseconds},
    {"in flight", UnitNone, Kind::Level},
    {"io time", UnitMilliseconds},
    {"weighted io time", UnitMilliseconds},
    {"discards", UnitEvents},
    {"discards merged", UnitEvents},
    {"bytes discarded", UnitBytes},
    {"discard time", UnitMilliseconds},
    {"flushes", UnitEvents},
    {"flush time", UnitMilliseconds},
};
const TableShape Shape = {"KorvaneBlock", "Storage", nullptr, CategoryStorage, Fields, ColumnCount};

bool isSector(Column c) { return c == BytesRead || c == BytesWritten || c == BytesDiscarded; }

template <class Keep>
bool parse(std::string_view text, TableRows &rows, Keep &&keep) {
    Lines lines(text);
    Line line;
    while (lines.next(line)) {
        // major minor name, then 11 (before 4.18), 15 (before 5.5) or 17 counters.
        uint64_t major, minor;
        if (!line.count(major) || !line.count(minor)) continue;
        const std::string_view name = line.field();
        if (name.empty()) continue;
        uint64_t v[ColumnCount];
        size_t n = 0;
        bool bad = false;
        for (std::string_view f = line.field(); !f.empty() && !bad; f = line.field())
            bad = n == ColumnCount || !parseCount(f, v[n++]);
        if (bad || (n != 11 && n != 15 && n != 17) || !keep(name)) continue;
        uint64_t *row = rows.row(name);
        for (size_t c = 0; c < n; ++c) row[c] = isSector(Column(c)) ? v[c] * 512 : v[c];
    }
    return true;
}

class BlockSource final : public TableSource {
public:
    explicit BlockSource(const Root &root) : file_(root.path("/proc/diskstats")) {}
    const TableShape &shape() const override { return Shape; }

    // Which devices are whole ones: the entries of /sys/block, less loop devices with nothing
    // attached and RAM disks. Without /sys/block every device counts as whole.
    void scan(const Root &root) override {
        others_.clear();
        loops_.clear();
        const std::vector<std::string> devices = root.list("/sys/block");
        classified_ = !devices.empty();
        for (const std::string &device : devices) {
            bool keep = device.rfind("ram", 0) != 0;
            if (device.rfind("loop", 0) == 0) {
                Loop loop{device, root.path("/sys/block/" + device + "/size"), false};
                loop.attached = attached(loop);
                keep = loop.attached;
                loops_.push_back(std::move(loop));
            }
            if (!keep) others_.insert(device);
            // Its partitions are subdirectories named after it.
            for (const std::string &part : root.list("/sys/block/" + device))
                if (part.rfind(device, 0) == 0 && part.size() > device.size()) others_.insert(part);
        }
        lastCheck_ = monotonicNanos();
    }
    bool read(const Root &, TableRows &rows) override {
        // A loop device stays listed in diskstats when a file is attached to it or detached from
        // it, so only its size tells: looked at with the rescan of other sources.
        if (!loops_.empty() && rescanDue(lastCheck_)) checkLoops();
        if (file_.read(buffer_) != ReadResult::Ok) return false;
        return parse(buffer_.view(), rows, [this](std::string_view name) {
            // A device that is neither known whole nor known left out is new: handing it over
            // makes the table look again.
            return !classified_ || !others_.count(name);
        });
    }

private:
    struct Loop {
        std::string name, size;  // the device and the path of its size in sectors
        bool attached;
    };

    static bool attached(const Loop &loop) {
        uint64_t sectors = 0;
        return Root::readCountFull(loop.size, sectors) == ReadResult::Ok && sectors != 0;
    }

    // Moves loop devices that were attached or detached since the scan between whole and left
    // out: an attached one is then handed over as a new row, a detached one no longer, and either
    // change makes the table describe itself again (which scans anew).
    void checkLoops() {
        for (Loop &loop : loops_) {
            const bool now = attached(loop);
            if (now == loop.attached) continue;
            loop.attached = now;
            if (now) {
                others_.erase(loop.name);
            } else {
                others_.insert(loop.name);
            }
        }
    }

    File file_;
    Buffer buffer_;
    bool classified_ = false;
    std::set<std::string, std::less<>> others_;  // devices known and left out: partitions, RAM disks, idle loops
    std::vector<Loop> loops_;  // the loop devices of the last scan
    int64_t lastCheck_ = 0;
};

}  // namespace

bool parseDiskStats(std::string_view text, TableRows &rows, Memo &) {
    return parse(text, rows, [](std::string_view) { return true; });
}

std::unique_ptr<HostDriver> makeBlockDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<BlockSource>(root));
}

}  // namespace qel_linux
