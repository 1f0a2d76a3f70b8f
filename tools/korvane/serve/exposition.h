// The exposition: which families and series the sampled channels make (the plan, built when the
// channels change), the values of one sampling, and the writer of both text formats.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readings/readings.h"
#include "serve/naming.h"

namespace korvane_serve {

enum class Format : uint8_t { Text, OpenMetrics };

// The Content-Type of an answer in a format.
const char *contentType(Format format);

// One series: its sample name and labels, written once, and where its value is. The name and
// labels are kept apart too, for the writers that encode them otherwise (korvane push).
struct Series {
    std::string prefix;  // `name{label="value",...} `
    uint32_t value = 0;  // index into the sampling's values
    std::string name;    // the sample name ("..._bucket" for a histogram's buckets)
    LabelPairs labels;   // unescaped, in the order of the prefix
};

struct Family {
    std::string name;  // the text-format name (a counter's with "_total")
    MetricType type = MetricType::Gauge;
    std::string textHeader;         // HELP and TYPE lines, text format 0.0.4
    std::string openMetricsHeader;  // HELP and TYPE lines, OpenMetrics 1.0
    std::vector<Series> series;
};

// A family without series: its name and the HELP and TYPE lines of both formats.
Family makeFamily(const std::string &name, MetricType type, const std::string &help);

// Where one channel's values go, and the shape of the channel the plan was made for.
struct ChannelSlot {
    uint8_t format = 0;             // 0: the channel has no series (yet)
    bool pending = false;           // not read when the plan was made: its shape is unknown
    uint32_t first = 0;             // index of its first value
    uint32_t width = 0;             // how many values it has
    std::vector<int64_t> stateIDs;  // state channels: the states the plan names, in order
    bool transitions = false;       // state channels: a transitions family (some state entered)
    uint32_t count = 0;             // arrays: values; histograms: buckets
    uint32_t bounds = 0;            // histograms: buckets with an upper bound
};

// A channel group and its channel count, for the index page.
struct GroupCount {
    std::string name;
    uint32_t channels = 0;
};

class Plan {
public:
    // The plan for the channels of a table that has just been read; nullptr when out of memory.
    static std::shared_ptr<const Plan> make(const korvane::readings::Table &table) noexcept;

    // Copies the table's readings into values (NaN where a series has no value this time) and
    // counts the channels that have values. False when a channel's shape (its format, states,
    // buckets or array length) is not the one the plan was made for, or a state channel planned
    // without transitions has some now: a new plan is needed.
    bool fill(const korvane::readings::Table &table, std::vector<double> &values, uint32_t &channels) const noexcept;

    size_t valueCount() const { return valueCount_; }
    const std::vector<Family> &families() const { return families_; }
    const std::vector<GroupCount> &groups() const { return groups_; }
    // Series left out because an earlier channel already had their name and labels.
    uint32_t droppedSeries() const { return dropped_; }

private:
    friend class PlanBuilder;
    std::vector<ChannelSlot> channels_;  // one per table channel, in table order
    std::vector<Family> families_;
    std::vector<GroupCount> groups_;
    size_t valueCount_ = 0;
    uint32_t dropped_ = 0;
};

// The names of the exporter's own families, which no channel may take.
extern const char *const HealthFamilyNames[];
extern const size_t HealthFamilyCount;

// Why a host read failed: no descriptor to spare (EMFILE, ENFILE), or no memory.
enum HostReadReason : size_t { ReadFailedForDescriptors, ReadFailedForMemory, HostReadReasonCount };

// What a scrape reports about the exporter itself.
struct Health {
    double scrapeSeconds = 0;  // set by the writer when it gets to it, if started is set
    std::chrono::steady_clock::time_point started{};
    uint64_t sampleErrors = 0;
    uint64_t discoveries = 0;
    uint32_t channelsExposed = 0;
    uint32_t droppedSeries = 0;
    uint64_t hostReadFailures[HostReadReasonCount] = {};  // since the start, by reason
    uint64_t lateScrapes = 0;  // answered 503 because their sampling did not end in time
};

struct ProcessSeries;

// Writes the families that have values (plan may be null: health only), the process table's
// (when given), then the health families, in the given format.
void writeExposition(std::string &out, const Plan *plan, const std::vector<double> &values,
                     const Health &health, Format format, const ProcessSeries *processes = nullptr);

}  // namespace korvane_serve
