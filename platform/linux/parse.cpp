// Parsers of the kernel's statistics files.
#include "linux/parse.h"

#include <charconv>

namespace qel_linux {

// Turns the text of kernel statistics files into plain structs, without keeping any state between
// calls. Each parser cuts the text with splitLines(), cuts lines with splitFields() and converts
// numbers with parseCount(). The pieces are views into the caller's text, which must outlive them,
// while the structs own copies of their names. A malformed line usually costs just that line, but
// parseTransTable() gives up the whole table, as its sums would be wrong with a row missing.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The whole field must be digits: "12kB", "+5" and "-1" give nullopt, and so does a number above
// 2^64 - 1, rather than a wrapped value.
std::optional<uint64_t> parseCount(std::string_view field) {
    if (field.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, 10);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

namespace {

// Reads fields[first..first+n) as counts into out; false if any is missing or malformed.
bool readCounts(const std::vector<std::string_view> &fields, size_t first, size_t n, uint64_t *out) {
    // Checked before any indexing. A bad count further on can leave out partly written, so callers
    // drop the record when this fails.
    if (fields.size() < first + n) return false;
    for (size_t i = 0; i < n; ++i) {
        auto v = parseCount(fields[first + i]);
        if (!v) return false;
        out[i] = *v;
    }
    return true;
}

// Takes the first number after the key; on the intr line that is the total, and the per-interrupt
// counts after it are ignored.
std::optional<uint64_t> singleCount(const std::vector<std::string_view> &fields) {
    return fields.size() >= 2 ? parseCount(fields[1]) : std::nullopt;
}

}  // namespace

ProcStat parseProcStat(std::string_view text) {
    ProcStat stat;
    for (std::string_view line : splitLines(text)) {
        auto fields = splitFields(line);
        if (fields.empty()) continue;
        std::string_view key = fields[0];
        if (key.substr(0, 3) == "cpu") {
            std::string_view suffix = key.substr(3);
            // Accepts "cpu" and "cpu12" but not a key such as "cpufreq".
            if (!suffix.empty() && !parseCount(suffix)) continue;
            CpuTimes cpu;
            cpu.name = std::string(key);
            // Kernels before 2.6.33 have no steal column; count it as 0 then.
            const size_t columns = fields.size() == 8 ? 7 : CpuStateCount;
            // Starts at 1 to step over the name. Columns after the eighth are ignored, and a line
            // with fewer than seven counts is left out.
            if (readCounts(fields, 1, columns, cpu.ticks))
                stat.cpus.push_back(std::move(cpu));
        } else if (key == "intr") {
            stat.interrupts = singleCount(fields);
        } else if (key == "ctxt") {
            stat.contextSwitches = singleCount(fields);
        } else if (key == "processes") {
            stat.forks = singleCount(fields);
        }
    }
    return stat;
}

std::vector<NetDevice> parseNetDev(std::string_view text) {
    std::vector<NetDevice> devices;
    for (std::string_view line : splitLines(text)) {
        // The colon is the divider because a counter may follow it without a blank: "eth0:123"
        // still gives the name eth0 and a first count of 123.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto nameFields = splitFields(line.substr(0, colon));
        if (nameFields.size() != 1 || nameFields[0].find('|') != std::string_view::npos) continue;
        auto fields = splitFields(line.substr(colon + 1));
        NetDevice device;
        device.name = std::string(nameFields[0]);
        // Fields 0 to 7 are the receive counters and 8 to 15 the transmit counters, so both halves
        // must parse before the device is kept.
        if (fields.size() < 16 || !readCounts(fields, 0, 8, device.receive) ||
            !readCounts(fields, 8, 8, device.transmit))
            continue;
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<DiskStats> parseDiskStats(std::string_view text) {
    std::vector<DiskStats> disks;
    for (std::string_view line : splitLines(text)) {
        auto fields = splitFields(line);
        // major minor name reads merged sectors ms writes merged sectors ms inflight io_ms ...
        uint64_t v[11];
        // Three leading fields and eleven counts make 14; further columns are ignored. v[k] is
        // field k + 3, so v[9], the I/O time, is field 12.
        if (fields.size() < 14 || !parseCount(fields[0]) || !parseCount(fields[1]) ||
            !readCounts(fields, 3, 11, v))
            continue;
        DiskStats disk;
        disk.name = std::string(fields[2]);
        disk.reads = v[0];
        disk.sectorsRead = v[2];
        disk.writes = v[4];
        disk.sectorsWritten = v[6];
        disk.ioMillis = v[9];
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<MemField> parseMemInfo(std::string_view text) {
    std::vector<MemField> fieldsOut;
    for (std::string_view line : splitLines(text)) {
        size_t colon = line.find(':');
        // A colon in first place would give an empty key.
        if (colon == 0 || colon == std::string_view::npos) continue;
        auto fields = splitFields(line.substr(colon + 1));
        if (fields.size() != 2 || fields[1] != "kB") continue;
        auto value = parseCount(fields[0]);
        if (!value) continue;
        fieldsOut.push_back({std::string(line.substr(0, colon)), *value});
    }
    return fieldsOut;
}

std::vector<BuddyZone> parseBuddyInfo(std::string_view text) {
    std::vector<BuddyZone> zones;
    for (std::string_view line : splitLines(text)) {
        auto fields = splitFields(line);
        // Node 0, zone Normal n0 n1 ...
        if (fields.size() < 5 || fields[0] != "Node" || fields[2] != "zone") continue;
        std::string_view node = fields[1];
        if (node.empty() || node.back() != ',' || !parseCount(node.substr(0, node.size() - 1))) continue;
        BuddyZone zone;
        zone.name = "node" + std::string(node.substr(0, node.size() - 1)) + " " + std::string(fields[3]);
        bool ok = true;
        // Stops at the first bad count and drops the zone. Skipping just that count would shift
        // the later ones, whose position is their order.
        for (size_t i = 4; i < fields.size() && ok; ++i) {
            auto v = parseCount(fields[i]);
            ok = v.has_value();
            if (ok) zone.freeBlocks.push_back(*v);
        }
        if (ok) zones.push_back(std::move(zone));
    }
    return zones;
}

// A line "some avg10=0.00 total=1234" sets someTotal to 1234. A total that is absent stays
// nullopt, which callers can tell from a stall time of 0.
Pressure parsePressure(std::string_view text) {
    Pressure pressure;
    for (std::string_view line : splitLines(text)) {
        auto fields = splitFields(line);
        if (fields.empty()) continue;
        std::optional<uint64_t> total;
        // Found by prefix, so the number of averages before it does not matter.
        for (std::string_view f : fields)
            if (f.substr(0, 6) == "total=") total = parseCount(f.substr(6));
        if (!total) continue;
        if (fields[0] == "some") pressure.someTotal = total;
        else if (fields[0] == "full") pressure.fullTotal = total;
    }
    return pressure;
}

std::vector<FrequencyTime> parseTimeInState(std::string_view text) {
    std::vector<FrequencyTime> rows;
    for (std::string_view line : splitLines(text)) {
        auto fields = splitFields(line);
        if (fields.size() != 2) continue;
        auto f = parseCount(fields[0]), t = parseCount(fields[1]);
        // Drops rows with frequency 0 but keeps those with time 0, a frequency that has not been
        // used.
        if (f && t && *f != 0) rows.push_back({*f, *t});
    }
    return rows;
}

std::optional<std::vector<uint64_t>> parseTransTable(std::string_view text,
                                                     const std::vector<uint64_t> &frequencies) {
    // "   From  :    To" / "         :  f1  f2 ..." / "  f1:  n11  n12 ..." ...
    std::vector<uint64_t> columns;
    // Sums each column over all rows. For frequencies 100 and 200 with rows "100: 0 3" and "200: 4
    // 0", the result is {4, 3}: four transitions into 100 and three into 200.
    std::vector<uint64_t> into(frequencies.size(), 0);
    size_t rows = 0;
    for (std::string_view line : splitLines(text)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto left = splitFields(line.substr(0, colon));
        auto right = splitFields(line.substr(colon + 1));
        // Nothing before the colon marks the header row that names the columns.
        if (left.empty()) {
            columns.clear();
            for (std::string_view f : right) {
                auto v = parseCount(f);
                if (!v) return std::nullopt;
                columns.push_back(*v);
            }
            // The order must match as well, because into[j] is returned as the count for
            // frequencies[j].
            if (columns != frequencies) return std::nullopt;
            continue;
        }
        if (left.size() != 1 || !parseCount(left[0])) continue;  // the "From : To" line
        // Also rejects a data row that comes before the header.
        if (columns.empty() || right.size() != columns.size()) return std::nullopt;
        for (size_t j = 0; j < right.size(); ++j) {
            auto v = parseCount(right[j]);
            if (!v) return std::nullopt;
            into[j] += *v;
        }
        ++rows;
    }
    // A table cut off after some rows would give sums that are too low, so the row count must
    // match too.
    if (columns.empty() || rows != frequencies.size()) return std::nullopt;
    return into;
}

}  // namespace qel_linux
