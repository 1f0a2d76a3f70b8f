// korvane top: what each panel shows, gathered from one interval's readings. The numbers come
// from readings as they are (shares, rates, levels, percentiles in base units); this only sorts
// channels into panels and keeps the short histories the sparklines draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "keys.h"
#include "latency_panel.h"
#include "layout.h"
#include "readings/memory.h"
#include "readings/processes.h"
#include "readings/readings.h"

namespace korvane_top {

using Number = korvane::readings::Number;

// The parts of a CPU bar, in drawing order; idle is the empty rest.
enum CpuPart { User, Nice, System, IoWait, Irq, Steal, Other, CpuPartCount };
extern const char *const CpuPartNames[CpuPartCount];  // "user", "nice", "system", ...

struct CpuRow {
    std::string name;             // "all" for every CPU together, else the CPU's name
    double parts[CpuPartCount];   // shares of the interval, 0..1
    double busy;                  // sum of the parts
    bool measured;                // false when the interval gave the CPU no time at all
};

// A stacked bar of state shares: a CPU's frequency or idle-state residency.
struct StackRow {
    std::string name;
    std::vector<double> shares;  // by the panel's legend order
    bool measured;               // false when the interval gave the row no share at all
};
struct Stacks {
    std::vector<std::string> legend;  // state names, in first-seen order (with or without a share)
    std::vector<StackRow> rows;
};

struct Pressure {
    std::string resource;  // "cpu", "memory", "io"
    Number some, full;     // share of the interval stalled, 0..1
};

// Memory use from readings, and the stall times of the pressure channels.
struct MemoryModel : korvane::readings::MemoryUse {
    std::vector<Pressure> pressure;
};

// One device line with two rates and a history of their sum.
struct RateRow {
    std::string name;
    Number first, second;   // rx/tx bytes per second, or read/write bytes per second
    Number firstOps, secondOps;
    Number busy;            // storage: share of the interval the device was busy, 0..1
    const History *history = nullptr;  // the builder's, valid until its next build
};

struct EnergyRow {
    std::string name;
    Number watts;
    const History *history = nullptr;
};

struct HistogramRow {
    std::string name;       // "group/subgroup name"
    std::string baseUnit;   // of the bounds and percentiles
    Number count, p50, p99;
    std::vector<double> hits;        // the last interval's hits per bucket
    std::vector<Number> upperBounds; // per bucket
};

struct Model {
    std::vector<CpuRow> cpus;  // "all" first when present
    Stacks frequency, idle;
    MemoryModel memory;
    std::vector<RateRow> network, storage;
    std::vector<EnergyRow> energy;
    std::vector<HistogramRow> histograms;  // but the Latency group's
    LatencyModel latency;
    std::vector<korvane::readings::ProcessActivity> processes;  // busiest by CPU first
    double seconds = 0;
};

// One row of the process panel: the process, and in the tree its depth and the branch drawn
// before its command ("├─ ", "│  └─ "; "|- ", "|  `- " in ASCII).
struct ProcessRow {
    const korvane::readings::ProcessActivity *process;
    int depth = 0;
    std::string branch;
};

// Whether the command name or line holds `filter`, in any case (an empty filter holds for all).
bool matchesFilter(const korvane::readings::ProcessActivity &process, const std::string &filter);

// The rows of the process panel: the processes that match the filter, in the sort's order; in
// the tree, each process follows its parent (in the sort's order among siblings), and one whose
// parent is not shown is a root.
std::vector<ProcessRow> processRows(const std::vector<korvane::readings::ProcessActivity> &processes,
                                    ProcessSort sort, const std::string &filter, bool tree, bool utf8);

// The sort's key for sortProcesses ("cpu", "memory", "io", "pid").
const char *sortKey(ProcessSort sort);

// Sorts one interval's readings into the panels and appends to the histories it keeps.
class ModelBuilder {
public:
    Model build(const korvane::readings::Table &table, double seconds);

    std::size_t historyCount() const { return histories_.size(); }

private:
    // A device's history, kept while the device was seen in the last History::Length intervals.
    struct Kept {
        History history;
        uint64_t lastSeen = 0;
    };
    History &history(const std::string &key);
    std::map<std::string, Kept> histories_;
    uint64_t builds_ = 0;
};

}  // namespace korvane_top
