// korvane serve over the fixture trees of three host shapes (tests/linux/data/hosts): the command
// korvane_at_root serves the tree named by KORVANE_TEST_ROOT as the host, and one scrape answers
// with each driver's series for that shape, which promtool accepts. The table counts series by
// driver, which stays the same however the families are named.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/serve_client.h"

using namespace serve_test;

namespace {

using Counts = std::map<std::string, size_t>;
using Values = std::set<std::string>;

struct ServeShape {
    const char *name;
    size_t channels;      // korvane_serve_channels_exposed
    Counts seriesByDriver;  // series per driver label
    // The label values (other than the driver) of every series of a driver: its instances.
    std::map<std::string, Values> instances;
};

// CPU time: the residency of 10 states of the all-CPU and each CPU's channel (the kernel counts
// no transitions there), and five events and tasks; idle and frequency states residency and
// transitions, per CPU or policy; file systems 6 values per mount point and the Files levels; 17 fields per disk,
// 16 per interface; the hub's latency 32 buckets, +Inf, _count and _sum. Cgroups: CPU time and
// pressure (27), memory (1), I/O (4) where enabled, with throttling (3), memory events (5), tasks
// (1; their limit only where it is not "max"), each cgroup's I/O on each disk (4), and the count
// of cgroups left out.
const ServeShape Shapes[] = {
    {"vm2", 262,
     {{"KorvaneBlock", 17}, {"KorvaneCPUCurrentFrequency", 2}, {"KorvaneCPUTime", 10 * 3 + 5}, {"KorvaneCgroups", 3 * (28 + 5 + 1) + 1},
      {"KorvaneFileSystems", 14}, {"KorvaneHubLatency", 35}, {"KorvaneLoad", 5}, {"KorvaneMemory", 31},
      {"KorvaneMemoryBlocks", 22}, {"KorvaneNetwork", 2 * 16}, {"KorvaneNetworkProtocols", 20},
      {"KorvaneSoftIrqs", 2 * 10}, {"KorvaneVM", 7}},
     {{"KorvaneBlock", {"vda"}}, {"KorvaneNetwork", {"lo", "ens3"}}}},
    {"vm15", 489,
     {{"KorvaneBlock", 2 * 17}, {"KorvaneCPUCurrentFrequency", 15}, {"KorvaneCPUIdle", 15 * 2 * 2},
      {"KorvaneCPUTime", 10 * 16 + 5}, {"KorvaneCgroups", 3 * (27 + 3) + 1}, {"KorvaneFileSystems", 8}, {"KorvaneHubLatency", 35},
      {"KorvaneLoad", 5}, {"KorvaneMemory", 31}, {"KorvaneMemoryBlocks", 33}, {"KorvaneNetwork", 4 * 16},
      {"KorvaneNetworkProtocols", 20}, {"KorvanePressure", 3 * 8}, {"KorvaneSoftIrqs", 15 * 10}, {"KorvaneVM", 7}},
     {{"KorvaneBlock", {"vda", "zram0"}}, {"KorvaneNetwork", {"lo", "ifb0", "ifb1", "eth0"}}}},
    {"server64", 1509,
     {{"KorvaneBlock", 4 * 17}, {"KorvaneCPUCurrentFrequency", 64}, {"KorvaneCPUFrequency", 64 * 6 * 2},
      {"KorvaneCPUIdle", 64 * 4 * 2}, {"KorvaneCPUTime", 10 * 65 + 5}, {"KorvaneCgroups", 7 * (32 + 3 + 5 + 1) + 1 + 7 * 2 * 4 + 1},
      {"KorvaneEnergy", 4}, {"KorvaneFileSystems", 20}, {"KorvaneHubLatency", 35}, {"KorvaneLoad", 5},
      {"KorvaneMemory", 31}, {"KorvaneMemoryBlocks", 44}, {"KorvaneNetwork", 4 * 16}, {"KorvaneNetworkProtocols", 20},
      {"KorvanePressure", 3 * 8 + 4}, {"KorvaneSensors", 10}, {"KorvaneSoftIrqs", 64 * 10}, {"KorvaneVM", 7}},
     {{"KorvaneBlock", {"loop0", "nvme0n1", "nvme1n1", "dm-0"}},
      {"KorvaneNetwork", {"lo", "eno1", "eno2", "docker0"}},
      {"KorvaneEnergy",
       {"package-0 (intel-rapl:0)", "dram (intel-rapl:0:0)", "package-1 (intel-rapl:1)", "dram (intel-rapl:1:0)"}}}},
};

void PrintTo(const ServeShape &shape, std::ostream *out) { *out << shape.name; }

struct Series {
    std::string name;
    std::map<std::string, std::string> labels;
};

// name{a="x",b="y"} value -> the name and labels (values unescaped enough for plain names).
Series parseSeries(const std::string &line) {
    Series s;
    const size_t brace = line.find('{');
    s.name = line.substr(0, std::min(brace, line.find(' ')));
    if (brace == std::string::npos) return s;
    for (size_t at = brace + 1; at < line.size() && line[at] != '}';) {
        const size_t eq = line.find("=\"", at);
        if (eq == std::string::npos) break;
        size_t end = eq + 2;
        std::string value;
        for (; end < line.size() && line[end] != '"'; ++end) value += line[end] == '\\' ? line[++end] : line[end];
        s.labels[line.substr(at, eq - at)] = value;
        at = end + 1 + (end + 1 < line.size() && line[end + 1] == ',');
    }
    return s;
}

class ServeHostShape : public ::testing::TestWithParam<ServeShape> {};

TEST_P(ServeHostShape, OneScrapeHasEveryDriversSeries) {
    const ServeShape &shape = GetParam();
    Child serve;
    ASSERT_TRUE(serve.start({"/usr/bin/env", "KORVANE_TEST_ROOT=" + std::string(KORVANE_HOSTS_DIR) + "/" + shape.name,
                             KORVANE_AT_ROOT_PATH, "serve", "--listen", "127.0.0.1:0"}));
    ASSERT_TRUE(serve.waitFor("/metrics\n", 10s)) << serve.errText();
    const uint16_t port = portOf(serve.errText());
    ASSERT_NE(port, 0) << serve.errText();
    Reply reply = get(port, "/metrics");
    ASSERT_EQ(reply.status, 200);

    Counts series;
    std::map<std::string, Values> instances;
    std::map<std::string, int> help, type;
    std::string exposed;
    std::istringstream in(reply.body);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# HELP ", 0) == 0) ++help[line.substr(7, line.find(' ', 7) - 7)];
        if (line.rfind("# TYPE ", 0) == 0) ++type[line.substr(7, line.find(' ', 7) - 7)];
        if (line.empty() || line[0] == '#') continue;
        const Series s = parseSeries(line);
        if (s.name == "korvane_serve_channels_exposed") exposed = line.substr(line.find(' ') + 1);
        auto driver = s.labels.find("driver");
        if (driver == s.labels.end()) continue;
        ++series[driver->second];
        if (!shape.instances.count(driver->second)) continue;
        for (const auto &[label, value] : s.labels)
            if (label != "driver") instances[driver->second].insert(value);
    }
    EXPECT_EQ(series, shape.seriesByDriver);
    EXPECT_EQ(instances, shape.instances);
    EXPECT_EQ(exposed, std::to_string(shape.channels));
    EXPECT_EQ(help.size(), type.size());
    for (const auto &[family, n] : type) EXPECT_EQ(n, 1) << family << ": one TYPE";
    for (const auto &[family, n] : help) EXPECT_EQ(n, 1) << family << ": one HELP";

    if (executable("/usr/bin/promtool")) {
        std::string output;
        EXPECT_EQ(runWithInput({"/usr/bin/promtool", "check", "metrics"}, reply.body, output), 0) << output;
        EXPECT_EQ(output, "");
    }
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0) << serve.errText();
    if (!executable("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
}

INSTANTIATE_TEST_SUITE_P(Shapes, ServeHostShape, ::testing::ValuesIn(Shapes),
                         [](const ::testing::TestParamInfo<ServeShape> &info) { return std::string(info.param.name); });

}  // namespace
