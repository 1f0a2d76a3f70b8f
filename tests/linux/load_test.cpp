/*
 * Checks the load average driver at three levels: its channels over a fixture tree, parseLoadAvg()
 * alone on good and bad lines, and the driver against the host's own /proc/loadavg. Averages are
 * held as whole hundredths, so 0.5 is 50.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;

class LoadDriverTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("load", makeLoadDriver);
    }
};

TEST_F(LoadDriverTest, ReadsAveragesInHundredthsAndEntities) {
    ASSERT_TRUE(present_);
    expectChannels("CPU", "Load", true, {
        {"avg1", 152, UnitHundredths},   {"avg5", 58, UnitHundredths},    {"avg15", 1207, UnitHundredths},
        {"runnable entities", 3, UnitNone}, {"total entities", 467, UnitNone},
    });
}

TEST(LoadAvgParser, RefusesLinesOfAnotherShape) {
    uint64_t row[5];
    RowAt at(row);
    Memo memo;
    const char *const bad[] = {"", "0.5 0.58\n", "1.00 2.00 3.00 x/4 1\n", "1.00 2.00 3.00 4 1\n", "1 2 3 4/\n"};
    for (const char *text : bad) {
        // Refilled for each line, so that row[0] shows this parse alone. The third line has three
        // good averages before its bad "x/4", and row[0] must still be Absent: a refused line
        // leaves no first average behind.
        std::fill(std::begin(row), std::end(row), Absent);
        EXPECT_FALSE(parseLoadAvg(text, at, memo)) << text;
        EXPECT_EQ(row[0], Absent) << text;
    }
    EXPECT_FALSE(parseLoadAvg(linux_test::fixtureText("malformed/loadavg"), at, memo));
    EXPECT_TRUE(parseLoadAvg("0.5 1 2.25 0/9 7", at, memo));
    EXPECT_EQ((std::vector<uint64_t>(row, row + 5)), (std::vector<uint64_t>{50, 100, 225, 0, 9}));
}

class LoadLive : public linux_test::DriverProbe {};

TEST_F(LoadLive, MatchesThisHostsLoadAvg) {
    loadHost(makeLoadDriver);
    if (!present_) GTEST_SKIP() << "this host has no readable /proc/loadavg";
    const int64_t one = value("avg1"), total = value("total entities");
    double avg1 = 0;
    unsigned runnable = 0, entities = 0;
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    // The two %*f fields are skipped and not counted, so 3 stands for avg1 and the two entity
    // counts.
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf %*f %*f %u/%u", &avg1, &runnable, &entities), 3) << line;
    // Both move between the two reads: the average a little, the entities by a few forks.
    EXPECT_NEAR(double(one), avg1 * 100, 50 + avg1 * 10);
    // With 467 entities this allows 96.7 either way.
    EXPECT_NEAR(double(total), double(entities), 50 + entities / 10.0);
}

}  // namespace
