#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "linux/parse.h"

namespace {

using namespace qel_linux;

std::string fixture(const std::string &path) {
    std::ifstream in(std::string(KORVANE_TEST_DATA) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << path;
    return text.str();
}

TEST(ProcStatParser, ReadsCpusAndCounters) {
    ProcStat stat = parseProcStat(fixture("host/proc/stat"));
    ASSERT_EQ(stat.cpus.size(), 3u);
    EXPECT_EQ(stat.cpus[0].name, "cpu");
    EXPECT_EQ(stat.cpus[2].name, "cpu1");
    const uint64_t cpu0[] = {330, 3, 222, 93038, 5, 0, 108, 2};
    for (int i = 0; i < CpuStateCount; ++i) EXPECT_EQ(stat.cpus[1].ticks[i], cpu0[i]) << i;
    EXPECT_EQ(stat.interrupts, 148839u);
    EXPECT_EQ(stat.contextSwitches, 328224u);
    EXPECT_EQ(stat.forks, 2631u);
}

TEST(ProcStatParser, SkipsMalformedLines) {
    ProcStat stat = parseProcStat(fixture("malformed/stat"));
    // "cpu 1 2 3" is too short, "cpuX" is no CPU, "-5" is no count: only cpu0 stands.
    ASSERT_EQ(stat.cpus.size(), 1u);
    EXPECT_EQ(stat.cpus[0].name, "cpu0");
    EXPECT_EQ(stat.cpus[0].ticks[7], 80u);
    EXPECT_FALSE(stat.interrupts.has_value());
    EXPECT_FALSE(stat.contextSwitches.has_value());
    EXPECT_EQ(stat.forks, 17u);
}

TEST(ProcStatParser, SevenColumnKernelsCountStealAsZero) {
    ProcStat stat = parseProcStat("cpu0 1 2 3 4 5 6 7\n");
    ASSERT_EQ(stat.cpus.size(), 1u);
    EXPECT_EQ(stat.cpus[0].ticks[6], 7u);
    EXPECT_EQ(stat.cpus[0].ticks[7], 0u);
}

TEST(NetDevParser, ReadsInterfaces) {
    auto devices = parseNetDev(fixture("host/proc/net/dev"));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].name, "eth0");
    EXPECT_EQ(devices[1].receive[0], 98765432u);
    EXPECT_EQ(devices[1].receive[2], 5u);
    EXPECT_EQ(devices[1].receive[3], 6u);
    EXPECT_EQ(devices[1].transmit[0], 1234567u);
    EXPECT_EQ(devices[1].transmit[1], 890u);
    EXPECT_EQ(devices[1].transmit[3], 2u);
}

TEST(NetDevParser, SkipsMalformedLines) {
    auto devices = parseNetDev(fixture("malformed/net_dev"));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "wlan0");
    EXPECT_EQ(devices[0].transmit[7], 160u);
}

TEST(DiskStatsParser, ReadsDevices) {
    auto disks = parseDiskStats(fixture("host/proc/diskstats"));
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].name, "sda");
    EXPECT_EQ(disks[0].reads, 1200u);
    EXPECT_EQ(disks[0].sectorsRead, 40960u);
    EXPECT_EQ(disks[0].writes, 300u);
    EXPECT_EQ(disks[0].sectorsWritten, 8192u);
    EXPECT_EQ(disks[0].ioMillis, 900u);
    EXPECT_TRUE(parseDiskStats("8 0 sda 1 2 3\n").empty());
}

TEST(MemInfoParser, ReadsKibFieldsOnly) {
    auto fields = parseMemInfo(fixture("host/proc/meminfo"));
    ASSERT_EQ(fields.size(), 7u);  // HugePages_Total has no unit
    EXPECT_EQ(fields[0].key, "MemTotal");
    EXPECT_EQ(fields[0].kib, 24521632u);
    EXPECT_EQ(fields[6].key, "Hugepagesize");
    auto bad = parseMemInfo(fixture("malformed/meminfo"));
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0].key, "MemTotal");
    EXPECT_EQ(bad[1].key, "Shmem");
    EXPECT_EQ(bad[1].kib, 11u);
}

TEST(BuddyInfoParser, ReadsZones) {
    auto zones = parseBuddyInfo(fixture("host/proc/buddyinfo"));
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].name, "node0 DMA");
    EXPECT_EQ(zones[0].freeBlocks.size(), 11u);
    EXPECT_EQ(zones[0].freeBlocks[10], 3u);
    EXPECT_EQ(zones[1].name, "node0 Normal");
    EXPECT_EQ((std::vector<uint64_t>{3335, 2796, 1851, 1240, 826}), zones[1].freeBlocks);
    EXPECT_TRUE(parseBuddyInfo("Node 0, zone DMA 1 x 3\n").empty());
}

TEST(PressureParser, ReadsTotals) {
    Pressure p = parsePressure(fixture("host/proc/pressure/cpu"));
    EXPECT_EQ(p.someTotal, 1467263u);
    EXPECT_EQ(p.fullTotal, 0u);
    Pressure partial = parsePressure("some avg10=0.00 total=12\nfull avg10=1 total=z\n");
    EXPECT_EQ(partial.someTotal, 12u);
    EXPECT_FALSE(partial.fullTotal.has_value());
}

TEST(CpufreqParsers, TimeInStateAndTransitions) {
    auto rows = parseTimeInState(fixture("host/sys/devices/system/cpu/cpufreq/policy0/stats/time_in_state"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].kHz, 1600000u);
    EXPECT_EQ(rows[1].time, 300u);
    std::vector<uint64_t> frequencies{800000, 1600000, 2400000};
    auto into = parseTransTable(fixture("host/sys/devices/system/cpu/cpufreq/policy0/stats/trans_table"), frequencies);
    ASSERT_TRUE(into.has_value());
    EXPECT_EQ(*into, (std::vector<uint64_t>{5, 5, 3}));  // column sums
    EXPECT_FALSE(parseTransTable("   From  :    To\n         :  1  2\n  1:  0  x\n", {1, 2}).has_value());
    EXPECT_FALSE(parseTransTable(fixture("host/sys/devices/system/cpu/cpufreq/policy0/stats/trans_table"),
                                 {800000, 1600000}).has_value());
}

TEST(FieldHelpers, CountsAreWholeDecimals) {
    EXPECT_EQ(parseCount("0"), 0u);
    EXPECT_EQ(parseCount("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(parseCount("18446744073709551616").has_value());
    EXPECT_FALSE(parseCount("").has_value());
    EXPECT_FALSE(parseCount("12a").has_value());
    EXPECT_FALSE(parseCount("-1").has_value());
    EXPECT_EQ(splitFields("  a \tbb  c ").size(), 3u);
}

}  // namespace
