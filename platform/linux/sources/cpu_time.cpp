// CPU time from /proc/stat: one state channel per CPU and one for all CPUs, residency in clock
// ticks. The kernel counts guest time inside user and nice; here user and nice are without it
// and guest and guest_nice are states of their own, so the states still add up to the time.
// Beside them, from the same read: interrupts, context switches and forks (counters), runnable
// and blocked tasks (levels).
#include <unistd.h>

#include <algorithm>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

const char *const StateNames[CpuStateCount] = {"user",   "nice", "system",  "idle",  "iowait",
                                               "irq",    "softirq", "steal", "guest", "guest_nice"};

// Their IDs, made once rather than from the names on every update.
const struct StateIDs {
    uint64_t id[CpuStateCount];
    StateIDs() {
        for (int s = 0; s < CpuStateCount; ++s) id[s] = tagID(StateNames[s]);
    }
} stateIDs;

enum Extra { Interrupts, ContextSwitches, Forks, Running, Blocked, ExtraCount };
const Field Extras[ExtraCount] = {
    {"interrupts", UnitEvents, Kind::Counter, "Events", "intr"},
    {"context switches", UnitEvents, Kind::Counter, "Events", "ctxt"},
    {"forks", UnitEvents, Kind::Counter, "Events", "forks"},
    {"runnable tasks", UnitNone, Kind::Level, "Tasks", "running"},
    {"blocked tasks", UnitNone, Kind::Level, "Tasks", "blocked"},
};

uint64_t ticksPerSecond() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? uint64_t(ticks) : 100;
}

// Made on first use: the clock tick is the running system's.
const StateShape &shape() {
    static const StateShape shape = {"KorvaneCPUTime", "CPU",  "Time", unitSecondsDividedBy(ticksPerSecond()),
                                     CategoryCPU,      Extras, ExtraCount};
    return shape;
}

class CpuTimeSource final : public FileSource<StateSource> {
public:
    using FileSource::FileSource;
    void stateNames(std::vector<std::pair<uint64_t, std::string>> &names) const override {
        for (const char *name : StateNames) names.emplace_back(tagID(name), name);
    }
};

bool single(Line &line, uint64_t *extras, int field) {
    uint64_t value;
    if (line.count(value)) extras[field] = value;
    return true;
}

}  // namespace

bool parseProcStat(std::string_view text, StateSets &sets, Memo &) {
    Lines lines(text);
    Line line;
    uint64_t *extras = sets.row("");
    bool any = false;
    while (lines.next(line)) {
        const std::string_view key = line.field();
        if (key.size() >= 3 && key.substr(0, 3) == "cpu") {
            uint64_t number;
            if (key.size() > 3 && (key.size() > 8 || !parseCount(key.substr(3), number))) continue;
            // user nice system idle iowait irq softirq steal guest guest_nice; older kernels
            // stop after steal (2.6.33), guest (2.6.24) or guest_nice (2.6.33).
            uint64_t t[CpuStateCount] = {};
            int columns = 0;
            bool bad = false;
            for (std::string_view f = line.field(); !f.empty() && !bad; f = line.field())
                bad = columns == CpuStateCount || !parseCount(f, t[columns++]);
            if (bad || columns < 7) continue;
            const uint64_t guest = std::min(t[8], t[0]), guestNice = std::min(t[9], t[1]);
            t[0] -= guest;
            t[1] -= guestNice;
            t[8] = guest;
            t[9] = guestNice;
            StateValues values;
            if (!sets.set(key, tagID(key), CpuStateCount, values)) continue;
            for (int s = 0; s < CpuStateCount; ++s) {
                values.ids[s] = stateIDs.id[s];
                values.residency[s] = t[s];
            }
            any = true;
        } else if (key == "intr") {
            single(line, extras, Interrupts);  // the total; the per-IRQ counts after it are not read
        } else if (key == "ctxt") {
            single(line, extras, ContextSwitches);
        } else if (key == "processes") {
            single(line, extras, Forks);
        } else if (key == "procs_running") {
            single(line, extras, Running);
        } else if (key == "procs_blocked") {
            single(line, extras, Blocked);
        }
    }
    return any;
}

std::unique_ptr<HostDriver> makeCpuTimeDriver(const Root &root) {
    auto source = std::make_unique<CpuTimeSource>(File::whole(root.path("/proc/stat")), shape(), parseProcStat);
    return makeStateDriver(root, std::move(source));
}

}  // namespace qel_linux
