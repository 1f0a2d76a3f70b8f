// korvane sample --json: one object per interval, one line each, from the readings.
//
// {"time": "...", "interval": 1.000012, "channels": [ {identity..., values...}, ... ],
//  "storage": [ {"device": "vda", "r/s": ..., "%util": ...}, ... ]}   (when there are disks)
// Levels carry "value"; counters "total", "change" and "rate"; states are keyed by name; arrays
// hold exactly their values; IDs beyond 2^53 are strings. A value the readings do not give (a
// state's share when the channel's states total 0 over the interval, a rate without an
// interval) is left out with its key: no keyed value is null. Only inside the lists of an
// array's values and changes does null hold the place of a value the driver did not give.
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "readings/storage.h"
#include "tool.h"

namespace korvane_tool {

namespace {

using json = nlohmann::ordered_json;
using korvane::readings::Channel;
using korvane::readings::Kind;
using korvane::readings::Number;
using korvane::readings::Reading;

// A value; whole values that a double holds exactly print as integers (1536, not 1536.0).
json number(Number n) {
    if (!n || !std::isfinite(*n)) return nullptr;
    if (std::fabs(*n) <= 9007199254740992.0 && *n == std::floor(*n)) return int64_t(*n);
    return *n;
}

// Sets `key` to the value when there is one; leaves it out otherwise.
void put(json &out, const char *key, Number n) {
    json value = number(n);
    if (!value.is_null()) out[key] = std::move(value);
}

// An ID as a number while a double holds it exactly, as a decimal string beyond.
json id(int64_t value) {
    constexpr int64_t Exact = int64_t(1) << 53;
    if (value >= -Exact && value <= Exact) return value;
    return std::to_string(value);
}

json channelJson(const Channel &c) {
    const auto &identity = c.identity;
    const Reading &r = c.reading;
    json out = json::object();
    out["driver"] = identity.driver;
    out["driverID"] = id(identity.driverID);
    out["channelID"] = id(identity.channelID);
    out["group"] = identity.group;
    out["subgroup"] = identity.subgroup;
    out["name"] = identity.name;
    out["format"] = korvane::readings::formatName(identity.format);
    out["kind"] = korvane::readings::kindName(identity.kind);
    out["unit"] = identity.baseUnit;
    const bool counter = identity.kind == Kind::Counter;
    switch (identity.format) {
        case KorvaneFormatSimple:
            if (counter) {
                put(out, "total", r.value);
                put(out, "change", r.change);
                put(out, "rate", r.rate);
            } else {
                put(out, "value", r.value);
            }
            break;
        case KorvaneFormatState: {
            json states = json::object();
            for (const auto &s : r.states) {
                json state = json::object();
                state["id"] = id(s.id);
                put(state, "share", s.share);
                put(state, "residency", s.residency);
                put(state, "transitions", s.transitions);
                states[s.name] = std::move(state);
            }
            out["states"] = std::move(states);
            break;
        }
        case KorvaneFormatHistogram: {
            put(out, "count", r.count);
            put(out, "rate", r.countRate);
            put(out, "sum", r.sum);
            put(out, "mean", r.mean());
            // From a few values a percentile is a guess inside one bucket: left out.
            if (!r.estimated()) {
                put(out, "p50", r.percentile(0.5));
                put(out, "p99", r.percentile(0.99));
            }
            json buckets = json::array();
            for (const auto &b : r.buckets) {
                json bucket = json::object();
                put(bucket, "low", b.low);
                put(bucket, "high", b.high);
                put(bucket, "count", b.count);
                buckets.push_back(std::move(bucket));
            }
            out["buckets"] = std::move(buckets);
            break;
        }
        case KorvaneFormatArray: {
            json values = json::array();
            for (const Number &v : r.values) values.push_back(number(v));
            out["values"] = std::move(values);
            if (counter) {
                json changes = json::array();
                for (const Number &v : r.changes) changes.push_back(number(v));
                out["changes"] = std::move(changes);
            }
            break;
        }
        default: break;
    }
    if (r.reset) out["reset"] = true;
    return out;
}

}  // namespace

void appendJson(std::string &out, const korvane::readings::Tick &tick) {
    json line = json::object();
    line["time"] = wallClockText(tick.wallNanos);
    line["interval"] = std::round(tick.seconds * 1e6) / 1e6;
    json channels = json::array();
    for (const Channel &c : *tick.table)
        if (c.reading.present) channels.push_back(channelJson(c));
    line["channels"] = std::move(channels);
    // The disks in iostat's words, as the report shows them.
    json storage = json::array();
    for (const auto &d : korvane::readings::diskActivity(*tick.table)) {
        json disk = json::object();
        disk["device"] = d.device;
        const Number values[] = {d.readsPerSecond, d.writesPerSecond, d.readKBPerSecond, d.writeKBPerSecond,
                                 d.readAwait,      d.writeAwait,      d.queueSize,       d.utilization};
        for (size_t i = 0; i < std::size(values); ++i) put(disk, korvane::readings::DiskActivityColumns[i], values[i]);
        storage.push_back(std::move(disk));
    }
    if (!storage.empty()) line["storage"] = std::move(storage);
    out += line.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
}

}  // namespace korvane_tool
