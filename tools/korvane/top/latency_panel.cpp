// korvane top: the latency strip (see latency_panel.h).
#include "latency_panel.h"

#include <algorithm>
#include <cctype>

#include "readings/format.h"
#include "render.h"

namespace korvane_top {

namespace fmt = korvane::readings::format;
using korvane::readings::Channel;
using korvane::readings::Number;

namespace {

// Collects latency histograms into a LatencyModel and later lays them out as one text panel.
// addLatency runs once per channel while the model is built, and its result tells the caller
// whether the channel is taken or belongs elsewhere. A disk's reads and writes come as separate
// channels, so its entry is made by the first and completed by the second. latencyPanel then only
// reads the finished model.
std::string lower(std::string text) {
    for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

LatencyFigures figures(const korvane::readings::Reading &r) {
    return {r.count, r.countRate, r.percentile(0.5), r.percentile(0.99), r.maxBucket()};
}

// Right-aligns by code points, not bytes, so a multi-byte character does not shift the columns.
// Text wider than the cell is returned uncut and pushes the later cells to the right.
std::string pad(const std::string &text, std::size_t width) {
    const std::size_t n = textWidth(text);
    return n >= width ? text : std::string(width - n, ' ') + text;
}

std::string perSecond(const Number &rate) { return rate ? fmt::value(rate, "") + "/s" : std::string("-"); }

// A direction's four cells; dashes for a direction without counts this interval.
std::string cells(const LatencyFigures &f) {
    // Both branches use the widths 9, 8, 8 and 9, which the header in latencyPanel repeats; change
    // them together.
    if (!f.count || *f.count <= 0)
        return pad("-", 9) + pad("-", 8) + pad("-", 8) + pad(perSecond(f.rate), 9);
    return pad(fmt::value(f.p50, "s"), 9) + pad(fmt::value(f.p99, "s"), 8) + pad(fmt::value(f.max, "s"), 8) +
           pad(perSecond(f.rate), 9);
}

bool counted(const LatencyFigures &f) { return f.count && *f.count > 0; }

}  // namespace

bool addLatency(LatencyModel &latency, const Channel &c) {
    const auto &id = c.identity;
    if (lower(id.group) != "latency" || id.format != KorvaneFormatHistogram) return false;
    // Set even for channels that give no row, so the panel appears as soon as the group has a
    // histogram.
    latency.present = true;
    const std::string subgroup = lower(id.subgroup), name = lower(id.name);
    if (subgroup == "run queue") {
        if (name == "host") latency.runQueue = figures(c.reading), latency.hasRunQueue = true;
        return true;  // the CPUs' own histograms are left to the report
    }
    // "vda read", "vda write" under the disk's subgroup.
    const std::size_t space = name.rfind(' ');
    // "vda read" splits at index 3 into the direction "read"; a name without a space is taken
    // whole.
    const std::string direction = space == std::string::npos ? name : name.substr(space + 1);
    // Still true for an unknown direction, which keeps the channel out of the caller's general
    // histogram list.
    if (direction != "read" && direction != "write") return true;
    // Cut from the original name to keep its case. The index found in the lowered copy fits
    // because lower() changes bytes in place.
    const std::string disk = id.subgroup.empty() ? id.name.substr(0, space) : id.subgroup;
    auto at = std::find_if(latency.disks.begin(), latency.disks.end(), [&](const LatencyDisk &d) { return d.name == disk; });
    // Inserting may move the vector's storage, so the iterator must be taken from insert().
    if (at == latency.disks.end()) at = latency.disks.insert(latency.disks.end(), LatencyDisk{disk, {}, {}});
    (direction == "read" ? at->read : at->write) = figures(c.reading);
    return true;
}

void latencyPanel(const Model &model, std::size_t, const Style &, std::vector<Panel> &out) {
    const LatencyModel &latency = model.latency;
    if (!latency.present) return;
    Panel panel{"Latency", {}, {}, 1};
    // The "write p50" cell is 10 wide: the 9 of its column plus the space that the rows put
    // between reads and writes.
    panel.header.push_back({{fitText("Latency", 9) + pad("read p50", 9) + pad("p99", 8) + pad("max", 8) +
                                 pad("reads/s", 9) + pad("write p50", 10) + pad("p99", 8) + pad("max", 8) +
                                 pad("writes/s", 9),
                             Plain, true}});
    std::size_t idle = 0;
    for (const LatencyDisk &disk : latency.disks) {
        // A disk is folded into the idle count if neither direction counted anything. With one
        // active direction it keeps its line, and the other shows dashes.
        if (!counted(disk.read) && !counted(disk.write)) {
            ++idle;
            continue;
        }
        panel.body.push_back({{fitText(" " + disk.name, 9) + cells(disk.read) + " " + cells(disk.write), Plain, false}});
    }
    if (idle > 0)
        panel.body.push_back({{" " + std::to_string(idle) + (idle == 1 ? " idle disk" : " idle disks") + " not shown",
                               Plain, false}});
    // The line stays when nothing waited, with a note in place of figures, so the panel's height
    // does not jump between intervals.
    if (latency.hasRunQueue) {
        const LatencyFigures &q = latency.runQueue;
        std::string text = " run queue (host)";
        if (counted(q))
            text += "  p50 " + fmt::value(q.p50, "s") + "  p99 " + fmt::value(q.p99, "s") + "  max " +
                    fmt::value(q.max, "s") + "  " + perSecond(q.rate);
        else
            text += "  no waits this interval";
        panel.body.push_back({{text, Plain, false}});
    }
    out.push_back(std::move(panel));
}

}  // namespace korvane_top
