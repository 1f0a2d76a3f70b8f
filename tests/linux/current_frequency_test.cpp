#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "linux/driver_probe.h"
#include "linux/sinks.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;
namespace fs = std::filesystem;

TEST(CpuInfoParser, ReadsEachCpusMHzInKilohertz) {
    Memo memo;
    linux_test::Rows rows(1);
    ASSERT_TRUE(parseCpuInfoMHz(linux_test::fixtureText("cpuinfo/proc/cpuinfo"), rows, memo));
    EXPECT_EQ(rows.names, (std::vector<std::string>{"cpu0", "cpu1", "cpu2"}));
    EXPECT_EQ(rows.of("cpu0"), std::vector<uint64_t>{2445414});
    EXPECT_EQ(rows.of("cpu1"), std::vector<uint64_t>{3000000});
    EXPECT_EQ(rows.of("cpu2"), std::vector<uint64_t>{1999500});
}

TEST(CpuInfoParser, SkipsMalformedLines) {
    Memo memo;
    linux_test::Rows rows(1);
    ASSERT_TRUE(parseCpuInfoMHz(linux_test::fixtureText("malformed/cpuinfo"), rows, memo));
    // A reading outside a CPU's block, of no number, of two numbers, "1.", and a second reading
    // in one block are not taken; digits past the kHz are dropped.
    EXPECT_EQ(rows.names, std::vector<std::string>{"cpu7"});
    EXPECT_EQ(rows.of("cpu7"), std::vector<uint64_t>{1500123});
    linux_test::Rows none(1);
    EXPECT_FALSE(parseCpuInfoMHz("", none, memo));
    EXPECT_FALSE(parseCpuInfoMHz("processor : 0\n", none, memo));
}

class CurrentFrequencyTest : public linux_test::DriverProbe {};

TEST_F(CurrentFrequencyTest, PoliciesAsLevelsAndTheirComingAndGoing) {
    load("frequency", makeCurrentFrequencyDriver);
    EXPECT_EQ(names(), (std::vector<std::string>{"policy0", "policy4"}));
    const linux_test::Described *p0 = find("policy0");
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(p0->group, "CPU");
    EXPECT_EQ(p0->subgroup, "Current frequency");
    EXPECT_EQ(p0->unit, QelUnitWord(kQelUnitHertz, kQelScaleKilo));
    EXPECT_TRUE(p0->level);
    EXPECT_EQ(value("policy4"), 800000);
    write("sys/devices/system/cpu/cpufreq/policy2/scaling_cur_freq", "1200000\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(names(), (std::vector<std::string>{"policy0", "policy2", "policy4"}));
    fs::remove_all(root_ / "sys/devices/system/cpu/cpufreq/policy0");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(names(), (std::vector<std::string>{"policy2", "policy4"}));
    EXPECT_EQ(value("policy2"), 1200000);
}

TEST_F(CurrentFrequencyTest, WithoutCpufreqEachCpusMHz) {
    load("cpuinfo", makeCurrentFrequencyDriver);
    EXPECT_EQ(names(), (std::vector<std::string>{"cpu0", "cpu1", "cpu2"}));
    EXPECT_EQ(value("cpu0"), 2445414);
}

class CurrentFrequencyLive : public linux_test::DriverProbe {};

TEST_F(CurrentFrequencyLive, ReadsThisHostsFrequencies) {
    loadHost(makeCurrentFrequencyDriver);
    if (!present_) GTEST_SKIP() << "this host has neither cpufreq nor \"cpu MHz\" in /proc/cpuinfo";
    ASSERT_FALSE(channels_.empty());
    driver_->beginUpdate();
    for (const linux_test::Described &c : channels_) EXPECT_GT(read(c), 0) << c.name;  // kHz
    // Without cpufreq every CPU of /proc/cpuinfo, which the kernel hands over a page at a time.
    if (!std::filesystem::exists("/sys/devices/system/cpu/cpufreq/policy0")) {
        std::ifstream in("/proc/cpuinfo");
        size_t cpus = 0;
        for (std::string line; std::getline(in, line);) cpus += line.rfind("processor", 0) == 0;
        EXPECT_EQ(channels_.size(), cpus);
    }
}

}  // namespace
