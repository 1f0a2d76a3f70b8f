// Free memory blocks from /proc/buddyinfo: one array channel per zone ("node0 Normal") holding
// the free blocks of each order, levels.
#include <cstdio>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

// Bounds both the columns of a row and the counts the parser accepts from a line; raising it takes
// as many new entries in Fields.
constexpr size_t MaxOrders = 16;
const Field Fields[MaxOrders] = {
    {"order0", uint64_t(NoValue), Kind::Level},  {"order1", uint64_t(NoValue), Kind::Level},
    {"order2", uint64_t(NoValue), Kind::Level},  {"order3", uint64_t(NoValue), Kind::Level},
    {"order4", uint64_t(NoValue), Kind::Level},  {"order5", uint64_t(NoValue), Kind::Level},
    {"order6", uint64_t(NoValue), Kind::Level},  {"order7", uint64_t(NoValue), Kind::Level},
    {"order8", uint64_t(NoValue), Kind::Level},  {"order9", uint64_t(NoValue), Kind::Level},
    {"order10", uint64_t(NoValue), Kind::Level}, {"order11", uint64_t(NoValue), Kind::Level},
    {"order12", uint64_t(NoValue), Kind::Level}, {"order13", uint64_t(NoValue), Kind::Level},
    {"order14", uint64_t(NoValue), Kind::Level}, {"order15", uint64_t(NoValue), Kind::Level},
};
const TableShape Shape = {"KorvaneMemoryBlocks", "Memory", "Free blocks", CategoryMemory, Fields, MaxOrders,
                          Layout::ArrayPerRow};

}  // namespace

// Turns "Node 0, zone Normal 3335 2796" into the row "node0 Normal" with order0 = 3335 and order1
// = 2796. Text without such a line adds no row and still returns true.
bool parseBuddyInfo(std::string_view text, TableRows &rows, Memo &) {
    Lines lines(text);
    Line line;
    while (lines.next(line)) {
        // "Node 0, zone   Normal   3335   2796 ..."
        std::string_view node;
        uint64_t number;
        // Each field() call consumes a word, so the tests must stay in the order of the line. The
        // size test turns away a lone ","; "0," loses its comma before it is parsed.
        if (line.field() != "Node" || (node = line.field()).size() < 2 || node.back() != ',' ||
            !parseCount(node.substr(0, node.size() - 1), number) || line.field() != "zone")
            continue;
        const std::string_view zone = line.field();
        if (zone.empty() || zone.size() > 32) continue;
        uint64_t v[MaxOrders];
        size_t n = 0;
        bool bad = false;
        // The bound is tested before n++ so that a 17th count marks the line bad instead of
        // writing past v.
        for (std::string_view f = line.field(); !f.empty() && !bad; f = line.field())
            bad = n == MaxOrders || !parseCount(f, v[n++]);
        // The row is asked for only after this test, so a rejected line leaves no half-filled row.
        if (bad || n == 0) continue;
        char name[64];  // "node" and 20 digits, a space and a zone of at most 32 bytes
        size_t length = numberedName(name, "node", number);
        name[length++] = ' ';
        std::memcpy(name + length, zone.data(), zone.size());
        uint64_t *row = rows.row(std::string_view(name, length + zone.size()));
        // With 11 counts, columns 0 to 10 are written and 11 to 15 stay as rows.row gave them.
        for (size_t i = 0; i < n; ++i) row[i] = v[i];
    }
    return true;
}

// A count's position in the line is its index in Shape's fields, so parser and shape must change
// together.
std::unique_ptr<HostDriver> makeBuddyDriver(const Root &root) {
    return makeFileTableDriver(root, File(root.path("/proc/buddyinfo")), Shape, parseBuddyInfo);
}

}  // namespace qel_linux
