// Writing the exposition: the families that have values this time, then the exporter's own.
#include "serve/exposition.h"

#include <cmath>

#include "serve/processes.h"

namespace korvane_serve {

namespace {

// Turns one sampling into the text of a scrape's answer, in either of two formats. writeExposition
// leads: it appends the plan's families, then the process table's, then the health families, all
// to the caller's string. Headers for the first two come ready from makeFamily, which builds both
// formats' versions ahead, so that writeFamilies only picks one. The health families come from a
// constant table instead, and writeHealth pairs its rows with their values by position, so the two
// orders must stay the same.
struct HealthFamily {
    const char *name;
    const char *type;
    const char *help;
};

// In the order they are written; counters carry "_total", which OpenMetrics leaves out of the
// family name. One has a series per reason (HostReadFailuresFamily), the others one each.
constexpr HealthFamily Healths[] = {
    {"korvane_serve_channels_exposed", "gauge", "Channels whose values this scrape exposes"},
    {"korvane_serve_discoveries_total", "counter",
     "Times the channels were discovered: at the first scrape and whenever the registry changed"},
    {"korvane_serve_dropped_series", "gauge",
     "Series left out because another channel already gave their name and labels"},
    {"korvane_serve_host_read_failures_total", "counter",
     "Reads of the host's statistics that failed for want of descriptors or memory since korvane serve "
     "started, by reason: the channels of a source that could not be read are missing"},
    {"korvane_serve_late_scrapes_total", "counter",
     "Scrapes answered 503 since korvane serve started because their sampling did not end within the scrape timeout"},
    {"korvane_serve_sample_errors_total", "counter", "Samplings that failed since korvane serve started"},
    {"korvane_serve_scrape_duration_seconds", "gauge",
     "Time this scrape took to sample the channels and write the answer"},
};

// Position in Healths of the family with a series per reason. It has to move with that row: the
// assertions here compare only lengths, not order.
constexpr size_t HostReadFailuresFamily = 3;

void writeHealthHeader(std::string &out, const HealthFamily &family, Format format) {
    std::string_view name = family.name;
    // Trims only the view, so the table keeps the full name, and samples are still written with
    // it: korvane_serve_discoveries_total gets the header name korvane_serve_discoveries.
    if (format == Format::OpenMetrics && std::string_view(family.type) == "counter")
        name.remove_suffix(6);
    out += "# HELP ";
    out += name;
    out += ' ';
    // Goes out as it stands, without appendHelp, so the table's texts must hold nothing that needs
    // escaping, such as a backslash or a line break.
    out += family.help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += family.type;
    out += '\n';
}

// The reasons a host read failed, as the label values of the read failures' series.
constexpr const char *ReadFailureReasons[HostReadReasonCount] = {"descriptors", "memory"};

// A series; with a reason, labelled by it.
void writeHealthSeries(std::string &out, const char *name, const char *reason, double value) {
    out += name;
    if (reason != nullptr) {
        out += "{reason=\"";
        out += reason;
        out += "\"}";
    }
    out += ' ';
    appendNumber(out, value);
    out += '\n';
}

void writeHealth(std::string &out, const Health &health, Format format) {
    double seconds = health.scrapeSeconds;
    // A clock value of zero means started was never set, and scrapeSeconds stands. Otherwise the
    // time is taken here, after the other families were appended, so it covers writing them but
    // not the health lines.
    if (health.started != std::chrono::steady_clock::time_point{})
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - health.started).count();
    // Same order as Healths. The 0 in fourth place only keeps the positions aligned: that family's
    // numbers come from hostReadFailures.
    const double values[] = {double(health.channelsExposed), double(health.discoveries), double(health.droppedSeries),
                             0, double(health.lateScrapes), double(health.sampleErrors), seconds};
    static_assert(sizeof values / sizeof values[0] == std::size(Healths));
    for (size_t i = 0; i < std::size(Healths); ++i) {
        writeHealthHeader(out, Healths[i], format);
        if (i != HostReadFailuresFamily) {
            writeHealthSeries(out, Healths[i].name, nullptr, values[i]);
            continue;
        }
        // Every reason has its series from the start, so that a rate over it never misses the
        // first failure.
        for (size_t reason = 0; reason < HostReadReasonCount; ++reason)
            writeHealthSeries(out, Healths[i].name, ReadFailureReasons[reason], double(health.hostReadFailures[reason]));
    }
}

}  // namespace

const char *const HealthFamilyNames[] = {Healths[0].name, Healths[1].name, Healths[2].name,
                                         Healths[3].name, Healths[4].name, Healths[5].name, Healths[6].name};
// The header declares the array without a length, so other files need this count to walk it.
const size_t HealthFamilyCount = std::size(HealthFamilyNames);
static_assert(std::size(HealthFamilyNames) == std::size(Healths));

// Must be given the same format as writeExposition, as counter headers and the ending differ
// between the two.
const char *contentType(Format format) {
    return format == Format::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                         : "text/plain; version=0.0.4; charset=utf-8";
}

// A counter's name must already end in "_total": its last six characters are cut unchecked for the
// OpenMetrics header, while family.name keeps them.
Family makeFamily(const std::string &name, MetricType type, const std::string &help) {
    // Indexed by the enum's number, so the order must follow MetricType.
    static const char *const typeNames[] = {"counter", "gauge", "histogram"};
    Family family;
    family.name = name;
    family.type = type;
    const char *typeName = typeNames[int(type)];
    // OpenMetrics names a counter's family without the "_total" of its samples.
    const std::string openName = type == MetricType::Counter ? name.substr(0, name.size() - 6) : name;
    family.textHeader = "# HELP " + name + " ";
    appendHelp(family.textHeader, help, false);
    family.textHeader += "\n# TYPE " + name + " " + typeName + "\n";
    family.openMetricsHeader = "# HELP " + openName + " ";
    appendHelp(family.openMetricsHeader, help, true);
    family.openMetricsHeader += "\n# TYPE " + openName + " " + typeName + "\n";
    return family;
}

namespace {

// The families' series that have a value, each family under its header.
void writeFamilies(std::string &out, const std::vector<Family> &families, const std::vector<double> &values,
                   Format format) {
    for (const Family &family : families) {
        // The header waits for the first value that is not NaN: with NaN, 3, NaN, 5 it is written
        // once, before the 3, and a family with only NaN leaves no line at all.
        bool headed = false;
        for (const Series &series : family.series) {
            // The index is not checked here, so values must cover every series of the families
            // passed in.
            const double value = values[series.value];
            if (std::isnan(value)) continue;
            if (!headed) {
                out += format == Format::OpenMetrics ? family.openMetricsHeader : family.textHeader;
                headed = true;
            }
            out += series.prefix;
            appendNumber(out, value);
            out += '\n';
        }
    }
}

}  // namespace

void writeExposition(std::string &out, const Plan *plan, const std::vector<double> &values,
                     const Health &health, Format format, const ProcessSeries *processes) {
    // Values of another length do not belong to this plan, and its indices could run past their
    // end. The channel families are then left out, and the rest is still written.
    if (plan != nullptr && values.size() == plan->valueCount()) writeFamilies(out, plan->families(), values, format);
    if (processes != nullptr) writeFamilies(out, processes->families, processes->values, format);
    writeHealth(out, health, format);
    // OpenMetrics requires this as the last line, so nothing may be appended to out afterwards.
    if (format == Format::OpenMetrics) out += "# EOF\n";
}

}  // namespace korvane_serve
