/*
 * Feeds fixture, malformed and live softirq tables to parseSoftIrqs and to the driver made by
 * makeSoftIrqDriver. The parser tests collect rows in a sink ten words wide, one word per softirq
 * kind. The driver test loads a fixture tree, then rewrites the file to make the channels reshape,
 * and the live test skips where the host has no readable table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "linux/driver_probe.h"
#include "linux/sinks.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;
using linux_test::Rows;
constexpr uint64_t A = Absent;

// A file that cannot be opened yields an empty text, which parseSoftIrqs refuses.
std::string fixture(const std::string &path) {
    std::ifstream in(std::string(KORVANE_TEST_DATA) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SoftIrqParser, ReadsOneRowPerCpuOfTheHeader) {
    Rows rows(10);
    Memo memo;
    ASSERT_TRUE(parseSoftIrqs(fixture("softirqs/proc/softirqs"), rows, memo));
    // The third row is cpu3: rows take their names from the header's columns, not from their
    // position.
    ASSERT_EQ(rows.names, (std::vector<std::string>{"cpu0", "cpu1", "cpu3"}));
    EXPECT_EQ(rows.of("cpu3"), (std::vector<uint64_t>{2, 41917, 4, 58035, 30, 0, 7, 200000, 7, 333333}));
}

TEST(SoftIrqParser, SkipsLinesOfAnotherShape) {
    Rows rows(10);
    Memo memo;
    ASSERT_TRUE(parseSoftIrqs(fixture("malformed/softirqs"), rows, memo));
    ASSERT_EQ(rows.names, (std::vector<std::string>{"cpu0", "cpu1"}));
    // Only HI, SCHED and the spaced "BLOCK :" line are whole; the rest are too short, too long,
    // negative, unknown, of a bad name or not numbers.
    EXPECT_EQ(rows.values[1], (std::vector<uint64_t>{0, A, A, A, 20, A, A, 300000, A, A}));
    // The memo still holds what the good parse left, and must not help a text without a usable
    // header.
    for (const char *bad : {"", "\n", "  CPU0 CPUx\n HI: 1 2\n", "nothing here\n"}) {
        Rows none(10);
        EXPECT_FALSE(parseSoftIrqs(bad, none, memo)) << bad;
        EXPECT_TRUE(none.names.empty());
    }
}

class SoftIrqDriverTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("softirqs", makeSoftIrqDriver);
    }
};

TEST_F(SoftIrqDriverTest, PublishesCountersAndFollowsCpusGoingOffline) {
    // Three CPUs with ten counters each.
    ASSERT_EQ(channels_.size(), 30u);
    const linux_test::Described *rx = find("cpu1 NET_RX");
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->group, "CPU");
    EXPECT_EQ(rx->subgroup, "Softirqs");
    EXPECT_EQ(rx->unit, QelUnitWord(kQelUnitEvents, 0));
    EXPECT_FALSE(rx->level);
    EXPECT_EQ(value("cpu1 NET_RX"), 39842);
    write("proc/softirqs", "   CPU0   CPU3\n  NET_RX: 5 6\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(names(), (std::vector<std::string>{"cpu0 NET_RX", "cpu3 NET_RX"}));
    EXPECT_EQ(value("cpu3 NET_RX"), 6);
}

class SoftIrqLive : public linux_test::DriverProbe {};

TEST_F(SoftIrqLive, ReadsThisHostsSoftirqs) {
    loadHost(makeSoftIrqDriver);
    if (!present_) GTEST_SKIP() << "this host has no readable /proc/softirqs";
    EXPECT_GT(value("cpu0 TIMER"), 0);
}

}  // namespace
