/*
 * Checks the TCP and UDP counters that the protocol driver joins from /proc/net/snmp and
 * /proc/net/netstat, and the parser under it. That parser pairs a line of column names with the
 * line of values after it and stores each value under its "Section:Column" key. The parser tests
 * pass one memo from read to read, since remembered column positions must not change the results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "linux/driver_probe.h"
#include "linux/sinks.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;

class ProtocolDriverTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("protocols", makeNetworkProtocolDriver);
    }
};

TEST_F(ProtocolDriverTest, ReadsTcpAndUdpFromBothFiles) {
    ASSERT_TRUE(present_);
    const struct {
        const char *name;
        int64_t value;
    } cases[] = {
        {"TCP active opens", 4211},       {"TCP passive opens", 1337},       {"TCP failed attempts", 12},
        {"TCP established resets", 34},  {"TCP established", 7},           {"TCP segments in", 998877},
        {"TCP segments out", 887766},    {"TCP retransmitted segments", 55}, {"TCP in errors", 3},
        {"TCP resets sent", 66},         {"TCP listen overflows", 8},      {"TCP listen drops", 9},
        {"TCP timeouts", 321},           {"TCP SYN retransmits", 17},      {"UDP datagrams in", 5000},
        {"UDP datagrams out", 4900},     {"UDP in errors", 2},             {"UDP no port", 11},
        {"UDP receive buffer errors", 1}, {"UDP send buffer errors", 0},
    };
    // The sizes are compared first: with the lookups by name below, a channel that the table does
    // not list fails the test too.
    ASSERT_EQ(channels_.size(), std::size(cases));
    for (const auto &c : cases) EXPECT_EQ(value(c.name), c.value) << c.name;
    // Established connections are a number at this moment, which can fall, so the channel is a
    // level; active opens are a running count and are not.
    const linux_test::Described *established = find("TCP established");
    EXPECT_TRUE(established->level);
    EXPECT_EQ(established->subgroup, "TCP");
    EXPECT_EQ(established->group, "Network protocols");
    EXPECT_FALSE(find("TCP active opens")->level);
    EXPECT_EQ(find("UDP no port")->subgroup, "UDP");
}

TEST_F(ProtocolDriverTest, WithoutNetstatTheSnmpCountersStay) {
    std::filesystem::remove(root_ / "proc/net/netstat");
    // The update has to follow the removal, as it is what makes the driver notice the lost file.
    // The channels are not described again, so "TCP timeouts" can still be found, but it reads as
    // INT64_MIN, the mark for no value.
    driver_->beginUpdate();
    EXPECT_EQ(read(*find("TCP active opens")), 4211);
    EXPECT_EQ(read(*find("TCP timeouts")), INT64_MIN);
}

TEST(NetSnmpParser, SkipsPairsOfAnotherShape) {
    const std::string text = linux_test::fixtureText("malformed/snmp");
    const char *const keys[] = {"Tcp:ActiveOpens", "Tcp:PassiveOpens", "Tcp:CurrEstab", "Udp:InDatagrams",
                                "Udp:NoPorts",     "Udp:InErrors"};
    linux_test::KeyedRow row(keys);
    // One whole pair is enough for true, even though the Tcp keys get nothing.
    EXPECT_TRUE(parseNetSnmp(text, row.at, row.memo));
    // Only the second Udp pair is whole, and only its first value is a count.
    EXPECT_EQ(row.values(), (std::vector<uint64_t>{Absent, Absent, Absent, 10, Absent, Absent}));
    row.reset();
    EXPECT_FALSE(parseNetSnmp("Tcp: ActiveOpens\n", row.at, row.memo));
    EXPECT_FALSE(parseNetSnmp("", row.at, row.memo));
    // A header without its values does not take the next section's header as values.
    EXPECT_TRUE(parseNetSnmp("Ip: Forwarding\nTcp: ActiveOpens\nTcp: 41\n", row.at, row.memo));
    EXPECT_EQ(row.words[0], 41u);
}

// Reads that follow one another with one memo: a line of names as it was keeps its columns'
// fields and only the values are read, under the same rules as a line read anew.
TEST(NetSnmpParser, ALineOfNamesSeenBeforeGivesTheSameValues) {
    // The order of the keys is the order of the expected values, whatever order the columns have
    // in the text. No text below has all six columns, so each read also checks a key that stays
    // Absent.
    const char *const keys[] = {"Tcp:ActiveOpens", "Tcp:PassiveOpens", "Tcp:CurrEstab", "Udp:InDatagrams",
                                "Udp:NoPorts",     "Udp:InErrors"};
    const std::string names = "Tcp: ActiveOpens PassiveOpens CurrEstab\n";
    const std::string udp = "Udp: InDatagrams NoPorts\nUdp: 40 50\n";
    const struct {
        std::string text;
        std::vector<uint64_t> values;
    } reads[] = {
        {names + "Tcp: 1 2 3\n" + udp, {1, 2, 3, 40, 50, Absent}},
        {names + "Tcp: 10 20 30\n" + udp, {10, 20, 30, 40, 50, Absent}},
        {names + "Tcp: 7 8\n" + udp, {Absent, Absent, Absent, 40, 50, Absent}},        // one value short
        {names + "Tcp: 7 8 9 10\n" + udp, {Absent, Absent, Absent, 40, 50, Absent}},   // one too many
        {names + "Tcp: x 2 3\n" + udp, {Absent, 2, 3, 40, 50, Absent}},                // not a count
        {"Tcp: CurrEstab ActiveOpens PassiveOpens\nTcp: 3 1 2\n" + udp, {1, 2, 3, 40, 50, Absent}},
        {names + "Tcp: 4 5 6\nUdp: InErrors NoPorts\nUdp: 9 8\n", {4, 5, 6, Absent, 8, 9}},
    };
    linux_test::KeyedRow row(keys);
    for (const auto &r : reads) {
        // Clears the last read's values while the same memo goes on to the next read. The sixth
        // read moves the Tcp columns: with the positions remembered from before, "3 1 2" would
        // come out as 3, 1, 2 and not as 1, 2, 3. The seventh goes back to the first Tcp names and
        // changes the Udp ones.
        row.reset();
        EXPECT_TRUE(parseNetSnmp(r.text, row.at, row.memo));
        EXPECT_EQ(row.values(), r.values) << r.text;
    }
}

class NetworkProtocolsLive : public linux_test::DriverProbe {};

TEST_F(NetworkProtocolsLive, ReadsThisHostsCounters) {
    loadHost(makeNetworkProtocolDriver);
    if (!present_) GTEST_SKIP() << "this host has no readable /proc/net/snmp";
    // A missing counter would be INT64_MIN, so this also checks that there is a value.
    EXPECT_GE(value("TCP active opens"), 0);
    EXPECT_GE(value("UDP datagrams in"), 0);
}

}  // namespace
