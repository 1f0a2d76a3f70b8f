/*
 * Feeds the /proc and /sys parsers, and the text helpers they rest on, with fixture files and
 * short literal texts. Each parser writes into a sink, Rows, Sets or a plain array, and the test
 * then compares the sink with the numbers in the text. A Memo goes along with most parsers and may
 * carry what one read learned to the next. Malformed input shows how much is dropped: one value, a
 * line or the whole text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "linux/sources/sources.h"
#include "linux/text.h"
#include "linux/sinks.h"

namespace {

using namespace qel_linux;
using linux_test::Rows;
using linux_test::Sets;
constexpr uint64_t A = Absent;

std::string fixture(const std::string &path) {
    std::ifstream in(std::string(KORVANE_TEST_DATA) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    // Copying through rdbuf() leaves the state of `in` as opening it set it, so this catches a
    // file that could not be opened. ASSERT would need a void function; here the caller goes on
    // with an empty text.
    EXPECT_TRUE(in.good() || in.eof()) << path;
    return text.str();
}

TEST(ProcStatParser, ReadsCpusAndCounters) {
    Memo memo;
    // Five is the number of counters beside the CPU sets, those compared in extraRow below.
    Sets sets(5);
    ASSERT_TRUE(parseProcStat(fixture("host/proc/stat"), sets, memo));
    ASSERT_EQ(sets.sets.size(), 3u);
    EXPECT_EQ(sets.sets[0].name, "cpu");
    EXPECT_EQ(sets.sets[2].name, "cpu1");
    EXPECT_EQ(sets.sets[1].id, tagID("cpu0"));
    const std::vector<uint64_t> cpu0 = {330, 3, 222, 93038, 5, 0, 108, 2, 0, 0};
    EXPECT_EQ(sets.sets[1].residency, cpu0);
    EXPECT_EQ(sets.sets[1].ids[9], tagID("guest_nice"));
    // interrupts, context switches, forks, runnable, blocked
    EXPECT_EQ(sets.extraRow, (std::vector<uint64_t>{148839, 328224, 2631, 1, 0}));
}

TEST(ProcStatParser, SkipsMalformedLines) {
    Memo memo;
    Sets sets(5);
    parseProcStat(fixture("malformed/stat"), sets, memo);
    // "cpu 1 2 3" is too short, "cpuX" is no CPU, "-5" is no count: only cpu0 stands.
    ASSERT_EQ(sets.sets.size(), 1u);
    EXPECT_EQ(sets.sets[0].name, "cpu0");
    EXPECT_EQ(sets.sets[0].residency[7], 80u);
    // Only the fork count could be read; the other counters stay Absent and are not taken as 0.
    EXPECT_EQ(sets.extraRow, (std::vector<uint64_t>{A, A, 17, A, A}));
}

TEST(ProcStatParser, OlderKernelsAndGuestTime) {
    Memo memo;
    Sets sets(5);
    // For cpu1, user is 100 - 30 = 70 and nice is 20 - 5 = 15. The ten states then add up to 153,
    // the same as the first eight columns of the line.
    parseProcStat("cpu0 1 2 3 4 5 6 7\ncpu1 100 20 3 4 5 6 7 8 30 5\ncpu2 1 2 3 4 5 6 7 8 9 10 11\n", sets, memo);
    ASSERT_EQ(sets.sets.size(), 2u);  // eleven columns are more than any kernel writes
    // Columns that the line does not have are 0 here, not Absent.
    EXPECT_EQ(sets.sets[0].residency, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 0, 0, 0}));
    // Guest time is counted inside user and nice; the states take it out, so they add up.
    EXPECT_EQ(sets.sets[1].residency, (std::vector<uint64_t>{70, 15, 3, 4, 5, 6, 7, 8, 30, 5}));
}

TEST(NetDevParser, ReadsInterfaces) {
    Memo memo;
    // Sixteen columns: eight for receiving, then eight for sending, so sent bytes are at index 8.
    Rows rows(16);
    parseNetDev(fixture("host/proc/net/dev"), rows, memo);
    ASSERT_EQ(rows.names, (std::vector<std::string>{"lo", "eth0"}));
    EXPECT_EQ(rows.of("eth0"), (std::vector<uint64_t>{98765432, 1234, 5, 6, 0, 0, 0, 7, 1234567, 890, 1, 2, 0, 0,
                                                       0, 0}));
}

TEST(NetDevParser, SkipsMalformedLines) {
    Memo memo;
    Rows rows(16);
    parseNetDev(fixture("malformed/net_dev"), rows, memo);
    ASSERT_EQ(rows.names, std::vector<std::string>{"wlan0"});
    EXPECT_EQ(rows.values[0][15], 160u);
}

TEST(DiskStatsParser, ReadsDevicesInBytes) {
    Memo memo;
    Rows rows(17);
    // The file counts sectors of 512 bytes, so the 40960 sectors read from sda are expected as
    // 40960 * 512 = 20971520 bytes.
    parseDiskStats(fixture("host/proc/diskstats"), rows, memo);
    ASSERT_EQ(rows.names, (std::vector<std::string>{"sda", "sda1", "loop0"}));  // every device; the driver keeps whole ones
    // reads, merged, bytes, ms, writes, merged, bytes, ms, in flight, io ms, weighted, discards...
    EXPECT_EQ(rows.of("sda"), (std::vector<uint64_t>{1200, 10, 40960 * 512, 500, 300, 20, 8192 * 512, 700, 0, 900,
                                                      1200, 0, 0, 0, 0, 0, 0}));
    // sda has three fields and is dropped whole. sdb has eleven, and of() returns just those
    // eleven although the sink is 17 wide.
    Rows old(17);
    parseDiskStats("8 0 sda 1 2 3\n 8 0 sdb 1 2 3 4 5 6 7 8 9 10 11\n", old, memo);
    ASSERT_EQ(old.names, std::vector<std::string>{"sdb"});  // the 11 fields of kernels before 4.18
    EXPECT_EQ(old.of("sdb").size(), 11u);
}

TEST(MemInfoParser, ReadsKibFieldsAndPageCounts) {
    const TableShape &shape = memInfoShape();
    Memo memo;  // the parser's index, kept for the second read
    // Finds a column by its key, so the checks do not depend on the order of the table. An unknown
    // name fails the test and gives index 0, since the lambda has to return an index; size_t(0)
    // keeps both return types the same.
    auto field = [&](const char *name) {
        for (size_t f = 0; f < shape.fieldCount; ++f)
            if (std::string_view(memInfoKeys()[f]) == name) return f;
        ADD_FAILURE() << name;
        return size_t(0);
    };
    Rows rows(shape.fieldCount);
    const std::string text = fixture("host/proc/meminfo");
    parseMemInfo(text, rows, memo);
    // The file describes the host as a whole, so there is one row and its name is empty.
    ASSERT_EQ(rows.names, std::vector<std::string>{""});
    EXPECT_EQ(rows.values[0][field("MemTotal")], 24521632u);
    EXPECT_EQ(rows.values[0][field("HugePages_Total")], 0u);  // a count without a unit
    EXPECT_NE(rows.values[0][field("Hugepagesize")], A);
    // A second read with the same lines takes the remembered keys.
    Rows again(shape.fieldCount);
    parseMemInfo(text, again, memo);
    EXPECT_EQ(again.values, rows.values);

    Rows bad(shape.fieldCount);
    // A memo of its own: the malformed text is read without keys remembered from the good one.
    Memo fresh;
    parseMemInfo(fixture("malformed/meminfo"), bad, fresh);
    // Counting the values present shows that no other malformed line left one behind.
    size_t present = 0;
    for (uint64_t v : bad.values[0]) present += v != A;
    EXPECT_EQ(present, 2u);  // MemTotal and Shmem
    EXPECT_EQ(bad.values[0][field("MemTotal")], 100u);
    EXPECT_EQ(bad.values[0][field("Shmem")], 11u);
}

TEST(BuddyInfoParser, ReadsZones) {
    Memo memo;
    Rows rows(16);
    parseBuddyInfo(fixture("host/proc/buddyinfo"), rows, memo);
    ASSERT_EQ(rows.names, (std::vector<std::string>{"node0 DMA", "node0 Normal"}));
    EXPECT_EQ(rows.of("node0 DMA").size(), 11u);
    EXPECT_EQ(rows.of("node0 DMA")[10], 3u);
    EXPECT_EQ(rows.of("node0 Normal"), (std::vector<uint64_t>{3335, 2796, 1851, 1240, 826}));
    Rows bad(16);
    // One bad count drops the whole zone, including the 1 and 3 around it.
    parseBuddyInfo("Node 0, zone DMA 1 x 3\n", bad, memo);
    EXPECT_TRUE(bad.names.empty());
}

TEST(PressureParser, ReadsTotalsAndAverages) {
    uint64_t row[8];
    RowAt at(row);
    Memo memo;
    std::fill(row, row + 8, A);
    ASSERT_TRUE(parsePressure(fixture("host/proc/pressure/cpu"), at, memo));
    // some, full, some avg10/60/300, full avg10/60/300 (hundredths of a percent)
    EXPECT_EQ(std::vector<uint64_t>(row, row + 8), (std::vector<uint64_t>{1467263, 0, 28, 40, 11, 0, 0, 0}));
    std::fill(row, row + 8, A);
    // The "some" line lacks avg60 and avg300, and only these stay Absent. The "full" line has a
    // bad total, so its good avg10, which would be 100 at index 5, is dropped as well.
    parsePressure("some avg10=0.00 total=12\nfull avg10=1 total=z\n", at, memo);
    EXPECT_EQ(std::vector<uint64_t>(row, row + 8), (std::vector<uint64_t>{12, A, 0, A, A, A, A, A}));
}

TEST(CpufreqParsers, TimeInStateAndTransitions) {
    const std::string times = fixture("host/sys/devices/system/cpu/cpufreq/policy0/stats/time_in_state");
    // The count comes first because it gives the size that the arrays need.
    ASSERT_EQ(countTimeInState(times), 3u);
    uint64_t kHz[3], time[3], into[3];
    ASSERT_TRUE(parseTimeInState(times, kHz, time, 3));
    EXPECT_EQ(kHz[1], 1600000u);
    EXPECT_EQ(time[1], 300u);
    const std::string table = fixture("host/sys/devices/system/cpu/cpufreq/policy0/stats/trans_table");
    // Takes the frequencies just read from time_in_state, so parseTimeInState() has to run before
    // it.
    ASSERT_TRUE(parseTransTable(table, kHz, into, 3));
    EXPECT_EQ(std::vector<uint64_t>(into, into + 3), (std::vector<uint64_t>{5, 5, 3}));  // column sums
    // These match the header of the text below, so it is refused for its rows.
    const uint64_t two[] = {1, 2};
    EXPECT_FALSE(parseTransTable("   From  :    To\n         :  1  2\n  1:  0  x\n", two, into, 2));
    // A table of three frequencies is refused when the caller has room for two.
    EXPECT_FALSE(parseTransTable(table, kHz, into, 2));
}

TEST(TextCursor, CountsAreWholeDecimals) {
    // Starts at 7 so that the 0 checked below must have been written by the parser.
    uint64_t v = 7;
    EXPECT_TRUE(parseCount("0", v));
    EXPECT_EQ(v, 0u);
    // This is the largest 64-bit value; one more, the first of the bad texts, is refused and does
    // not wrap to 0.
    EXPECT_TRUE(parseCount("18446744073709551615", v));
    EXPECT_EQ(v, UINT64_MAX);
    for (const char *bad : {"18446744073709551616", "", "12a", "-1", "+1", " 1"}) EXPECT_FALSE(parseCount(bad, v)) << bad;
    Line line("  a \tbb  c ");
    EXPECT_EQ(line.field(), "a");
    EXPECT_EQ(line.field(), "bb");
    // rest() does not move the cursor: the next field() still returns "c". Blanks at both ends are
    // left out.
    EXPECT_EQ(line.rest(), "c");
    EXPECT_EQ(line.field(), "c");
    EXPECT_TRUE(line.atEnd());
    EXPECT_EQ(line.field(), "");
}

TEST(TextCursor, NumberedNames) {
    const struct {
        const char *prefix;
        uint64_t n;
        const char *name;
    } cases[] = {{"cpu", 0, "cpu0"}, {"cpu", 15, "cpu15"}, {"node", 1000, "node1000"},
                 {"", UINT64_MAX, "18446744073709551615"}};
    for (const auto &c : cases) {
        char out[32];
        // Takes only the characters written, so the buffer needs no terminating zero. The longest
        // number has 20 digits and fits in 32.
        EXPECT_EQ(std::string(out, numberedName(out, c.prefix, c.n)), c.name);
    }
}

TEST(TextCursor, HundredthsAndNaturalOrder) {
    // Further digits are cut off, not rounded: 3.14159 gives 314. A dot needs digits on both
    // sides, so "1." and ".5" are refused.
    const struct {
        const char *text;
        bool ok;
        uint64_t value;
    } cases[] = {{"0.52", true, 52}, {"12", true, 1200}, {"1.5", true, 150}, {"3.14159", true, 314},
                 {"1.", false, 0},   {".5", false, 0},   {"1.x", false, 0}, {"", false, 0}};
    for (const auto &c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(parseHundredths(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Runs of digits compare as numbers: 2 is less than 10, while plain text order would put
    // "cpu10" first.
    EXPECT_TRUE(naturalLess("cpu2", "cpu10"));
    EXPECT_FALSE(naturalLess("cpu10", "cpu2"));
    EXPECT_TRUE(naturalLess("sda", "sdb"));
    EXPECT_TRUE(naturalLess("cpu", "cpu0"));
}

}  // namespace
