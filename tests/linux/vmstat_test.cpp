/*
 * Checks that the counters of /proc/vmstat are found by key, wherever their lines stand, and
 * become the channels of the driver made by makeVmStatDriver. The driver tests load a fixture
 * tree, the parser test fills a seven-word row directly, and the live test compares a driver
 * reading with the host's own file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "linux/driver_probe.h"
#include "linux/sinks.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;

class VmStatDriverTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("vmstat", makeVmStatDriver);
    }
};

TEST_F(VmStatDriverTest, ReadsTheEventCounters) {
    ASSERT_TRUE(present_);
    expectChannels("Memory", "VM", false, {
        {"page faults", 1657771627, UnitEvents}, {"major page faults", 3895, UnitEvents},
        {"paged in", 6810069, UnitKiB},          {"paged out", 166067720, UnitKiB},
        {"pages swapped in", 12, UnitNone},      {"pages swapped out", 34, UnitNone},
        {"OOM kills", 2, UnitEvents},
    });
}

TEST_F(VmStatDriverTest, LinesThatMoveAreStillFoundByKey) {
    write("proc/vmstat", "oom_kill 5\npgfault 10\nnew_counter 1\npgmajfault 4\n");
    EXPECT_EQ(value("OOM kills"), 5);
    EXPECT_EQ(read(*find("page faults")), 10);
    EXPECT_EQ(read(*find("major page faults")), 4);
    // pgpgin is gone from the new text, so its channel reads INT64_MIN rather than 0.
    EXPECT_EQ(read(*find("paged in")), INT64_MIN);
}

TEST(VmStatParser, SkipsLinesOfAnotherShape) {
    const char *const keys[] = {"pgfault", "pgmajfault", "pgpgin", "pgpgout", "pswpin", "pswpout", "oom_kill"};
    linux_test::KeyedRow row(keys);
    EXPECT_TRUE(parseVmStat(linux_test::fixtureText("malformed/vmstat"), row.at, row.memo));
    // The indented pgpgout is still one key and one count; the others are not whole.
    EXPECT_EQ(row.values(), (std::vector<uint64_t>{Absent, Absent, Absent, 5, Absent, Absent, 7}));
    // Clears the words but keeps the memo, so the next texts meet a memo that has already seen a
    // file.
    row.reset();
    EXPECT_FALSE(parseVmStat("", row.at, row.memo));
    EXPECT_FALSE(parseVmStat("pgfault\nnr_dirty 3\n", row.at, row.memo));
}

class VmStatLive : public linux_test::DriverProbe {};

TEST_F(VmStatLive, MatchesThisHostsVmStat) {
    loadHost(makeVmStatDriver);
    if (!present_) GTEST_SKIP() << "this host has no readable /proc/vmstat";
    // The driver has to be read before the file, or a growing counter could exceed the value it is
    // compared with.
    const int64_t published = value("page faults"), majors = value("major page faults");
    // -1 marks a key the file did not hold.
    int64_t faults = -1, major = -1;
    std::ifstream in("/proc/vmstat");
    std::string key;
    int64_t v;
    while (in >> key >> v) {
        if (key == "pgfault") faults = v;
        if (key == "pgmajfault") major = v;
    }
    ASSERT_GE(faults, 0);
    // Faults go on between the two reads: never back, and not by much.
    EXPECT_LE(published, faults);
    EXPECT_GT(published, faults - 10'000'000);
    EXPECT_LE(majors, major);
    EXPECT_GE(majors, 0);
}

}  // namespace
