// korvane sample --json: one object per interval, one line each, from the readings.
//
// {"time": "...", "interval": 1.000012, "channels": [ {identity..., values...}, ... ]}
// Levels carry "value"; counters "total", "change" and "rate"; states are keyed by name; arrays
// hold exactly their values; no value is null; IDs beyond 2^53 are strings.
#include <cmath>
#include <nlohmann/json.hpp>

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
                out["total"] = number(r.value);
                out["change"] = number(r.change);
                out["rate"] = number(r.rate);
            } else {
                out["value"] = number(r.value);
            }
            break;
        case KorvaneFormatState: {
            json states = json::object();
            for (const auto &s : r.states) {
                json state = json::object();
                state["id"] = id(s.id);
                state["share"] = number(s.share);
                state["residency"] = number(s.residency);
                state["transitions"] = number(s.transitions);
                states[s.name] = std::move(state);
            }
            out["states"] = std::move(states);
            break;
        }
        case KorvaneFormatHistogram: {
            out["count"] = number(r.count);
            out["rate"] = number(r.countRate);
            out["sum"] = number(r.sum);
            out["p50"] = number(r.percentile(0.5));
            out["p99"] = number(r.percentile(0.99));
            json buckets = json::array();
            for (const auto &b : r.buckets)
                buckets.push_back(json{{"low", number(b.low)}, {"high", number(b.high)}, {"count", number(b.count)}});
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
    out += line.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
}

}  // namespace korvane_tool
