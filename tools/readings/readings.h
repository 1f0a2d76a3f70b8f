// Readings: the one place that turns samples into typed values for people and programs.
//
// A Table is built once from an aggregate of channels (the "subscribed" aggregate of a
// subscription, or any aggregate of channel records). It holds one Channel per record, in the
// aggregate's walk order, with its Identity worked out once. Each read fills every channel's
// Reading in place (buffers are reused, so a steady loop allocates nothing new):
//
//   read(current)                       one sample: counters as running totals, levels as they
//                                        are (what an exporter publishes: no delta)
//   read(previous, current, seconds)    an interval: a counter's change and rate, a level's
//                                        current value, state shares, histogram counts, ...
//
// Every value is in base units (seconds, bytes, watts, joules, degrees Celsius, plain counts),
// converted only with the library's KorvaneScaleValue. "No value" is an empty Number, never the
// library's KorvaneNoValue.
//
// The reset rule: a counter (a simple value, a state's residency or transitions, a bucket's hits,
// an array value) that went backwards between two samples was reset (a device removed and made
// again, a driver restarted). Its change over that interval is its new value, so its rate is its
// new value over the interval, never negative; Reading::reset tells that it happened.
//
// Functions here may throw std::bad_alloc; none throws through the library's walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/Korvane.h"

namespace korvane::readings {

// A value in base units, or no value.
using Number = std::optional<double>;

enum class Kind : uint8_t { Counter, Level };

// "counter" or "level".
const char *kindName(Kind kind) noexcept;
// "simple", "state", "histogram", "array", or "none" for anything else.
const char *formatName(uint8_t format) noexcept;

// What a channel is; worked out once per table.
struct Identity {
    std::string driver;       // driver name, e.g. "KorvaneCPUTime <id 0x100000001>"
    int64_t driverID = 0;
    int64_t channelID = 0;
    std::string group;        // e.g. "Network"; empty when none
    std::string subgroup;     // e.g. "eth0" (for per-device groups the instance); empty when none
    std::string name;         // channel name, e.g. "rx_bytes"; the channel ID as 0x... without one
    uint64_t unit = uint64_t(KorvaneNoValue);  // the channel's unit word; KorvaneNoValue: none
    std::string unitLabel;    // the library's label, e.g. "KiB", "ms"; empty when none
    std::string baseUnit;     // label of the base unit values are given in: "s", "B", "W", "J",
                              // "C" (degrees Celsius), "Hz", "events", "packets", "" (plain)
    Kind kind = Kind::Counter;
    uint8_t format = 0;       // KorvaneFormat...
    uint16_t categories = 0;
    std::string description;  // the library's one-line description, without line end
    // State channels: the full state names the driver publishes beside the state IDs (which
    // hold eight bytes of a name: "guest_ni" for "guest_nice"), by state ID.
    std::vector<std::pair<int64_t, std::string>> stateNames;
    // Texts the driver publishes beside the channel (a process's "command line", "cgroup",
    // "user"), by name; only non-empty ones.
    std::vector<std::pair<std::string, std::string>> texts;
    const std::string *text(std::string_view name) const noexcept {
        for (const auto &[key, value] : texts)
            if (key == name) return &value;
        return nullptr;
    }
};

// One state of a state channel.
struct StateReading {
    std::string name;          // the state's full name from the driver's legend, else the library's
                               // name of its ID, or the ID as 0x... when it has no text
    int64_t id = 0;
    // One sample: totals since the channel began. An interval: the changes over it (reset rule).
    Number residency;          // seconds in the state
    Number transitions;        // times the state was entered
    // The state's share of the residency of all states (0..1; the shares sum to 1): over the
    // interval, or for one sample since the channel began (its duty cycle). An interval only: its
    // residency over the interval's seconds (may exceed 1 for a summed channel such as all CPUs
    // together).
    Number share;
    Number ofInterval;
};

// One histogram bucket: the values from `low` (exclusive, 0 for the first) to `high`, in base
// units, and its hits (one sample: total; an interval: the change, reset rule).
struct Bucket {
    Number low, high;
    Number count;
    Number sum;                // the sum of the values counted, base units, when the driver gives it
};

struct Reading {
    bool present = false;      // the channel was in the sample (both samples for an interval)
    bool interval = false;     // read from two samples
    bool reset = false;        // some counter of the channel went backwards (reset rule applied)
    double seconds = 0;        // the interval's length (0 for one sample)

    // Simple channels. A level: value is the current reading; change and rate are empty.
    // A counter: value is the running total; over an interval change is the growth and rate the
    // growth per second.
    Number value, change, rate;
    // A simple level read from a recording's coarser step: its lowest, mean and highest over
    // the samples of the step (empty otherwise).
    Number stepLow, stepMean, stepHigh;

    // State channels.
    std::vector<StateReading> states;

    // Histograms: count is the hits of all buckets (one sample: total; interval: change), rate
    // the hits per second over an interval, sum the sum of all values when every bucket that
    // counted gives one.
    Number count, countRate, sum;
    std::vector<Bucket> buckets;
    // The value below which the share q (0..1) of the counted values lie, interpolated linearly
    // inside the bucket that holds it from the bucket bounds. Empty without counts, for q outside
    // 0..1, or when that bucket has no bounds.
    Number percentile(double q) const;
    // The mean of the counted values: sum over count; empty without a sum or without counts.
    Number mean() const;
    // The upper bound of the highest bucket that counted: what no counted value exceeds. Empty
    // without counts or when that bucket has no bounds.
    Number maxBucket() const;
    // A percentile of fewer values than this is one or two values placed in their bucket by
    // interpolation, not a measure: views show the mean instead (estimated() is true).
    static constexpr double FewValues = 5;
    bool estimated() const noexcept { return !count || *count < FewValues; }

    // Arrays: exactly the channel's values (the trailing padding of the last element is left
    // out), in base units. A level's or a counter's current values; over an interval a counter
    // also gets `changes` (reset rule) and `rates` (change per second), one per value.
    std::vector<Number> values;
    std::vector<Number> changes;
    std::vector<Number> rates;
};

struct Channel {
    Identity identity;
    Reading reading;
};

// A channel's conversion to base units, worked out once: its unit word, that unit's base unit and
// what a zero converts to (toBase gives the same for every value).
struct UnitScale {
    uint64_t unit, base;
    Number zero;
};

// The channels of an aggregate and their latest readings.
class Table {
public:
    Table() = default;
    // One Channel per record of `channels`, in walk order. Throws std::bad_alloc.
    explicit Table(VylDictionaryRef channels);

    size_t size() const noexcept { return channels_.size(); }
    const Channel &operator[](size_t i) const noexcept { return channels_[i]; }
    std::vector<Channel>::const_iterator begin() const noexcept { return channels_.begin(); }
    std::vector<Channel>::const_iterator end() const noexcept { return channels_.end(); }

    // One sample aggregate: totals and levels. A channel missing from it reads not present.
    void read(VylDictionaryRef current);
    // Two sample aggregates of the same channels and the seconds between them. A channel missing
    // from either reads not present (a channel that joined shows from its next interval).
    void read(VylDictionaryRef previous, VylDictionaryRef current, double seconds);

    // The index of the channel with these IDs, or size().
    size_t find(int64_t driverID, int64_t channelID) const noexcept;
    // The reading of channel i, for a reader that adds what the samples do not hold (a recorded
    // step's level summary).
    Reading &readingAt(size_t i) noexcept { return channels_[i].reading; }

private:
    struct Key {
        int64_t driverID, channelID;
        size_t index;
    };
    void collect(VylDictionaryRef samples, std::vector<VylDictionaryRef> &into);
    std::vector<Channel> channels_;
    std::vector<Key> keys_;  // sorted by (driverID, channelID)
    std::vector<std::vector<Bucket>> bounds_;  // per channel: histogram bucket bounds
    std::vector<VylDictionaryRef> previous_, current_;
    std::vector<UnitScale> scales_;  // per channel
    bool uniqueKeys_ = true;  // no two channels share (driverID, channelID)
    // The value words of one channel's elements in each sample, grown to the widest channel's
    // and reused from read to read.
    std::vector<int64_t> nowWords_, beforeWords_;
};

// ---- Conversions the readings use, for views that need one more ----------------------------

// The unit word of the base unit that `unit`'s values are converted to (data: bytes), or
// KorvaneNoValue when the unit has none.
uint64_t baseUnitOf(uint64_t unit) noexcept;
// The label of a unit word's base unit: "s", "B", "W", "C", "events", "" for plain counts and
// for KorvaneNoValue, "??" for a base unit this library does not know.
const char *baseLabel(uint64_t unit) noexcept;
// A signed value of `unit` in base units (a value of a channel without unit stays as it is);
// empty for KorvaneNoValue and when the unit cannot be converted (a hardware-dependent scale).
Number toBase(int64_t value, uint64_t unit) noexcept;

// Calls body(record) for every record of an aggregate, in the library's walk order. Nothing
// throws through the library's walk: an exception from body stops it and is thrown again here.
// Returns what KorvaneIterate returns.
template <class F>
int32_t walk(VylDictionaryRef aggregate, F &&body) {
    std::exception_ptr failure;
    const int32_t walked = KorvaneIterate(aggregate, [&body, &failure](VylMutableDictionaryRef record) -> int32_t {
        try {
            body(record);
            return KorvaneIterResultContinue;
        } catch (...) {
            failure = std::current_exception();
            return KorvaneIterResultStop;
        }
    });
    if (failure) std::rethrow_exception(failure);
    return walked;
}

// The UTF-8 text of a runtime string ("" for null).
std::string textOf(VylStringRef string);
// The failure reason of an error object (else its description), or `fallback` without either.
std::string reasonOf(VylErrorRef error, const char *fallback);

// The full state names a channel record's driver publishes ("KorvaneStateNames" in its channel
// information), by state ID; empty when it gives none.
std::vector<std::pair<int64_t, std::string>> stateNamesOf(VylDictionaryRef channel);
// The texts its driver publishes beside a channel record ("KorvaneChannelTexts" in its channel
// information), by name; empty when there are none.
std::vector<std::pair<std::string, std::string>> channelTextsOf(VylDictionaryRef channel, int64_t channelID);
// The full name of a state from `names`, or null.
const std::string *stateNameFor(const std::vector<std::pair<int64_t, std::string>> &names, int64_t id) noexcept;

}  // namespace korvane::readings
