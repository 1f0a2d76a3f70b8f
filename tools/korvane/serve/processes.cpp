// The process table's series: members read from each sampling's table, summed into their
// command-name and cgroup groups, and the named processes on their own.
#include "serve/processes.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "readings/selection.h"

namespace korvane_serve {

using korvane::readings::Channel;
using korvane::readings::Number;
using korvane::readings::Table;

namespace {

// NaN stands for a value that was not read. The sums test for it with isnan, so that one missing
// reading does not turn a whole group's total into NaN.
constexpr double Absent = std::numeric_limits<double>::quiet_NaN();

// The values are single bits, so that one family can list several scopes in its mask.
enum Scope : uint8_t { ByComm = 1, ByCgroup = 2, Named = 4 };
// Counter and Gauge use the definition's index into the member or group arrays; Count and Oldest
// ignore it.
enum class Source : uint8_t { Counter, Gauge, Count, Oldest };

struct SeriesDef {
    Source source;
    int index;
    // Both strings are appended to the series without escaping, so they must be plain literals.
    const char *label = nullptr, *value = nullptr;  // one more label, when the family has two series
};

struct FamilyDef {
    const char *name;  // after korvane_process_, korvane_process_group_ or korvane_process_cgroup_
    MetricType type;
    uint8_t scopes;
    // The text of scopeHelp follows after a blank, as in "Threads of the processes of a command
    // name"; the entries that end in a comma are worded for that.
    const char *help;  // of a group's sum; a named process's series are its own
    SeriesDef series[2];
    // An entry with two series must give 2 here, else its second series is not written.
    int seriesCount = 1;
};

using P = ProcessExporter;

// The name of a counter must end in "_total" and that of a gauge must not: PlanBuilder sees only
// the names and tells the type from that ending when it reserves them.
const FamilyDef Families[] = {
    {"context_switches_total", MetricType::Counter, ByComm | Named, "Context switches by kind",
     {{Source::Counter, P::Voluntary, "ctxswitch", "voluntary"}, {Source::Counter, P::Involuntary, "ctxswitch", "nonvoluntary"}}, 2},
    {"cpu_seconds_total", MetricType::Counter, ByComm | ByCgroup | Named, "CPU time in seconds by mode",
     {{Source::Counter, P::CpuUser, "mode", "user"}, {Source::Counter, P::CpuSystem, "mode", "system"}}, 2},
    {"major_page_faults_total", MetricType::Counter, ByComm | Named, "Major page faults", {{Source::Counter, P::MajorFaults}}},
    {"minor_page_faults_total", MetricType::Counter, ByComm | Named, "Minor page faults", {{Source::Counter, P::MinorFaults}}},
    {"oldest_start_time_seconds", MetricType::Gauge, ByComm, "Oldest start time, as a Unix time in seconds,",
     {{Source::Oldest, 0}}},
    {"open_fds", MetricType::Gauge, ByComm | Named, "Open file descriptors", {{Source::Gauge, P::Descriptors}}},
    {"processes", MetricType::Gauge, ByComm | ByCgroup, "Count", {{Source::Count, 0}}},
    {"read_bytes_total", MetricType::Counter, ByComm | Named, "Bytes read from storage", {{Source::Counter, P::ReadBytes}}},
    {"resident_bytes", MetricType::Gauge, ByComm | ByCgroup | Named, "Resident memory in bytes", {{Source::Gauge, P::Resident}}},
    {"start_time_seconds", MetricType::Gauge, Named, "Start time, as a Unix time in seconds,", {{Source::Oldest, 0}}},
    {"swap_bytes", MetricType::Gauge, ByComm | Named, "Swapped-out memory in bytes", {{Source::Gauge, P::Swap}}},
    {"threads", MetricType::Gauge, ByComm | Named, "Threads", {{Source::Gauge, P::Threads}}},
    {"virtual_bytes", MetricType::Gauge, ByComm | Named, "Virtual memory size in bytes", {{Source::Gauge, P::Virtual}}},
    {"written_bytes_total", MetricType::Counter, ByComm | Named, "Bytes written to storage", {{Source::Counter, P::WrittenBytes}}},
};

constexpr Scope Scopes[] = {Named, ByCgroup, ByComm};
const char *scopePrefix(Scope scope) {
    return scope == Named ? "korvane_process_" : scope == ByCgroup ? "korvane_process_cgroup_" : "korvane_process_group_";
}
// Only the group counters carry the totals of processes that left. Gauges describe living members,
// and a named process's series end with the process.
std::string scopeHelp(Scope scope, MetricType type) {
    if (scope == Named) return "of a process that --process names";
    std::string help = scope == ByCgroup ? "of the processes of a cgroup" : "of the processes of a command name";
    if (type == MetricType::Counter) help += ", with what the processes that left used";
    return help;
}

// The names cover every scope whatever the options are, so a family that is switched off still
// keeps its name reserved.
std::vector<std::string> allFamilyNames() {
    std::vector<std::string> names;
    for (Scope scope : Scopes)
        for (const FamilyDef &def : Families)
            if (def.scopes & scope) names.push_back(std::string(scopePrefix(scope)) + def.name);
    return names;
}

const std::vector<std::string> &familyNames() {
    static const std::vector<std::string> names = allFamilyNames();
    return names;
}

// The Unix time of the boot. The nanosecond difference may be negative and needs no borrow:
// 1000.25 s of real time less 10.75 s since boot gives 990 + (-0.5) = 989.5.
double bootTime() {
    timespec real{}, boot{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return double(real.tv_sec - boot.tv_sec) + double(real.tv_nsec - boot.tv_nsec) * 1e-9;
}

// Adds one pair, after a comma when there are pairs already, so that calls in a row build the
// inside of the braces. The braces themselves are added when the series is made.
void labelPair(std::string &out, const char *name, std::string_view value) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    appendLabelValue(out, value);
    out += '"';
}

// The group of a process: its command name; for a kernel thread (kthreadd, PID 2, and its
// children) the name up to a '/', so that the per-CPU threads ("ksoftirqd/3") and the workers
// ("kworker/3:1H-kblockd") make one group each, not one per CPU or work queue.
std::string_view groupName(std::string_view comm, const Number &parent, int64_t pid) {
    if (pid != 2 && !(parent && *parent == 2)) return comm;
    // Without a '/' find gives npos and substr keeps the whole name. The result points into comm,
    // so the caller copies it for the map key.
    return comm.substr(0, comm.find('/'));
}

// CPU time is counted in clock ticks: a sum is given as a whole number of them, without the
// rounding errors of adding their fractions of a second.
double wholeTicks(double seconds, double ticks) { return std::round(seconds * ticks) / ticks; }

// An array shorter than expected gives an empty number instead of a read past its end.
Number at(const std::vector<Number> &values, size_t i) { return i < values.size() ? values[i] : Number(); }

// A missing value leaves the old one in place: a counter keeps its last known total, while a gauge
// stays absent because read() resets the gauges in each sampling.
void take(double &into, const Number &value) {
    if (value) into = *value;
}

}  // namespace

const std::vector<std::string> &processFamilyNames() { return familyNames(); }

// The text is checked before anything is written, so an unknown word leaves the options as they
// were.
bool parseProcessGroups(const std::string &text, ProcessOptions &options) {
    if (text != "none" && text != "comm" && text != "cgroup" && text != "both") return false;
    options.byComm = text == "comm" || text == "both";
    options.byCgroup = text == "cgroup" || text == "both";
    return true;
}

void ProcessExporter::Totals::clear() {
    std::fill(std::begin(counters), std::end(counters), 0.0);
    std::fill(std::begin(gauges), std::end(gauges), 0.0);
    count = 0;
    // With 0 here, a group without a known start would report the boot time as its oldest start.
    oldest = Absent;
}

ProcessExporter::ProcessExporter(ProcessOptions options) : options_(std::move(options)) {
    // NaN means that no boot time was given. It is taken once, so that start times do not shift
    // when the real-time clock is set later.
    if (std::isnan(options_.bootTime)) options_.bootTime = bootTime();
    // An invalid pattern throws std::regex_error out of the constructor.
    for (const std::string &name : options_.named) named_.emplace_back(name, std::regex::ECMAScript);
}

// sysconf gives -1 on failure; the lower bound of 1 keeps the divisions by this number valid.
const double Ticks = double(std::max(::sysconf(_SC_CLK_TCK), 1L));

// Gathers the several channels of each process into one member. The epoch must be advanced before
// the call, since it tells this sampling's values from the last one's.
void ProcessExporter::read(const Table &table) {
    const double ticks = Ticks;
    for (const Channel &c : table) {
        const korvane::readings::Identity &id = c.identity;
        const korvane::readings::Reading &r = c.reading;
        if (!r.present || id.format != KorvaneFormatArray || id.group != korvane::readings::ProcessGroupName) continue;
        // The channel ID holds the PID, the start time and the subgroup's index in its low 4 bits.
        auto [found, added] = members_.try_emplace(int64_t(uint64_t(id.channelID) >> 4));
        Member &m = found->second;
        if (added) {
            // The key without the low 4 bits is the same for all channels of a process, and the
            // start time within it keeps a reused PID apart from its predecessor.
            m.pid = int64_t(uint64_t(id.channelID) >> 40);
            const size_t blank = id.name.find(' ');
            // The command name starts after the first blank and may hold more of them: "12 my app"
            // gives "my app".
            m.comm = blank == std::string::npos ? id.name : id.name.substr(blank + 1);
            // Counters are cleared only when the member is new, so that the last totals are still
            // there for leave() once the process is gone.
            std::fill(std::begin(m.counters), std::end(m.counters), Absent);
            // regex_match wants the whole name to match: "ssh" does not select "sshd".
            for (const std::regex &name : named_)
                if (std::regex_match(m.comm, name)) m.named = true;
            if (m.named) {
                labelPair(m.labels, "pid", std::to_string(m.pid));
                labelPair(m.labels, "comm", m.comm);
            }
        }
        // Without this test each further channel would wipe the gauges that the earlier ones had
        // just set.
        if (m.seen != epoch_) {  // the first of its channels in this sampling
            m.seen = epoch_;
            std::fill(std::begin(m.gauges), std::end(m.gauges), Absent);
            m.start = Absent;
            m.state = 0;
        }
        const std::vector<Number> &v = r.values;
        if (id.subgroup == "cpu time") {
            take(m.counters[CpuUser], at(v, 0));
            take(m.counters[CpuSystem], at(v, 1));
        } else if (id.subgroup == "memory") {
            take(m.gauges[Resident], at(v, 0));
            take(m.gauges[Virtual], at(v, 1));
            take(m.gauges[Swap], at(v, 2));
        } else if (id.subgroup == "io") {
            take(m.counters[ReadBytes], at(v, 0));
            take(m.counters[WrittenBytes], at(v, 1));
        } else if (id.subgroup == "events") {
            take(m.counters[MinorFaults], at(v, 0));
            take(m.counters[MajorFaults], at(v, 1));
            take(m.counters[Voluntary], at(v, 2));
            take(m.counters[Involuntary], at(v, 3));
        } else if (id.subgroup == "process") {
            // The state is a character code, 88 for 'X'. The range check keeps the conversion to
            // char exact, and a missing state stays 0, which counts as alive.
            if (const Number state = at(v, 2); state && *state > 0 && *state < 128) m.state = char(*state);
            take(m.gauges[Threads], at(v, 3));
            take(m.gauges[Descriptors], at(v, 4));
            // The start is counted in ticks since boot: 12345 at 100 ticks a second gives 123.45
            // s. The boot time is added when the series is written.
            if (const Number start = at(v, 5)) m.start = *start / ticks;
            // The group is set once per member, so that its member count goes up once here and
            // down once in leave().
            if (options_.byComm && m.byComm == nullptr) {
                const std::string_view name = groupName(m.comm, at(v, 0), m.pid);
                auto [group, made] = comms_.try_emplace(std::string(name));
                if (made) labelPair(group->second.labels, "groupname", name);
                m.byComm = &group->second;
                ++m.byComm->members;
            }
            // The pointer stays null while the channel gives no cgroup, so the lookup is tried
            // again in the next sampling.
            if (options_.byCgroup && m.byCgroup == nullptr)
                if (const std::string *cgroup = id.text("cgroup")) {
                    auto [group, made] = cgroups_.try_emplace(*cgroup);
                    if (made) labelPair(group->second.labels, "cgroup", *cgroup);
                    m.byCgroup = &group->second;
                    ++m.byCgroup->members;
                }
        }
    }
}

// A member that left: its last totals stay in its groups.
void ProcessExporter::leave(Member &m) {
    // Moving the counters to departed keeps the group's sums from falling. With members at 10 and
    // 5, the second one's exit gives 5 departed + 10 now, still 15. The caller must erase the
    // member afterwards, or it would count twice.
    for (Group *group : {m.byComm, m.byCgroup}) {
        if (group == nullptr) continue;
        for (int i = 0; i < CounterCount; ++i)
            if (!std::isnan(m.counters[i])) group->departed[i] += m.counters[i];
        --group->members;
    }
}

// The groups that have had no member for longer than the retention.
void ProcessExporter::forget(std::chrono::steady_clock::time_point now) {
    for (auto *groups : {&comms_, &cgroups_})
        for (auto it = groups->begin(); it != groups->end();) {
            // A group with members must stay, because they point to it. Erasing a group drops its
            // departed totals too, so the same name starts from zero if it returns.
            if (it->second.members == 0 && now - it->second.emptySince >= options_.retention) it = groups->erase(it);
            else ++it;
        }
}

// Reads the table, rebuilds each group's current sums from its members, retires those not seen and
// then writes the series. Returns null when there is no group and no named process.
std::shared_ptr<const ProcessSeries> ProcessExporter::update(const Table &table, std::chrono::steady_clock::time_point now) {
    ++epoch_;
    read(table);
    // Only the current sums are cleared; the departed totals must last from one sampling to the
    // next.
    for (auto *groups : {&comms_, &cgroups_})
        for (auto &[name, group] : *groups) group.now.clear();
    std::vector<const Member *> named;
    for (auto it = members_.begin(); it != members_.end();) {
        Member &m = it->second;
        if (m.seen != epoch_) {
            leave(m);
            // The retention runs from the sampling that found the last member gone. This has to be
            // set before forget() reads it.
            for (Group *group : {m.byComm, m.byCgroup})
                if (group != nullptr && group->members == 0) group->emptySince = now;
            it = members_.erase(it);
            continue;
        }
        // An exited process (state X, its final values) counts in the counters only.
        const bool alive = m.state != 'X';
        // An exited process still in the table adds its counters here, and leave() adds them to
        // departed once it drops out, so they count once in either sampling.
        for (Group *group : {m.byComm, m.byCgroup}) {
            if (group == nullptr) continue;
            Totals &t = group->now;
            for (int i = 0; i < CounterCount; ++i)
                if (!std::isnan(m.counters[i])) t.counters[i] += m.counters[i];
            if (!alive) continue;
            for (int i = 0; i < GaugeCount; ++i)
                if (!std::isnan(m.gauges[i])) t.gauges[i] += m.gauges[i];
            t.count += 1;
            // The negated comparison is also true while oldest is NaN, so the first known start is
            // taken; a plain "less than" would leave it NaN.
            if (!std::isnan(m.start) && !(m.start >= t.oldest)) t.oldest = m.start;
        }
        if (m.named) named.push_back(&m);
        ++it;
    }
    // This runs after the loop, so that no member still points to an erased group, and before the
    // series are made, so that a forgotten group has none.
    forget(now);
    if (comms_.empty() && cgroups_.empty() && named.empty()) return nullptr;
    std::sort(named.begin(), named.end(), [](const Member *a, const Member *b) { return a->pid < b->pid; });

    auto out = std::make_shared<ProcessSeries>();
    std::vector<double> &values = out->values;
    // One value, labelled: the family's series for this group or process.
    const auto series = [&values](Family &family, const std::string &labels, const SeriesDef &def, double value) {
        std::string prefix = family.name + '{' + labels;
        if (def.label != nullptr) {
            prefix += ',';
            prefix += def.label;
            prefix += "=\"";
            prefix += def.value;
            prefix += '"';
        }
        prefix += "} ";
        Series made;
        made.prefix = std::move(prefix);
        // The index is the place the value is about to take, so it must be read before the
        // push_back below.
        made.value = uint32_t(values.size());
        family.series.push_back(std::move(made));
        values.push_back(value);
    };
    const auto valueOf = [this](const SeriesDef &def, const double *counters, const double *gauges, double count,
                                double oldest) {
        switch (def.source) {
            // Only CPU time is rounded to ticks. At 100 ticks a second, a sum of
            // 0.30000000000000004 becomes 30 ticks and is given as 0.3.
            case Source::Counter:
                return def.index == CpuUser || def.index == CpuSystem ? wholeTicks(counters[def.index], Ticks)
                                                                        : counters[def.index];
            case Source::Gauge: return gauges[def.index];
            case Source::Count: return count;
            case Source::Oldest: return wholeTicks(oldest + options_.bootTime, Ticks);
        }
        return Absent;
    };
    for (Scope scope : Scopes) {
        // A scope with nothing to show is skipped, so that no family is made without series.
        if ((scope == ByComm && comms_.empty()) || (scope == ByCgroup && cgroups_.empty()) ||
            (scope == Named && named.empty()))
            continue;
        for (const FamilyDef &def : Families) {
            if (!(def.scopes & scope)) continue;
            Family family = makeFamily(std::string(scopePrefix(scope)) + def.name, def.type,
                                       std::string(def.help) + " " + scopeHelp(scope, def.type));
            if (scope == Named) {
                for (const Member *m : named)
                    for (int s = 0; s < def.seriesCount; ++s)
                        series(family, m->labels, def.series[s], valueOf(def.series[s], m->counters, m->gauges, 1, m->start));
            } else {
                for (auto &[name, group] : scope == ByComm ? comms_ : cgroups_) {
                    double counters[CounterCount];
                    // The sum goes into a local array; adding it into the group would count the
                    // departed totals again in the next sampling.
                    for (int i = 0; i < CounterCount; ++i) counters[i] = group.departed[i] + group.now.counters[i];
                    for (int s = 0; s < def.seriesCount; ++s)
                        series(family, group.labels, def.series[s],
                               valueOf(def.series[s], counters, group.now.gauges, group.now.count, group.now.oldest));
                }
            }
            out->families.push_back(std::move(family));
        }
    }
    // The families were made scope by scope; sorting puts them in order of their full names.
    std::sort(out->families.begin(), out->families.end(),
              [](const Family &a, const Family &b) { return a.name < b.name; });
    return out;
}

}  // namespace korvane_serve
