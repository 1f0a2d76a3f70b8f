// Free memory blocks from /proc/buddyinfo: one array channel per zone ("node0 Normal") holding
// the free blocks of each order, levels.
#include <cstdio>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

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

bool parseBuddyInfo(std::string_view text, TableRows &rows, Memo &) {
    Lines lines(text);
    Line line;
    while (lines.next(line)) {
        // "Node 0, zone   Normal   3335   2796 ..."
        std::string_view node;
        uint64_t number;
        if (line.field() != "Node" || (node = line.field()).size() < 2 || node.back() != ',' ||
            !parseCount(node.substr(0, node.size() - 1), number) || line.field() != "zone")
            continue;
        const std::string_view zone = line.field();
        if (zone.empty() || zone.size() > 32) continue;
        uint64_t v[MaxOrders];
        size_t n = 0;
        bool bad = false;
        for (std::string_view f = line.field(); !f.empty() && !bad; f = line.field())
            bad = n == MaxOrders || !parseCount(f, v[n++]);
        if (bad || n == 0) continue;
        char name[64];
        const int length = std::snprintf(name, sizeof name, "node%llu %.*s", (unsigned long long)number,
                                         int(zone.size()), zone.data());
        if (length <= 0 || size_t(length) >= sizeof name) continue;
        uint64_t *row = rows.row(std::string_view(name, size_t(length)));
        for (size_t i = 0; i < n; ++i) row[i] = v[i];
    }
    return true;
}

std::unique_ptr<HostDriver> makeBuddyDriver(const Root &root) {
    return makeFileTableDriver(root, File(root.path("/proc/buddyinfo")), Shape, parseBuddyInfo);
}

}  // namespace qel_linux
