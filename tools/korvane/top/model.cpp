// korvane top: sorting readings into panels. Channels are found by group, subgroup and the words
// of their names, so drivers that add sources or rename fields slightly still land in place.
#include "model.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "readings/selection.h"

namespace korvane_top {

using korvane::readings::Channel;
using korvane::readings::Kind;
using korvane::readings::Table;

// Sorts one table of readings into the rows that the panels draw, and separately turns the process
// list into display rows. ModelBuilder::build routes each present channel by format and group to a
// helper that finds or adds its row, then fills in processes and memory, and last attaches the
// histories. The histories live in the builder across builds and the Model merely points at them,
// so the builder must outlive it. processRows filters, sorts and, if asked, nests the processes;
// its rows point into the vector passed in, which must stay alive and unchanged while they are
// used.
const char *const CpuPartNames[CpuPartCount] = {"user", "nice", "system", "iowait", "irq", "steal", "other"};

namespace {

std::string lower(std::string text) {
    for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool has(const std::string &text, const char *word) { return text.find(word) != std::string::npos; }

// The channel's name without its device prefix, in lower case with '_' as spaces ("eth0 rx_bytes"
// in group eth0 gives "rx bytes").
std::string field(const Channel &c) {
    std::string name = lower(c.identity.name);
    const std::string device = lower(c.identity.subgroup);
    // The prefix goes only if it starts the name. Erasing it leaves the separator in front, as in
    // " rx_bytes", which is why the ends are trimmed below.
    if (!device.empty() && name.rfind(device, 0) == 0) name.erase(0, device.size());
    for (char &ch : name)
        if (ch == '_') ch = ' ';
    const std::size_t first = name.find_first_not_of(' '), last = name.find_last_not_of(' ');
    // A name made of nothing but the device and separators gives an empty field, which matches
    // none of the callers' names.
    return first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
}

int cpuPart(const std::string &state) {
    const std::string s = lower(state);
    // -1 tells addCpu to leave the state out of both the parts and the busy sum. Unknown states go
    // to Other instead, so their time still counts as busy.
    if (s == "idle") return -1;
    if (s == "user") return User;
    if (s == "nice") return Nice;
    if (s == "system" || s == "sys") return System;
    if (s == "iowait") return IoWait;
    if (s == "irq" || s == "softirq") return Irq;
    if (s == "steal") return Steal;
    return Other;
}

void addCpu(std::vector<CpuRow> &cpus, const Channel &c) {
    CpuRow row{c.identity.name, {}, 0, false};
    for (const auto &state : c.reading.states) {
        if (!state.share) continue;
        // Set before idle is skipped, so a fully idle CPU counts as measured with busy 0, unlike
        // one that has no shares.
        row.measured = true;
        const int part = cpuPart(state.name);
        if (part < 0) continue;
        // Added rather than assigned because several states can share a part. With user 0.20, irq
        // 0.03, softirq 0.02 and idle 0.75, Irq becomes 0.05 and busy 0.25.
        row.parts[part] += *state.share;
        row.busy += *state.share;
    }
    // A CPU without shares this interval keeps its line (as "-"), so lines do not come and go.
    // The all-CPU channel is named for no CPU ("cpu", without a number).
    const std::string &n = row.name;
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n.back()))) {
        row.name = "all";
        // Put in front so that the total leads wherever its channel stands in the table.
        cpus.insert(cpus.begin(), row);
    } else {
        cpus.push_back(row);
    }
}

// Every channel keeps its row, with or without shares this interval (an idle state's residency
// can stay unchanged over a short interval), so rows do not come and go.
void addStack(Stacks &stacks, const Channel &c) {
    StackRow row{c.identity.name, std::vector<double>(stacks.legend.size(), 0), false};
    for (const auto &state : c.reading.states) {
        auto at = std::find(stacks.legend.begin(), stacks.legend.end(), state.name);
        // Taken before push_back, which may invalidate the iterator. For a new state it equals the
        // old legend size, the very place where the name is then added.
        const std::size_t index = std::size_t(at - stacks.legend.begin());
        if (at == stacks.legend.end()) stacks.legend.push_back(state.name);
        // Grows this row only. Rows added before a new state appeared stay shorter than the
        // legend, so code that reads them must check their size.
        if (row.shares.size() <= index) row.shares.resize(index + 1, 0);
        if (!state.share) continue;
        row.measured = true;
        row.shares[index] += *state.share;
    }
    stacks.rows.push_back(std::move(row));
}

// Finds the row by name or appends an empty one, so the separate channels of a device fill one
// row. The reference holds until the next row is appended; use it at once.
RateRow &device(std::vector<RateRow> &rows, const std::string &name) {
    for (RateRow &row : rows)
        if (row.name == name) return row;
    rows.push_back(RateRow{name, {}, {}, {}, {}, {}, nullptr});
    return rows.back();
}

void addNetwork(std::vector<RateRow> &rows, const Channel &c) {
    const std::string f = field(c);
    Number RateRow::*slot = nullptr;
    if (f == "rx bytes" || f == "receive bytes") slot = &RateRow::first;
    else if (f == "tx bytes" || f == "transmit bytes") slot = &RateRow::second;
    else if (f == "rx packets" || f == "receive packets") slot = &RateRow::firstOps;
    else if (f == "tx packets" || f == "transmit packets") slot = &RateRow::secondOps;
    // Leaving before device() is called keeps channels with unrelated fields from creating empty
    // rows.
    if (slot == nullptr) return;
    RateRow &row = device(rows, c.identity.subgroup.empty() ? c.identity.name : c.identity.subgroup);
    row.*slot = c.reading.rate;
}

void addStorage(std::vector<RateRow> &rows, const Channel &c) {
    const std::string f = field(c);
    // A pointer to member picks the column first, so the row lookup and the assignment are written
    // once for all five fields.
    Number RateRow::*slot = nullptr;
    if (f == "bytes read" || f == "read bytes") slot = &RateRow::first;
    else if (f == "bytes written" || f == "write bytes") slot = &RateRow::second;
    else if (f == "reads" || f == "read ios") slot = &RateRow::firstOps;
    else if (f == "writes" || f == "write ios") slot = &RateRow::secondOps;
    else if (f == "io time" || f == "busy time") slot = &RateRow::busy;  // seconds busy per second
    if (slot == nullptr) return;
    RateRow &row = device(rows, c.identity.subgroup.empty() ? c.identity.name : c.identity.subgroup);
    row.*slot = c.reading.rate;
}

// Stall time counters only: "some" and "full" (the averages beside them are levels).
void addPressure(MemoryModel &memory, const Channel &c) {
    if (c.identity.kind != Kind::Counter) return;
    std::string f = field(c), resource = c.identity.subgroup;
    // Here the resource could not be stripped as a prefix, so it is still the first word of the
    // field: "io full" without a subgroup gives resource "io" and field "full".
    if (resource.empty() || lower(c.identity.name).rfind(lower(resource), 0) != 0) {
        // "cpu some" without a subgroup of its own
        const std::size_t space = f.find(' ');
        if (space == std::string::npos) return;
        if (resource.empty()) resource = f.substr(0, space);
        f = f.substr(space + 1);
    }
    if (f != "some" && f != "full") return;
    auto at = std::find_if(memory.pressure.begin(), memory.pressure.end(),
                           [&](const Pressure &p) { return p.resource == resource; });
    // The iterator comes from insert() because the insertion may move the vector's storage.
    if (at == memory.pressure.end()) at = memory.pressure.insert(memory.pressure.end(), Pressure{resource, {}, {}});
    (f == "some" ? at->some : at->full) = c.reading.rate;
}

void addHistogram(std::vector<HistogramRow> &rows, const Channel &c) {
    const auto &id = c.identity;
    HistogramRow row;
    row.name = id.group + (id.subgroup.empty() ? "" : "/" + id.subgroup) + " " + id.name;
    row.baseUnit = id.baseUnit;
    row.count = c.reading.count;
    row.p50 = c.reading.percentile(0.5);
    row.p99 = c.reading.percentile(0.99);
    for (const auto &bucket : c.reading.buckets) {
        // Hits and bounds are pushed in pairs, so index i means the same bucket in both. A missing
        // count becomes 0 to keep them in step.
        row.hits.push_back(bucket.count.value_or(0));
        row.upperBounds.push_back(bucket.high);
    }
    rows.push_back(std::move(row));
}

}  // namespace

History &ModelBuilder::history(const std::string &key) {
    // Creates the entry on first use. build keeps the address of the returned history while it
    // adds others, so the container must not move its entries when it grows.
    Kept &kept = histories_[key];
    kept.lastSeen = builds_;
    return kept.history;
}

Model ModelBuilder::build(const Table &table, double seconds) {
    // Raised first, since both the clean-up below and the stamp in history() use the current
    // number. A device last seen in build 10 is kept in build 70 (60 behind) and dropped in build
    // 71. Pointers held by an earlier Model may end here.
    ++builds_;
    // Devices gone for a whole history's length are forgotten, so hot-plugged ones do not pile up.
    for (auto it = histories_.begin(); it != histories_.end();)
        it = builds_ - it->second.lastSeen > History::Length ? histories_.erase(it) : std::next(it);
    Model model;
    model.seconds = seconds;
    for (const Channel &c : table) {
        if (!c.reading.present) continue;
        const auto &id = c.identity;
        // The process table (thousands of channels) is read by processActivity below.
        if (id.group == korvane::readings::ProcessGroupName) continue;
        const std::string group = lower(id.group), subgroup = lower(id.subgroup);
        // Tested before the groups, so a histogram goes to the latency strip or the general list
        // whatever its group is.
        if (id.format == KorvaneFormatHistogram) {
            if (!addLatency(model.latency, c)) addHistogram(model.histograms, c);
        }
        else if (group == "cpu" && id.format == KorvaneFormatState) {
            if (has(subgroup, "freq")) addStack(model.frequency, c);
            else if (has(subgroup, "idle")) addStack(model.idle, c);
            else addCpu(model.cpus, c);
        } else if (id.format != KorvaneFormatSimple) continue;
        else if (group == "pressure") addPressure(model.memory, c);
        else if (group == "network") addNetwork(model.network, c);
        else if (group == "storage") addStorage(model.storage, c);
        else if (group == "energy" && id.baseUnit == "J" && c.reading.rate)
            model.energy.push_back(EnergyRow{id.name, c.reading.rate, nullptr});
    }
    model.processes = korvane::readings::processActivity(table);
    MemoryModel &m = model.memory;
    // Assigns the base part alone. Assigning a whole MemoryModel would lose the pressure rows
    // gathered in the loop above.
    static_cast<korvane::readings::MemoryUse &>(m) = korvane::readings::memoryUse(table);
    // Pressure alone is enough for the memory part to count as present.
    if (m.pressure.size() && !m.present) m.present = true;
    // Histories: one value per device and interval; a device missing this interval keeps its own.
    auto sum = [](const Number &a, const Number &b) -> double {
        // One missing rate counts as 0 beside the other, and two missing ones give 0, so a listed
        // device adds a point in each build.
        return a || b ? a.value_or(0) + b.value_or(0) : 0;
    };
    for (RateRow &row : model.network) {
        // The "net ", "disk " and "energy " prefixes keep devices of the same name in different
        // panels from sharing a history.
        History &h = history("net " + row.name);
        h.push(sum(row.first, row.second));
        row.history = &h;
    }
    for (RateRow &row : model.storage) {
        History &h = history("disk " + row.name);
        h.push(sum(row.first, row.second));
        row.history = &h;
    }
    for (EnergyRow &row : model.energy) {
        History &h = history("energy " + row.name);
        h.push(row.watts.value_or(0));
        row.history = &h;
    }
    return model;
}

const char *sortKey(ProcessSort sort) {
    switch (sort) {
    case ProcessSort::Memory:
        return "memory";
    case ProcessSort::Io:
        return "io";
    case ProcessSort::Pid:
        return "pid";
    // Cpu leaves the switch for the final return, which also covers a value outside the enum.
    case ProcessSort::Cpu:
        break;
    }
    return "cpu";
}

bool matchesFilter(const korvane::readings::ProcessActivity &process, const std::string &filter) {
    if (filter.empty()) return true;
    // The filter and both texts are lowered byte by byte, so matching ignores the case of ASCII
    // letters; a hit in either text is enough.
    const std::string want = lower(filter);
    return lower(process.comm).find(want) != std::string::npos || lower(process.commandLine).find(want) != std::string::npos;
}

std::vector<ProcessRow> processRows(const std::vector<korvane::readings::ProcessActivity> &processes,
                                    ProcessSort sort, const std::string &filter, bool tree, bool utf8) {
    using korvane::readings::ProcessActivity;
    // Pointers sorted as sortProcesses sorts entries (a missing figure last, ties by PID), so a
    // redraw copies no entry.
    std::vector<const ProcessActivity *> shown;
    shown.reserve(processes.size());
    for (const ProcessActivity &p : processes)
        if (matchesFilter(p, filter)) shown.push_back(&p);
    using Figure = korvane::readings::Number (*)(const ProcessActivity &);
    // Stays null when sorting by PID, which leaves the comparison with the PID alone.
    Figure figure = nullptr;
    if (sort == ProcessSort::Cpu) figure = [](const ProcessActivity &p) { return p.cpu; };
    else if (sort == ProcessSort::Memory) figure = [](const ProcessActivity &p) { return p.resident; };
    else if (sort == ProcessSort::Io) figure = [](const ProcessActivity &p) { return p.io; };
    std::stable_sort(shown.begin(), shown.end(), [figure](const ProcessActivity *a, const ProcessActivity *b) {
        if (figure != nullptr) {
            const korvane::readings::Number x = figure(*a), y = figure(*b);
            // A process with a figure goes before one without. CPU 0.5 for PIDs 9 and 3 and none
            // for PID 1 gives the order 3, 9, 1.
            if (x.has_value() != y.has_value()) return x.has_value();
            if (x && *x != *y) return *x > *y;
        }
        return a->pid < b->pid;
    });
    std::vector<ProcessRow> rows;
    rows.reserve(shown.size());
    if (!tree) {
        for (const ProcessActivity *p : shown) rows.push_back({p, 0, {}});
        return rows;
    }
    // Holds only the processes that passed the filter, so a child whose parent was filtered out
    // becomes a root and is not lost.
    std::unordered_map<int64_t, const ProcessActivity *> byPid;
    for (const ProcessActivity *p : shown) byPid.emplace(p->pid, p);
    std::unordered_map<int64_t, std::vector<const ProcessActivity *>> children;
    std::vector<const ProcessActivity *> roots;
    // Walking the sorted list keeps the chosen order among the roots and among the children of
    // each parent.
    for (const ProcessActivity *p : shown) {
        const int64_t parent = p->parent ? int64_t(*p->parent) : 0;
        // A process that names itself as parent is made a root; as its own child it would never be
        // reached from one.
        if (parent > 0 && parent != p->pid && byPid.count(parent)) children[parent].push_back(p);
        else roots.push_back(p);
    }
    const char *const pipe = utf8 ? "\u2502  " : "|  ";
    const char *const middle = utf8 ? "\u251c\u2500 " : "|- ";
    const char *const last = utf8 ? "\u2514\u2500 " : "`- ";
    std::unordered_set<int64_t> placed;
    // Depth first, each process once (a loop of parents, which /proc cannot show, ends there).
    auto visit = [&](auto &self, const ProcessActivity *p, int depth, const std::string &indent, bool isLast) -> void {
        // insert() reports whether the PID is new, so the test and the mark are one step and the
        // recursion ends on a PID already placed.
        if (!placed.insert(p->pid).second) return;
        rows.push_back({p, depth, depth == 0 ? std::string() : indent + (isLast ? last : middle)});
        const auto found = children.find(p->pid);
        if (found == children.end()) return;
        // The children's indent continues the line past this row if siblings follow, else it is
        // blank. If 1 has the children 2 and 4, and 2 has the child 3, row 2 gets "|- " and row 3
        // gets "|  `- " in ASCII.
        const std::string below = depth == 0 ? std::string() : indent + (isLast ? "   " : pipe);
        const auto &kids = found->second;
        for (std::size_t i = 0; i < kids.size(); ++i) self(self, kids[i], depth + 1, below, i + 1 == kids.size());
    };
    for (const ProcessActivity *root : roots) visit(visit, root, 0, std::string(), true);
    // Processes in a loop of parents have no root: they come last, flat.
    for (const ProcessActivity *p : shown)
        if (!placed.count(p->pid)) visit(visit, p, 0, std::string(), true);
    return rows;
}

}  // namespace korvane_top
