// Memory from /proc/meminfo: the main fields and swap in KiB, and the huge page counts (counts
// of pages, not KiB). Every one is a level.
#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

#define KIB(name) {name, UnitKiB, Kind::Level, "Usage"}
#define PAGES(name) {name, UnitNone, Kind::Level, "HugePages"}
const Field Fields[] = {
    KIB("MemTotal"),     KIB("MemFree"),    KIB("MemAvailable"), KIB("Buffers"),      KIB("Cached"),
    KIB("SwapCached"),   KIB("Active"),     KIB("Inactive"),     KIB("AnonPages"),    KIB("Mapped"),
    KIB("Shmem"),        KIB("Slab"),       KIB("SReclaimable"), KIB("SUnreclaim"),   KIB("KernelStack"),
    KIB("PageTables"),   KIB("Dirty"),      KIB("Writeback"),    KIB("SwapTotal"),    KIB("SwapFree"),
    KIB("CommitLimit"),  KIB("Committed_AS"), KIB("AnonHugePages"), KIB("Zswap"),     KIB("Zswapped"),
    PAGES("pages"), PAGES("free pages"), PAGES("reserved pages"), PAGES("surplus pages"),
    {"page size", UnitKiB, Kind::Level, "HugePages"},
    {"hugetlb", UnitKiB, Kind::Level, "HugePages"},
};
#undef KIB
#undef PAGES
// Counted from the table, so a new field needs no second edit here: 25 fields named as in the file
// plus 6 huge page ones make 31.
constexpr size_t FieldCount = sizeof Fields / sizeof Fields[0];
// The six huge page fields must stay last in Fields, in the order of HugePagesKeys: with 31 fields
// this is 25, so field 25 ("pages") takes key 0, "HugePages_Total". A KiB field added after them
// would shift every pairing.
constexpr size_t HugePagesFirst = FieldCount - 6;
// The file's keys: the field's name, but for the huge page fields.
const char *const HugePagesKeys[] = {"HugePages_Total", "HugePages_Free", "HugePages_Rsvd",
                                     "HugePages_Surp", "Hugepagesize", "Hugetlb"};
struct Keys {
    const char *key[FieldCount];
    Keys() {
        for (size_t f = 0; f < FieldCount; ++f) key[f] = f < HugePagesFirst ? Fields[f].name : HugePagesKeys[f - HugePagesFirst];
    }
};
const Keys FileKeys;
const TableShape Shape = {"KorvaneMemory", "Memory", "Usage", CategoryMemory, Fields, FieldCount};

}  // namespace

const TableShape &memInfoShape() { return Shape; }
// Runs parallel to the shape's fields, FieldCount entries with no null at the end.
const char *const *memInfoKeys() { return FileKeys.key; }

bool parseMemInfo(std::string_view text, TableRows &rows, Memo &memo) {
    uint64_t *row = rows.row("");
    FieldIndex &index = memo.fieldIndex(Fields, FieldCount, FileKeys.key);
    Lines lines(text);
    Line line;
    // n counts skipped lines too, so a key is looked up with the same n at each read while the
    // file keeps its layout.
    for (size_t n = 0; lines.next(line); ++n) {
        // "MemTotal:       24521632 kB", or "HugePages_Total:       0" for counts.
        const std::string_view key = line.until(':');
        if (key.empty()) continue;
        const int field = index.find(n, key);
        if (field < 0) continue;
        uint64_t value;
        if (!line.count(value)) continue;
        const std::string_view unit = line.field();
        const bool kib = Fields[field].unit == UnitKiB;
        // The unit has to fit the field: "24521632 kB" passes for MemTotal, a bare number does
        // not, and a page count followed by a unit is dropped as well.
        if ((kib ? unit != "kB" : !unit.empty()) || !line.atEnd()) continue;
        row[field] = value;
    }
    // True even when no line matched: the row was already requested above, and a field without a
    // usable line is simply not written.
    return true;
}

std::unique_ptr<HostDriver> makeMemoryDriver(const Root &root) {
    return makeFileTableDriver(root, File::whole(root.path("/proc/meminfo")), Shape, parseMemInfo);
}

}  // namespace qel_linux
