// The process table's arrays over an interval, by process.
#include "readings/processes.h"

#include <algorithm>
#include <unordered_map>

#include "readings/selection.h"

namespace korvane::readings {

const char *const ProcessActivityColumns[7] = {"cpu", "user", "system", "resident", "read", "write", "threads"};

namespace {

// The arrays' values the view needs, by the order the process table publishes them.
Number at(const std::vector<Number> &values, size_t i) { return i < values.size() ? values[i] : Number(); }
Number perSecond(const Reading &r, size_t i) {
    const Number change = at(r.changes, i);
    return change && r.seconds > 0 ? Number(*change / r.seconds) : Number();
}

}  // namespace

std::vector<ProcessActivity> processActivity(const Table &table) {
    std::vector<ProcessActivity> out;
    std::unordered_map<int64_t, size_t> byPid;
    for (const Channel &c : table) {
        const Identity &id = c.identity;
        const Reading &r = c.reading;
        if (id.group != ProcessGroupName || id.format != KorvaneFormatArray || !r.present || !r.interval) continue;
        const int64_t pid = int64_t(uint64_t(id.channelID) >> 40);
        auto [found, added] = byPid.try_emplace(pid, out.size());
        if (added) {
            out.emplace_back();
            out.back().pid = pid;
            out.back().name = id.name;
        }
        ProcessActivity &p = out[found->second];
        if (id.subgroup == "cpu time") {
            p.user = perSecond(r, 0);
            p.system = perSecond(r, 1);
            if (p.user && p.system) p.cpu = *p.user + *p.system;
        } else if (id.subgroup == "memory") {
            p.resident = at(r.values, 0);
        } else if (id.subgroup == "io") {
            p.readRate = perSecond(r, 0);
            p.writeRate = perSecond(r, 1);
            if (p.readRate && p.writeRate) p.io = *p.readRate + *p.writeRate;
        } else if (id.subgroup == "process") {
            p.threads = at(r.values, 3);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const ProcessActivity &a, const ProcessActivity &b) {
        if (a.cpu.has_value() != b.cpu.has_value()) return a.cpu.has_value();
        if (a.cpu && *a.cpu != *b.cpu) return *a.cpu > *b.cpu;
        return a.pid < b.pid;
    });
    return out;
}

std::vector<ProcessActivity> busiestByIo(const std::vector<ProcessActivity> &processes) {
    std::vector<ProcessActivity> out;
    for (const ProcessActivity &p : processes)
        if (p.io && *p.io > 0) out.push_back(p);
    std::stable_sort(out.begin(), out.end(), [](const ProcessActivity &a, const ProcessActivity &b) {
        return *a.io != *b.io ? *a.io > *b.io : a.pid < b.pid;
    });
    return out;
}

}  // namespace korvane::readings
