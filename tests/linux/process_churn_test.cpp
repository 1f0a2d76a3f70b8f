// The process table over a /proc of a few hundred processes written by
// data/many_processes/make_processes.py (kernel threads, zombies, processes whose io and fd may
// not be read, hostile comms), and the same host a while later with processes gone, new ones
// and reused PIDs: one reshape brings the legend in line, and every value is the file's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;
namespace fs = std::filesystem;
constexpr int64_t None = INT64_MIN;

uint64_t idOf(uint64_t pid, uint64_t start, uint32_t group) { return pid << 40 | start << 4 | group; }
uint64_t startOf(uint64_t pid, int step) { return 100 + pid * 10 + (step == 1 && pid >= 300 && pid <= 309 ? 5000 : 0); }

class ProcessChurnTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("many_processes", makeProcessDriver);  // the script alone: no process yet
        ASSERT_FALSE(present_);
        writeStep(0);
        ASSERT_TRUE(updateAndReshape());
    }
    void writeStep(int step) {
        const std::string command = "python3 " + (root_ / "make_processes.py").string() + " " + root_.string() +
                                    " --step " + std::to_string(step);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::vector<int64_t> array(uint64_t pid, int step, uint32_t group) {
        const size_t sizes[] = {2, 3, 4, 6, 6};
        return arrayValues(idOf(pid, startOf(pid, step), group), sizes[group]);
    }
    std::set<uint64_t> ids(const std::string &subgroup) const {
        std::set<uint64_t> out;
        for (const linux_test::Described &c : channels_)
            if (c.subgroup == subgroup) out.insert(c.id);
        return out;
    }
};

TEST_F(ProcessChurnTest, EveryKindOfProcessIsReadFromItsFiles) {
    EXPECT_EQ(ids("cpu time").size(), 320u);
    EXPECT_EQ(ids("io").size(), 290u);  // 30 whose io cannot be read have no io channel
    driver_->beginUpdate();
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const struct {
        uint64_t pid;
        uint32_t group;
        std::vector<int64_t> values;
    } cases[] = {
        // An ordinary process of another user, its comm "odd (200) name\nx".
        {200, 0, {600, 200}},
        {200, 1, {800 * page, 200000000, 0}},
        {200, 2, {200 * 4096, 200 * 512, 20000, 10000}},
        {200, 3, {1000, 2, 400, 200, 200, 200}},
        {200, 4, {1, 1000, 'S', 1, 2, 2100}},
        // A kernel thread: no memory, no swap line, no descriptors.
        {10, 1, {0, 0, None}},
        {10, 4, {2, 0, 'I', 3, 0, 200}},
        // A zombie: no fd directory.
        {45, 4, {1, 0, 'Z', 2, None, 550}},
        // io and fd not readable: no io, no syscall counts, no descriptor count.
        {60, 3, {300, 0, 120, 60, None, None}},
        {60, 4, {1, 0, 'S', 1, None, 700}},
    };
    for (const auto &c : cases) EXPECT_EQ(array(c.pid, 0, c.group), c.values) << c.pid << " " << c.group;
    EXPECT_NE(find("200 odd (200) name\\x0ax", "process"), nullptr);
}

TEST_F(ProcessChurnTest, LeaversArrivalsAndReusedPidsInOneReshape) {
    const std::set<uint64_t> before = ids("cpu time");
    writeStep(1);
    ASSERT_TRUE(updateAndReshape());
    const std::set<uint64_t> after = ids("cpu time");
    // 45 left (PIDs that are multiples of 7 from 7 to 315), 60 arrived.
    EXPECT_EQ(after.size(), 320u - 45u + 60u);
    for (uint64_t pid : {7u, 14u, 315u}) EXPECT_EQ(after.count(idOf(pid, startOf(pid, 0), 0)), 0u) << pid;
    for (uint64_t pid : {400u, 459u}) EXPECT_EQ(after.count(idOf(pid, startOf(pid, 1), 0)), 1u) << pid;
    // A reused PID is a new instance: the old ID is gone, the new one has the new process's values.
    EXPECT_EQ(before.count(idOf(303, startOf(303, 0), 0)), 1u);
    EXPECT_EQ(after.count(idOf(303, startOf(303, 0), 0)), 0u);
    driver_->beginUpdate();
    EXPECT_FALSE(driver_->reshapeWanted());
    EXPECT_EQ(array(303, 1, 0), (std::vector<int64_t>{303 * 3 + 7, 303 + 2}));
    EXPECT_EQ(array(200, 1, 0), (std::vector<int64_t>{600 + 7, 200 + 2}));
    // Nothing else changed: no further reshape.
    EXPECT_FALSE(updateAndReshape());
}

}  // namespace
