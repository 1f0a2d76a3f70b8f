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
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <map>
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

    size_t column(const std::string &name) {
        auto [at, added] = columnOf.try_emplace(name, columns.size());
        if (added) columns.push_back(name);
        return at->second;
    }
    Row &row(const std::string &label) {
        auto [at, added] = rowOf.try_emplace(label, rows.size());
        if (added) rows.push_back(Row{label, {}, true});
        return rows[at->second];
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

class Builder {
public:
    explicit Builder(const ReportOptions &options) : options_(options) {}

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
        if (!byIo.empty()) addProcessRows(block("processes io", "Top processes by I/O", rank), byIo, Busiest);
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

    void add(const Channel &c) {
        const Reading &r = c.reading;
        if (!r.present || c.identity.group == korvane::readings::ProcessGroupName) return;  // addProcesses
        switch (c.identity.format) {
            case KorvaneFormatSimple: addSimple(c); break;
            case KorvaneFormatState: addStates(c); break;
            case KorvaneFormatHistogram: addHistogram(c); break;
            case KorvaneFormatArray: addArray(c); break;
            default: break;
        }
    }

    void render(std::string &out) {
        std::stable_sort(blocks_.begin(), blocks_.end(), [](const Block &a, const Block &b) { return a.rank < b.rank; });
        for (Block &b : blocks_) {
            if (b.perCpu)
                for (Row &r : b.rows) b.set(r, 0, format::value(r.total, ""), r.zero);
            if (b.pairs || (b.perCpu && !options_.all)) renderPairs(out, b);
            else renderTable(out, b);
        }
    }

private:
    Block &block(const std::string &key, const std::string &title, const Channel &c) {
        return block(key, title, rankOf(c.identity.group, c.identity.subgroup));
    }
    Block &block(const std::string &key, const std::string &title, int rank) {
        auto [at, added] = blockOf_.try_emplace(key, blocks_.size());
        if (added) {
            blocks_.emplace_back();
            blocks_.back().title = title;
            blocks_.back().rank = rank;
        }
        return blocks_[at->second];
    }

    void addSimple(const Channel &c) {
        bool zero = true;
        std::string cell = simpleCell(c, zero);
        std::string field;
        // A disk shows in iostat's words (addDisks); its counters themselves with --all.
        if (c.identity.group == "Storage" && !options_.all) return;
        if (fieldOf(c, field)) {
            // One line per device of the group.
            Block &b = block("table\x1f" + c.identity.group, titleOf(c, false), c);
            b.set(b.row(c.identity.subgroup), b.column(field), std::move(cell), zero);
            return;
        }
        std::string cpu;
        const std::string &unit = c.identity.baseUnit;
        if (c.identity.kind == Kind::Counter && (unit.empty() || unit == "events" || unit == "packets") &&
            perCpuField(c.identity.name, cpu, field)) {
            // Per-CPU counts (softirqs): their sum over the CPUs, the kernel's own total, per
            // field; with --all also one column per CPU. Fifteen CPUs of ten softirq kinds would
            // otherwise take a screen of their own.
            Block &b = block("percpu\x1f" + c.identity.group + "\x1f" + c.identity.subgroup,
                             titleOf(c, true) + (unit == "packets" ? " pkt/s" : " ops/s"), c);
            if (b.columns.empty()) b.column("all");
            b.perCpu = true;
            Row &row = b.row(field);
            const Number rate = c.reading.rate;
            if (rate) row.total += *rate;
            row.zero = row.zero && isZero(rate);
            if (options_.all && options_.perCpu) b.set(row, b.column(cpu), format::value(rate, ""), isZero(rate));
            return;
        }
        Block &b = block("pairs\x1f" + c.identity.group + "\x1f" + c.identity.subgroup, titleOf(c, true), c);
        b.pairs = true;
        b.set(b.row(c.identity.name), 0, std::move(cell), zero);
    }

    void addStates(const Channel &c) {
        const std::string &name = c.identity.name;
        if (!options_.perCpu && isPerCpu(name)) return;
        Block &b = block("states\x1f" + c.identity.group + "\x1f" + c.identity.subgroup, titleOf(c, true), c);
        Row &row = b.row(name == "cpu" ? "all" : name);
        for (const auto &s : c.reading.states) b.set(row, b.column(s.name), format::percent(s.share), isZero(s.share));
    }

    void addHistogram(const Channel &c) {
        const Reading &r = c.reading;
        Block &b = block("histogram\x1f" + c.identity.group, titleOf(c, false), c);
        Row &row = b.row(c.identity.name);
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

    void addArray(const Channel &c) {
        const Reading &r = c.reading;
        Block &b = block("array\x1f" + c.identity.group + "\x1f" + c.identity.subgroup, titleOf(c, true), c);
        Row &row = b.row(c.identity.name);
        const bool counter = c.identity.kind == Kind::Counter && !r.rates.empty();
        for (size_t i = 0; i < r.values.size(); ++i) {
            const size_t column = b.column(std::to_string(i));
            if (counter) {
                b.set(row, column, format::rate(r.rates[i], c.identity.baseUnit), isZero(r.rates[i]));
            } else {
                b.set(row, column, format::value(r.values[i], c.identity.baseUnit), isZero(r.values[i]));
            }
        }
    }

    std::vector<const Row *> shown(const Block &b) const {
        std::vector<const Row *> rows;
        for (const Row &r : b.rows)
            if (options_.all || options_.named || !r.zero) rows.push_back(&r);
        // "all" first.
        std::stable_partition(rows.begin(), rows.end(), [](const Row *r) { return r->label == "all"; });
        return rows;
    }

    void renderTable(std::string &out, const Block &b) const {
        const std::vector<const Row *> rows = shown(b);
        if (rows.empty()) return;
        size_t labelWidth = width(b.title);
        for (const Row *r : rows) labelWidth = std::max(labelWidth, width(r->label));
        // The columns that a shown row has a value in (UDP's fields are not TCP's).
        std::vector<size_t> columns, widths;
        for (size_t i = 0; i < b.columns.size(); ++i) {
            size_t w = 0;
            for (const Row *r : rows)
                if (i < r->cells.size() && !r->cells[i].empty()) w = std::max(w, width(r->cells[i]));
            if (w == 0) continue;
            columns.push_back(i);
            widths.push_back(std::max(w, width(b.columns[i])));
        }
        const std::vector<size_t> starts = bandStarts(widths, labelWidth);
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
                    appendRight(out, c < r->cells.size() ? r->cells[c] : std::string(), widths[i]);
                }
                out += '\n';
            }
        }
    }

    void renderPairs(std::string &out, const Block &b) const {
        const std::vector<const Row *> rows = shown(b);
        if (rows.empty()) return;
        size_t nameWidth = 0, valueWidth = 0;
        for (const Row *r : rows) {
            nameWidth = std::max(nameWidth, width(r->label));
            valueWidth = std::max(valueWidth, width(r->cells.empty() ? std::string() : r->cells[0]));
        }
        const size_t pairWidth = 2 + nameWidth + 1 + valueWidth;
        const size_t perLine = std::max<size_t>(1, LineWidth / pairWidth);
        out += b.title;
        out += '\n';
        for (size_t i = 0; i < rows.size(); ++i) {
            pad(out, 2);
            appendLeft(out, rows[i]->label, nameWidth);
            pad(out, 1);
            appendRight(out, rows[i]->cells.empty() ? std::string() : rows[i]->cells[0], valueWidth);
            if ((i + 1) % perLine == 0 || i + 1 == rows.size()) out += '\n';
        }
    }

    const ReportOptions &options_;
    std::vector<Block> blocks_;
    std::map<std::string, size_t, std::less<>> blockOf_;
};

}  // namespace

void appendReport(std::string &out, const korvane::readings::Tick &tick, const ReportOptions &options) {
    char header[128];
    std::snprintf(header, sizeof header, "=== %s  interval %.3f s ===\n", wallClockText(tick.wallNanos).c_str(),
                  tick.seconds);
    out += header;
    Builder builder(options);
    builder.addDisks(korvane::readings::diskActivity(*tick.table));
    builder.addProcesses(korvane::readings::processActivity(*tick.table));
    for (const Channel &c : *tick.table) builder.add(c);
    builder.render(out);
}

}  // namespace korvane::views
