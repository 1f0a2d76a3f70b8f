// Softirqs per CPU from /proc/softirqs: how often each kind ran on each CPU (counters).
#include <cstdio>
#include <iterator>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

// The position of an entry is its column k in the table below, and its name must equal the text
// before the colon exactly.
const Field Fields[] = {
    {"HI", UnitEvents},      {"TIMER", UnitEvents},   {"NET_TX", UnitEvents}, {"NET_RX", UnitEvents},
    {"BLOCK", UnitEvents},   {"IRQ_POLL", UnitEvents}, {"TASKLET", UnitEvents}, {"SCHED", UnitEvents},
    {"HRTIMER", UnitEvents}, {"RCU", UnitEvents},
};
constexpr size_t KindCount = std::size(Fields);
const TableShape Shape = {"KorvaneSoftIrqs", "CPU", "Softirqs", CategoryCPU, Fields, KindCount};

}  // namespace

// Returns false, before any row is made, when the text is empty or the header is malformed or
// names no CPU. A bad kind line costs only that kind.
bool parseSoftIrqs(std::string_view text, TableRows &rows, Memo &memo) {
    SoftIrqTable &table = memo.softIrqs;
    // "                    CPU0       CPU1" then "      NET_RX:      95449      39842" ...
    Lines lines(text);
    Line line;
    if (!lines.next(line)) return false;
    table.cpus.clear();
    for (std::string_view f = line.field(); !f.empty(); f = line.field()) {
        uint64_t cpu;
        // The number is kept because position need not equal it: a header "CPU0 CPU2" gives {0,
        // 2}, so the second value goes to CPU 2. The bound keeps the cast to 32 bits lossless.
        if (f.substr(0, 3) != "CPU" || !parseCount(f.substr(3), cpu) || cpu > 0xFFFFFF) return false;
        table.cpus.push_back(uint32_t(cpu));
    }
    const size_t cpus = table.cpus.size();
    if (cpus == 0) return false;
    // Cells lie CPU by CPU: NET_RX (k = 3) of the second CPU is at 1 * 10 + 3 = 13. Kinds the text
    // lacks stay Absent.
    table.values.assign(cpus * KindCount, Absent);
    while (lines.next(line)) {
        const std::string_view kind = line.until(':');
        Line name(kind);
        const std::string_view key = name.field();
        size_t k = 0;
        while (k < KindCount && key != Fields[k].name) ++k;
        if (k == KindCount || !name.atEnd()) continue;
        // A line of another width than the header is not believed.
        size_t n = 0;
        bool bad = false;
        for (std::string_view f = line.field(); !f.empty() && !bad; f = line.field()) {
            uint64_t v;
            // Testing n first stops a surplus value from being written past the last CPU's cells.
            bad = n == cpus || !parseCount(f, v);
            if (!bad) table.values[n++ * KindCount + k] = v;
        }
        // Takes back values already stored from a short, long or unparsable line.
        if (bad || n != cpus)
            for (size_t c = 0; c < cpus; ++c) table.values[c * KindCount + k] = Absent;
    }
    for (size_t c = 0; c < cpus; ++c) {
        char name[24];
        uint64_t *row = rows.row(std::string_view(name, numberedName(name, "cpu", table.cpus[c])));
        for (size_t k = 0; k < KindCount; ++k) row[k] = table.values[c * KindCount + k];
    }
    return true;
}

std::unique_ptr<HostDriver> makeSoftIrqDriver(const Root &root) {
    return makeFileTableDriver(root, File::whole(root.path("/proc/softirqs")), Shape, parseSoftIrqs);
}

}  // namespace qel_linux
