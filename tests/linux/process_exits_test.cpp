// Exit records of the process table: the taskstats parser over built messages, the table over a
// fixture /proc with records handed in, the listener without privileges, and a live child that
// exits between two updates (root only).
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel/QelHost.h"
#include "qel/QelProvider.h"

#include "linux/child_process.h"
#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;
namespace fs = std::filesystem;
constexpr int64_t None = INT64_MIN;
constexpr uint16_t Family = 27;

// ---- netlink message bytes

std::string attribute(uint16_t type, std::string_view payload) {
    std::string out(NLA_HDRLEN, '\0');
    const uint16_t length = uint16_t(NLA_HDRLEN + payload.size());
    std::memcpy(out.data(), &length, 2);
    std::memcpy(out.data() + 2, &type, 2);
    out.append(payload);
    out.resize(NLA_ALIGN(out.size()), '\0');
    return out;
}
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string statsBytes(const taskstats &ts, size_t size = sizeof(taskstats)) {
    std::string out(size, '\0');
    std::memcpy(out.data(), &ts, std::min(size, sizeof ts));
    return out;
}
std::string message(uint16_t type, uint8_t command, const std::string &attributes) {
    std::string out(NLMSG_HDRLEN + GENL_HDRLEN, '\0');
    out += attributes;
    const uint32_t length = uint32_t(out.size());
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, &type, 2);
    out[NLMSG_HDRLEN] = char(command);
    out[NLMSG_HDRLEN + 1] = 1;
    return out;
}

taskstats recordOf(uint32_t pid) {
    taskstats ts;
    std::memset(&ts, 0, sizeof ts);
    ts.version = TASKSTATS_VERSION;
    ts.ac_pid = pid;
    ts.ac_tgid = pid;
    ts.ac_ppid = 1;
    ts.ac_uid = 1000;
    ts.ac_btime = 1'700'000'000;
    ts.ac_btime64 = 1'700'000'000;
    ts.ac_etime = 2'500'000;
    ts.ac_utime = 123'456;
    ts.ac_stime = 7'890;
    ts.cpu_run_real_total = 131'346'000;
    ts.ac_minflt = 11;
    ts.ac_majflt = 2;
    ts.read_char = 300;
    ts.write_char = 400;
    ts.read_syscalls = 5;
    ts.write_syscalls = 6;
    ts.read_bytes = 8192;
    ts.write_bytes = 4096;
    ts.nvcsw = 21;
    ts.nivcsw = 22;
    return ts;
}
// AGGR_PID (or AGGR_TGID) holding the ID, the alignment pad the kernel puts and the statistics.
std::string aggregate(uint16_t type, uint32_t id, const std::string &stats) {
    const uint16_t idType = type == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID;
    return attribute(type, attribute(idType, u32(id)) + attribute(TASKSTATS_TYPE_NULL, "") +
                               attribute(TASKSTATS_TYPE_STATS, stats));
}
std::string exitMessage(const std::string &stats, uint32_t pid = 4242) {
    return message(Family, TASKSTATS_CMD_NEW, aggregate(TASKSTATS_TYPE_AGGR_PID, pid, stats));
}

TaskstatsParse parse(const std::string &bytes, TaskExit (&out)[MaxExitsPerMessage], size_t &count) {
    return parseTaskstatsMessage(bytes, Family, out, count);
}

TEST(TaskstatsParser, ARecordGivesTheTasksTotals) {
    TaskExit out[MaxExitsPerMessage];
    size_t count = 9;
    ASSERT_EQ(parse(exitMessage(statsBytes(recordOf(4242))), out, count), TaskstatsParse::Records);
    ASSERT_EQ(count, 1u);
    const TaskExit &e = out[0];
    EXPECT_EQ((std::vector<uint64_t>{e.pid, e.tgid, e.group, e.ppid, e.uid, e.startSeconds, e.elapsedMicros}),
              (std::vector<uint64_t>{4242, 4242, 0, 1, 1000, 1'700'000'000, 2'500'000}));
    EXPECT_EQ((std::vector<uint64_t>{e.userMicros, e.systemMicros, e.cpuNanos, e.minorFaults, e.majorFaults}),
              (std::vector<uint64_t>{123'456, 7'890, 131'346'000, 11, 2}));
    EXPECT_EQ((std::vector<uint64_t>{e.charsRead, e.charsWritten, e.readSyscalls, e.writeSyscalls, e.readBytes,
                                     e.writeBytes, e.voluntarySwitches, e.involuntarySwitches}),
              (std::vector<uint64_t>{300, 400, 5, 6, 8192, 4096, 21, 22}));

    // The last of several threads: its own record and its process's, in one message.
    taskstats thread = recordOf(4250), group = recordOf(0);
    thread.ac_tgid = 4242;
    group.ac_utime = 900'000;
    const std::string both = message(Family, TASKSTATS_CMD_NEW,
                                     aggregate(TASKSTATS_TYPE_AGGR_PID, 4250, statsBytes(thread)) +
                                         aggregate(TASKSTATS_TYPE_AGGR_TGID, 4242, statsBytes(group)));
    ASSERT_EQ(parse(both, out, count), TaskstatsParse::Records);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ((std::vector<uint64_t>{out[0].pid, out[0].tgid, out[0].group, out[0].userMicros}),
              (std::vector<uint64_t>{4250, 4242, 0, 123'456}));
    EXPECT_EQ((std::vector<uint64_t>{out[1].pid, out[1].tgid, out[1].group, out[1].userMicros}),
              (std::vector<uint64_t>{4242, 4242, 1, 900'000}));
}

TEST(TaskstatsParser, OlderAndNewerLayouts) {
    TaskExit out[MaxExitsPerMessage];
    size_t count = 0;
    // Version 9: no ac_btime64 nor ac_tgid; the start is ac_btime.
    taskstats old = recordOf(4242);
    old.version = 9;
    old.ac_btime = 1'600'000'000;
    ASSERT_EQ(parse(exitMessage(statsBytes(old, offsetof(taskstats, ac_btime64))), out, count), TaskstatsParse::Records);
    EXPECT_EQ((std::vector<uint64_t>{out[0].startSeconds, out[0].tgid, out[0].writeBytes}),
              (std::vector<uint64_t>{1'600'000'000, 0, 4096}));
    // A newer kernel's larger struct is read up to ours; a nested flag on the aggregate is masked.
    std::string nested = exitMessage(statsBytes(recordOf(4242), sizeof(taskstats) + 64));
    nested[NLMSG_HDRLEN + GENL_HDRLEN + 3] |= char(NLA_F_NESTED >> 8);
    ASSERT_EQ(parse(nested, out, count), TaskstatsParse::Records);
    EXPECT_EQ(out[0].userMicros, 123'456u);
}

TEST(TaskstatsParser, MessagesThatAreNoRecord) {
    const std::string good = exitMessage(statsBytes(recordOf(4242)));
    taskstats v1 = recordOf(4242);
    v1.version = 1;
    std::string overrun = good;  // the aggregate claims more than the message holds
    const uint16_t huge = 0x7000;
    std::memcpy(overrun.data() + NLMSG_HDRLEN + GENL_HDRLEN, &huge, 2);
    const struct {
        const char *what;
        std::string bytes;
        TaskstatsParse expected;
    } cases[] = {
        {"header cut", good.substr(0, 10), TaskstatsParse::Short},
        {"shorter than its length", good.substr(0, good.size() - 8), TaskstatsParse::Short},
        {"no generic header", message(Family, TASKSTATS_CMD_NEW, "").substr(0, NLMSG_HDRLEN), TaskstatsParse::Short},
        {"attribute overrun", overrun, TaskstatsParse::Short},
        {"another family", message(Family + 1, TASKSTATS_CMD_NEW, aggregate(TASKSTATS_TYPE_AGGR_PID, 1, statsBytes(recordOf(1)))),
         TaskstatsParse::NotTaskstats},
        {"another command", message(Family, TASKSTATS_CMD_GET, aggregate(TASKSTATS_TYPE_AGGR_PID, 1, statsBytes(recordOf(1)))),
         TaskstatsParse::NotTaskstats},
        {"version 1", exitMessage(statsBytes(v1)), TaskstatsParse::Version},
        {"stats cut before nivcsw", exitMessage(statsBytes(recordOf(4242), offsetof(taskstats, nivcsw))),
         TaskstatsParse::Incomplete},
        {"no aggregate", message(Family, TASKSTATS_CMD_NEW, attribute(TASKSTATS_TYPE_NULL, "")), TaskstatsParse::Incomplete},
        {"aggregate without its PID",
         message(Family, TASKSTATS_CMD_NEW,
                 attribute(TASKSTATS_TYPE_AGGR_PID, attribute(TASKSTATS_TYPE_STATS, statsBytes(recordOf(1))))),
         TaskstatsParse::Incomplete},
        {"aggregate without its statistics",
         message(Family, TASKSTATS_CMD_NEW, attribute(TASKSTATS_TYPE_AGGR_PID, attribute(TASKSTATS_TYPE_PID, u32(7)))),
         TaskstatsParse::Incomplete},
        {"a PID of two bytes",
         message(Family, TASKSTATS_CMD_NEW,
                 attribute(TASKSTATS_TYPE_AGGR_PID, attribute(TASKSTATS_TYPE_PID, "ab") +
                                                        attribute(TASKSTATS_TYPE_STATS, statsBytes(recordOf(1))))),
         TaskstatsParse::Short},
    };
    for (const auto &c : cases) {
        TaskExit out[MaxExitsPerMessage];
        size_t count = 7;
        EXPECT_EQ(parse(c.bytes, out, count), c.expected) << c.what;
        EXPECT_EQ(count, 0u) << c.what;
    }
}

TEST(TaskstatsParser, ADatagramSplitsIntoItsMessages) {
    const std::string first = exitMessage(statsBytes(recordOf(1)), 1), second = exitMessage(statsBytes(recordOf(2)), 2);
    std::string datagram = first + second;
    std::string_view rest = datagram;
    EXPECT_EQ(nextNetlinkMessage(rest), first);
    EXPECT_EQ(nextNetlinkMessage(rest), second);
    EXPECT_TRUE(nextNetlinkMessage(rest).empty());
    std::string_view cut = std::string_view(datagram).substr(0, first.size() - 1);
    EXPECT_TRUE(nextNetlinkMessage(cut).empty());
}

// ---- the table over a fixture, records handed in

struct HandedExits final : ExitSource {
    std::vector<TaskExit> next;  // given at the next drain
    void drain(std::vector<TaskExit> &into, const ExitFilter &filter) override {
        for (const TaskExit &e : next)
            if (into.size() < into.capacity() && filter.wanted(e)) into.push_back(e);
        next.clear();
    }
};

double bootEpoch() {
    timespec real, boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return double(real.tv_sec - boot.tv_sec) + double(real.tv_nsec - boot.tv_nsec) / 1e9;
}

const uint64_t Hz = uint64_t(::sysconf(_SC_CLK_TCK));

uint64_t channel(uint64_t pid, uint64_t start, uint32_t group) { return pid << 40 | start << 4 | group; }

class ProcessExitTableTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("processes", makeProcessDriver);
        fresh();
    }
    // The fixture tree as it was, and a new table over it.
    void fresh() {
        driver_.reset();
        fs::remove_all(root_);
        fs::copy(fs::path(KORVANE_TEST_DATA) / "processes", root_, fs::copy_options::recursive);
        auto handed = std::make_unique<HandedExits>();
        exits_ = handed.get();
        driver_ = makeProcessDriverWith(Root(root_.string()), std::move(handed));
        describe();
    }
    // A process's exit record as the kernel would send it for its start in clock ticks.
    static TaskExit exitOf(uint32_t pid, uint64_t startTicks) {
        TaskExit e;
        e.pid = e.tgid = pid;
        e.ppid = 1;
        e.startSeconds = uint64_t(std::floor(bootEpoch() + double(startTicks) / double(Hz)));
        return e;
    }
    // One channel's array after the last update, by ID (it need not be in the legend any more).
    std::vector<int64_t> array(uint64_t id, size_t values) {
        uint8_t elements[128] = {};
        const uint32_t count = uint32_t((values + 3) / 4);
        if (!driver_->fill(id, channelType(kQelFormatArray, 0, uint16_t(count)), elements, count)) return {};
        std::vector<int64_t> out(values);
        for (size_t i = 0; i < values; ++i) std::memcpy(&out[i], elements + 64 * (i / 4) + 32 + 8 * (i % 4), 8);
        return out;
    }
    // An update as the hub runs it: a new description when one is asked for, then the fills.
    void update() {
        driver_->beginUpdate();
        if (driver_->reshapeWanted()) describe();
    }
    ProcessExitCounts counts() const { return dynamic_cast<ProcessTable &>(*driver_).exitCounts(); }

    HandedExits *exits_ = nullptr;
};

TEST_F(ProcessExitTableTest, AProcessThatLeftWithItsRecordShowsItsFinalValuesOnce) {
    update();
    EXPECT_EQ(array(channel(100, 9000, 0), 2), (std::vector<int64_t>{9, 9}));
    const uint64_t shape = driver_->shapeVersion();
    fs::remove_all(root_ / "proc/100");
    TaskExit e = exitOf(100, 9000);
    e.userMicros = 250'000;
    e.systemMicros = 120'000;
    e.readBytes = 8192;
    e.writeBytes = 4096;
    e.charsRead = 5000;
    e.charsWritten = 6000;
    e.readSyscalls = 7;
    e.writeSyscalls = 8;
    e.minorFaults = 3;
    e.voluntarySwitches = 4;
    exits_->next = {e};
    update();
    // The legend changes as it does without records: the process is out of it at once ...
    EXPECT_EQ(driver_->shapeVersion(), shape + 1);
    EXPECT_EQ(find("100 old", "cpu time"), nullptr);
    // ... and this update's reading still has its final values.
    EXPECT_EQ(array(channel(100, 9000, 0), 2),
              (std::vector<int64_t>{int64_t(250'000 * Hz / 1'000'000), int64_t(120'000 * Hz / 1'000'000)}));
    EXPECT_EQ(array(channel(100, 9000, 1), 3), (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(array(channel(100, 9000, 2), 4), (std::vector<int64_t>{8192, 4096, 5000, 6000}));
    EXPECT_EQ(array(channel(100, 9000, 3), 6), (std::vector<int64_t>{3, 0, 4, 1, 7, 8}));  // counters never go back
    EXPECT_EQ(array(channel(100, 9000, 4), 6), (std::vector<int64_t>{1, 0, 'X', 0, None, 9000}));
    EXPECT_EQ(array(channel(1, 5, 0), 2), (std::vector<int64_t>{1500, 700}));
    EXPECT_EQ(counts().withRecord, 1u);
    EXPECT_EQ(counts().withoutRecord, 0u);

    const uint64_t after = driver_->shapeVersion();
    update();
    EXPECT_EQ(array(channel(100, 9000, 0), 2), std::vector<int64_t>{});
    EXPECT_EQ(driver_->shapeVersion(), after);
}

TEST_F(ProcessExitTableTest, RecordsThatDoNotMatchLeaveTheProcessAsBefore) {
    update();
    fs::remove_all(root_ / "proc/100");
    const uint64_t shape = driver_->shapeVersion();
    TaskExit earlier = exitOf(100, 9000), thread = exitOf(4100, 9000);
    earlier.startSeconds -= 3600;  // an earlier process that had the PID
    earlier.userMicros = thread.userMicros = 5'000'000;
    thread.tgid = 100;  // a thread of it: its own ID, not the process's
    exits_->next = {earlier, thread};
    update();
    EXPECT_EQ(array(channel(100, 9000, 0), 2), std::vector<int64_t>{});
    EXPECT_EQ(driver_->shapeVersion(), shape + 1);
    EXPECT_EQ(counts().withRecord, 0u);
    EXPECT_EQ(counts().withoutRecord, 1u);
}

TEST_F(ProcessExitTableTest, ARecordThatArrivesBeforeTheProcessIsFoundGoneIsKept) {
    // The process exits after this update read it, and its record is drained in the same update.
    TaskExit e = exitOf(100, 9000);
    e.userMicros = 3'000'000;
    exits_->next = {e};
    update();
    EXPECT_EQ(array(channel(100, 9000, 0), 2), (std::vector<int64_t>{9, 9}));
    fs::remove_all(root_ / "proc/100");
    update();
    EXPECT_EQ(array(channel(100, 9000, 0), 2), (std::vector<int64_t>{int64_t(3 * Hz), 9}));
}

// A process of four threads: its own record holds its first thread only, the group's record
// the whole process, with user and system apart or (older kernels) only their sum.
TEST_F(ProcessExitTableTest, AThreadGroupTakesItsGroupsRecord) {
    const struct {
        const char *what;
        uint64_t user, system, cpuNanos;
        std::vector<int64_t> expected;  // at 100 Hz: last read 250 and 50
    } cases[] = {
        {"user and system", 3'000'000, 600'000, 3'600'000'000, {300, 60}},
        {"their sum only", 0, 0, 4'000'000'000, {334, 66}},  // 100 more, split as 250 to 50
        {"less than the last read", 1'000'000, 100'000, 0, {250, 50}},
    };
    if (Hz != 100) GTEST_SKIP() << "the cases are in ticks of 10 ms; USER_HZ is " << Hz;
    for (const auto &c : cases) {
        fresh();
        update();
        ASSERT_EQ(array(channel(42, 7000, 0), 2), (std::vector<int64_t>{250, 50})) << c.what;
        fs::remove_all(root_ / "proc/42");
        TaskExit own = exitOf(42, 7000), group = own;
        own.userMicros = 10'000;
        group.group = true;
        group.startSeconds = 0;
        group.userMicros = c.user;
        group.systemMicros = c.system;
        group.cpuNanos = c.cpuNanos;
        exits_->next = {group, own};
        update();
        EXPECT_EQ(array(channel(42, 7000, 0), 2), c.expected) << c.what;
        EXPECT_EQ(array(channel(42, 7000, 4), 6), (std::vector<int64_t>{1, 1000, 'X', 0, 0, 7000})) << c.what;
    }
}

// ---- the listener

// This process's descriptors of generic netlink sockets (by their inodes in /proc/net/netlink).
size_t genericNetlinkSockets() {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line);  // the header: sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sk, protocol, column;
        fields >> sk >> protocol;
        for (int i = 0; i < 8; ++i) fields >> column;
        if (protocol == std::to_string(NETLINK_GENERIC)) inodes.insert(column);
    }
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) n += inodes.count(target.substr(8, target.size() - 9));
    }
    return n;
}

// Without privileges the listener is off, says why once, and holds no descriptor; the table
// over the host works as before.
TEST(ExitListener, OffWithoutPrivilegesAndNoDescriptorKept) {
    linux_test::inChild([](std::string &message) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) {
            message = "cannot drop to an unprivileged user";
            return 77;
        }
        const size_t before = genericNetlinkSockets();
        {
            ExitListener listener;
            if (listener.counts().on) {
                message = "the listener registered without privileges";
                return 1;
            }
            if (listener.counts().error == 0) {
                message = "off without a reason";
                return 1;
            }
            std::vector<TaskExit> into;
            into.reserve(8);
            struct All final : ExitFilter {
                bool wanted(const TaskExit &) const override { return true; }
            } all;
            listener.drain(into, all);
            if (!into.empty() || genericNetlinkSockets() != before) {
                message = "an off listener drained records or kept a descriptor";
                return 1;
            }
        }
        auto driver = makeProcessDriver(Root());
        Legend legend;
        if (!driver->describe(legend)) {
            message = "no process table without privileges";
            return 1;
        }
        driver->beginUpdate();
        const ProcessExitCounts counts = dynamic_cast<ProcessTable &>(*driver).exitCounts();
        if (counts.listening || counts.error == 0) {
            message = "the table's listener is not off with its reason";
            return 1;
        }
        return 0;
    });
}

// The host's table holds its listener only while it is enabled.
TEST(ExitListener, OpenOnlyWhileTheHostsTableIsEnabled) {
    if (::geteuid() != 0) GTEST_SKIP() << "exit records need root";
    QelProviderResetRegistry();
    ASSERT_EQ(QelProviderInstallHostDrivers(nullptr), kQelReturnSuccess);
    const size_t before = genericNetlinkSockets();
    ASSERT_EQ(QelProviderSetHostProcessTable(1), kQelReturnSuccess);
    const size_t enabled = genericNetlinkSockets();
    ASSERT_EQ(QelProviderSetHostProcessTable(0), kQelReturnSuccess);
    const size_t disabled = genericNetlinkSockets();
    QelProviderRemoveHostDrivers();
    QelProviderResetRegistry();
    EXPECT_EQ(disabled, before);
    if (enabled == before) GTEST_SKIP() << "no taskstats exit records here";
    EXPECT_EQ(enabled, before + 1);
}

// ---- live: a child that exits between two updates (root, taskstats)

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class ProcessExitsLive : public linux_test::DriverProbe {
protected:
    // One try; `again` when the child's record did not show (a try that asserts fails the test).
    void childKeepsItsCpuTime(int attempt, bool &again);
};

void ProcessExitsLive::childKeepsItsCpuTime(int attempt, bool &again) {
    if (::geteuid() != 0) GTEST_SKIP() << "exit records need root";
    const size_t before = genericNetlinkSockets();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        for (const double start = cpuSeconds(); cpuSeconds() - start < 0.2;) {
        }
        ::_exit(0);
    }
    ::close(go[0]);
    struct Reaped {
        pid_t pid;
        int go;
        ~Reaped() {
            if (go >= 0) ::close(go);
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{child, go[1]};
    setRescanInterval(0);
    loadHost(makeProcessDriver);
    const ProcessExitCounts counts = dynamic_cast<ProcessTable &>(*driver_).exitCounts();
    if (!counts.listening) GTEST_SKIP() << "no taskstats exit records here: " << std::strerror(counts.error);
    EXPECT_EQ(genericNetlinkSockets(), before + 1);
    // Copies: a new description replaces the channels.
    linux_test::Described cpu, process;
    for (const linux_test::Described &c : channels_) {
        if ((c.id >> 40) != uint64_t(child)) continue;
        if (c.subgroup == "cpu time") cpu = c;
        if (c.subgroup == "process") process = c;
    }
    ASSERT_NE(cpu.id, 0u);
    ASSERT_NE(process.id, 0u);
    uint8_t elements[128];
    auto word = [&](size_t i) {
        int64_t v;
        std::memcpy(&v, elements + 64 * (i / 4) + 32 + 8 * (i % 4), 8);
        return v;
    };
    driver_->beginUpdate();
    ASSERT_TRUE(driver_->fill(cpu.id, cpu.type, elements, 1));
    const int64_t first = word(0) + word(1);

    // It burns 200 ms, exits and is reaped before the next update.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    rusage usage;
    int status = 0;
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    reaped.pid = 0;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const double used = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    ASSERT_GE(used, 0.19);

    driver_->beginUpdate();
    if (driver_->reshapeWanted()) describe();
    if (dynamic_cast<ProcessTable &>(*driver_).exitCounts().lost > 0) GTEST_SKIP() << "the kernel dropped records";
    ASSERT_TRUE(driver_->fill(cpu.id, cpu.type, elements, 1));
    const int64_t last = word(0) + word(1);
    // The interval's CPU time is the child's, within the accounting's rounding (a tick each
    // for user and system, and the kernel's split of its time by ticks).
    // (A busy host's churn can crowd the child's record out of the ones kept: tried again.)
    if (std::fabs(double(last - first) / double(Hz) - (used - double(first) / double(Hz))) > 0.05 && attempt < 2) {
        std::fprintf(stderr, "attempt %d: %lld %lld ticks, %.3f s used; again\n", attempt, (long long)last,
                     (long long)first, used);
        again = true;
        return;
    }
    EXPECT_NEAR(double(last - first) / double(Hz), used - double(first) / double(Hz), 0.05)
        << last << " " << first << " ticks, " << used << " s used";
    ASSERT_TRUE(driver_->fill(process.id, process.type, elements, 2));
    EXPECT_EQ(word(2), 'X');
    EXPECT_EQ(word(5), int64_t(process.id >> 4 & ((uint64_t(1) << 36) - 1)));  // its start time
    EXPECT_GE(dynamic_cast<ProcessTable &>(*driver_).exitCounts().withRecord, 1u);  // others of the host may leave too

    // Then it leaves.
    driver_->beginUpdate();
    EXPECT_FALSE(driver_->fill(cpu.id, cpu.type, elements, 1));
    if (driver_->reshapeWanted()) describe();
    for (const linux_test::Described &c : channels_) EXPECT_NE(c.id >> 40, uint64_t(child)) << c.name;
    driver_.reset();
    EXPECT_EQ(genericNetlinkSockets(), before);  // the listener's socket closed with its table
}

TEST_F(ProcessExitsLive, AChildThatExitsBetweenTwoUpdatesKeepsItsCpuTime) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool again = false;
        childKeepsItsCpuTime(attempt, again);
        if (!again || HasFatalFailure() || IsSkipped()) break;
        driver_.reset();
    }
}

}  // namespace
