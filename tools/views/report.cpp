// korvane sample's default view: one block per group, a header line per block, one line per
// instance. Values come from readings and are formatted in human units; nothing is computed here.
//
//   state channels        one line per channel (CPU: "all", then one per CPU), one column per
//                         state: its share of the interval
//   per-device groups     (channel names start with the subgroup, "eth0 rx bytes") one line per
//                         subgroup, one column per field: rates, or levels as they are
//   per-CPU counts        (names "cpuN field" in a subgroup of their own: softirqs) the rate of
//                         each field summed over the CPUs; with --all a line per field with that
//                         total and one column per CPU, in bands of CPUs that fit the line
//   other simple groups   name and value pairs, several per line
//   histograms            count, rate, mean, percentiles and the highest bucket's bound
//   arrays                one line per channel, one column per value
//   processes             (the "Processes" group, when selected) one line per process, the ten
//                         busiest by CPU and by I/O, all of them with --all
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>

#include "readings/format.h"
#include "readings/processes.h"
#include "readings/selection.h"
#include "readings/storage.h"
#include "views/views.h"

namespace korvane::views {

namespace {

using korvane::readings::Channel;
using korvane::readings::Kind;
using korvane::readings::Number;
using korvane::readings::Reading;
namespace format = korvane::readings::format;

constexpr size_t LineWidth = 100;

struct Row {
    std::string label;
    std::vector<std::string> cells;  // by column; "" where the row has no such field
    bool zero = true;                // every value is zero or missing
    double total = 0;                // per-CPU fields: the sum over the CPUs
};

struct Block {
    int rank = 0;  // where the block goes in the report
    std::string title;
    std::vector<std::string> columns;
    std::vector<Row> rows;
    bool pairs = false;  // rows are (name, value) pairs laid out several per line
    bool perCpu = false;  // fields by CPU: a total column, then a column per CPU in bands of lines
    std::map<std::string, size_t, std::less<>> rowOf, columnOf;
    bool grew = false;  // a row or column was added since the last clear()

    size_t column(std::string_view name) {
        auto at = columnOf.find(name);
        if (at != columnOf.end()) return at->second;
        grew = true;
        columns.emplace_back(name);
        return columnOf.emplace(columns.back(), columns.size() - 1).first->second;
    }
    // The same, tried first at `guess`: every row names its states (or array values) in the same
    // order, so the column after the last one found is most often the next.
    size_t column(std::string_view name, size_t guess) {
        return guess < columns.size() && columns[guess] == name ? guess : column(name);
    }
    size_t rowIndex(const std::string &label) {
        auto [at, added] = rowOf.try_emplace(label, rows.size());
        if (added) {
            grew = true;
            rows.push_back(Row{label, {}, true});
        }
        return at->second;
    }
    Row &row(const std::string &label) { return rows[rowIndex(label)]; }
    // Empties every cell; the rows and columns stay.
    void clear() {
        for (Row &r : rows) {
            for (std::string &cell : r.cells) cell.clear();
            r.zero = true;
            r.total = 0;
        }
        grew = false;
    }
    void set(Row &row, size_t column, std::string text, bool zero) {
        if (row.cells.size() <= column) row.cells.resize(column + 1);
        row.cells[column] = std::move(text);
        row.zero = row.zero && zero;
    }
};

bool isZero(Number n) { return !n || *n == 0; }

// Display width of UTF-8 text (bytes that start a character).
size_t width(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

void pad(std::string &out, size_t n) { out.append(n, ' '); }

void appendRight(std::string &out, const std::string &text, size_t w) {
    pad(out, w > width(text) ? w - width(text) : 0);
    out += text;
}
void appendLeft(std::string &out, const std::string &text, size_t w) {
    out += text;
    pad(out, w > width(text) ? w - width(text) : 0);
}

// A channel's name without the subgroup it starts with ("eth0 rx bytes" in eth0: "rx bytes").
bool fieldOf(const Channel &c, std::string &field) {
    const std::string &name = c.identity.name, &sub = c.identity.subgroup;
    if (sub.empty() || name.size() <= sub.size() + 1 || name.compare(0, sub.size(), sub) != 0 ||
        name[sub.size()] != ' ')
        return false;
    field = name.substr(sub.size() + 1);
    return true;
}

std::string titleOf(const Channel &c, bool withSubgroup) {
    const auto &id = c.identity;
    if (!withSubgroup || id.subgroup.empty()) return id.group.empty() ? "(no group)" : id.group;
    return (id.group.empty() ? "(no group)" : id.group) + "/" + id.subgroup;
}

// A simple channel's cell: a level as it is, a counter as a rate.
std::string simpleCell(const Channel &c, bool &zero) {
    const Reading &r = c.reading;
    if (c.identity.kind == Kind::Level) {
        zero = isZero(r.value);
        // The kernel's pressure averages are percent: shown like the stall time's share.
        if (c.identity.group == "Pressure") return format::points(r.value);
        return format::value(r.value, c.identity.baseUnit);
    }
    zero = isZero(r.rate);
    return format::rate(r.rate, c.identity.baseUnit);
}

bool isPerCpu(std::string_view name) {
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) return false;
    return std::all_of(name.begin() + 3, name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// "cpu3 TIMER" -> "cpu3" and "TIMER".
bool perCpuField(const std::string &name, std::string &cpu, std::string &field) {
    const size_t space = name.find(' ');
    if (space == std::string::npos || space + 1 == name.size() || !isPerCpu(std::string_view(name).substr(0, space)))
        return false;
    cpu = name.substr(0, space);
    field = name.substr(space + 1);
    return true;
}

std::string wholeNumber(Number n) {
    if (!n) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", *n);
    return text;
}

// Where each band of a table's columns starts: a table wider than a line (storage has 17
// fields, softirqs with --all a column per CPU) continues below in bands that fit the line, as
// few as fit and as even in their number of columns as the widths allow.
std::vector<size_t> bandStarts(const std::vector<size_t> &widths, size_t labelWidth) {
    auto fits = [&](size_t first, size_t end) {
        size_t used = labelWidth;
        for (size_t i = first; i < end; ++i) used += 2 + widths[i];
        return used <= LineWidth || end == first + 1;
    };
    std::vector<size_t> greedy{0};
    for (size_t i = 1; i < widths.size(); ++i)
        if (!fits(greedy.back(), i + 1)) greedy.push_back(i);
    const size_t bands = greedy.size(), per = (widths.size() + bands - 1) / bands;
    std::vector<size_t> even;
    for (size_t first = 0; first < widths.size(); first += per) {
        if (!fits(first, std::min(widths.size(), first + per))) return greedy;
        even.push_back(first);
    }
    return even.empty() ? greedy : even;
}

// The report's order: the CPU blocks together (time, load, softirqs, frequency, idle), then
// memory, storage, network, file systems, sensors, and the hub's own latency last; groups this
// list does not know come before the hub, in the order of their channels.
int rankOf(const std::string &group, const std::string &subgroup) {
    static constexpr std::string_view Groups[] = {"CPU",          "Memory",  "Pressure", "Storage",
                                                  "Network",      "Network protocols",   "File systems",
                                                  "Cgroups",      "Sensors", "Energy"};
    static constexpr std::string_view Cpu[] = {"Time", "Events", "Tasks", "Load", "Softirqs", "Frequency",
                                               "Current frequency", "Idle"};
    static constexpr std::string_view Memory[] = {"Usage", "HugePages", "Free blocks", "VM"};
    constexpr int Subgroups = 16, Unknown = int(std::size(Groups)), Hub = Unknown + 1;
    if (group == "Hub") return Hub * Subgroups;
    auto find = [](const auto &list, const std::string &name, int none) {
        for (size_t i = 0; i < std::size(list); ++i)
            if (list[i] == name) return int(i);
        return none;
    };
    const int g = find(Groups, group, Unknown);
    int sub = 0;
    if (g == 0) sub = find(Cpu, subgroup, int(std::size(Cpu)));
    else if (g == 1) sub = find(Memory, subgroup, int(std::size(Memory)));
    return g * Subgroups + sub;
}

// Where a channel's values go: found from its identity when the layout is built, then reused
// for every interval whose channels are the same.
// The value a cell last showed and its text, which serves again while the value holds (a level
// that stays, a counter at rest, a state at 0%).
struct Memo {
    bool formatted = false;
    Number last{};
    std::string text{};

    template <class Format>
    const std::string &of(Number value, Format format) {
        if (!formatted || value.has_value() != last.has_value() || (value && *value != *last)) {
            text = format();
            last = value;
            formatted = true;
        }
        return text;
    }
};

struct Slot {
    enum What : uint8_t { Skip, Cell, PerCpu, States, Histogram, Array } what = Skip;
    uint32_t block = 0, row = 0;
    int64_t column = -1;  // Cell: its column; PerCpu: the CPU's column, -1 without one
    Memo cell{};                 // Cell
    std::vector<Memo> values{};  // States, Array: by state or value
    bool rates = false;          // Array: the memos hold rates
};

class Builder {
public:
    explicit Builder(const ReportOptions &options) : options_(options) {}

    // Back to no blocks, for a layout built anew.
    void reset() {
        blocks_.clear();
        blockOf_.clear();
        order_.clear();
    }
    // Empties the cells of the layout, for the next interval of the same channels.
    void clear() {
        for (Block &b : blocks_) b.clear();
    }
    // Whether a row or a column was added since clear(): the layout is not the last one's.
    bool grew() const {
        return std::any_of(blocks_.begin(), blocks_.end(), [](const Block &b) { return b.grew; });
    }

    // One line per disk with iostat's columns, ahead of the Storage counters.
    void addDisks(const std::vector<korvane::readings::DiskActivity> &disks) {
        for (const auto &d : disks) {
            Block &b = block("disks\x1fStorage", "Storage", rankOf("Storage", d.device));
            Row &row = b.row(d.device);
            const Number values[] = {d.readsPerSecond, d.writesPerSecond, d.readKBPerSecond, d.writeKBPerSecond,
                                     d.readAwait,      d.writeAwait,      d.queueSize,       d.utilization};
            for (size_t i = 0; i < std::size(values); ++i)
                b.set(row, b.column(korvane::readings::DiskActivityColumns[i]), format::fixed(values[i], 2),
                      isZero(values[i]));
        }
    }

    // One line per process, busiest first: the ten busiest by CPU and, when some did I/O, the
    // ten busiest by I/O; with --all every process in one block.
    void addProcesses(const std::vector<korvane::readings::ProcessActivity> &processes) {
        constexpr size_t Busiest = 10;
        const int rank = rankOf(korvane::readings::ProcessGroupName, "");
        if (processes.empty()) return;
        // First how many there are, and how many show fewer fields.
        const auto summary = korvane::readings::processSummary(processes);
        Block &counts = block("processes counts", "Processes", rank);
        counts.pairs = true;
        const std::pair<const char *, size_t> figures[] = {
            {"processes", summary.processes}, {"kernel threads", summary.kernelThreads},
            {"zombies", summary.zombies}, {"io not readable", summary.ioUnreadable},
            {"descriptors not readable", summary.descriptorsUnreadable}};
        for (const auto &[name, n] : figures) counts.set(counts.row(name), 0, std::to_string(n), n == 0);
        if (options_.all) {
            addProcessRows(block("processes", "Processes", rank), processes, processes.size());
            return;
        }
        addProcessRows(block("processes", "Top processes by CPU", rank), processes, Busiest);
        const auto byIo = korvane::readings::busiestByIo(processes);
        if (!byIo.empty())
            addProcessRows(block("processes io", "Top processes by I/O", rank), byIo, Busiest);
    }

    void addProcessRows(Block &b, const std::vector<korvane::readings::ProcessActivity> &processes, size_t most) {
        for (size_t i = 0; i < std::min(processes.size(), most); ++i) {
            const auto &p = processes[i];
            Row &row = b.row(p.name);
            const std::string cells[] = {format::percent(p.cpu),        format::percent(p.user),
                                         format::percent(p.system),     format::value(p.resident, "B"),
                                         format::rate(p.readRate, "B"), format::rate(p.writeRate, "B"),
                                         format::fixed(p.threads, 0)};
            const Number values[] = {p.cpu, p.user, p.system, p.resident, p.readRate, p.writeRate, p.threads};
            for (size_t c = 0; c < std::size(cells); ++c)
                b.set(row, b.column(korvane::readings::ProcessActivityColumns[c]), cells[c], isZero(values[c]));
        }
    }

    // Finds where the channel's values go (adding its block, row and columns), then fills them.
    Slot add(const Channel &c) {
        Slot slot = locate(c);
        fill(c, slot);
        return slot;
    }

    // The channel's values into the cells `slot` names.
    void fill(const Channel &c, Slot &slot) {
        if (slot.what == Slot::Skip) return;
        const Reading &r = c.reading;
        Block &b = blocks_[slot.block];
        Row &row = b.rows[slot.row];
        switch (slot.what) {
            case Slot::Skip: break;
            case Slot::Cell: {
                const Number shown = c.identity.kind == Kind::Level ? r.value : r.rate;
                const std::string &text = slot.cell.of(shown, [&c] {
                    bool zero = true;
                    return simpleCell(c, zero);
                });
                b.set(row, size_t(slot.column), text, isZero(shown));
                break;
            }
            case Slot::PerCpu: {
                const Number rate = r.rate;
                if (rate) row.total += *rate;
                row.zero = row.zero && isZero(rate);
                if (slot.column >= 0) b.set(row, size_t(slot.column), format::value(rate, ""), isZero(rate));
                break;
            }
            case Slot::States: {
                size_t column = 0;
                if (slot.values.size() < r.states.size()) slot.values.resize(r.states.size());
                for (size_t i = 0; i < r.states.size(); ++i) {
                    const auto &s = r.states[i];
                    column = b.column(s.name, column);
                    const std::string &text = slot.values[i].of(s.share, [&s] { return format::percent(s.share); });
                    b.set(row, column++, text, isZero(s.share));
                }
                break;
            }
            case Slot::Histogram: fillHistogram(c, b, row); break;
            case Slot::Array: {
                const bool counter = c.identity.kind == Kind::Counter && !r.rates.empty();
                char index[24];
                size_t column = 0;
                if (slot.rates != counter) {
                    slot.values.clear();
                    slot.rates = counter;
                }
                if (slot.values.size() < r.values.size()) slot.values.resize(r.values.size());
                for (size_t i = 0; i < r.values.size(); ++i, ++column) {
                    const char *end = std::to_chars(index, index + sizeof index, i).ptr;
                    column = b.column(std::string_view(index, size_t(end - index)), column);
                    const Number v = counter ? r.rates[i] : r.values[i];
                    const std::string &text = slot.values[i].of(v, [&] {
                        return counter ? format::rate(v, c.identity.baseUnit) : format::value(v, c.identity.baseUnit);
                    });
                    b.set(row, column, text, isZero(v));
                }
                break;
            }
        }
    }

    // The blocks in the report's order, once every block of the layout is there.
    void arrange() {
        order_.resize(blocks_.size());
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::stable_sort(order_.begin(), order_.end(),
                         [this](size_t a, size_t b) { return blocks_[a].rank < blocks_[b].rank; });
    }

    void render(std::string &out) {
        for (size_t i : order_) {
            Block &b = blocks_[i];
            if (b.perCpu)
                for (Row &r : b.rows) b.set(r, 0, format::value(r.total, ""), r.zero);
            if (b.pairs || (b.perCpu && !options_.all)) renderPairs(out, b);
            else renderTable(out, b);
        }
    }

private:
    uint32_t blockIndex(const std::string &key, const std::string &title, const Channel &c) {
        return blockIndex(key, title, rankOf(c.identity.group, c.identity.subgroup));
    }
    uint32_t blockIndex(const std::string &key, const std::string &title, int rank) {
        auto [at, added] = blockOf_.try_emplace(key, blocks_.size());
        if (added) {
            blocks_.emplace_back();
            blocks_.back().title = title;
            blocks_.back().rank = rank;
        }
        return uint32_t(at->second);
    }
    Block &block(const std::string &key, const std::string &title, int rank) {
        return blocks_[blockIndex(key, title, rank)];
    }

    Slot locate(const Channel &c) {
        const Reading &r = c.reading;
        if (!r.present || c.identity.group == korvane::readings::ProcessGroupName) return {};  // addProcesses
        switch (c.identity.format) {
            case KorvaneFormatSimple: return locateSimple(c);
            case KorvaneFormatState: {
                const std::string &name = c.identity.name;
                if (!options_.perCpu && isPerCpu(name)) return {};
                Slot slot{Slot::States};
                slot.block = blockIndex("states\x1f" + c.identity.group + "\x1f" + c.identity.subgroup, titleOf(c, true), c);
                slot.row = uint32_t(blocks_[slot.block].rowIndex(name == "cpu" ? "all" : name));
                return slot;
            }
            case KorvaneFormatHistogram: {
                Slot slot{Slot::Histogram};
                slot.block = blockIndex("histogram\x1f" + c.identity.group, titleOf(c, false), c);
                slot.row = uint32_t(blocks_[slot.block].rowIndex(c.identity.name));
                return slot;
            }
            case KorvaneFormatArray: {
                Slot slot{Slot::Array};
                slot.block = blockIndex("array\x1f" + c.identity.group + "\x1f" + c.identity.subgroup, titleOf(c, true), c);
                slot.row = uint32_t(blocks_[slot.block].rowIndex(c.identity.name));
                return slot;
            }
            default: return {};
        }
    }

    Slot locateSimple(const Channel &c) {
        // A disk shows in iostat's words (addDisks); its counters themselves with --all.
        if (c.identity.group == "Storage" && !options_.all) return {};
        std::string field;
        Slot slot{Slot::Cell};
        if (fieldOf(c, field)) {
            // One line per device of the group.
            slot.block = blockIndex("table\x1f" + c.identity.group, titleOf(c, false), c);
            Block &b = blocks_[slot.block];
            slot.row = uint32_t(b.rowIndex(c.identity.subgroup));
            slot.column = int64_t(b.column(field));
            return slot;
        }
        std::string cpu;
        const std::string &unit = c.identity.baseUnit;
        if (c.identity.kind == Kind::Counter && (unit.empty() || unit == "events" || unit == "packets") &&
            perCpuField(c.identity.name, cpu, field)) {
            // Per-CPU counts (softirqs): their sum over the CPUs, the kernel's own total, per
            // field; with --all also one column per CPU. Fifteen CPUs of ten softirq kinds would
            // otherwise take a screen of their own.
            slot.what = Slot::PerCpu;
            slot.block = blockIndex("percpu\x1f" + c.identity.group + "\x1f" + c.identity.subgroup,
                               titleOf(c, true) + (unit == "packets" ? " pkt/s" : " ops/s"), c);
            Block &b = blocks_[slot.block];
            if (b.columns.empty()) b.column("all");
            b.perCpu = true;
            slot.row = uint32_t(b.rowIndex(field));
            if (options_.all && options_.perCpu) slot.column = int64_t(b.column(cpu));
            return slot;
        }
        slot.block = blockIndex("pairs\x1f" + c.identity.group + "\x1f" + c.identity.subgroup, titleOf(c, true), c);
        Block &b = blocks_[slot.block];
        b.pairs = true;
        slot.row = uint32_t(b.rowIndex(c.identity.name));
        slot.column = 0;
        return slot;
    }

    void fillHistogram(const Channel &c, Block &b, Row &row) {
        const Reading &r = c.reading;
        const bool zero = isZero(r.count);
        b.set(row, b.column("count"), wholeNumber(r.count), zero);
        b.set(row, b.column("rate"), format::rate(r.countRate, ""), zero);
        b.set(row, b.column("mean"), format::value(r.mean(), c.identity.baseUnit), zero);
        // From a few values a percentile is a guess inside one bucket: the mean stands instead.
        const bool estimated = r.estimated();
        b.set(row, b.column("p50"), estimated ? "-" : format::value(r.percentile(0.5), c.identity.baseUnit), zero);
        b.set(row, b.column("p90"), estimated ? "-" : format::value(r.percentile(0.9), c.identity.baseUnit), zero);
        b.set(row, b.column("p99"), estimated ? "-" : format::value(r.percentile(0.99), c.identity.baseUnit), zero);
        // The bucket that holds the largest value: its upper bound, whatever the count.
        b.set(row, b.column("max"), format::value(r.maxBucket(), c.identity.baseUnit), zero);
    }

    // The rows of `b` the report shows, "all" first, into shown_.
    void shown(const Block &b) {
        shown_.clear();
        for (const Row &r : b.rows)
            if (options_.all || options_.named || !r.zero) shown_.push_back(&r);
        std::stable_partition(shown_.begin(), shown_.end(), [](const Row *r) { return r->label == "all"; });
    }

    void renderTable(std::string &out, const Block &b) {
        shown(b);
        const std::vector<const Row *> &rows = shown_;
        if (rows.empty()) return;
        size_t labelWidth = width(b.title);
        for (const Row *r : rows) labelWidth = std::max(labelWidth, width(r->label));
        // The columns that a shown row has a value in (UDP's fields are not TCP's).
        std::vector<size_t> &columns = columns_, &widths = widths_;
        columns.clear();
        widths.clear();
        for (size_t i = 0; i < b.columns.size(); ++i) {
            size_t w = 0;
            for (const Row *r : rows)
                if (i < r->cells.size() && !r->cells[i].empty()) w = std::max(w, width(r->cells[i]));
            if (w == 0) continue;
            columns.push_back(i);
            widths.push_back(std::max(w, width(b.columns[i])));
        }
        const std::vector<size_t> starts = bandStarts(widths, labelWidth);
        const std::string none;
        for (size_t band = 0; band < starts.size(); ++band) {
            const size_t first = starts[band], end = band + 1 < starts.size() ? starts[band + 1] : columns.size();
            appendLeft(out, b.title, labelWidth);
            for (size_t i = first; i < end; ++i) {
                pad(out, 2);
                appendRight(out, b.columns[columns[i]], widths[i]);
            }
            out += '\n';
            for (const Row *r : rows) {
                appendLeft(out, r->label, labelWidth);
                for (size_t i = first; i < end; ++i) {
                    pad(out, 2);
                    const size_t c = columns[i];
                    appendRight(out, c < r->cells.size() ? r->cells[c] : none, widths[i]);
                }
                out += '\n';
            }
        }
    }

    void renderPairs(std::string &out, const Block &b) {
        shown(b);
        const std::vector<const Row *> &rows = shown_;
        if (rows.empty()) return;
        const std::string none;
        size_t nameWidth = 0, valueWidth = 0;
        for (const Row *r : rows) {
            nameWidth = std::max(nameWidth, width(r->label));
            valueWidth = std::max(valueWidth, width(r->cells.empty() ? none : r->cells[0]));
        }
        const size_t pairWidth = 2 + nameWidth + 1 + valueWidth;
        const size_t perLine = std::max<size_t>(1, LineWidth / pairWidth);
        out += b.title;
        out += '\n';
        for (size_t i = 0; i < rows.size(); ++i) {
            pad(out, 2);
            appendLeft(out, rows[i]->label, nameWidth);
            pad(out, 1);
            appendRight(out, rows[i]->cells.empty() ? none : rows[i]->cells[0], valueWidth);
            if ((i + 1) % perLine == 0 || i + 1 == rows.size()) out += '\n';
        }
    }

    const ReportOptions &options_;
    std::vector<Block> blocks_;
    std::map<std::string, size_t, std::less<>> blockOf_;
    std::vector<size_t> order_;  // blocks_ in the report's order
    std::vector<const Row *> shown_;
    std::vector<size_t> columns_, widths_;
};

// What a channel's place in the report depends on: the same for every channel of two intervals
// means the same blocks, rows and columns.
struct Shape {
    bool present = false;
    Kind kind = Kind::Counter;
    uint8_t format = 0;
    std::string group, subgroup, name, baseUnit;

    bool same(const Channel &c) const {
        const auto &id = c.identity;
        return present == c.reading.present && kind == id.kind && format == id.format && name == id.name &&
               subgroup == id.subgroup && group == id.group && baseUnit == id.baseUnit;
    }
    static Shape of(const Channel &c) {
        const auto &id = c.identity;
        return {c.reading.present, id.kind, id.format, id.group, id.subgroup, id.name, id.baseUnit};
    }
};

}  // namespace

struct Report::Layout {
    explicit Layout(const ReportOptions &options) : options(options), builder(this->options) {}
    ReportOptions options;
    Builder builder;
    bool built = false;
    std::vector<Shape> shapes;   // by channel, of the interval the layout was built for
    std::vector<Slot> slots;     // by channel
    std::vector<std::string> disks;
};

Report::Report(const ReportOptions &options) : layout_(std::make_unique<Layout>(options)) {}
Report::~Report() = default;

void Report::append(std::string &out, const korvane::readings::Tick &tick) {
    char header[128];
    std::snprintf(header, sizeof header, "=== %s  interval %.3f s ===\n", wallClockText(tick.wallNanos).c_str(),
                  tick.seconds);
    out += header;
    Layout &l = *layout_;
    const korvane::readings::Table &table = *tick.table;
    const auto disks = korvane::readings::diskActivity(table);
    const auto processes = korvane::readings::processActivity(table);
    // The last interval's layout serves again when its channels and disks are this one's (the
    // processes come and go: with them the layout is built every interval).
    bool same = l.built && processes.empty() && l.shapes.size() == table.size() && l.disks.size() == disks.size();
    for (size_t i = 0; same && i < disks.size(); ++i) same = l.disks[i] == disks[i].device;
    for (size_t i = 0; same && i < table.size(); ++i) same = l.shapes[i].same(table[i]);
    if (same) {
        l.builder.clear();
        l.builder.addDisks(disks);
        for (size_t i = 0; i < table.size(); ++i) l.builder.fill(table[i], l.slots[i]);
        // A state or a value of an array that the last interval did not have: built anew.
        same = !l.builder.grew();
    }
    if (!same) {
        l.builder.reset();
        l.builder.addDisks(disks);
        l.builder.addProcesses(processes);
        l.slots.clear();
        for (const Channel &c : table) l.slots.push_back(l.builder.add(c));
        l.builder.arrange();
        l.built = processes.empty();
        l.shapes.clear();
        l.disks.clear();
        if (l.built) {
            for (const Channel &c : table) l.shapes.push_back(Shape::of(c));
            for (const auto &d : disks) l.disks.push_back(d.device);
        }
    }
    l.builder.render(out);
}

void appendReport(std::string &out, const korvane::readings::Tick &tick, const ReportOptions &options) {
    Report(options).append(out, tick);
}

}  // namespace korvane::views
