/*
 * Checks cgroup v2 reading from the parsers up to the whole driver. The parser tests hand text
 * straight to a function and compare the row it filled, slot by slot. The fixture tests run the
 * driver over a private copy of a file tree: channels are looked up by name in the described
 * legend, and a value is read after an update. A test whose files change the set of channels must
 * describe the driver again before looking them up, which updateAndReshape does. The live test
 * compares the driver with the host's own cgroup mount.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;
namespace fs = std::filesystem;
// Every slot starts as this mark, so a field the parser skipped can be told from one it read as 0.
constexpr uint64_t A = Absent;

TEST(CgroupParsers, CpuStatMemoryEventsAndIoStatSkipMalformedLines) {
    Memo memo;
    uint64_t cpu[6] = {A, A, A, A, A, A};
    RowAt cpuRow(cpu);
    EXPECT_TRUE(parseCgroupCpuStat(linux_test::fixtureText("malformed/cpu.stat"), cpuRow, memo));
    EXPECT_EQ((std::vector<uint64_t>(cpu, cpu + 6)), (std::vector<uint64_t>{A, A, 7, A, A, A}));
    uint64_t throttled[6] = {A, A, A, A, A, A};
    RowAt throttledRow(throttled);
    // Slots follow the parser's field order, not the file's: nr_periods lands in slot 3 and
    // throttled_usec in slot 5. Slot 4 stays absent because nr_throttled has a stray word after
    // its number, slots 1 and 2 because user and system time are missing, and burst_usec has no
    // slot.
    EXPECT_TRUE(parseCgroupCpuStat("usage_usec 9\nnr_periods 5\nnr_throttled 2 x\nthrottled_usec 800\nburst_usec 1\n",
                                   throttledRow, memo));
    EXPECT_EQ((std::vector<uint64_t>(throttled, throttled + 6)), (std::vector<uint64_t>{9, A, A, 5, A, 800}));
    uint64_t events[5] = {A, A, A, A, A};
    RowAt eventsRow(events);
    // A name without a number and a negative count are both skipped, which leaves slots 1 and 3
    // absent. oom_group_kill has no slot, and must not overwrite the 5 that oom_kill put in the
    // last one.
    EXPECT_TRUE(parseCgroupMemoryEvents("low 1\nhigh\nmax 3\noom -1\noom_kill 5\noom_group_kill 6\n", eventsRow, memo));
    EXPECT_EQ((std::vector<uint64_t>(events, events + 5)), (std::vector<uint64_t>{1, A, 3, A, 5}));
    uint64_t io[4] = {A, A, A, A};
    RowAt ioRow(io);
    EXPECT_TRUE(parseCgroupIoStat(linux_test::fixtureText("malformed/io.stat"), ioRow, memo));
    // Only whole lines of a device count: 8:0, and 8:48 whose extra word is ignored.
    EXPECT_EQ((std::vector<uint64_t>(io, io + 4)), (std::vector<uint64_t>{101, 202, 303, 404}));
    // Collects what the parser reports per device. The first and last of the four counters are
    // enough to show that the values were not shifted.
    struct Devices final : CgroupIoSink {
        std::vector<std::string> seen;
        void device(std::string_view key, const uint64_t v[4]) override {
            seen.push_back(std::string(key) + " " + std::to_string(v[0]) + " " + std::to_string(v[3]));
        }
    } devices;
    EXPECT_TRUE(parseCgroupIoDevices(linux_test::fixtureText("malformed/io.stat"), devices));
    EXPECT_EQ(devices.seen, (std::vector<std::string>{"8:0 1 4", "8:48 100 400"}));
    uint64_t none[4] = {A, A, A, A};
    RowAt noneRow(none);
    // Empty text gives false, yet the row becomes zeros and does not stay absent: a sum over no
    // devices is 0.
    EXPECT_FALSE(parseCgroupIoStat("", noneRow, memo));
    EXPECT_EQ((std::vector<uint64_t>(none, none + 4)), (std::vector<uint64_t>{0, 0, 0, 0}));
}

// Loads the fixture tree for each test with a rescan interval of 0, so that new and removed
// cgroups are seen by the next update; a test that counts file reads has to raise it.
class CgroupDriverTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("cgroups", makeCgroupDriver);
    }
};

TEST_F(CgroupDriverTest, EveryCgroupAtEveryLevel) {
    ASSERT_TRUE(present_);
    EXPECT_EQ(names("user.slice"),
              (std::vector<std::string>{"user.slice cpu usage", "user.slice cpu user", "user.slice cpu system"}));
    // 33 is 3 CPU times, 1 memory level, 4 I/O counters, 24 pressure values (CPU, memory and I/O,
    // some and full, a total and three averages each) and the CPU periods. Rows per device are in
    // other subgroups and not counted.
    EXPECT_EQ(names("system.slice").size(), 33u);
    const std::string session = "user.slice/user-1000.slice/session-2.scope";
    // The channels of a cgroup in the legend's order: grouped by unit and kind, in field order.
    std::vector<std::string> fields;
    for (const char *f : {"cpu usage", "cpu user", "cpu system", "cpu pressure some", "cpu pressure full",
                          "cpu throttled", "bytes read", "bytes written", "reads", "writes", "cpu periods",
                          "cpu throttled periods", "memory low events", "memory high events", "memory max events",
                          "memory oom events", "memory oom kills", "cpu pressure some avg10",
                          "cpu pressure some avg60", "cpu pressure some avg300", "cpu pressure full avg10",
                          "cpu pressure full avg60", "cpu pressure full avg300", "pids", "pids max"})
        fields.push_back(session + " " + f);
    EXPECT_EQ(names(session), fields);
    // Plain I/O rows are sums over the cgroup's devices: of the 5096 bytes system.slice read, 4096
    // are sda's, and of its 6 writes 253:0 made 4. The rows named after a device carry the parts.
    const struct {
        std::string name, subgroup;
        int64_t value;
    } cases[] = {
        {"system.slice cpu usage", "system.slice", 5000000},
        {"system.slice cpu system", "system.slice", 2000000},
        {"system.slice memory", "system.slice", 104857600},
        {"system.slice bytes read", "system.slice", 5096},
        {"system.slice bytes written", "system.slice", 10192},
        {"system.slice reads", "system.slice", 4},
        {"system.slice writes", "system.slice", 6},
        {"system.slice cpu periods", "system.slice", 0},
        {"system.slice cpu pressure some", "system.slice", 123456},
        {"system.slice cpu pressure some avg10", "system.slice", 150},
        {"system.slice memory pressure full", "system.slice", 40},
        {"system.slice io pressure some", "system.slice", 77},
        {"user.slice cpu user", "user.slice", 6},
        {"system.slice/ssh.service cpu usage", "system.slice/ssh.service", 2500000},
        {"system.slice/ssh.service cpu periods", "system.slice/ssh.service", 1200},
        {"system.slice/ssh.service cpu throttled periods", "system.slice/ssh.service", 30},
        {"system.slice/ssh.service cpu throttled", "system.slice/ssh.service", 450000},
        {"system.slice/ssh.service memory", "system.slice/ssh.service", 8388608},
        {"system.slice/ssh.service memory low events", "system.slice/ssh.service", 0},
        {"system.slice/ssh.service memory high events", "system.slice/ssh.service", 14},
        {"system.slice/ssh.service memory max events", "system.slice/ssh.service", 3},
        {"system.slice/ssh.service memory oom events", "system.slice/ssh.service", 1},
        {"system.slice/ssh.service memory oom kills", "system.slice/ssh.service", 1},
        {"system.slice/ssh.service pids", "system.slice/ssh.service", 3},
        {"user.slice/user-1000.slice cpu system", "user.slice/user-1000.slice", 10},
        {session + " memory low events", session, 2},
        {session + " bytes read", session, 1048576 + 512},
        {session + " writes", session, 65},
        {session + " pids", session, 7},
        {session + " pids max", session, 512},
        {session + " cpu pressure some", session, 9000},
        // I/O per device: a row of its own in the subgroup of the device's name, or of its numbers
        // where /sys/dev/block does not name it.
        {session + " sda bytes read", "sda", 1048576},
        {session + " sda writes", "sda", 1},
        {session + " sdb bytes written", "sdb", 2097152},
        {session + " sdb reads", "sdb", 1},
        {"system.slice sda bytes read", "sda", 4096},
        {"system.slice 253:0 writes", "253:0", 4},
        {"cgroups left out", "Left out", 0},
    };
    for (const auto &c : cases) {
        const linux_test::Described *d = find(c.name);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(d->subgroup, c.subgroup) << c.name;
        EXPECT_EQ(d->group, "Cgroups") << c.name;
        // value() runs an update but does not describe the driver again, so d still points into
        // the current channel list.
        EXPECT_EQ(value(c.name), c.value) << c.name;
    }
    EXPECT_EQ(names("sda"), (std::vector<std::string>{"system.slice sda bytes read", "system.slice sda bytes written",
                                                      "system.slice sda reads", "system.slice sda writes",
                                                      session + " sda bytes read", session + " sda bytes written",
                                                      session + " sda reads", session + " sda writes"}));
    // "max" tasks is a level with no value.
    const linux_test::Described *unlimited = find("system.slice/ssh.service pids max");
    ASSERT_NE(unlimited, nullptr);
    EXPECT_TRUE(unlimited->level);
    int64_t v = 0;
    driver_->beginUpdate();
    // filled() is called directly because read() turns a missing report into a number as well.
    // Here the driver must report the channel and put the no-value mark in it.
    EXPECT_TRUE(linux_test::filled(*driver_, unlimited->id, unlimited->type, v));
    EXPECT_EQ(v, kQelNoValue);
    const linux_test::Described *memory = find("system.slice memory");
    EXPECT_TRUE(memory->level);
    EXPECT_EQ(memory->unit, QelUnitWord(kQelUnitBits, kQelScaleBytes));
    EXPECT_FALSE(find("system.slice cpu usage")->level);
    EXPECT_EQ(find(session + " cpu throttled")->unit, QelUnitWord(kQelUnitSeconds, kQelScaleMicro));
    EXPECT_FALSE(find(session + " memory oom kills")->level);
    EXPECT_TRUE(find(session + " pids")->level);
    EXPECT_TRUE(find("system.slice io pressure full avg300")->level);
    // The first level is walked first: its cgroups keep the instance numbers (the high word of
    // their channel IDs) they had when only the first level was read, and the new fields come
    // after the old ones.
    EXPECT_EQ(find("system.slice cpu usage")->id, 1ull << 32);
    EXPECT_EQ(find("system.slice io pressure full avg300")->id, (1ull << 32) | 31);
    EXPECT_EQ(find("user.slice cpu usage")->id, 2ull << 32);
    // The low word is the field number: 0 to 31 are the older fields, and CPU periods takes the
    // next one, 32. Inserting a field among the old ones would shift the IDs checked here.
    EXPECT_EQ(find("system.slice cpu periods")->id, (1ull << 32) | 32);
}

TEST_F(CgroupDriverTest, AnUpdateReadsEachFileThatIsThereOnceAndLooksForNoOther) {
    // Between walks of the tree: system.slice 6 files, ssh.service 5, user.slice and
    // user-1000.slice their cpu.stat, session-2.scope 6.
    setRescanInterval(3'600'000'000'000);
    driver_->beginUpdate();
    const uint64_t before = fileReadCount();
    driver_->beginUpdate();
    // 6 + 5 + 1 + 1 + 6 files make 19. fileReadCount also counts a file looked for and not found,
    // so a try at a missing memory.events of system.slice would show up here.
    EXPECT_EQ(fileReadCount() - before, 19u);
    EXPECT_FALSE(driver_->reshapeWanted());
}

TEST_F(CgroupDriverTest, TheWalkIsBoundedAndCountsWhatItLeavesOut) {
    // Cgroups more than 32 levels below the root are counted, not read.
    std::string deep = "sys/fs/cgroup/system.slice";
    for (int level = 2; level <= 35; ++level) {
        deep += "/d" + std::to_string(level);
        // Each level's usage is its own number, so the value alone tells which directory was read.
        // system.slice is level 1, which makes d33, d34 and d35 the three that are too deep.
        write(deep + "/cpu.stat", "usage_usec " + std::to_string(level) + "\n");
    }
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(value("cgroups left out"), 3);
    const std::string level32 = "system.slice/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/d20/"
                                "d21/d22/d23/d24/d25/d26/d27/d28/d29/d30/d31/d32";
    EXPECT_EQ(value(level32 + " cpu usage"), 32);
    EXPECT_EQ(find(level32 + "/d33 cpu usage"), nullptr);
    fs::remove_all(root_ / "sys/fs/cgroup/system.slice/d2");
    // At most 4096 cgroups, the shallowest in name order: g0000 ... g4095 of the first level.
    for (int n = 0; n < 4100; ++n) {
        char name[16];
        // Zero padding makes name order the same as number order, and g sorts before system.slice
        // and user.slice.
        std::snprintf(name, sizeof name, "g%04d", n);
        write(std::string("sys/fs/cgroup/") + name + "/cpu.stat", "usage_usec " + std::to_string(n) + "\n");
    }
    ASSERT_TRUE(updateAndReshape());
    // Left out: g4096 ... g4099, system.slice and user.slice, and the three cgroups below them.
    EXPECT_EQ(value("cgroups left out"), 9);
    EXPECT_EQ(value("g4095 cpu usage"), 4095);
    EXPECT_EQ(find("g4096 cpu usage"), nullptr);
    EXPECT_EQ(find("system.slice cpu usage"), nullptr);
}

TEST_F(CgroupDriverTest, CgroupsAndTheirDevicesThatComeAndGoRepublishTheLegend) {
    write("sys/fs/cgroup/docker-1.scope/cpu.stat", "usage_usec 99\nuser_usec 90\nsystem_usec 9\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(value("docker-1.scope cpu usage"), 99);
    write("sys/fs/cgroup/system.slice/cron.service/cpu.stat", "usage_usec 5\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(value("system.slice/cron.service cpu usage"), 5);
    // A device that a cgroup uses for the first time brings its rows.
    write("sys/fs/cgroup/system.slice/cron.service/io.stat", "8:16 rbytes=7 wbytes=8 rios=1 wios=2\n");
    ASSERT_TRUE(updateAndReshape());  // the file is new: seen at the rescan
    EXPECT_EQ(value("system.slice/cron.service sdb bytes written", "sdb"), 8);
    write("sys/fs/cgroup/system.slice/cron.service/io.stat",
          "8:0 rbytes=1 wbytes=1 rios=1 wios=1\n8:16 rbytes=7 wbytes=9 rios=1 wios=3\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(value("system.slice/cron.service sda reads", "sda"), 1);
    // The cgroup's own row adds both devices, 1 + 9.
    EXPECT_EQ(value("system.slice/cron.service bytes written"), 10);
    EXPECT_FALSE(updateAndReshape());
    // Removing the parent takes ssh.service and cron.service with it, and with them their device
    // rows; docker-1.scope must keep its three channels.
    fs::remove_all(root_ / "sys/fs/cgroup/system.slice");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_TRUE(names("system.slice").empty());
    EXPECT_EQ(find("system.slice/ssh.service cpu usage"), nullptr);
    EXPECT_EQ(find("system.slice/cron.service sda reads"), nullptr);
    EXPECT_EQ(names("docker-1.scope").size(), 3u);
    EXPECT_FALSE(updateAndReshape());
}

// Loads no fixture, so root_ stays empty and TearDown deletes nothing.
class CgroupsLive : public linux_test::DriverProbe {};

TEST_F(CgroupsLive, TheRootsChildrenAppear) {
    // The cgroup2 mount and the cgroups one level below it, listed before and after the driver
    // looks: those in both lists are published (cgroups come and go on a live host).
    auto children = [] {
        std::set<std::string> out;
        std::ifstream mounts("/proc/self/mounts");
        std::string source, point, type, rest;
        // Three words are split off and getline takes the rest, so the next round starts on a new
        // mount line.
        while (mounts >> source >> point >> type && std::getline(mounts, rest))
            if (type == "cgroup2") {
                std::error_code error;
                // The error code overload gives an empty listing for a mount that cannot be opened
                // instead of throwing; an entry that vanished before the check is passed over in
                // the same way.
                for (const auto &e : fs::directory_iterator(point, error))
                    if (e.is_directory(error)) out.insert(e.path().filename().string());
                break;
            }
        return out;
    };
    const std::set<std::string> before = children();
    loadHost(makeCgroupDriver);
    const std::set<std::string> after = children();
    if (before.empty()) {
        EXPECT_FALSE(present_);
        GTEST_SKIP() << "this host has no cgroup v2 mount with cgroups below its root";
    }
    ASSERT_TRUE(present_);
    // A name in just one list came or went during the test and proves nothing about the driver.
    for (const std::string &name : before)
        if (after.count(name)) {
            EXPECT_NE(find(name + " cpu usage", name), nullptr) << name;
        }
    driver_->beginUpdate();
    EXPECT_NE(read(channels_[0]), INT64_MIN);
}

}  // namespace
