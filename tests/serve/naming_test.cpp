// The mapping's rules on their own: words, family names, where a channel's instance goes, the
// escapes, numbers, content negotiation and listen addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "serve/http.h"
#include "serve/naming.h"

using namespace korvane_serve;

// Words split where a capital follows a lower-case letter or a digit, so ipv6Addr gives ipv6_addr,
// while a run of capitals stays whole, as in SReclaimable and DMA32. A run of other characters
// becomes one underscore, and none is left at either end. The bytes of é count as such characters,
// which is why only "clair" remains.
TEST(ServeNaming, SnakeCaseSplitsWordsAndCamelCase) {
    const std::pair<const char *, const char *> cases[] = {
        {"MemTotal", "mem_total"},
        {"rx bytes", "rx_bytes"},
        {"Committed_AS", "committed_as"},
        {"DMA32", "dma32"},
        {"SReclaimable", "sreclaimable"},
        {"package-0 (intel-rapl:0)", "package_0_intel_rapl_0"},
        {"  Free  blocks ", "free_blocks"},
        {"cpu0", "cpu0"},
        {"ipv6Addr", "ipv6_addr"},
        {"éclair", "clair"},
        {"", ""},
        {"--", ""},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(snakeCase(text), expected) << text;
}

// Each case gives placeChannel() the facts of one channel and names the four parts it must return.
// In the first, the subgroup eth0 is taken off the front of "eth0 rx bytes" to become the
// instance, and the rest joins the group as korvane_network_rx_bytes. When nothing is left, as for
// vda, the stem is the group alone.
TEST(ServeNaming, ChannelsSplitIntoFamilyStemAndInstance) {
    struct Case {
        // Group, subgroup, channel name and format, where format 1 is a single value, 2 states, 3
        // a histogram and 4 an array, as in the fixture's channels.
        ChannelFacts facts;
        const char *stem, *label, *instance, *what;
    };
    // A word that ends the subgroup and also begins the name appears once in the stem: Update and
    // "update latency" give korvane_hub_update_latency, though the description keeps both. Where
    // label and instance are both empty, the channel gets no instance label and its whole name
    // goes into the stem.
    const Case cases[] = {
        // The subgroup begins the name: it is the instance.
        {{"Network", "eth0", "eth0 rx bytes", 1}, "korvane_network_rx_bytes", "network", "eth0", "Network rx bytes"},
        {{"Pressure", "cpu", "cpu some", 1}, "korvane_pressure_some", "pressure", "cpu", "Pressure some"},
        {{"Storage", "vda", "vda", 1}, "korvane_storage", "storage", "vda", "Storage"},
        // Another subgroup names the measurement; state and array channels name an instance.
        {{"CPU", "Time", "cpu3", 2}, "korvane_cpu_time", "cpu", "cpu3", "CPU Time"},
        {{"Memory", "Free blocks", "node0 DMA", 4}, "korvane_memory_free_blocks", "memory", "node0 DMA", "Memory Free blocks"},
        {{"Memory", "Usage", "MemTotal", 1}, "korvane_memory_usage_mem_total", "", "", "Memory Usage MemTotal"},
        {{"Hub", "Update", "update latency", 3}, "korvane_hub_update_latency", "", "", "Hub Update update latency"},
        // A one-word name that ends in a digit is an instance whatever the format.
        {{"CPU", "Current frequency", "cpu0", 1}, "korvane_cpu_current_frequency", "cpu", "cpu0", "CPU Current frequency"},
        {{"Pressure", "cpu", "avg10", 1}, "korvane_pressure_cpu", "pressure", "avg10", "Pressure cpu"},
        // A first word that ends in a digit is the instance, the rest the measurement.
        {{"CPU", "Softirqs", "cpu3 TIMER", 1}, "korvane_cpu_softirqs_timer", "cpu", "cpu3", "CPU Softirqs TIMER"},
        {{"CPU", "Softirqs", "cpu3 NET_RX", 1}, "korvane_cpu_softirqs_net_rx", "cpu", "cpu3", "CPU Softirqs NET_RX"},
        // No subgroup: the channel is an instance of its group.
        {{"Energy", "", "package-0", 1}, "korvane_energy", "energy", "package-0", "Energy"},
        // No group either: the name is the measurement.
        {{"", "", "Fan Speed", 1}, "korvane_fan_speed", "", "", "Fan Speed"},
        // Group names that would clash with the exporter's labels, or start with a digit.
        {{"State", "", "x", 1}, "korvane_state", "state_name", "x", "State"},
        {{"3D", "", "x", 1}, "korvane_3_d", "group_3_d", "x", "3D"},
    };
    for (const Case &c : cases) {
        const ChannelPlace place = placeChannel(c.facts);
        EXPECT_EQ(place.stem, c.stem) << c.facts.name;
        EXPECT_EQ(place.instanceLabel, c.label) << c.facts.name;
        EXPECT_EQ(place.instance, c.instance) << c.facts.name;
        EXPECT_EQ(place.what, c.what) << c.facts.name;
    }
}

// A unit word already inside the stem moves to the end instead of being repeated, so
// korvane_storage_bytes_read becomes korvane_storage_read_bytes_total. A related word gives way to
// the base unit: bits turns into bytes, and packet into packets.
TEST(ServeNaming, FamilyNamesEndInTheBaseUnitAndCountersInTotal) {
    struct Case {
        const char *stem, *unit;
        MetricType type;
        const char *name;
    };
    // The type decides the ending. A counter's existing _total is not doubled, while a gauge whose
    // stem ends in total still gets its unit after it. A gauge that would end in _count gets
    // _value, since _count is the suffix of a histogram's own sample; a counter needs no such help
    // because _total follows.
    const Case cases[] = {
        {"korvane_network_rx_bytes", "bytes", MetricType::Counter, "korvane_network_rx_bytes_total"},
        {"korvane_storage_bytes_read", "bytes", MetricType::Counter, "korvane_storage_read_bytes_total"},
        {"korvane_net_rx_bits", "bytes", MetricType::Counter, "korvane_net_rx_bytes_total"},
        {"korvane_cpu_time", "seconds", MetricType::Counter, "korvane_cpu_time_seconds_total"},
        {"korvane_memory_usage_mem_total", "bytes", MetricType::Gauge, "korvane_memory_usage_mem_total_bytes"},
        {"korvane_x_events_total", "", MetricType::Counter, "korvane_x_events_total"},
        {"korvane_x_packet", "packets", MetricType::Counter, "korvane_x_packets_total"},
        {"korvane_hub_update_latency", "seconds", MetricType::Histogram, "korvane_hub_update_latency_seconds"},
        {"korvane_queue_count", "", MetricType::Gauge, "korvane_queue_count_value"},
        {"korvane_queue_count", "", MetricType::Counter, "korvane_queue_count_total"},
        {"korvane_temp", "celsius", MetricType::Gauge, "korvane_temp_celsius"},
    };
    for (const Case &c : cases) EXPECT_EQ(familyName(c.stem, c.unit, c.type), c.name) << c.stem;
}

TEST(ServeNaming, BaseUnitLabelsGiveThePrometheusWords) {
    const std::pair<const char *, const char *> cases[] = {
        {"s", "seconds"}, {"B", "bytes"}, {"J", "joules"}, {"W", "watts"}, {"C", "celsius"},
        {"Hz", "hertz"},  {"packets", "packets"},          {"events", ""}, {"", ""},         {"??", ""},
    };
    for (auto [label, word] : cases) EXPECT_EQ(unitSuffix(label), word) << label;
}

// Backslash and newline are escaped everywhere, a double quote always in label values, but in help
// texts only for OpenMetrics, which the last argument of appendHelp() selects.
TEST(ServeNaming, LabelValuesAndHelpTextsAreEscaped) {
    std::string label;
    // The seven characters of the input become ten, as the backslash, the quote and the newline
    // take two each.
    appendLabelValue(label, "a\\b\"c\nd");
    EXPECT_EQ(label, "a\\\\b\\\"c\\nd");
    std::string text, open;
    appendHelp(text, "say \"hi\"\\\n", false);
    appendHelp(open, "say \"hi\"\\\n", true);
    EXPECT_EQ(text, "say \"hi\"\\\\\\n");
    EXPECT_EQ(open, "say \\\"hi\\\"\\\\\\n");
}

// Whole numbers below 1e15 are written out in digits, and from 1e15 on the exponent form is used.
// The sum 0.1 + 0.2 needs all 17 digits, since "0.3" would read back as a different double. Minus
// zero loses its sign.
TEST(ServeNaming, NumbersAreTheShortestTextThatReadsBack) {
    const std::pair<double, const char *> cases[] = {
        {0, "0"},       {12345, "12345"},  {0.25, "0.25"},         {2e-09, "2e-09"},
        {1.5e21, "1.5e+21"}, {-3.5, "-3.5"}, {0.1 + 0.2, "0.30000000000000004"}, {-0.0, "0"},
        {999999999999999, "999999999999999"}, {1e15, "1e+15"}, {-42, "-42"},
        {std::numeric_limits<double>::infinity(), "+Inf"},          {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    // The texts are compared, not the values, so NaN, which equals nothing, and minus zero, which
    // equals zero, can be checked as well.
    for (auto [value, expected] : cases) {
        std::string out;
        appendNumber(out, value);
        EXPECT_EQ(out, expected);
    }
}

TEST(ServeNaming, AcceptHeadersChooseTheFormat) {
    const std::pair<const char *, Format> cases[] = {
        {nullptr, Format::Text},
        {"", Format::Text},
        {"*/*", Format::Text},
        {"text/plain", Format::Text},
        {"application/openmetrics-text", Format::OpenMetrics},
        {"application/openmetrics-text; version=1.0.0; charset=utf-8", Format::OpenMetrics},
        // What Prometheus 2.42 sends.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         Format::OpenMetrics},
        {"text/plain;version=0.0.4;q=0.9, application/openmetrics-text;q=0.3", Format::Text},
        {"application/openmetrics-text;q=0, text/plain", Format::Text},
        {"application/openmetrics-text;version=2.0.0", Format::Text},
        {"application/openmetrics-text;version=0.0.1", Format::Text},
        {"application/json", Format::Text},
        {"APPLICATION/OpenMetrics-Text ; Q=1", Format::OpenMetrics},
        {"application/openmetrics-text;q=nonsense", Format::Text},
        {",,;;==,", Format::Text},
    };
    for (auto [accept, format] : cases) EXPECT_EQ(negotiate(accept), format) << (accept ? accept : "(none)");
}

// An IPv6 host must stand in brackets, which are stripped from the result; without them "::1:9464"
// would not show where the port begins. The port must be a number from 0 to 65535 and is kept as
// text, and 0 is valid because it asks the system for a free port.
TEST(ServeNaming, ListenAddresses) {
    struct Case {
        const char *text;
        bool ok;
        const char *host, *port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", "9464"},
        {"0.0.0.0:0", true, "0.0.0.0", "0"},
        {"localhost:65535", true, "localhost", "65535"},
        {"[::1]:9464", true, "::1", "9464"},
        {":9464", false, "", ""},
        {"127.0.0.1", false, "", ""},
        {"127.0.0.1:65536", false, "", ""},
        {"127.0.0.1:-1", false, "", ""},
        {"127.0.0.1:http", false, "", ""},
        {"::1:9464", false, "", ""},
        {"[::1]9464", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case &c : cases) {
        // New strings for each case, so that no result of an earlier one can make a later one
        // pass.
        std::string host, port, problem;
        EXPECT_EQ(parseListen(c.text, host, port, problem), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            // Searching backwards from position 0 can match only at the very start, so this checks
            // that the message begins with the option's name.
            EXPECT_EQ(problem.rfind("--listen", 0), 0u) << problem;
        }
    }
}
