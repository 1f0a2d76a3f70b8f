// How channels are named as Prometheus metrics: snake_case words, unit suffixes, the split of a
// channel into the family it belongs to and the labels that tell its series apart, and the
// escaping that label values and help texts need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane_serve {

enum class MetricType : uint8_t { Counter, Gauge, Histogram };

// Lower-case ASCII words joined by '_'. Any character other than a letter or a digit separates
// words, and so does a lower-case letter or a digit followed by an upper-case letter:
// "MemTotal" -> "mem_total", "rx bytes" -> "rx_bytes", "Committed_AS" -> "committed_as",
// "DMA32" -> "dma32", "SReclaimable" -> "sreclaimable".
std::string snakeCase(std::string_view text);

// The Prometheus word for a base unit as the readings label it ("s" -> "seconds", "B" ->
// "bytes", ...), or "" for plain numbers, events and units Prometheus has no word for.
std::string_view unitSuffix(std::string_view baseUnit);

// What the mapping needs to know of one channel.
struct ChannelFacts {
    std::string_view group;     // may be empty
    std::string_view subgroup;  // may be empty
    std::string_view name;      // the channel's name (or its ID in hexadecimal)
    uint8_t format = 0;         // 1 simple, 2 state, 3 histogram, 4 array
    std::string_view baseUnit;  // the label of the base unit of its values ("s", "B", "" plain)
    bool level = false;         // a level (gauge), not a counter
};

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// Where a channel goes: the start of its family names, its unit word and the labels naming its
// instance.
struct ChannelPlace {
    std::string stem;        // "korvane_network_rx_bytes", before the unit suffix
    std::string what;        // the words of the stem as the legend has them, for help texts
    std::string unit;        // the unit word of the family ("seconds", "percent"; "" none)
    LabelPairs labels;       // {"device", "eth0"}; empty when the channel names no instance
    std::string stateLabel;  // the label of a state channel's states: "mode" or "state"
};

// Splits a channel into family stem and instance labels:
// - a subgroup that begins the channel name ("eth0" of "eth0 rx bytes") is the instance, the
//   rest of the name is the measurement: korvane_<group>_<measurement>{device="<subgroup>"};
// - another subgroup names the measurement ("Time", "Usage"), and is left out when the channel
//   name already says it ("Tasks" of "runnable tasks"); the channel name is then the instance
//   for state and array channels (korvane_cpu_time{cpu="3"}), for a one-word name ending in a
//   digit (cpu0, policy3) and for sensors, and otherwise the end of the measurement
//   (korvane_memory_usage_mem_total); a first word ending in a digit is an instance and the
//   rest, written in capitals as the kernel names it, a "type" label ("cpu3 TIMER");
// - without a subgroup the group is the measurement and the channel name the instance
//   (korvane_energy{zone="package-0"}); without a group either, the name is the measurement.
// The instance label is the word node_exporter uses for the group (cpu, device, mountpoint,
// resource, protocol, zone, sensor, cgroup), else the group in snake_case ("channel" without a
// group; "_name" appended to one that would clash with the exporter's labels). A CPU is
// labelled by its number (cpu="3", policy="0"); the all-CPU channel "cpu" has no instance label
// and its families end in "_all", so that no per-CPU family holds it. Load averages ("avg1")
// end the name (korvane_cpu_load1); the kernel's pressure averages are percentages.
ChannelPlace placeChannel(const ChannelFacts &facts);

// The name of a family: the stem, its words naming the unit moved to the end as the base unit
// ("bytes_read" with bytes -> "read_bytes"), and "_total" for counters. A name that would end
// in a suffix Prometheus keeps for histograms ("_count", "_sum", "_bucket") gets "_value".
std::string familyName(std::string_view stem, std::string_view unit, MetricType type);

// A label name made of the words of text, safe as a Prometheus label name.
std::string labelName(std::string_view text);

// Label values: backslash, double quote and line feed escaped.
void appendLabelValue(std::string &out, std::string_view value);
// Help texts: backslash and line feed escaped, and in OpenMetrics the double quote too.
void appendHelp(std::string &out, std::string_view help, bool openMetrics);

// Numbers as Prometheus reads them: the shortest text that reads back as the same double.
void appendNumber(std::string &out, double value);

}  // namespace korvane_serve
