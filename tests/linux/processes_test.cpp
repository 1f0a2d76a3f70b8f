// The process table over a fixture /proc (a tricky comm, a zombie whose io cannot be read, a
// PID that is reused, a process that vanished before its stat was read) and over this host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "qel/QelHost.h"

#include "host_fixture.h"
#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;
namespace fs = std::filesystem;
constexpr int64_t None = INT64_MIN;
constexpr uint64_t A = Absent;

const char *const Subgroups[] = {"cpu time", "memory", "io", "events", "process"};
const size_t GroupSizes[] = {2, 3, 4, 6, 6};

uint64_t idOf(uint64_t pid, uint64_t start, uint32_t group) { return pid << 40 | start << 4 | group; }

TEST(ProcessParsers, StatTakesTheCommUpToTheLastParenthesis) {
    const std::string tail = " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
    const std::string text = "42 (a b) (c\n\xff) R 1 42 42 34816 -1 0 10 0 11 0 250 50 0 0 20 -5 4 0 7000 2000000 100" + tail;
    ProcessStat st;
    ASSERT_TRUE(parseProcessStat(text, st));
    EXPECT_EQ(st.pid, 42u);
    EXPECT_EQ(st.comm, "a b) (c\n\xff");
    EXPECT_EQ(st.state, 'R');
    const std::vector<uint64_t> got = {st.parent, st.minorFaults, st.majorFaults, st.userTime, st.systemTime,
                                       st.threads, st.start, st.virtualBytes, st.residentPages};
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 10, 11, 250, 50, 4, 7000, 2000000, 100}));

    const char *const bad[] = {
        "",
        "42 (x) R 1 42 42 0 -1 0 10 0 0 0 250 50 0 0 20 0 4 0 7000 2000000\n",  // rss missing
        "42 (x) R -1 42 42 0 -1 0 10 0 0 0 250 50 0 0 20 0 4 0 7000 2000000 100\n",  // signed ppid
        "42 (x) RS 1 42 42 0 -1 0 10 0 0 0 250 50 0 0 20 0 4 0 7000 2000000 100\n",  // two-letter state
        "x42 (x) R 1 42 42 0 -1 0 10 0 0 0 250 50 0 0 20 0 4 0 7000 2000000 100\n",
        "42 x) R 1 42 42 0 -1 0 10 0 0 0 250 50 0 0 20 0 4 0 7000 2000000 100\n",
    };
    for (const char *text : bad) EXPECT_FALSE(parseProcessStat(text, st)) << text;
}

TEST(ProcessParsers, StatusIoCommandLineAndCgroup) {
    ProcessStatus status;
    EXPECT_TRUE(parseProcessStatus("Name:\tx\nUid:\t1000\t0\t0\t0\nVmSwap:\t  12 kB\nvoluntary_ctxt_switches:\t5\n", status));
    EXPECT_EQ((std::vector<uint64_t>{status.uid, status.swapKiB, status.voluntarySwitches, status.involuntarySwitches}),
              (std::vector<uint64_t>{1000, 12, 5, A}));
    // Keys only whole (a longer key sharing the start is another), blank lines, no line end.
    EXPECT_TRUE(parseProcessStatus("Uidx:\t7\n\nVmSwapped:\t3 kB\nUid: 44 0\nnonvoluntary_ctxt_switches:\t9", status));
    EXPECT_EQ((std::vector<uint64_t>{status.uid, status.swapKiB, status.voluntarySwitches, status.involuntarySwitches}),
              (std::vector<uint64_t>{44, A, A, 9}));
    EXPECT_FALSE(parseProcessStatus("Name:\tx\nUid:\n", status));
    ProcessIo io;
    EXPECT_TRUE(parseProcessIo("rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n", io));
    EXPECT_EQ((std::vector<uint64_t>{io.charsRead, io.charsWritten, io.readSyscalls, io.writeSyscalls, io.readBytes,
                                     io.writeBytes}),
              (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(parseProcessIo("rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: x\nread_bytes: 5\nwrite_bytes: 6\n", io));
    EXPECT_FALSE(parseProcessIo("", io));

    EXPECT_EQ(commandLineText(std::string_view("/bin/sh\0-c\0echo a\0", 19)), "/bin/sh -c echo a");
    EXPECT_EQ(commandLineText(""), "");
    // The first 256 bytes, cut before a character that does not fit whole ("é" is 2 bytes).
    EXPECT_EQ(commandLineText(std::string(5000, 'a')), std::string(256, 'a'));
    EXPECT_EQ(commandLineText(std::string(255, 'a') + "\xc3\xa9 b"), std::string(255, 'a'));
    EXPECT_EQ(commandLineText(std::string(254, 'a') + "\xc3\xa9 b"), std::string(254, 'a') + "\xc3\xa9");
    EXPECT_EQ(cgroupPath("0::/system.slice/ssh.service\n"), "/system.slice/ssh.service");
    EXPECT_EQ(cgroupPath("12:cpu,cpuacct:/a\n0::/b\n"), "/b");
    EXPECT_EQ(cgroupPath("12:cpu,cpuacct:/a\n1:name=systemd:/c\n"), "/a");
    EXPECT_EQ(cgroupPath(""), "");
}

class ProcessDriverTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("processes", makeProcessDriver);
    }

    // A process's array in one group after the last update; empty when the driver fills none.
    std::vector<int64_t> array(uint64_t pid, uint64_t start, uint32_t group) {
        return arrayValues(idOf(pid, start, group), GroupSizes[group]);
    }
    const ProcessInfo *info(uint32_t pid) { return dynamic_cast<ProcessTable &>(*driver_).processInfo(pid); }
};

TEST_F(ProcessDriverTest, EachProcessHasFiveArraysOfItsValues) {
    ASSERT_TRUE(present_);
    // Four processes (555 vanished before its stat could be read), five groups each but io for
    // the zombie, whose io cannot be read.
    ASSERT_EQ(channels_.size(), 19u);
    for (uint32_t g = 0; g < 5; ++g) {
        if (g == ProcessIoGroup) continue;
        EXPECT_EQ(names(Subgroups[g]),
                  (std::vector<std::string>{"1 systemd", "42 a b) (c\\x0a\\xff", "77 defunct", "100 old"}))
            << Subgroups[g];
    }
    EXPECT_EQ(names("io"), (std::vector<std::string>{"1 systemd", "42 a b) (c\\x0a\\xff", "100 old"}));
    const linux_test::Described *cpu = find("1 systemd", "cpu time");
    EXPECT_EQ(cpu->group, "Processes");
    EXPECT_EQ(cpu->id, idOf(1, 5, 0));
    EXPECT_EQ(cpu->type, channelType(kQelFormatArray, CategoryCPU, 1));
    EXPECT_EQ(cpu->unit, unitSecondsDividedBy(uint64_t(::sysconf(_SC_CLK_TCK))));
    EXPECT_FALSE(cpu->level);
    EXPECT_TRUE(find("1 systemd", "memory")->level);
    EXPECT_EQ(find("1 systemd", "memory")->unit, UnitBytes);
    EXPECT_EQ(find("1 systemd", "events")->type, channelType(kQelFormatArray, CategoryCPU | CategoryMemory, 2));
    const struct {
        const char *subgroup;
        uint64_t unit;
        bool level;
    } units[] = {{"io", UnitBytes, false}, {"events", UnitEvents, false}, {"process", UnitNone, true}};
    for (const auto &u : units) {
        EXPECT_EQ(find("1 systemd", u.subgroup)->unit, u.unit) << u.subgroup;
        EXPECT_EQ(find("1 systemd", u.subgroup)->level, u.level) << u.subgroup;
    }

    driver_->beginUpdate();
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const struct {
        uint64_t pid, start;
        uint32_t group;
        std::vector<int64_t> values;
    } cases[] = {
        {1, 5, 0, {1500, 700}},
        {1, 5, 1, {3000 * page, 171000000, 256 * 1024}},
        {1, 5, 2, {40960, 8192, 1000000, 500000}},
        {1, 5, 3, {52000, 120, 9000, 450, 3000, 1500}},
        {1, 5, 4, {0, 0, 'S', 1, 3, 5}},
        {42, 7000, 1, {100 * page, 2000000, 0}},
        {42, 7000, 4, {1, 1000, 'R', 4, 2, 7000}},
        // The zombie: no swap line, io unreadable (no channel, no syscalls), no fd directory.
        {77, 8000, 1, {0, 0, None}},
        {77, 8000, 3, {1, 0, 2, 0, None, None}},
        {77, 8000, 4, {42, 1000, 'Z', 1, None, 8000}},
    };
    for (const auto &c : cases) EXPECT_EQ(array(c.pid, c.start, c.group), c.values) << c.pid << " " << c.group;

    const ProcessInfo *init = info(1);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->commandLine, "/sbin/init splash");
    EXPECT_EQ(init->cgroup, "/init.scope");
    const ProcessInfo *tricky = info(42);
    ASSERT_NE(tricky, nullptr);
    EXPECT_EQ(tricky->comm, "a b) (c\\x0a\\xff");
    EXPECT_EQ(tricky->commandLine, "./tool --name=x\\xff y");
    EXPECT_EQ(tricky->cgroup, "/user.slice");
    EXPECT_EQ(info(77)->commandLine, "");
    EXPECT_EQ(info(555), nullptr);
}

TEST_F(ProcessDriverTest, AReusedPidIsANewInstanceAndLeaversStopAtOnce) {
    driver_->beginUpdate();
    ASSERT_EQ(array(100, 9000, 0), (std::vector<int64_t>{9, 9}));
    // PID 100 exits and the kernel gives its number to a new process; 42 exits.
    write("proc/100/stat", "100 (new) S 1 100 100 0 -1 0 0 0 0 0 2 1 0 0 20 0 1 0 12000 1000000 10 0\n");
    fs::remove_all(root_ / "proc/42");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(names("cpu time"), (std::vector<std::string>{"1 systemd", "77 defunct", "100 new"}));
    driver_->beginUpdate();
    EXPECT_EQ(array(100, 12000, 0), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(info(100)->start, 12000u);
    EXPECT_FALSE(updateAndReshape());
}

TEST_F(ProcessDriverTest, ChurnChangesTheLegendAtMostOncePerRescanInterval) {
    setRescanInterval(3'600'000'000'000);  // an hour: no rescan during the test
    const uint64_t shape = driver_->shapeVersion();
    fs::remove_all(root_ / "proc/42");
    fs::copy(root_ / "proc/100", root_ / "proc/200", fs::copy_options::recursive);
    write("proc/200/stat", "200 (later) S 1 200 200 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 13000 1000000 10 0\n");
    driver_->beginUpdate();
    EXPECT_FALSE(driver_->reshapeWanted());
    // The process that left is left out of the buffer at once; the arrival waits for the rescan.
    EXPECT_EQ(array(42, 7000, 0), std::vector<int64_t>{});
    EXPECT_EQ(array(1, 5, 0), (std::vector<int64_t>{1500, 700}));
    // A search within the interval leaves out the process found gone, and lists no new one.
    describe();
    EXPECT_GT(driver_->shapeVersion(), shape);
    EXPECT_EQ(names("io"), (std::vector<std::string>{"1 systemd", "100 old"}));
    // Updates and searches with nothing more found keep the legend.
    const uint64_t searched = driver_->shapeVersion();
    driver_->beginUpdate();
    EXPECT_FALSE(driver_->reshapeWanted());
    describe();
    EXPECT_EQ(driver_->shapeVersion(), searched);

    setRescanInterval(0);
    ASSERT_TRUE(updateAndReshape());
    EXPECT_GT(driver_->shapeVersion(), searched);
    EXPECT_EQ(names("io"), (std::vector<std::string>{"1 systemd", "100 old", "200 later"}));
}

TEST_F(ProcessDriverTest, NoProcessDirectoriesIsNoSource) {
    for (const char *pid : {"1", "42", "77", "100", "555"}) fs::remove_all(root_ / "proc" / pid);
    ASSERT_TRUE(updateAndReshape());
    EXPECT_FALSE(present_);
    EXPECT_TRUE(channels_.empty());
}

// The host drivers publish the table only when asked, and its arrays reach a subscriber whole.
class ProcessTableEntryTest : public linux_test::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        fs::copy(fs::path(KORVANE_TEST_DATA) / "processes/proc", root_ / "proc", fs::copy_options::recursive);
    }
    void TearDown() override {
        QelProviderSetHostProcessTable(0);
        HostFixture::TearDown();
    }
};

TEST_F(ProcessTableEntryTest, PublishedWhenEnabledAndFilledThroughTheHub) {
    reread();
    EXPECT_EQ(entries_.count("KorvaneProcesses"), 0u);
    ASSERT_EQ(QelProviderSetHostProcessTable(1), kQelReturnSuccess);
    reread();
    ASSERT_EQ(entries_.count("KorvaneProcesses"), 1u);
    const linux_test::Channel cpu = find("cpu time", "1 systemd");
    const linux_test::Channel events = find("events", "1 systemd");
    EXPECT_EQ(cpu.group, "Processes");
    subscribe({cpu, events});
    auto runs = update();
    const auto &cpuRun = runs[std::make_pair(cpu.driver, cpu.id)];
    const auto &eventRun = runs[std::make_pair(events.driver, events.id)];
    ASSERT_EQ(cpuRun.size(), 1u);
    EXPECT_EQ((std::vector<int64_t>(cpuRun[0].begin() + 4, cpuRun[0].end())), (std::vector<int64_t>{1500, 700, None, None}));
    ASSERT_EQ(eventRun.size(), 2u);
    EXPECT_EQ((std::vector<int64_t>(eventRun[1].begin() + 4, eventRun[1].end())),
              (std::vector<int64_t>{3000, 1500, None, None}));  // the syscalls: the fifth and sixth values
    closeHub();

    ASSERT_EQ(QelProviderSetHostProcessTable(0), kQelReturnSuccess);
    reread();
    EXPECT_EQ(entries_.count("KorvaneProcesses"), 0u);
    // Enabled before an install, the install publishes it.
    ASSERT_EQ(QelProviderSetHostProcessTable(1), kQelReturnSuccess);
    ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    reread();
    EXPECT_EQ(entries_.count("KorvaneProcesses"), 1u);
}

class ProcessesLive : public linux_test::DriverProbe {};

TEST_F(ProcessesLive, ThisProcessIsInTheTable) {
    loadHost(makeProcessDriver);
    ASSERT_TRUE(present_);
    const uint32_t pid = uint32_t(::getpid());
    const ProcessInfo *self = dynamic_cast<ProcessTable &>(*driver_).processInfo(pid);
    ASSERT_NE(self, nullptr);
    std::ifstream commFile("/proc/self/comm");
    std::string comm;
    std::getline(commFile, comm);
    EXPECT_EQ(self->comm, comm);
    const std::string name = std::to_string(pid) + " " + comm;
    const linux_test::Described *memory = find(name, "memory");
    const linux_test::Described *process = find(name, "process");
    ASSERT_NE(memory, nullptr);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(memory->id >> 40, pid);
    driver_->beginUpdate();
    uint8_t elements[128] = {};
    ASSERT_TRUE(driver_->fill(memory->id, memory->type, elements, 1));
    int64_t resident;
    std::memcpy(&resident, elements + 32, 8);
    EXPECT_GT(resident, 0);
    ASSERT_TRUE(driver_->fill(process->id, process->type, elements, 2));
    int64_t parent;
    std::memcpy(&parent, elements + 32, 8);
    EXPECT_EQ(parent, int64_t(::getppid()));
}

}  // namespace

namespace {

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A child that burns 200 ms of CPU, writes 10 MiB, holds 50 more descriptors and is named with a
// blank and a parenthesis is seen as such; once reaped it is left out (after its exit record's
// final values where the kernel sends them), and out of the legend at the next description.
TEST_F(ProcessesLive, AChildsWorkloadIsSeenAndItsExitAtOnce) {
    const fs::path scratch = fs::temp_directory_path() / ("korvane-proc-" + std::to_string(::getpid()));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "kv child x)", 0, 0, 0);
        for (const double start = cpuSeconds(); cpuSeconds() - start < 0.2;) {
        }
        const int out = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        static char block[1 << 20];
        for (int i = 0; i < 10 && out >= 0; ++i) (void)!::write(out, block, sizeof block);
        for (int i = 0; i < 50; ++i) (void)!::dup(0);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    struct Reaped {  // the child does not outlive a failed assertion
        pid_t pid;
        ~Reaped() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{child};
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    setRescanInterval(0);
    loadHost(makeProcessDriver);
    const std::string name = std::to_string(child) + " kv child x)";
    const linux_test::Described *cpu = find(name, "cpu time"), *io = find(name, "io"), *process = find(name, "process");
    ASSERT_NE(cpu, nullptr) << name;
    ASSERT_NE(process, nullptr);
    driver_->beginUpdate();
    uint8_t elements[128];
    auto word = [&](size_t i) {
        int64_t v;
        std::memcpy(&v, elements + 64 * (i / 4) + 32 + 8 * (i % 4), 8);
        return v;
    };
    ASSERT_TRUE(driver_->fill(cpu->id, cpu->type, elements, 1));
    EXPECT_GE(word(0) + word(1), 15);  // clock ticks of 10 ms: 200 ms, less the accounting's rounding
    ASSERT_TRUE(driver_->fill(process->id, process->type, elements, 2));
    EXPECT_EQ(word(0), ::getpid());
    EXPECT_GE(word(4), 53);  // its descriptors: 3 or more inherited, 50 duplicated
    // Chars written (a kernel without task I/O accounting has no io file).
    if (io != nullptr) {
        ASSERT_TRUE(driver_->fill(io->id, io->type, elements, 1));
        EXPECT_GE(word(3), 10 << 20);
    }

    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    reaped.pid = 0;
    fs::remove(scratch);
    driver_->beginUpdate();
    // With exit records (root, taskstats) the update that finds it gone shows it once more,
    // exited, with its final values; then, or without them at once, it leaves.
    const ProcessExitCounts exits = dynamic_cast<ProcessTable &>(*driver_).exitCounts();
    if (exits.listening && exits.lost == 0) {
        ASSERT_TRUE(driver_->fill(process->id, process->type, elements, 2));
        EXPECT_EQ(word(2), 'X');
        driver_->beginUpdate();
    }
    EXPECT_FALSE(driver_->fill(cpu->id, cpu->type, elements, 1));
    if (driver_->reshapeWanted()) describe();
    EXPECT_EQ(find(name, "cpu time"), nullptr);
}

}  // namespace
