// The report and JSON views of one interval over fixture drivers: exact text, levels shown as
// they are, zero rows left out, the order of the blocks, disks in iostat's words, the reset
// rule, JSON's left-out values and IDs.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "qel/QelWire.h"
#include "readings/fixture.h"
#include "views/views.h"

using namespace readings_test;
using korvane::readings::Table;
using korvane::readings::Tick;

namespace {

// Builds two samples of simulated drivers from hand-set values, reads them into a Table as one
// interval and compares the text and JSON made from it. The interval is given as exactly 1 second
// rather than measured, so a rate equals the change and the expected output is fixed. ReportTest
// publishes one broad set of channels for its tests, while IntervalReportTest leaves publishing
// and values to each test. In both, channels are published before subscribing, first values are
// set before the first sample, and samples are released before the subscription.
constexpr uint64_t Driver = 0x51;
constexpr int64_t User = 0x75736572, Idle = 0x69646c65;  // "user", "idle"

class ReportTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        publish("Host", Driver,
                {{.group = "CPU", .subgroup = "Time", .unit = Milliseconds,
                  .channels = {{1, type(2, 2), "cpu"}, {2, type(2, 2), "cpu0"}, {3, type(2, 2), "cpu1"}}},
                 {.group = "Network", .subgroup = "eth0", .unit = Bytes, .channels = {{10, type(1, 1), "eth0 rx bytes"}}},
                 {.group = "Network", .subgroup = "lo", .unit = Bytes, .channels = {{11, type(1, 1), "lo rx bytes"}}},
                 {.group = "Memory", .subgroup = "Usage", .unit = KiB, .level = true,
                  .channels = {{20, type(1, 1), "MemTotal"}, {21, type(1, 1), "MemFree"}, {22, type(1, 1), "Dirty"}}},
                 {.group = "Memory", .subgroup = "Free blocks", .unit = Plain, .level = true,
                  .channels = {{30, type(4, 1), "node0 Normal"}}},
                 {.group = "Hub", .subgroup = "Update", .unit = Nanoseconds, .config = buckets(1000, 0, 4),
                  .channels = {{40, type(3, 4), "update latency"}}}});
        // The first sample.
        for (int64_t c : {1, 2, 3}) set(Driver, c, 0, User, 0, 1000), set(Driver, c, 1, Idle, 0, 1000);
        set(Driver, 10, 0, 5000);
        set(Driver, 11, 0, 70);
        set(Driver, 20, 0, 4 * 1024 * 1024);
        set(Driver, 21, 0, 3 * 1024 * 1024);
        set(Driver, 22, 0, 0);
        set(Driver, 30, 0, 12, 5, 0, NoValue);
        for (uint32_t b = 0; b < 4; ++b) set(Driver, 40, b, 0, NoValue, NoValue, 0);
        s.emplace();
        first = s->sample();
        // One second later: cpu0 busy, cpu1 idle; eth0 moved 1.5 MiB, lo nothing; Dirty 0.
        set(Driver, 1, 0, User, 0, 1500), set(Driver, 1, 1, Idle, 0, 2500);
        set(Driver, 2, 0, User, 0, 2000), set(Driver, 2, 1, Idle, 0, 1000);
        set(Driver, 3, 0, User, 0, 500), set(Driver, 3, 1, Idle, 0, 2500);  // user went back: a reset
        set(Driver, 10, 0, 5000 + 1536 * 1024);
        set(Driver, 21, 0, 2 * 1024 * 1024);
        set(Driver, 30, 0, 10, 6, 1, NoValue);
        set(Driver, 40, 1, 3, 1100, 1900, 4500);
        set(Driver, 40, 2, 1, 2500, 2500, 2500);
        second = s->sample();
    }
    void TearDown() override {
        first.reset();
        second.reset();
        s.reset();
        RegistryTest::TearDown();
    }
    Tick tick(Table &table) {
        table.read(first.get(), second.get(), 1.0);
        Tick t;
        t.index = 1;
        t.seconds = 1.0;
        t.wallNanos = 1766509201123000000;  // 2025-12-23T17:00:01.123Z
        t.previous = first.get();
        t.current = second.get();
        t.table = &table;
        return t;
    }
    std::optional<Subscribed> s;
    vyl::Ref<VylMutableDictionaryRef> first, second;
};

TEST_F(ReportTest, OneIntervalAsText) {
    Table table(s->subscribed.get());
    Tick t = tick(table);
    std::string out;
    korvane::views::appendReport(out, t, {});
    EXPECT_EQ(out,
              "=== 2025-12-23T17:00:01.123Z  interval 1.000 s ===\n"
              "CPU/Time    user   idle\n"
              "all        25.0%  75.0%\n"
              "cpu0      100.0%   0.0%\n"
              "cpu1       25.0%  75.0%\n"
              "Memory/Usage\n"
              "  MemTotal 4.00 GiB  MemFree  2.00 GiB\n"
              "Memory/Free blocks   0  1  2\n"
              "node0 Normal        10  6  1\n"
              "Network    rx bytes\n"
              "eth0     1.50 MiB/s\n"
              "Hub             count        rate     mean  p50  p90  p99      max\n"
              "update latency      4  4.00 ops/s  1.75 us    -    -    -  3.00 us\n");  // 4 values: the mean, 7 us / 4

    korvane::views::ReportOptions all;
    all.all = true;
    all.perCpu = false;
    out.clear();
    korvane::views::appendReport(out, t, all);
    EXPECT_NE(out.find("\nlo            0 B/s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Dirty         0 B\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("cpu0"), std::string::npos) << out;
}

// korvane sample keeps one Report for every interval: its text is appendReport's, as rows come
// and go, an array gains a value, and the channels change.
TEST_F(ReportTest, AReportKeptOverIntervalsWritesWhatAFreshOneWrites) {
    korvane::views::Report kept({});
    auto same = [&kept](const Tick &t) {
        std::string fresh, reused;
        korvane::views::appendReport(fresh, t, {});
        kept.append(reused, t);
        EXPECT_EQ(reused, fresh);
        return reused;
    };
    {
        Table table(s->subscribed.get());
        const Tick t = tick(table);
        same(t);
        same(t);
    }
    // The next second: eth0 idle, lo moves, Dirty rises.
    first = std::move(second);
    set(Driver, 11, 0, 70 + 4096);
    set(Driver, 22, 0, 512);
    second = s->sample();
    {
        Table table(s->subscribed.get());
        const std::string out = same(tick(table));
        EXPECT_NE(out.find("\nlo       4.00 KiB/s\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("\neth0"), std::string::npos) << out;
    }
    // And then the free blocks gain a fourth order.
    first = std::move(second);
    set(Driver, 30, 0, 10, 6, 1, 2);
    second = s->sample();
    {
        Table table(s->subscribed.get());
        const std::string out = same(tick(table));
        EXPECT_NE(out.find("node0 Normal        10  6  1  2\n"), std::string::npos) << out;
    }
    // Another driver: its channel joins the Network table.
    constexpr uint64_t Wireless = 0x61;
    publish("Wireless", Wireless,
            {{.group = "Network", .subgroup = "wlan0", .unit = Bytes, .channels = {{1, type(1, 1), "wlan0 rx bytes"}}}});
    set(Wireless, 1, 0, 0);
    s.emplace();
    first = s->sample();
    set(Wireless, 1, 0, 2048);
    second = s->sample();
    Table table(s->subscribed.get());
    const std::string out = same(tick(table));
    EXPECT_NE(out.find("\nwlan0    2.00 KiB/s\n"), std::string::npos) << out;
}

TEST_F(ReportTest, OneIntervalAsJson) {
    Table table(s->subscribed.get());
    Tick t = tick(table);
    t.seconds = 1.0000004;
    std::string out;
    korvane::views::appendJson(out, t);
    ASSERT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find("-9223372036854775808"), std::string::npos);
    nlohmann::json line = nlohmann::json::parse(out);
    EXPECT_EQ(line["time"], "2025-12-23T17:00:01.123Z");
    EXPECT_EQ(line["interval"], 1.0);
    std::map<std::string, nlohmann::json> byName;
    for (const auto &c : line["channels"]) byName[c["name"]] = c;
    EXPECT_EQ(byName["MemFree"]["kind"], "level");
    EXPECT_EQ(byName["MemFree"]["value"], 2.0 * 1024 * 1024 * 1024);
    EXPECT_FALSE(byName["MemFree"].contains("change"));
    const auto &rx = byName["eth0 rx bytes"];
    EXPECT_EQ(rx["kind"], "counter");
    EXPECT_EQ(rx["unit"], "B");
    EXPECT_EQ(rx["change"], 1536.0 * 1024);
    EXPECT_TRUE(rx["change"].is_number_integer()) << "whole values print as integers";
    EXPECT_TRUE(byName["cpu1"]["states"]["user"]["share"].is_number_float());
    EXPECT_EQ(rx["rate"], 1536.0 * 1024);  // read over 1 s
    EXPECT_EQ(rx["driverID"], 0x51);
    EXPECT_EQ(byName["cpu1"]["states"]["user"]["residency"], 0.5);  // reset: its new value
    EXPECT_EQ(byName["cpu1"]["reset"], true);
    EXPECT_EQ(byName["cpu0"]["states"]["idle"]["share"], 0.0);
    EXPECT_EQ(byName["node0 Normal"]["values"], nlohmann::json::parse("[10, 6, 1]"));
    const auto &latency = byName["update latency"];
    EXPECT_EQ(latency["count"], 4.0);
    EXPECT_DOUBLE_EQ(latency["mean"].get<double>(), 1.75e-6);
    EXPECT_FALSE(latency.contains("p50")) << "4 values give the mean, not percentiles";
    EXPECT_FALSE(latency.contains("p90"));
    EXPECT_DOUBLE_EQ(latency["max_bucket"].get<double>(), 3e-6);  // the highest bucket that counted ends there
    EXPECT_EQ(latency["buckets"].size(), 4u);
    EXPECT_EQ(latency["buckets"][0]["low"], 0.0);
    EXPECT_TRUE(latency["buckets"][0]["count"].is_number());
    EXPECT_TRUE(byName["Dirty"]["value"].is_number());
}

// The text lines: a counter reads its change over the interval, a level its value.
TEST_F(ReportTest, LinesShowALevelsValueAndACountersChange) {
    Table table(s->subscribed.get());
    Tick t = tick(table);
    std::string out, problem;
    ASSERT_TRUE(korvane::views::appendLines(out, t, problem)) << problem;
    EXPECT_NE(out.find("  MemTotal = {      4194304 KiB }\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   MemFree = {      2097152 KiB }\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" eth0 rx bytes = {      1572864 B }\n"), std::string::npos) << out;
}

// Reports of one interval between two samples of drivers the test publishes: the test sets
// the first values, sample() takes the first sample; then the second values, and report().
class IntervalReportTest : public RegistryTest {
protected:
    void sampleFirst() {
        s.emplace();
        first = s->sample();
    }
    // The report of the interval from the first sample to now, one second, without its header.
    std::string report(const korvane::views::ReportOptions &options = {}) {
        std::string out;
        interval([&](const Tick &t) { korvane::views::appendReport(out, t, options); });
        return out.substr(out.find('\n') + 1);
    }
    // The same interval as one JSON line, read over `seconds`.
    std::string json(double seconds = 1.0) {
        std::string out;
        interval([&](const Tick &t) { korvane::views::appendJson(out, t); }, seconds);
        return out;
    }
    template <class View>
    void interval(View view, double seconds = 1.0) {
        if (!second) second = s->sample();
        Table table(s->subscribed.get());
        table.read(first.get(), second.get(), seconds);
        Tick t;
        t.seconds = seconds;
        t.table = &table;
        t.previous = first.get();
        t.current = second.get();
        view(t);
    }
    void TearDown() override {
        first.reset();
        second.reset();
        s.reset();
        RegistryTest::TearDown();
    }
    std::optional<Subscribed> s;
    vyl::Ref<VylMutableDictionaryRef> first, second;
};

// Per-CPU counts ("cpuN kind", softirqs): by default each kind's rate summed over the CPUs; with
// --all one line per kind with that total and a column per CPU, in equal bands that fit a line.
TEST_F(IntervalReportTest, PerCpuCountsShowTheirTotalAndWithAllOneColumnPerCpu) {
    constexpr uint64_t Softirqs = 0x52, Events = 100ull << 56;
    GroupSpec group{.group = "CPU", .subgroup = "Softirqs", .unit = Events};
    for (int cpu = 0; cpu < 12; ++cpu)
        for (int kind = 0; kind < 3; ++kind)
            group.channels.push_back({cpu * 3 + kind, type(1, 1),
                                      "cpu" + std::to_string(cpu) + " " + std::array{"TIMER", "NET_RX", "HI"}[kind]});
    publish("Softirqs", Softirqs, {group});
    for (int64_t c = 0; c < 36; ++c) set(Softirqs, c, 0, 1000);
    sampleFirst();
    // TIMER runs 1000 + 10 * cpu times, NET_RX 5000 times on cpu3 only, HI never.
    for (int64_t cpu = 0; cpu < 12; ++cpu) set(Softirqs, cpu * 3, 0, 2000 + 10 * cpu);
    set(Softirqs, 3 * 3 + 1, 0, 6000);
    EXPECT_EQ(report(), "CPU/Softirqs ops/s\n"
                        "  TIMER  12.7 k  NET_RX 5.00 k\n");
    korvane::views::ReportOptions all;
    all.all = true;
    EXPECT_EQ(report(all),
              "CPU/Softirqs ops/s     all    cpu0    cpu1    cpu2    cpu3    cpu4    cpu5\n"
              "TIMER               12.7 k  1.00 k  1.01 k  1.02 k  1.03 k  1.04 k  1.05 k\n"
              "NET_RX              5.00 k       0       0       0  5.00 k       0       0\n"
              "HI                       0       0       0       0       0       0       0\n"
              "CPU/Softirqs ops/s    cpu6    cpu7    cpu8    cpu9   cpu10   cpu11\n"
              "TIMER               1.06 k  1.07 k  1.08 k  1.09 k  1.10 k  1.11 k\n"
              "NET_RX                   0       0       0       0       0       0\n"
              "HI                       0       0       0       0       0       0\n");
    all.perCpu = false;
    EXPECT_EQ(report(all), "CPU/Softirqs ops/s     all\n"
                           "TIMER               12.7 k\n"
                           "NET_RX              5.00 k\n"
                           "HI                       0\n");
}

// A table leaves out the columns that no shown row has a value in: UDP's fields are not TCP's.
TEST_F(IntervalReportTest, ColumnsOfRowsLeftOutGoToo) {
    constexpr uint64_t Protocols = 0x53, Events = 100ull << 56;
    publish("Protocols", Protocols,
            {{.group = "Network protocols", .subgroup = "TCP", .unit = Events, .channels = {{1, type(1, 1), "TCP opens"}}},
             {.group = "Network protocols", .subgroup = "UDP", .unit = Events,
              .channels = {{2, type(1, 1), "UDP datagrams in"}}}});
    set(Protocols, 1, 0, 10), set(Protocols, 2, 0, 20);
    sampleFirst();
    set(Protocols, 1, 0, 15);
    EXPECT_EQ(report(), "Network protocols       opens\n"
                        "TCP                5.00 ops/s\n");
    korvane::views::ReportOptions all;
    all.all = true;
    EXPECT_EQ(report(all), "Network protocols       opens  datagrams in\n"
                           "TCP                5.00 ops/s              \n"
                           "UDP                                 0 ops/s\n");
}

// A state ID holds eight bytes of a name: the report, JSON and the text lines show the full
// name the legend gives beside it; a state the legend does not name keeps the library's name.
TEST_F(IntervalReportTest, StatesShowTheFullNamesOfTheLegend) {
    constexpr uint64_t Idle = 0x54;
    const int64_t poll = 0x504f4c4c00000000, haltpoll = 0x68616c74706f6c6c;  // "POLL", "haltpoll"
    publish("Idle", Idle,
            {{.group = "CPU", .subgroup = "Idle", .unit = Milliseconds,
              .channels = {{1, type(2, 2), "cpu0"}}, .stateNames = {{haltpoll, "haltpoll idle"}}}});
    set(Idle, 1, 0, poll, 0, 0), set(Idle, 1, 1, haltpoll, 0, 0);
    sampleFirst();
    set(Idle, 1, 0, poll, 1, 250), set(Idle, 1, 1, haltpoll, 3, 750);
    EXPECT_EQ(report(), "CPU/Idle   POLL  haltpoll idle\n"
                        "cpu0      25.0%          75.0%\n");

    const nlohmann::json states = nlohmann::json::parse(json())["channels"][0]["states"];
    EXPECT_EQ(states["haltpoll idle"]["residency"], 0.75);
    EXPECT_EQ(states["POLL"]["residency"], 0.25);

    std::string problem, out;
    interval([&](const Tick &t) { ASSERT_TRUE(korvane::views::appendLines(out, t, problem)) << problem; });
    EXPECT_NE(out.find("cpu0[    POLL] = {"), std::string::npos) << out;
    EXPECT_NE(out.find("cpu0[haltpoll idle] = {"), std::string::npos) << out;
}

// JSON gives no keyed value as null: the share of a state whose channel's states total 0 over the
// interval (an idle state set with no residency) is left out, its residency is 0.
TEST_F(IntervalReportTest, JsonLeavesOutTheSharesOfStatesThatTotalZero) {
    constexpr uint64_t Idle = 0x55;
    publish("Idle", Idle,
            {{.group = "CPU", .subgroup = "Idle", .unit = Milliseconds,
              .channels = {{1, type(2, 2), "cpu0"}, {2, type(2, 2), "cpu1"}}}});
    for (int64_t c : {1, 2}) set(Idle, c, 0, User, 0, 100), set(Idle, c, 1, 0x69646c65, 0, 100);
    sampleFirst();
    set(Idle, 1, 0, User, 0, 400);  // cpu0 spends 300 ms in "user"; cpu1 in no state
    const std::string out = json();
    EXPECT_EQ(out.find("null"), std::string::npos) << out;
    const nlohmann::json channels = nlohmann::json::parse(out)["channels"];
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]["states"]["user"], nlohmann::json::parse(R"({"id": 1970496882, "share": 1, "residency": 0.3, "transitions": 0})"));
    EXPECT_EQ(channels[0]["states"]["idle"]["share"], 0);
    EXPECT_EQ(channels[1]["states"]["user"], nlohmann::json::parse(R"({"id": 1970496882, "residency": 0, "transitions": 0})"));
    EXPECT_EQ(channels[1]["states"]["idle"], nlohmann::json::parse(R"({"id": 1768189029, "residency": 0, "transitions": 0})"));
}

// A counter array's rates come from readings: the report shows them, JSON lists them beside the
// changes (null where the driver gave no value), with the reset rule applied to each value.
TEST_F(IntervalReportTest, CounterArraysShowTheirRatesInTheReportAndInJson) {
    constexpr uint64_t Array = 0x5b, Events = 100ull << 56;
    publish("Array", Array, {{.group = "Counters", .unit = Events, .channels = {{1, type(4, 1), "ops"}}}});
    set(Array, 1, 0, 10, NoValue, 30, NoValue);
    sampleFirst();
    set(Array, 1, 0, 14, NoValue, 6, NoValue);  // 30 -> 6: a reset
    EXPECT_EQ(report(), "Counters           0  1           2\n"
                        "ops       4.00 ops/s  -  6.00 ops/s\n");

    const nlohmann::json ops = nlohmann::json::parse(json(2.0))["channels"][0];
    EXPECT_EQ(ops["values"], nlohmann::json::parse("[14, null, 6]"));
    EXPECT_EQ(ops["changes"], nlohmann::json::parse("[4, null, 6]"));
    EXPECT_EQ(ops["rates"], nlohmann::json::parse("[2, null, 3]"));
    EXPECT_EQ(ops["reset"], true);
}

// The blocks come CPU first, then memory, pressure, storage, network, and the hub last, whatever
// the order of the drivers. A disk reads as iostat -x has it; its counters show with --all. The
// pressure averages show in percent like the stall times. A histogram of 5 values or more shows
// its percentiles.
TEST_F(IntervalReportTest, BlocksInOrderDisksInIostatsWordsPressureInPercent) {
    constexpr uint64_t Hub = 0x56, Net = 0x57, Disks = 0x58, Pressure = 0x59, Cpu = 0x5a;
    constexpr uint64_t Events = 100ull << 56, Microseconds = (1ull << 56) | 0x7900000000ull;
    constexpr uint64_t Hundredths = 0x80000064;
    publish("Hub", Hub, {{.group = "Hub", .subgroup = "Update", .unit = Nanoseconds, .config = buckets(1000, 0, 2),
                          .channels = {{1, type(3, 2), "update latency"}}}});
    publish("Net", Net, {{.group = "Network", .subgroup = "eth0", .unit = Bytes, .channels = {{1, type(1, 1), "eth0 rx bytes"}}}});
    std::vector<GroupSpec> disks;
    int64_t id = 0;
    for (const char *disk : {"vda", "sdb"}) {
        const std::string d = disk;
        disks.push_back({.group = "Storage", .subgroup = d, .unit = Events,
                         .channels = {{++id, type(1, 1), d + " reads"}, {++id, type(1, 1), d + " writes"}}});
        disks.push_back({.group = "Storage", .subgroup = d, .unit = Bytes,
                         .channels = {{++id, type(1, 1), d + " bytes read"}, {++id, type(1, 1), d + " bytes written"}}});
        disks.push_back({.group = "Storage", .subgroup = d, .unit = Milliseconds,
                         .channels = {{++id, type(1, 1), d + " read time"}, {++id, type(1, 1), d + " write time"},
                                      {++id, type(1, 1), d + " io time"}, {++id, type(1, 1), d + " weighted io time"}}});
    }
    publish("Disks", Disks, disks);
    publish("Pressure", Pressure,
            {{.group = "Pressure", .subgroup = "cpu", .unit = Microseconds, .channels = {{1, type(1, 1), "cpu some"}}},
             {.group = "Pressure", .subgroup = "cpu", .unit = Hundredths, .level = true,
              .channels = {{2, type(1, 1), "cpu some avg10"}}}});
    publish("Cpu", Cpu, {{.group = "CPU", .subgroup = "Load", .unit = Hundredths, .level = true,
                          .channels = {{1, type(1, 1), "avg1"}}}});
    for (int64_t c = 1; c <= 16; ++c) set(Disks, c, 0, 1000);
    set(Net, 1, 0, 0);
    set(Pressure, 1, 0, 0), set(Pressure, 2, 0, 7600);
    set(Cpu, 1, 0, 150);
    set(Hub, 1, 0, 0, NoValue, NoValue, 0), set(Hub, 1, 1, 0, NoValue, NoValue, 0);
    sampleFirst();
    // vda over one second: 50 reads of 500 kB in 100 ms, 20 writes of 1 MiB in 50 ms, busy 400 ms,
    // 250 ms of requests in the queue.
    const int64_t vda[] = {1050, 1020, 1000 + 512000, 1000 + 1048576, 1100, 1050, 1400, 1250};
    for (int64_t c = 1; c <= 8; ++c) set(Disks, c, 0, vda[c - 1]);
    set(Net, 1, 0, 2048);
    set(Pressure, 1, 0, 250000);  // 250 ms stalled
    set(Hub, 1, 0, 4, 100, 900, 2000), set(Hub, 1, 1, 2, 1200, 1800, 3000);  // 6 values
    const std::string shown = report();
    EXPECT_EQ(shown,
              "CPU/Load\n"
              "  avg1 1.50\n"
              "Pressure   some  some avg10\n"
              "cpu       25.0%       76.0%\n"
              "Storage    r/s    w/s   rkB/s    wkB/s  r_await  w_await  aqu-sz  %util\n"
              "vda      50.00  20.00  500.00  1024.00     2.00     2.50    0.25  40.00\n"
              "Network    rx bytes\n"
              "eth0     2.00 KiB/s\n"
              "Hub             count        rate    mean     p50      p90      p99      max\n"
              "update latency      6  6.00 ops/s  833 ns  750 ns  1.70 us  1.97 us  2.00 us\n");
    // ranks 3, 5.4 and 5.94 of 6; the highest bucket that counted ends at 2 us

    // A disk the user named shows its rows of zeros; --all adds the counters.
    korvane::views::ReportOptions named;
    named.named = true;
    EXPECT_NE(report(named).find("\nsdb       0.00   0.00    0.00     0.00     0.00     0.00    0.00   0.00\n"),
              std::string::npos)
        << report(named);
    korvane::views::ReportOptions all;
    all.all = true;
    const std::string everything = report(all);
    EXPECT_NE(everything.find("Storage    r/s"), std::string::npos) << everything;
    EXPECT_NE(everything.find("Storage       reads      writes  bytes read  bytes written\n"
                              "vda      50.0 ops/s  20.0 ops/s   500 KiB/s     1.00 MiB/s\n"
                              "sdb         0 ops/s     0 ops/s       0 B/s          0 B/s\n"
                              "Storage  read time  write time  io time  weighted io time\n"
                              "vda          10.0%        5.0%    40.0%             25.0%\n"),
              std::string::npos)
        << everything;

    // JSON carries the same values, by device, with iostat's names.
    const std::string out = json();
    const nlohmann::json line = nlohmann::json::parse(out);
    EXPECT_EQ(line["storage"], nlohmann::json::parse(R"([
        {"device": "vda", "r/s": 50, "w/s": 20, "rkB/s": 500, "wkB/s": 1024, "r_await": 2, "w_await": 2.5,
         "aqu-sz": 0.25, "%util": 40},
        {"device": "sdb", "r/s": 0, "w/s": 0, "rkB/s": 0, "wkB/s": 0, "r_await": 0, "w_await": 0, "aqu-sz": 0, "%util": 0}])"));
}

}  // namespace

namespace {

// The process table's arrays: blocks of the ten busiest by CPU and by I/O (when some did I/O),
// every process in one block with --all, and none of the arrays' own lines.
class ProcessReportTest : public IntervalReportTest {
protected:
    static constexpr uint64_t Procs = 0x5b;
    static constexpr uint64_t Ticks = QelUnitWord(kQelUnitSeconds, QelScaleDividedBy(100));
    static int64_t id(int64_t pid, int64_t group) { return pid << 40 | 1000 << 4 | group; }
    // Processes named "<pid> <comm>", with their CPU ticks (user, system) set for the first sample.
    void publishProcesses(const std::vector<std::pair<int64_t, std::string>> &processes) {
        std::vector<GroupSpec> groups = {
            {.group = "Processes", .subgroup = "cpu time", .unit = Ticks},
            {.group = "Processes", .subgroup = "memory", .unit = Bytes, .level = true},
            {.group = "Processes", .subgroup = "io", .unit = Bytes},
            {.group = "Processes", .subgroup = "process", .unit = Plain, .level = true},
        };
        const uint16_t elements[] = {1, 1, 1, 2};
        for (const auto &[pid, comm] : processes)
            for (int64_t g = 0; g < 4; ++g)
                groups[size_t(g)].channels.push_back({id(pid, g == 3 ? 4 : g), type(4, elements[g]), std::to_string(pid) + " " + comm});
        publish("Procs", Procs, groups);
    }
    void setProcess(int64_t pid, int64_t user, int64_t system, int64_t resident, int64_t read, int64_t threads) {
        set(Procs, id(pid, 0), 0, user, system);
        set(Procs, id(pid, 1), 0, resident, 1 << 20, 0);
        set(Procs, id(pid, 2), 0, read, 0, read, 0);
        set(Procs, id(pid, 4), 0, 1, 0, 'S', threads);
        set(Procs, id(pid, 4), 1, 3, 1000);
    }
};

TEST_F(ProcessReportTest, TheBusiestProcessesByCpuAndByIo) {
    publishProcesses({{3, "idle"}, {7, "worker"}, {9, "copier"}});
    setProcess(3, 10, 10, 4096, 0, 1);
    setProcess(7, 100, 50, 2 << 20, 0, 4);
    setProcess(9, 0, 0, 8192, 0, 1);
    sampleFirst();
    setProcess(7, 250, 100, 2 << 20, 1 << 20, 4);  // 1.5 s user and 0.5 s system in the second
    setProcess(9, 5, 5, 8192, 4 << 20, 1);
    EXPECT_EQ(report(), "Processes\n"
                        "  processes 3\n"
                        "Top processes by CPU     cpu    user  system  resident        read  write  threads\n"
                        "7 worker              200.0%  150.0%   50.0%  2.00 MiB  1.00 MiB/s  0 B/s        4\n"
                        "9 copier               10.0%    5.0%    5.0%  8.00 KiB  4.00 MiB/s  0 B/s        1\n"
                        "3 idle                  0.0%    0.0%    0.0%  4.00 KiB       0 B/s  0 B/s        1\n"
                        "Top processes by I/O     cpu    user  system  resident        read  write  threads\n"
                        "9 copier               10.0%    5.0%    5.0%  8.00 KiB  4.00 MiB/s  0 B/s        1\n"
                        "7 worker              200.0%  150.0%   50.0%  2.00 MiB  1.00 MiB/s  0 B/s        4\n");
}

TEST_F(ProcessReportTest, TenUnlessAll) {
    std::vector<std::pair<int64_t, std::string>> processes;
    for (int64_t pid = 100; pid < 112; ++pid) processes.push_back({pid, "p"});
    publishProcesses(processes);
    for (int64_t pid = 100; pid < 112; ++pid) setProcess(pid, 0, 0, 4096, 0, 1);
    sampleFirst();
    for (int64_t pid = 100; pid < 112; ++pid) setProcess(pid, pid - 100, 0, 4096, 0, 1);  // 111 the busiest
    auto labels = [](const std::string &text) {
        std::vector<std::string> out;
        for (size_t at = text.find('\n') + 1; at < text.size(); at = text.find('\n', at) + 1)
            out.push_back(text.substr(at, text.find(' ', at) - at));
        return out;
    };
    // After the counts ("Processes", then "  processes 12" and, with --all, the kinds without
    // any), the busiest.
    const auto afterCounts = [](const std::string &text) {
        EXPECT_EQ(text.substr(0, text.find('\n')), "Processes");
        size_t at = text.find('\n') + 1;
        EXPECT_EQ(text.substr(at, text.find('\n', at) - at).substr(0, 11), "  processes");
        while (text.compare(at, 2, "  ") == 0) at = text.find('\n', at) + 1;
        return text.substr(at);
    };
    const std::string busiest = afterCounts(report());
    EXPECT_EQ(busiest.substr(0, busiest.find(' ', 4)), "Top processes");
    EXPECT_EQ(labels(busiest), (std::vector<std::string>{"111", "110", "109", "108", "107", "106", "105", "104", "103", "102"}));
    korvane::views::ReportOptions all;
    all.all = true;
    const std::string every = afterCounts(report(all));
    EXPECT_EQ(every.substr(0, every.find(' ')), "Processes");
    EXPECT_EQ(labels(every).size(), 12u);
    EXPECT_EQ(labels(every).back(), "100");
}

}  // namespace
