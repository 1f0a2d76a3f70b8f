// korvane report --csv: one row per value of every channel of an interval, in the columns a
// dataframe takes (the Python module's rows() give the same ones):
//
//   time,driver,group,subgroup,channel,kind,item,field,value,unit
//
// `item` is a state's name, an array's index or a bucket's number (empty for a plain value);
// `field` says which figure the row holds (value; change and rate of a counter over the interval;
// a state's residency, transitions and duty_cycle; a bucket's low, high and count). Fields are
// quoted as RFC 4180 says when they hold a comma, a quote or a line end; a value the interval
// does not give is empty.
#include <charconv>
#include <cmath>

#include "views/views.h"

namespace korvane::views {

namespace {

using readings::Number;

void field(std::string &out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void number(std::string &out, Number n) {
    if (!n || !std::isfinite(*n)) return;
    char digits[32];
    const double v = *n;
    const auto written = std::fabs(v) < 9007199254740992.0 && v == std::floor(v)
                             ? std::to_chars(digits, digits + sizeof digits, int64_t(v))
                             : std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, written.ptr);
}

struct Row {
    std::string &out;
    const std::string &time;
    const readings::Identity &id;
    void operator()(const std::string &item, const char *name, Number value, const std::string &unit) {
        out += time;
        for (const std::string *text : {&id.driver, &id.group, &id.subgroup, &id.name}) {
            out += ',';
            field(out, *text);
        }
        out += ',';
        out += id.kind == readings::Kind::Level ? "level" : "counter";
        out += ',';
        field(out, item);
        out += ',';
        out += name;
        out += ',';
        number(out, value);
        out += ',';
        field(out, unit);
        out += '\n';
    }
};

}  // namespace

void appendCsvHeader(std::string &out) { out += "time,driver,group,subgroup,channel,kind,item,field,value,unit\n"; }

void appendCsv(std::string &out, const readings::Tick &tick) {
    const std::string time = wallClockText(tick.wallNanos);
    for (const readings::Channel &c : *tick.table) {
        const readings::Reading &r = c.reading;
        if (!r.present) continue;
        Row row{out, time, c.identity};
        const std::string &unit = c.identity.baseUnit;
        const std::string perSecond = (unit.empty() ? std::string("1") : unit) + "/s";
        const bool counting = r.interval && c.identity.kind == readings::Kind::Counter;
        switch (c.identity.format) {
            case KorvaneFormatState:
                for (const readings::StateReading &s : r.states) {
                    row(s.name, "residency", s.residency, unit);
                    row(s.name, "transitions", s.transitions, "");
                    row(s.name, "duty_cycle", s.share, "");
                }
                break;
            case KorvaneFormatHistogram:
                for (size_t i = 0; i < r.buckets.size(); ++i) {
                    const std::string item = std::to_string(i);
                    row(item, "low", r.buckets[i].low, unit);
                    row(item, "high", r.buckets[i].high, unit);
                    row(item, "count", r.buckets[i].count, "");
                }
                break;
            case KorvaneFormatArray:
                if (counting) {
                    for (size_t i = 0; i < r.changes.size(); ++i) {
                        row(std::to_string(i), "change", r.changes[i], unit);
                        row(std::to_string(i), "rate", i < r.rates.size() ? r.rates[i] : Number(), perSecond);
                    }
                } else {
                    for (size_t i = 0; i < r.values.size(); ++i) row(std::to_string(i), "value", r.values[i], unit);
                }
                break;
            default:
                if (counting) {
                    row("", "change", r.change, unit);
                    row("", "rate", r.rate, perSecond);
                } else {
                    row("", "value", r.value, unit);
                    if (r.stepLow) {  // over a recorded step
                        row("", "min", r.stepLow, unit);
                        row("", "mean", r.stepMean, unit);
                        row("", "max", r.stepHigh, unit);
                    }
                }
        }
    }
}

}  // namespace korvane::views
