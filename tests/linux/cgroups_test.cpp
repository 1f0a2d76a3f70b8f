#include <gtest/gtest.h>


#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;
namespace fs = std::filesystem;
constexpr uint64_t A = Absent;

TEST(CgroupParsers, CpuStatAndIoStatSkipMalformedLines) {
    Memo memo;
    uint64_t cpu[3] = {A, A, A};
    RowAt cpuRow(cpu);
    EXPECT_TRUE(parseCgroupCpuStat(linux_test::fixtureText("malformed/cpu.stat"), cpuRow, memo));
    EXPECT_EQ((std::vector<uint64_t>(cpu, cpu + 3)), (std::vector<uint64_t>{A, A, 7}));
    uint64_t io[4] = {A, A, A, A};
    RowAt ioRow(io);
    EXPECT_TRUE(parseCgroupIoStat(linux_test::fixtureText("malformed/io.stat"), ioRow, memo));
    // Only whole lines of a device count: 8:0, and 8:48 whose extra word is ignored.
    EXPECT_EQ((std::vector<uint64_t>(io, io + 4)), (std::vector<uint64_t>{101, 202, 303, 404}));
    uint64_t none[4] = {A, A, A, A};
    RowAt noneRow(none);
    EXPECT_FALSE(parseCgroupIoStat("", noneRow, memo));
    EXPECT_EQ((std::vector<uint64_t>(none, none + 4)), (std::vector<uint64_t>{0, 0, 0, 0}));
}

class CgroupDriverTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("cgroups", makeCgroupDriver);
    }
};

TEST_F(CgroupDriverTest, EachCgroupBelowTheRoot) {
    ASSERT_TRUE(present_);
    EXPECT_EQ(names("user.slice"),
              (std::vector<std::string>{"user.slice cpu usage", "user.slice cpu user", "user.slice cpu system"}));
    EXPECT_EQ(names("system.slice").size(), 32u);
    const struct {
        const char *name;
        int64_t value;
    } cases[] = {
        {"system.slice cpu usage", 5000000},       {"system.slice cpu system", 2000000},
        {"system.slice memory", 104857600},        {"system.slice bytes read", 5096},
        {"system.slice bytes written", 10192},     {"system.slice reads", 4},
        {"system.slice writes", 6},                {"system.slice cpu pressure some", 123456},
        {"system.slice cpu pressure some avg10", 150}, {"system.slice memory pressure full", 40},
        {"system.slice io pressure some", 77},     {"user.slice cpu user", 6},
    };
    for (const auto &c : cases) EXPECT_EQ(value(c.name), c.value) << c.name;
    const linux_test::Described *memory = find("system.slice memory");
    EXPECT_EQ(memory->group, "Cgroups");
    EXPECT_TRUE(memory->level);
    EXPECT_EQ(memory->unit, QelUnitWord(kQelUnitBits, kQelScaleBytes));
    EXPECT_FALSE(find("system.slice cpu usage")->level);
    EXPECT_TRUE(find("system.slice io pressure full avg300")->level);
}

TEST_F(CgroupDriverTest, CgroupsThatComeAndGoRepublishTheLegend) {
    write("sys/fs/cgroup/docker-1.scope/cpu.stat", "usage_usec 99\nuser_usec 90\nsystem_usec 9\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(value("docker-1.scope cpu usage"), 99);
    fs::remove_all(root_ / "sys/fs/cgroup/system.slice");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_TRUE(names("system.slice").empty());
    EXPECT_EQ(names("docker-1.scope").size(), 3u);
    EXPECT_FALSE(updateAndReshape());
}

class CgroupsLive : public linux_test::DriverProbe {};

TEST_F(CgroupsLive, ReadsThisHostsCgroups) {
    loadHost(makeCgroupDriver);
    if (!present_) GTEST_SKIP() << "this host has no cgroup v2 mount with cgroups below its root";
    ASSERT_FALSE(channels_.empty());
    driver_->beginUpdate();
    EXPECT_NE(read(channels_[0]), INT64_MIN);
}

}  // namespace
