// korvane sample --json: one object per interval, one line each, from the readings.
//
// {"time": "...", "interval": 1.000012, "channels": [ {identity..., values...}, ... ],
//  "storage": [ {"device": "vda", "r/s": ..., "%util": ...}, ... ],   (when there are disks)
//  "processes": [ {"pid": 1, "comm": "systemd", "cpu": 0.01, ...}, ... ]}   (when selected)
// Levels carry "value" (and, read from a recording's coarser step, "min", "mean" and "max" over
// it); counters "total", "change" and "rate"; states are keyed by name; arrays
// hold exactly their values (counters also their changes and rates); IDs beyond 2^53 are
// strings. A value the readings do not give (a state's share when the channel's states total 0
// over the interval, a rate without an interval) is left out with its key: no keyed value is
// null. Only inside the lists of an array's values, changes and rates does null hold the place
// of a value the driver did not give.
#include <cmath>
#include <iterator>

#include "readings/processes.h"
#include "readings/storage.h"
#include "views/json_writer.h"
#include "views/views.h"

namespace korvane::views {

namespace {

using readings::Number;

// A value; whole values that a double holds exactly print as integers (1536, not 1536.0).
void number(JsonWriter &out, Number n) {
    if (!n || !std::isfinite(*n)) return out.null();
    if (std::fabs(*n) <= 9007199254740992.0 && *n == std::floor(*n)) return out.integer(int64_t(*n));
    out.number(*n);
}

// Writes `key` with the value when there is one; leaves both out otherwise.
void put(JsonWriter &out, const char *key, Number n) {
    if (!n || !std::isfinite(*n)) return;
    out.key(key);
    number(out, n);
}

void text(JsonWriter &out, const char *key, std::string_view value) {
    out.key(key);
    out.string(value);
}

// An ID as a number while a double holds it exactly, as a decimal string beyond.
void id(JsonWriter &out, const char *key, int64_t value) {
    constexpr int64_t Exact = int64_t(1) << 53;
    out.key(key);
    if (value >= -Exact && value <= Exact) return out.integer(value);
    out.string(std::to_string(value));
}

void numbers(JsonWriter &out, const char *key, const std::vector<Number> &values) {
    out.key(key);
    out.beginArray();
    for (const Number &v : values) number(out, v);
    out.endArray();
}

void textIfAny(JsonWriter &out, const char *key, const std::string &value) {
    if (!value.empty()) text(out, key, value);
}

// Every process with its fields by name, busiest by CPU first: CPU as a share of one CPU, rates
// per second, sizes in bytes, times in seconds.
void processesJson(JsonWriter &out, const std::vector<readings::ProcessActivity> &processes) {
    out.key("processes");
    out.beginArray();
    for (const readings::ProcessActivity &p : processes) {
        out.beginObject();
        id(out, "pid", p.pid);
        put(out, "ppid", p.parent);
        text(out, "comm", p.comm);
        textIfAny(out, "command_line", p.commandLine);
        put(out, "uid", p.uid);
        textIfAny(out, "user", p.userName);
        textIfAny(out, "cgroup", p.cgroup);
        if (p.state != 0) text(out, "state", std::string_view(&p.state, 1));
        put(out, "threads", p.threads);
        put(out, "descriptors", p.descriptors);
        put(out, "start_time", p.startTime);
        put(out, "cpu", p.cpu);
        put(out, "user_cpu", p.user);
        put(out, "system_cpu", p.system);
        put(out, "cpu_seconds", p.cpuSeconds);
        put(out, "resident", p.resident);
        put(out, "virtual", p.virtualSize);
        put(out, "swap", p.swap);
        put(out, "read_rate", p.readRate);
        put(out, "write_rate", p.writeRate);
        put(out, "bytes_read", p.bytesRead);
        put(out, "bytes_written", p.bytesWritten);
        put(out, "minor_fault_rate", p.minorFaultRate);
        put(out, "major_fault_rate", p.majorFaultRate);
        put(out, "switch_rate", p.switchRate);
        out.endObject();
    }
    out.endArray();
}

void channelJson(JsonWriter &out, const readings::Channel &c) {
    const auto &identity = c.identity;
    const readings::Reading &r = c.reading;
    out.beginObject();
    text(out, "driver", identity.driver);
    id(out, "driverID", identity.driverID);
    id(out, "channelID", identity.channelID);
    text(out, "group", identity.group);
    text(out, "subgroup", identity.subgroup);
    text(out, "name", identity.name);
    text(out, "format", korvane::readings::formatName(identity.format));
    text(out, "kind", korvane::readings::kindName(identity.kind));
    text(out, "unit", identity.baseUnit);
    const bool counter = identity.kind == readings::Kind::Counter;
    switch (identity.format) {
        case KorvaneFormatSimple:
            if (counter) {
                put(out, "total", r.value);
                put(out, "change", r.change);
                put(out, "rate", r.rate);
            } else {
                put(out, "value", r.value);
                // Over a recorded step: its lowest, mean and highest.
                put(out, "min", r.stepLow);
                put(out, "mean", r.stepMean);
                put(out, "max", r.stepHigh);
            }
            break;
        case KorvaneFormatState:
            out.key("states");
            out.beginObject();
            for (const auto &s : r.states) {
                out.key(s.name);
                out.beginObject();
                id(out, "id", s.id);
                put(out, "share", s.share);
                put(out, "residency", s.residency);
                put(out, "transitions", s.transitions);
                out.endObject();
            }
            out.endObject();
            break;
        case KorvaneFormatHistogram:
            put(out, "count", r.count);
            put(out, "rate", r.countRate);
            put(out, "sum", r.sum);
            put(out, "mean", r.mean());
            // From a few values a percentile is a guess inside one bucket: left out.
            if (!r.estimated()) {
                put(out, "p50", r.percentile(0.5));
                put(out, "p90", r.percentile(0.9));
                put(out, "p99", r.percentile(0.99));
            }
            put(out, "max_bucket", r.maxBucket());
            out.key("buckets");
            out.beginArray();
            for (const auto &b : r.buckets) {
                out.beginObject();
                put(out, "low", b.low);
                put(out, "high", b.high);
                put(out, "count", b.count);
                out.endObject();
            }
            out.endArray();
            break;
        case KorvaneFormatArray:
            numbers(out, "values", r.values);
            if (counter) {
                numbers(out, "changes", r.changes);
                numbers(out, "rates", r.rates);
            }
            break;
        default: break;
    }
    if (r.reset) {
        out.key("reset");
        out.boolean(true);
    }
    out.endObject();
}

}  // namespace

// Written straight into `out`: running out of memory midway throws from an append with nothing
// to unwind but the string itself, which the caller reports as "out of memory".
void appendJson(std::string &out, const korvane::readings::Tick &tick) {
    JsonWriter line(out);
    line.beginObject();
    text(line, "time", wallClockText(tick.wallNanos));
    line.key("interval");
    number(line, std::round(tick.seconds * 1e6) / 1e6);
    line.key("channels");
    line.beginArray();
    for (const readings::Channel &c : *tick.table)
        if (c.reading.present) channelJson(line, c);
    line.endArray();
    // The disks in iostat's words, as the report shows them.
    const auto disks = korvane::readings::diskActivity(*tick.table);
    if (!disks.empty()) {
        line.key("storage");
        line.beginArray();
        for (const auto &d : disks) {
            line.beginObject();
            text(line, "device", d.device);
            const Number values[] = {d.readsPerSecond, d.writesPerSecond, d.readKBPerSecond, d.writeKBPerSecond,
                                     d.readAwait,      d.writeAwait,      d.queueSize,       d.utilization};
            for (size_t i = 0; i < std::size(values); ++i)
                put(line, korvane::readings::DiskActivityColumns[i], values[i]);
            line.endObject();
        }
        line.endArray();
    }
    const auto processes = korvane::readings::processActivity(*tick.table);
    if (!processes.empty()) {
        const auto summary = korvane::readings::processSummary(processes);
        line.key("process_counts");
        line.beginObject();
        const std::pair<const char *, size_t> counts[] = {
            {"processes", summary.processes}, {"kernel_threads", summary.kernelThreads}, {"zombies", summary.zombies},
            {"io_unreadable", summary.ioUnreadable}, {"descriptors_unreadable", summary.descriptorsUnreadable}};
        for (const auto &[key, n] : counts) {
            line.key(key);
            line.integer(int64_t(n));
        }
        line.endObject();
        processesJson(line, processes);
    }
    line.endObject();
    out += '\n';
}

}  // namespace korvane::views
