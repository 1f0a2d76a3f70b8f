// Virtual memory events from /proc/vmstat (counters): page faults, major faults, KiB paged in
// and out (the kernel counts pgpgin/pgpgout in KiB), pages swapped in and out, and OOM kills.
#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

// Picks seven event counters out of the kernel's lines of key and value and puts them in one
// unnamed row. VmStatSource reads the file and passes text, row and its FieldIndex to parseVmStat,
// which keeps no state of its own. The index lives in the source so that what it learned about
// line positions serves the next read.
const Field Fields[] = {
    {"page faults", UnitEvents},       {"major page faults", UnitEvents}, {"paged in", UnitKiB},
    {"paged out", UnitKiB},            {"pages swapped in", UnitNone},    {"pages swapped out", UnitNone},
    {"OOM kills", UnitEvents},
};
constexpr size_t FieldCount = sizeof Fields / sizeof Fields[0];
// Entry i is the file's key for Fields[i], so the two lists must be changed together.
const char *const FileKeys[FieldCount] = {"pgfault", "pgmajfault", "pgpgin", "pgpgout", "pswpin", "pswpout", "oom_kill"};
const TableShape Shape = {"KorvaneVM", "Memory", "VM", CategoryMemory, Fields, FieldCount};

}  // namespace

bool parseVmStat(std::string_view text, TableRows &rows, Memo &memo) {
    uint64_t *row = rows.row("");
    FieldIndex &index = memo.fieldIndex(Fields, FieldCount, FileKeys);
    Lines lines(text);
    Line line;
    bool any = false;
    for (size_t n = 0; lines.next(line); ++n) {
        // "pgfault 1657771627"
        const int field = index.find(n, line.field());
        uint64_t value;
        if (field < 0 || !line.count(value) || !line.atEnd()) continue;
        row[field] = value;
        any = true;
    }
    return any;
}

std::unique_ptr<HostDriver> makeVmStatDriver(const Root &root) {
    return makeFileTableDriver(root, File(root.path("/proc/vmstat")), Shape, parseVmStat);
}

}  // namespace qel_linux
