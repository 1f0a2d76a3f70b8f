// Network interfaces from /proc/net/dev: every receive and transmit counter.
#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

// The order is that of the file's columns, eight for receive and then eight for transmit, because
// the parser stores the n-th number in the n-th field.
const Field Fields[] = {
    {"rx bytes", UnitBytes},          {"rx packets", UnitPackets},      {"rx errors", UnitEvents},
    {"rx drops", UnitEvents},         {"rx fifo errors", UnitEvents},   {"rx frame errors", UnitEvents},
    {"rx compressed", UnitPackets},   {"rx multicast", UnitPackets},    {"tx bytes", UnitBytes},
    {"tx packets", UnitPackets},      {"tx errors", UnitEvents},        {"tx drops", UnitEvents},
    {"tx fifo errors", UnitEvents},   {"tx collisions", UnitEvents},    {"tx carrier errors", UnitEvents},
    {"tx compressed", UnitPackets},
};
constexpr size_t FieldCount = sizeof Fields / sizeof Fields[0];
const TableShape Shape = {"KorvaneNetwork", "Network", nullptr, CategoryNetwork, Fields, FieldCount};

}  // namespace

bool parseNetDev(std::string_view text, TableRows &rows, Memo &) {
    Lines lines(text);
    Line line;
    while (lines.next(line)) {
        // "  eth0: 98765432 1234 ..."; the two header lines hold '|' and no ':' before it.
        Line name(line.until(':'));
        const std::string_view device = name.field();
        // The name must be a single word before the colon. Lines with an empty name, several words
        // or a '|' are passed over, which drops the headers.
        if (device.empty() || !name.atEnd() || device.find('|') != std::string_view::npos) continue;
        uint64_t v[FieldCount];
        size_t n = 0;
        while (n < FieldCount && line.count(v[n])) ++n;
        // The numbers are collected in v first, and the row is requested only once all sixteen
        // have parsed, so a line cut short adds no interface with partly filled counters.
        if (n != FieldCount) continue;
        uint64_t *row = rows.row(device);
        for (size_t f = 0; f < FieldCount; ++f) row[f] = v[f];
    }
    // Finding no interface is not a failure.
    return true;
}

std::unique_ptr<HostDriver> makeNetworkDriver(const Root &root) {
    return makeFileTableDriver(root, File(root.path("/proc/net/dev")), Shape, parseNetDev);
}

}  // namespace qel_linux
