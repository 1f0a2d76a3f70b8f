// Devices that come and go: a driver notices when its source's instances change and publishes a
// new legend, so that searches see the change and iterators already open report it. Updates alone
// notice what no search looked for: a loop device attached or detached, the first cgroup.
#include <gtest/gtest.h>

#include <filesystem>

#include "host_fixture.h"
#include "linux/root.h"

namespace {

namespace fs = std::filesystem;
using linux_test::Channel;
using linux_test::HostFixture;

// Edits the copied tree the way a kernel would show an interface, disk, CPU or pressure source
// coming or going, then checks what the drivers publish. The rescan interval is zero here, so the
// next update or search can already notice a change. Each test writes its files, triggers the
// drivers through update or reread, and compares channels_ or the decoded runs. channels_ is a
// snapshot, so it shows a change only after reread.
const char *const NetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// Builds a line of 16 counters, eight received and eight sent. Only the received bytes vary; the
// rest are fixed, with 2 packets received, 3 bytes sent and 4 packets sent.
std::string netDevLine(const std::string &name, uint64_t rxBytes) {
    return "  " + name + ": " + std::to_string(rxBytes) + " 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n";
}

class HotPlugTest : public HostFixture {
protected:
    // The interval is set before the drivers are installed, so their first look already runs under
    // it. It is shared by the whole process, so TearDown puts the usual value back for later
    // tests.
    void SetUp() override {
        qel_linux::setRescanInterval(0);
        HostFixture::SetUp();
    }
    void TearDown() override {
        HostFixture::TearDown();
        qel_linux::setRescanInterval(2'000'000'000);
    }
    // Only neighbouring repeats are merged, so a subgroup whose channels were split up in the
    // legend would be listed twice. The names keep the legend's order, which the tests compare
    // too.
    std::vector<std::string> subgroups(const std::string &group) {
        std::vector<std::string> names;
        for (const Channel &c : channels_)
            if (c.group == group && (names.empty() || names.back() != c.subgroup)) names.push_back(c.subgroup);
        return names;
    }
    size_t count(const std::string &group, const std::string &subgroup) {
        size_t n = 0;
        for (const Channel &c : channels_) n += c.group == group && c.subgroup == subgroup;
        return n;
    }
};

TEST_F(HotPlugTest, AnInterfaceThatComesAndGoesIsSeenByUpdatesAndSearches) {
    // A copy, because reread clears the vector that find's reference points into.
    const Channel rx = find("eth0", "eth0 rx bytes");
    subscribe({rx});
    const uint64_t start = QelProviderGetGeneration();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((update()[{rx.driver, rx.id}][0][4]), 98765432);
    EXPECT_EQ(QelProviderGetGeneration(), start);  // nothing changed: nothing republished

    // An iterator open before the change reports it once an update has noticed the new interface.
    QelIteratorRef open = 0;
    ASSERT_EQ(QelServiceGetMatchingServices(kQelMainPortDefault, publicMatching(), &open), kQelReturnSuccess);
    write("proc/net/dev", std::string(NetDevHeader) + netDevLine("lo", 1) + netDevLine("eth0", 98765500) +
                              netDevLine("veth0", 77));
    // One update does both jobs: it returns eth0's new count and notices veth0, which raises the
    // generation and makes the open iterator invalid.
    EXPECT_EQ((update()[{rx.driver, rx.id}][0][4]), 98765500);
    EXPECT_GT(QelProviderGetGeneration(), start);
    EXPECT_EQ(QelIteratorIsValid(open), 0u);
    QelObjectRelease(open);
    reread();
    EXPECT_EQ(subgroups("Network"), (std::vector<std::string>{"lo", "eth0", "veth0"}));
    // One channel for each of the 16 counters on the line.
    EXPECT_EQ(count("Network", "veth0"), 16u);

    // eth0 leaves: its channels leave the legend and the subscription's buffer.
    write("proc/net/dev", std::string(NetDevHeader) + netDevLine("lo", 1) + netDevLine("veth0", 80));
    EXPECT_EQ(update().count({rx.driver, rx.id}), 0u);
    reread();
    EXPECT_EQ(subgroups("Network"), (std::vector<std::string>{"lo", "veth0"}));

    // Made again under its name, it has the same channel IDs and its counters start over.
    write("proc/net/dev", std::string(NetDevHeader) + netDevLine("lo", 1) + netDevLine("veth0", 80) +
                              netDevLine("eth0", 5));
    // The update that notices it describes the driver again and fills the channel at once.
    EXPECT_EQ((update()[{rx.driver, rx.id}][0][4]), 5);
    reread();
    // The ID follows the name and not the position: eth0 was the second interface before it left
    // and is now the third.
    EXPECT_EQ(find("eth0", "eth0 rx bytes").id, rx.id);
}

TEST_F(HotPlugTest, ADiskThatComesAndGoesIsSeenBySearchesAlone) {
    EXPECT_EQ(subgroups("Storage"), std::vector<std::string>{"sda"});  // not its partition, not loop0
    const std::string sda = "   8       0 sda 1200 10 40960 500 300 20 8192 700 0 900 1200 0 0 0 0 0 0\n";
    // After the two device numbers and the name, the ninth counter is the number of requests in
    // flight, here 2, which the update below must return.
    const std::string sdb = "   8      16 sdb 5 0 8 1 0 0 0 0 2 1 1 0 0 0 0 0 0\n";
    const uint64_t start = QelProviderGetGeneration();
    write("proc/diskstats", sda + sdb);
    // Line and directory are both in place before the search, so the drivers meet the disk
    // complete.
    fs::create_directories(root_ / "sys/block/sdb");
    reread();  // the search itself has the drivers look again
    EXPECT_GT(QelProviderGetGeneration(), start);
    EXPECT_EQ(subgroups("Storage"), (std::vector<std::string>{"sda", "sdb"}));
    const Channel inFlight = find("sdb", "sdb in flight");
    // Requests in flight can fall again, so the channel is a level, while completed reads only add
    // up.
    EXPECT_TRUE(inFlight.level);
    EXPECT_FALSE(find("sdb", "sdb reads").level);
    subscribe({inFlight});
    EXPECT_EQ((update()[{inFlight.driver, inFlight.id}][0][4]), 2);

    write("proc/diskstats", sda);
    fs::remove_all(root_ / "sys/block/sdb");
    reread();
    EXPECT_EQ(subgroups("Storage"), std::vector<std::string>{"sda"});
    // The subscription was made while the disk was present and is still open, so the missing run
    // shows that the disk has left it too.
    EXPECT_EQ(update().count({inFlight.driver, inFlight.id}), 0u);
}

TEST_F(HotPlugTest, ALoopDeviceAttachedAndDetachedIsSeenByUpdatesAlone) {
    // loop0 has a diskstats line and a size of 0: nothing is attached, so it has no channels.
    EXPECT_EQ(subgroups("Storage"), std::vector<std::string>{"sda"});
    const std::string sda = "   8       0 sda 1200 10 40960 500 300 20 8192 700 0 900 1200 0 0 0 0 0 0\n";
    const std::string loop0 = "   7       0 loop0 9 0 72 1 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
    const Channel reads = find("sda", "sda reads");
    subscribe({reads});
    const uint64_t start = QelProviderGetGeneration();

    // A file is attached: the kernel gives the device a size, its diskstats line stays.
    write("sys/block/loop0/size", "16384\n");
    write("proc/diskstats", sda + loop0);
    EXPECT_EQ(update().size(), 1u);
    const uint64_t attached = QelProviderGetGeneration();
    EXPECT_GT(attached, start);  // the update itself republished the legend
    reread();
    EXPECT_EQ(subgroups("Storage"), (std::vector<std::string>{"sda", "loop0"}));
    EXPECT_EQ(count("Storage", "loop0"), 17u);
    const Channel loopReads = find("loop0", "loop0 reads");
    closeHub();
    subscribe({reads, loopReads});
    EXPECT_EQ((update()[{loopReads.driver, loopReads.id}][0][4]), 9);

    // Detached: the size goes back to 0 and the line stays as it was.
    write("sys/block/loop0/size", "0\n");
    const uint64_t before = QelProviderGetGeneration();
    auto runs = update();
    EXPECT_EQ(runs.count({loopReads.driver, loopReads.id}), 0u);
    EXPECT_EQ((runs[{reads.driver, reads.id}][0][4]), 1200);
    EXPECT_GT(QelProviderGetGeneration(), before);
    reread();
    EXPECT_EQ(subgroups("Storage"), std::vector<std::string>{"sda"});
}

TEST_F(HotPlugTest, TheFirstCgroupIsPublishedByAnUpdateAtTheRescanInterval) {
    // A cgroup2 mount with no cgroup below its root: the source has nothing to publish.
    fs::create_directories(root_ / "proc/self");
    fs::create_directories(root_ / "sys/fs/cgroup");
    write("proc/self/mounts", "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec 0 0\n");
    write("sys/fs/cgroup/cgroup.procs", "1\n");
    reread();
    EXPECT_EQ(entries_.count("KorvaneCgroups"), 0u);
    const Channel reads = find("sda", "sda reads");
    subscribe({reads});

    auto makeCgroup = [&](const std::string &name, const std::string &usage) {
        fs::create_directories(root_ / "sys/fs/cgroup" / name);
        write("sys/fs/cgroup/" + name + "/cpu.stat", "usage_usec " + usage + "\nuser_usec 1\nsystem_usec 2\n");
    };
    // A search would look at every source itself: the iterator is opened before the cgroup is made.
    QelIteratorRef open = 0;
    ASSERT_EQ(QelServiceGetMatchingServices(kQelMainPortDefault, publicMatching(), &open), kQelReturnSuccess);
    makeCgroup("first.scope", "99");
    // Before the interval has passed an update reads only what it is subscribed to.
    qel_linux::setRescanInterval(3'600'000'000'000);
    uint64_t generation = QelProviderGetGeneration();
    const uint64_t files = qel_linux::fileReadCount();
    EXPECT_EQ(update().size(), 1u);
    EXPECT_EQ(qel_linux::fileReadCount() - files, 1u);  // /proc/diskstats
    EXPECT_EQ(QelProviderGetGeneration(), generation);
    EXPECT_NE(QelIteratorIsValid(open), 0u);

    // Once it has, the update looks at the sources that had nothing and publishes the cgroup;
    // the iterator reports the change.
    qel_linux::setRescanInterval(0);
    EXPECT_EQ(update().size(), 1u);
    EXPECT_GT(QelProviderGetGeneration(), generation);
    EXPECT_EQ(QelIteratorIsValid(open), 0u);
    QelObjectRelease(open);
    reread();
    ASSERT_EQ(entries_.count("KorvaneCgroups"), 1u);
    EXPECT_EQ(subgroups("Cgroups"), (std::vector<std::string>{"first.scope", "Left out"}));
    const Channel usage = find("first.scope", "first.scope cpu usage");
    closeHub();
    subscribe({reads, usage});
    EXPECT_EQ((update()[{usage.driver, usage.id}][0][4]), 99);

    // The last cgroup leaves; the next one to come is again found by an update.
    fs::remove_all(root_ / "sys/fs/cgroup/first.scope");
    EXPECT_EQ(update().count({usage.driver, usage.id}), 0u);
    reread();
    EXPECT_TRUE(subgroups("Cgroups").empty());
    makeCgroup("second.scope", "7");
    generation = QelProviderGetGeneration();
    update();
    EXPECT_GT(QelProviderGetGeneration(), generation);
    reread();
    EXPECT_EQ(subgroups("Cgroups"), (std::vector<std::string>{"second.scope", "Left out"}));
}

TEST_F(HotPlugTest, ACpuThatComesAndGoes) {
    const std::string idle = "sys/devices/system/cpu/cpu1/cpuidle/state0/";
    fs::create_directories(root_ / idle);
    write(idle + "name", "POLL\n");
    write(idle + "time", "10\n");
    write(idle + "usage", "3\n");
    // Both cpu1 and cpu2 get a time line, but only cpu1 has an idle directory. That gives four
    // Time channels, the total and three CPUs, and two Idle channels, cpu0 and cpu1.
    write("proc/stat", "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\ncpu1 1 2 3 4 5 6 7 8 0 0\n"
                       "cpu2 9 9 9 9 9 9 9 9 0 0\nintr 5\nctxt 6\nprocesses 7\n");
    // These channels are looked up by ID, made from the CPU's name, because the name passed is
    // empty.
    const Channel idle0 = find("Idle", "", qel_linux::tagID("cpu0"));
    const Channel time0 = find("Time", "", qel_linux::tagID("cpu0"));
    subscribe({idle0, time0});
    auto runs = update();  // both drivers notice the new CPUs
    // Only the two subscribed channels have runs, however many CPUs have been added.
    EXPECT_EQ(runs.size(), 2u);
    reread();
    EXPECT_EQ(count("CPU", "Time"), 4u);
    EXPECT_EQ(count("CPU", "Idle"), 2u);

    write("proc/stat", "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 5\nctxt 6\nprocesses 7\n");
    fs::remove_all(root_ / "sys/devices/system/cpu/cpu1");
    update();
    reread();
    EXPECT_EQ(count("CPU", "Time"), 2u);
    EXPECT_EQ(count("CPU", "Idle"), 1u);
}

TEST_F(HotPlugTest, ASourceThatAppearsLaterIsPublishedBySearch) {
    EXPECT_EQ(entries_.count("KorvanePressure"), 1u);
    fs::remove_all(root_ / "proc/pressure");
    // Installing again has the drivers start without the directory, so the test covers a source
    // absent from the beginning and not one that left.
    ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    reread();
    EXPECT_EQ(entries_.count("KorvanePressure"), 0u);
    fs::create_directories(root_ / "proc/pressure");
    write("proc/pressure/io", "some avg10=1.50 avg60=0.40 avg300=0.11 total=99\n");
    reread();
    ASSERT_EQ(entries_.count("KorvanePressure"), 1u);
    const Channel avg = find("io", "io some avg10");
    EXPECT_TRUE(avg.level);
    subscribe({avg});
    // The average is published in hundredths: 1.50 becomes 150.
    EXPECT_EQ((update()[{avg.driver, avg.id}][0][4]), 150);
}

}  // namespace
