// The mapping's rules on their own: words, family names, where a channel's instance goes, the
// escapes, numbers, content negotiation and listen addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "serve/http.h"
#include "serve/naming.h"

using namespace korvane_serve;

// A lower-case letter or digit followed by a capital starts a new word, so "ipv6Addr" gives
// ipv6_addr, but a run of capitals holds together: "SReclaimable" stays one word. Each run of
// other characters becomes a single underscore, and none is left at either end, so "  Free  blocks
// " gives free_blocks. The bytes of "é" count as such characters and vanish. Text with no letters
// or digits gives an empty string, not an error.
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
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the input text tells
    // which row failed.
    for (auto [text, expected] : cases) EXPECT_EQ(snakeCase(text), expected) << text;
}

// The labels of a place as `name=value` joined by commas.
std::string labelsOf(const ChannelPlace &place) {
    // Pairs are joined in the order place.labels yields them, so a row with two labels fixes that
    // order too. Nothing is escaped: an expected value holding a comma or an equals sign could not
    // be told from a second label.
    std::string out;
    // An empty `out` marks the first pair. Each pair adds at least its "=", so from the second on
    // the comma is put in: cgroup and device give "cgroup=a sda,device=253:0".
    for (const auto &[name, value] : place.labels) out += (out.empty() ? "" : ",") + name + "=" + value;
    return out;
}

// A stem must be the same for channels that measure the same thing, and the labels must then tell
// them apart. "eth0 rx bytes" in subgroup eth0 therefore loses its first word to device=eth0 and
// leaves korvane_network_rx_bytes, which lo or any other interface can share.
TEST(ServeNaming, ChannelsSplitIntoFamilyStemAndInstance) {
    struct Case {
        // The facts start with group, subgroup and channel name. The unit is given as the short
        // base label, such as "B", which comes back in `unit` as a word.
        ChannelFacts facts;
        // `stem` is not yet the exposed name: familyName adds the unit and the counter's ending.
        // For eth0 it turns korvane_network_rx_bytes with "bytes" into
        // korvane_network_rx_bytes_total. `labels` is the text labelsOf makes, empty where the
        // channel has no instance.
        const char *stem, *unit, *labels, *what;
    };
    // Several rows are near misses of each other, and a change to one rule should be checked
    // against both. For example "cpu3" is an instance while "cpu" gets its own family: within one
    // family, a sum over the cpu label would count each CPU's time twice.
    const Case cases[] = {
        // The subgroup begins the name: it is the instance, labelled as node_exporter does.
        {{"Network", "eth0", "eth0 rx bytes", 1, "B", false}, "korvane_network_rx_bytes", "bytes", "device=eth0", "Network rx bytes"},
        {{"Storage", "vda", "vda", 1, "events", false}, "korvane_storage", "", "device=vda", "Storage"},
        {{"File systems", "/srv", "/srv free", 1, "B", true}, "korvane_file_systems_free", "bytes", "mountpoint=/srv", "File systems free"},
        {{"Pressure", "cpu", "cpu some", 1, "s", false}, "korvane_pressure_some", "seconds", "resource=cpu", "Pressure some"},
        {{"Network protocols", "TCP", "TCP active opens", 1, "events", false}, "korvane_network_protocols_active_opens", "", "protocol=TCP",
         "Network protocols active opens"},
        {{"Cgroups", "a.slice", "a.slice cpu usage", 1, "s", false}, "korvane_cgroups_cpu_usage", "seconds", "cgroup=a.slice", "Cgroups cpu usage"},
        {{"Cgroups", "a.slice/b.service", "a.slice/b.service cpu throttled", 1, "s", false}, "korvane_cgroups_cpu_throttled",
         "seconds", "cgroup=a.slice/b.service", "Cgroups cpu throttled"},
        {{"Cgroups", "a.slice", "a.slice memory oom kills", 1, "events", false}, "korvane_cgroups_memory_oom_kills", "",
         "cgroup=a.slice", "Cgroups memory oom kills"},
        {{"Cgroups", "a.slice", "a.slice pids max", 1, "", true}, "korvane_cgroups_pids_max", "", "cgroup=a.slice",
         "Cgroups pids max"},
        // A cgroup's I/O on one device, in the device's subgroup: a family of its own.
        {{"Cgroups", "sda", "a.slice/b.service sda bytes read", 1, "B", false}, "korvane_cgroups_device_bytes_read", "bytes",
         "cgroup=a.slice/b.service,device=sda", "Cgroups device bytes read"},
        {{"Cgroups", "253:0", "a sda 253:0 writes", 1, "events", false}, "korvane_cgroups_device_writes", "",
         "cgroup=a sda,device=253:0", "Cgroups device writes"},
        {{"Cgroups", "Left out", "cgroups left out", 1, "", true}, "korvane_cgroups_left_out", "", "", "Cgroups Left out cgroups left out"},
        // The kernel's pressure averages are percentages, in a cgroup too.
        {{"Pressure", "io", "io full avg10", 1, "", true}, "korvane_pressure_full_avg10", "percent", "resource=io", "Pressure full avg10"},
        {{"Cgroups", "a", "a io pressure some avg60", 1, "", true}, "korvane_cgroups_io_pressure_some_avg60", "percent", "cgroup=a",
         "Cgroups io pressure some avg60"},
        // A word that names what is counted says the unit.
        {{"Network protocols", "UDP", "UDP datagrams in", 1, "packets", false}, "korvane_network_protocols_datagrams_in", "", "protocol=UDP",
         "Network protocols datagrams in"},
        {{"Network protocols", "TCP", "TCP retransmitted segments", 1, "packets", false}, "korvane_network_protocols_retransmitted_segments",
         "", "protocol=TCP", "Network protocols retransmitted segments"},
        {{"Network", "lo", "lo rx multicast", 1, "packets", false}, "korvane_network_rx_multicast", "packets", "device=lo", "Network rx multicast"},
        // Another subgroup names the measurement; state and array channels name an instance,
        // a CPU by its number; the all-CPU channel gets a family of its own.
        {{"CPU", "Time", "cpu3", 2, "s", false}, "korvane_cpu_time", "seconds", "cpu=3", "CPU Time"},
        {{"CPU", "Time", "cpu", 2, "s", false}, "korvane_cpu_time_all", "seconds", "", "CPU Time of all CPUs together"},
        {{"CPU", "Idle", "cpu12", 2, "s", false}, "korvane_cpu_idle", "seconds", "cpu=12", "CPU Idle"},
        // Latency histograms: a disk's by device, the run queue's by CPU, the host's a family.
        {{"Latency", "vda", "vda read", 3, "s", false}, "korvane_latency_read", "seconds", "device=vda", "Latency read"},
        {{"Latency", "Run queue", "cpu3", 3, "s", false}, "korvane_latency_run_queue", "seconds", "cpu=3", "Latency Run queue"},
        {{"Latency", "Run queue", "host", 3, "s", false}, "korvane_latency_run_queue_host", "seconds", "",
         "Latency Run queue host"},
        {{"CPU", "Frequency", "policy4", 2, "s", false}, "korvane_cpu_frequency", "seconds", "policy=4", "CPU Frequency"},
        {{"Memory", "Free blocks", "node0 DMA32", 4, "", true}, "korvane_memory_free_blocks", "", "node=0,zone=DMA32", "Memory Free blocks"},
        {{"Memory", "Usage", "MemTotal", 1, "B", true}, "korvane_memory_usage_mem_total", "bytes", "", "Memory Usage MemTotal"},
        {{"Hub", "Update", "update latency", 3, "s", false}, "korvane_hub_update_latency", "seconds", "", "Hub Update update latency"},
        // A subgroup the name already says is said once.
        {{"CPU", "Tasks", "runnable tasks", 1, "", true}, "korvane_cpu_runnable_tasks", "", "", "CPU Tasks runnable tasks"},
        {{"File systems", "Files", "open file handles", 1, "", true}, "korvane_file_systems_open_file_handles", "", "",
         "File systems Files open file handles"},
        {{"Memory", "HugePages", "free pages", 1, "", true}, "korvane_memory_huge_pages_free_pages", "", "", "Memory HugePages free pages"},
        {{"Memory", "HugePages", "pages", 1, "", true}, "korvane_memory_huge_pages_total_pages", "", "", "Memory HugePages total pages"},
        // Load averages end the name with their window.
        {{"CPU", "Load", "avg15", 1, "", true}, "korvane_cpu_load15", "", "", "CPU Load avg15"},
        {{"CPU", "Load", "runnable entities", 1, "", true}, "korvane_cpu_load_runnable_entities", "", "", "CPU Load runnable entities"},
        // A one-word name that ends in a digit is an instance whatever the format.
        {{"CPU", "Current frequency", "cpu0", 1, "Hz", true}, "korvane_cpu_current_frequency", "hertz", "cpu=0", "CPU Current frequency"},
        {{"Pressure", "cpu", "avg10", 1, "", false}, "korvane_pressure_cpu", "", "resource=avg10", "Pressure cpu"},
        // A first word that ends in a digit is the instance; the kernel's name after it a type.
        {{"CPU", "Softirqs", "cpu3 TIMER", 1, "events", false}, "korvane_cpu_softirqs", "", "cpu=3,type=TIMER", "CPU Softirqs"},
        {{"CPU", "Softirqs", "cpu3 NET_RX", 1, "events", false}, "korvane_cpu_softirqs", "", "cpu=3,type=NET_RX", "CPU Softirqs"},
        {{"Disk", "Stats", "sda3 queue depth", 1, "", false}, "korvane_disk_stats_queue_depth", "", "disk=sda3", "Disk Stats queue depth"},
        // Sensors are instances of their kind.
        {{"Sensors", "Temperature", "coretemp Package id 0", 1, "C", true}, "korvane_sensors_temperature", "celsius",
         "sensor=coretemp Package id 0", "Sensors Temperature"},
        // No subgroup: the channel is an instance of its group.
        {{"Energy", "", "package-0", 1, "J", false}, "korvane_energy", "joules", "zone=package-0", "Energy"},
        // No group either: the name is the measurement.
        {{"", "", "Fan Speed", 1, "", false}, "korvane_fan_speed", "", "", "Fan Speed"},
        // Group names that would clash with the exporter's labels, or start with a digit.
        {{"State", "", "x", 1, "", false}, "korvane_state", "", "state_name=x", "State"},
        {{"Mode", "", "x", 1, "", false}, "korvane_mode", "", "mode_name=x", "Mode"},
        {{"3D", "", "x", 1, "", false}, "korvane_3_d", "", "group_3_d=x", "3D"},
    };
    for (const Case &c : cases) {
        // The call receives the facts of one channel alone, so the choice between instance and
        // measurement has to come from its own group, subgroup, name and format, not from its
        // neighbours.
        const ChannelPlace place = placeChannel(c.facts);
        EXPECT_EQ(place.stem, c.stem) << c.facts.name;
        // The unit is more than a lookup of the label: "io full avg10" has an empty label yet
        // gives percent, and "UDP datagrams in" has packets yet gives none.
        EXPECT_EQ(place.unit, c.unit) << c.facts.name;
        // A CPU, policy or node keeps only its number, so "cpu3" gives cpu=3, while a disk keeps
        // its whole name, as in disk=sda3.
        EXPECT_EQ(labelsOf(place), c.labels) << c.facts.name;
        // This description leaves the instance out, as the stem does. A family has one HELP line,
        // so its text must suit every device: "Network rx bytes", without eth0.
        EXPECT_EQ(place.what, c.what) << c.facts.name;
        // The expected label is worked out here instead of in a column, and is checked even for
        // channels without states. Only group CPU with subgroup Time gives "mode". The string_view
        // on one side makes each comparison one of characters, not of pointers. Both words are
        // taken as state labels, which is why the groups State and Mode get state_name and
        // mode_name above.
        EXPECT_EQ(place.stateLabel, c.facts.group == std::string_view("CPU") && c.facts.subgroup == std::string_view("Time")
                                        ? "mode"
                                        : "state");
    }
}

// The unit moves to the end and is never doubled: bytes_read becomes read_bytes, bits gives way to
// bytes, and packet becomes packets. A counter then ends in a single _total, even if its stem
// already had one. A gauge ending in _count gets _value, because _count is the suffix of a
// histogram's own series.
TEST(ServeNaming, FamilyNamesEndInTheBaseUnitAndCountersInTotal) {
    struct Case {
        const char *stem, *unit;
        // The type alone can change the ending: korvane_queue_count becomes
        // korvane_queue_count_value as a gauge and korvane_queue_count_total as a counter.
        MetricType type;
        const char *name;
    };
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

TEST(ServeNaming, LabelValuesAndHelpTextsAreEscaped) {
    std::string label;
    // The value has a backslash, a quote and a newline, and each becomes two characters, so 7
    // characters grow to 10. A raw newline would end the sample's line in the exposition, and a
    // raw quote would end the value.
    appendLabelValue(label, "a\\b\"c\nd");
    EXPECT_EQ(label, "a\\\\b\\\"c\\nd");
    std::string text, open;
    // The flag chooses the format's rule. With false, quotes stay as they are and only the
    // backslash and newline are escaped; with true, as OpenMetrics wants, the quotes are escaped
    // too.
    appendHelp(text, "say \"hi\"\\\n", false);
    appendHelp(open, "say \"hi\"\\\n", true);
    EXPECT_EQ(text, "say \"hi\"\\\\\\n");
    EXPECT_EQ(open, "say \\\"hi\\\"\\\\\\n");
}

// Whole numbers are written out up to 999999999999999, and 1e15 is the first here to take an
// exponent. 0.1 + 0.2 needs all 17 digits, since "0.3" would read back as a different double.
// Negative zero loses its sign.
TEST(ServeNaming, NumbersAreTheShortestTextThatReadsBack) {
    const std::pair<double, const char *> cases[] = {
        {0, "0"},       {12345, "12345"},  {0.25, "0.25"},         {2e-09, "2e-09"},
        {1.5e21, "1.5e+21"}, {-3.5, "-3.5"}, {0.1 + 0.2, "0.30000000000000004"}, {-0.0, "0"},
        {999999999999999, "999999999999999"}, {1e15, "1e+15"}, {-42, "-42"},
        {std::numeric_limits<double>::infinity(), "+Inf"},          {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (auto [value, expected] : cases) {
        std::string out;
        appendNumber(out, value);
        // Comparing text instead of doubles lets the NaN row match, as NaN equals nothing, and
        // tells "0" from "-0".
        EXPECT_EQ(out, expected);
    }
}

// OpenMetrics is chosen only when it is named, in version 1.0.0 or with none given, and is not
// outweighed; everything else falls back to text, including wildcards and malformed headers. In
// the Prometheus row, version 1.0.0 has no q and so counts as 1, which beats text/plain at 0.5. A
// q of 0 refuses the format.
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
    // A null pointer stands for a request without the header; it is passed to negotiate as it is,
    // and replaced only in the failure message.
    for (auto [accept, format] : cases) EXPECT_EQ(negotiate(accept), format) << (accept ? accept : "(none)");
}

// An IPv6 host needs brackets, which are stripped from the result; without them the colon before
// the port could be part of the address. The port must be a number from 0 to 65535, so a service
// name is refused. Port 0 is valid and lets the system choose a free one.
TEST(ServeNaming, ListenAddresses) {
    struct Case {
        const char *text;
        bool ok;
        // The empty texts in refused rows are never compared.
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
        // Fresh strings for each row keep a host or port parsed earlier from satisfying a later
        // one.
        std::string host, port, problem;
        EXPECT_EQ(parseListen(c.text, host, port, problem), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            // Searching from position 0 backwards makes rfind a prefix test. A refusal must fill
            // in `problem`, beginning with the option's name, so that the user sees which argument
            // is meant.
            EXPECT_EQ(problem.rfind("--listen", 0), 0u) << problem;
        }
    }
}
