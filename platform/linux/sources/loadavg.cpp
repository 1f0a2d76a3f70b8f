// Load from /proc/loadavg: the kernel's load averages over 1, 5 and 15 minutes (avg1, avg5,
// avg15) with two decimals (levels in hundredths), and the scheduling entities runnable now and in
// all (levels).
#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

enum Column { Avg1, Avg5, Avg15, Runnable, Total, ColumnCount };
const Field Fields[ColumnCount] = {
    {"avg1", UnitHundredths, Kind::Level},      {"avg5", UnitHundredths, Kind::Level},
    {"avg15", UnitHundredths, Kind::Level},    {"runnable entities", UnitNone, Kind::Level},
    {"total entities", UnitNone, Kind::Level},
};
const TableShape Shape = {"KorvaneLoad", "CPU", "Load", CategoryCPU, Fields, ColumnCount};

}  // namespace

bool parseLoadAvg(std::string_view text, TableRows &rows, Memo &) {
    uint64_t *row = rows.row("");
    // "0.52 0.58 0.59 3/467 12345": the averages, runnable/total, the last PID given out.
    Lines lines(text);
    Line line;
    if (!lines.next(line)) return false;
    uint64_t values[ColumnCount];
    for (int a = Avg1; a <= Avg15; ++a)
        if (!parseHundredths(line.field(), values[a])) return false;
    Line counts(line.field());
    if (!parseCount(counts.until('/'), values[Runnable]) || !parseCount(counts.rest(), values[Total])) return false;
    for (int c = 0; c < ColumnCount; ++c) row[c] = values[c];
    return true;
}

std::unique_ptr<HostDriver> makeLoadDriver(const Root &root) {
    return makeFileTableDriver(root, File::whole(root.path("/proc/loadavg")), Shape, parseLoadAvg);
}

}  // namespace qel_linux
