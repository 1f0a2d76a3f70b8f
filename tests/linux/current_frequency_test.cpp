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

TEST(CpuInfoParser, FrequencyFixedOnlyWhenEveryCpuLacksAperfmperf) {
    const struct {
        const char *text;
        bool fixed;
    } cases[] = {
        {"processor\t: 0\nflags\t\t: fpu tsc\ncpu MHz\t\t: 2445.402\n\n"
         "processor\t: 1\nflags\t\t: fpu tsc\ncpu MHz\t\t: 2445.402\n",
         true},
        {"processor\t: 0\nflags\t\t: fpu tsc\n\nprocessor\t: 1\nflags\t\t: fpu aperfmperf tsc\n", false},
        {"processor\t: 0\nflags\t\t: fpu tsc\n\nprocessor\t: 1\ncpu MHz\t\t: 2445.402\n", false},  // no flags
        {"processor\t: 0\nflags\t\t: fpu aperfmperfx\n", true},  // only the whole word counts
        {"flags\t\t: fpu tsc\n", false},                            // no CPU block
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(cpuInfoFrequencyFixed(c.text), c.fixed) << c.text;
}

class CurrentFrequencyTest : public linux_test::DriverProbe {
protected:
    // /proc/cpuinfo of CPUs 0..n-1 at these MHz, with a flags line.
    void cpuInfo(const std::vector<std::string> &mhz, const std::string &flags = "fpu tsc") {
        std::string text;
        for (size_t c = 0; c < mhz.size(); ++c)
            text += "processor\t: " + std::to_string(c) + "\nvendor_id\t: AuthenticAMD\ncpu MHz\t\t: " + mhz[c] +
                    "\nflags\t\t: " + flags + "\n\n";
        write("proc/cpuinfo", text);
    }
    // An update: the files it read.
    uint64_t readsOfUpdate() {
        const uint64_t before = fileReadCount();
        driver_->beginUpdate();
        return fileReadCount() - before;
    }
};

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
    // load sets the rescan interval to 0, which lets the very next update notice the new policy
    // directory.
    write("sys/devices/system/cpu/cpufreq/policy2/scaling_cur_freq", "1200000\n");
    ASSERT_TRUE(updateAndReshape());
    // names keeps legend order, so this also checks that the newcomer is sorted in between the
    // others, not appended.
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

// Without aperfmperf and cpufreq every CPU shows the boot-time TSC rate: /proc/cpuinfo is read
// again only when the online CPUs or cpufreq change, and the values stay exact.
TEST_F(CurrentFrequencyTest, FixedFrequencyIsReadAgainOnlyWhenTheCpusChange) {
    load("cpuinfo", makeCurrentFrequencyDriver);
    cpuInfo({"2445.402", "2445.402"});
    write("sys/devices/system/cpu/online", "0-1\n");
    describe();
    EXPECT_EQ(names(), (std::vector<std::string>{"cpu0", "cpu1"}));
    // A file the kernel would not change: the updates read only the online list.
    cpuInfo({"1000.000", "1000.000"});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readsOfUpdate(), 1u);
        EXPECT_EQ(read(*find("cpu0")), 2445402);
        EXPECT_EQ(read(*find("cpu1")), 2445402);
        EXPECT_FALSE(driver_->reshapeWanted());
    }
    // CPU 1 goes offline: read again, its row leaves, CPU 0's value is the file's.
    cpuInfo({"2445.500"});
    write("sys/devices/system/cpu/online", "0\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(names(), std::vector<std::string>{"cpu0"});
    EXPECT_EQ(readsOfUpdate(), 1u);
    EXPECT_EQ(read(*find("cpu0")), 2445500);
    // A cpufreq driver's policy directory (no scaling_cur_freq yet): read on every update.
    fs::create_directories(root_ / "sys/devices/system/cpu/cpufreq/policy0");
    cpuInfo({"3000.000"});
    EXPECT_EQ(value("cpu0"), 3000000);
    cpuInfo({"1200.000"});
    EXPECT_EQ(readsOfUpdate(), 1u);  // /proc/cpuinfo alone
    EXPECT_EQ(read(*find("cpu0")), 1200000);
}

// Where "cpu MHz" may change, /proc/cpuinfo is read once on every update.
TEST_F(CurrentFrequencyTest, MeasuredFrequencyIsReadOnEveryUpdate) {
    const struct {
        const char *what, *flags;
        bool online;
    } cases[] = {
        {"aperfmperf", "fpu aperfmperf tsc", true},
        {"no online list", "fpu tsc", false},
    };
    for (const auto &c : cases) {
        load("cpuinfo", makeCurrentFrequencyDriver);
        cpuInfo({"2000.000"}, c.flags);
        if (c.online) write("sys/devices/system/cpu/online", "0\n");
        describe();
        for (const char *mhz : {"2100.125", "2200.250"}) {
            cpuInfo({mhz}, c.flags);
            const uint64_t reads = readsOfUpdate();
            EXPECT_EQ(read(*find("cpu0")), int64_t(std::stod(mhz) * 1000 + 0.5)) << c.what;
            EXPECT_EQ(reads, c.online ? 1u : 2u) << c.what;  // cpuinfo, and the online list looked for
        }
        driver_.reset();
    }
}

class CurrentFrequencyLive : public linux_test::DriverProbe {};

TEST_F(CurrentFrequencyLive, ReadsThisHostsFrequencies) {
    loadHost(makeCurrentFrequencyDriver);
    if (!present_) GTEST_SKIP() << "this host has neither cpufreq nor \"cpu MHz\" in /proc/cpuinfo";
    ASSERT_FALSE(channels_.empty());
    driver_->beginUpdate();
    // A channel without a value reads as INT64_MIN and fails this check too.
    for (const linux_test::Described &c : channels_) EXPECT_GT(read(c), 0) << c.name;  // kHz
    // Without cpufreq every CPU of /proc/cpuinfo, which the kernel hands over a page at a time.
    if (!std::filesystem::exists("/sys/devices/system/cpu/cpufreq/policy0")) {
        std::ifstream in("/proc/cpuinfo");
        size_t cpus = 0;
        // rfind with position 0 can match only at the start of the line, so each CPU block adds
        // one.
        for (std::string line; std::getline(in, line);) cpus += line.rfind("processor", 0) == 0;
        EXPECT_EQ(channels_.size(), cpus);
    }
}

}  // namespace
