/*
 * Runs the host drivers end to end, from files below a fixture root to what a client of the hub
 * reads. Installing the drivers publishes registry entries with legends; a test finds its channels
 * there, subscribes to them and gets, for each update, the elements of the reporting channels
 * keyed by driver and channel ID. Changed values show at the next update, while tests that change
 * the set or the names of sources install the drivers again and read the legends anew. Further
 * tests install them during a client's updates and as a process's first call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>
#include <unistd.h>

#include "host_fixture.h"
#include "qel/QelHost.h"
#include "support/valgrind.h"

namespace {

namespace fs = std::filesystem;
using linux_test::Channel;
using linux_test::HostFixture;
using linux_test::NoValue;

using HostDriversTest = HostFixture;

TEST_F(HostDriversTest, EverySourceOfTheFixturePublishesAnEntry) {
    for (const char *name : {"KorvaneCPUTime", "KorvaneCPUFrequency", "KorvaneCPUIdle", "KorvaneNetwork",
                             "KorvaneBlock", "KorvaneMemory", "KorvanePressure", "KorvaneEnergy"})
        EXPECT_EQ(entries_.count(name), 1u) << name;
    const Channel &all = find("Time", "", qel_linux::tagID("cpu"));
    // A type word holds the format in its low 16 bits, the category in the next 16 and the element
    // count from bit 32: 2, 1 and 0xA here, against 4, 2 and 3 for the free blocks below.
    EXPECT_EQ(all.type, 0xA00010002ull);  // state, CPU category, 10 states
    // The clock tick is the running system's, so the expected word is built from sysconf: at 100
    // ticks a second its low bits hold 0x64.
    EXPECT_EQ(all.unit, 0x0100000080000000ull | uint64_t(::sysconf(_SC_CLK_TCK)));
    EXPECT_EQ(find("eth0", "eth0 rx bytes").unit, 0x0900820000000000ull);
    EXPECT_EQ(find("eth0", "eth0 rx packets").unit, 0x6500000000000000ull);
    EXPECT_EQ(find("Usage", "MemTotal").unit, 0x09008C0000000000ull);
    EXPECT_EQ(find("Free blocks", "node0 DMA").type, 0x300020004ull);  // array of 3 elements
}

TEST_F(HostDriversTest, UpdateReportsTheFilesValues) {
    const Channel cpu0 = find("Time", "", qel_linux::tagID("cpu0"));
    const Channel rx = find("eth0", "eth0 rx bytes");
    const Channel read = find("sda", "sda bytes read");
    const Channel total = find("Usage", "MemTotal");
    const Channel normal = find("Free blocks", "node0 Normal");
    const Channel some = find("cpu", "cpu some");
    const Channel freq = find("Frequency", "", qel_linux::tagID("policy0"));
    const Channel idle = find("Idle", "", qel_linux::tagID("cpu0"));
    subscribe({cpu0, rx, read, total, normal, some, freq, idle});
    auto runs = update();
    // cpu0 has the same channel ID in the time and the idle driver, so the runs are keyed by
    // driver as well as by ID.
    ASSERT_EQ(runs.size(), 8u);

    auto &cpu = runs[{cpu0.driver, cpu0.id}];
    ASSERT_EQ(cpu.size(), 10u);
    const int64_t ticks[] = {330, 3, 222, 93038, 5, 0, 108, 2, 0, 0};
    const char *states[] = {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"};
    for (int s = 0; s < 10; ++s) {
        // The elements are eight words long and the payload starts at word 4. For a state that is
        // its ID, the number of entries and the time; /proc/stat gives no entry counts, hence the
        // 0.
        EXPECT_EQ(uint64_t(cpu[s][4]), qel_linux::tagID(states[s]));
        EXPECT_EQ(cpu[s][5], 0);
        EXPECT_EQ(cpu[s][6], ticks[s]);
    }
    EXPECT_EQ((runs[{rx.driver, rx.id}][0][4]), 98765432);
    // The kernel counts 512-byte sectors, so the file's 40960 become 20971520 bytes.
    EXPECT_EQ((runs[{read.driver, read.id}][0][4]), 40960 * 512);
    EXPECT_EQ((runs[{total.driver, total.id}][0][4]), 24521632);
    auto &zone = runs[{normal.driver, normal.id}];
    ASSERT_EQ(zone.size(), 2u);
    // An array element carries four values. The zone's five counts fill the first element and one
    // slot of the second, and the other three slots are marked as having no value.
    EXPECT_EQ((std::vector<int64_t>(zone[0].begin() + 4, zone[0].end())), (std::vector<int64_t>{3335, 2796, 1851, 1240}));
    EXPECT_EQ((std::vector<int64_t>(zone[1].begin() + 4, zone[1].end())), (std::vector<int64_t>{826, NoValue, NoValue, NoValue}));
    EXPECT_EQ((runs[{some.driver, some.id}][0][4]), 1467263);
    auto &policy = runs[{freq.driver, freq.id}];
    ASSERT_EQ(policy.size(), 3u);
    EXPECT_EQ(uint64_t(policy[2][4]), qel_linux::tagID("2400MHz"));
    EXPECT_EQ(policy[0][5], 5);
    EXPECT_EQ(policy[2][5], 3);
    EXPECT_EQ(policy[1][6], 300);
    auto &cstates = runs[{idle.driver, idle.id}];
    ASSERT_EQ(cstates.size(), 2u);
    EXPECT_EQ(uint64_t(cstates[1][4]), qel_linux::tagID("C1E"));
    EXPECT_EQ(cstates[1][5], 4321);
    EXPECT_EQ(cstates[1][6], 987654);
}

TEST_F(HostDriversTest, EnergyCounterIsUnwrappedAcrossTheRange) {
    const Channel package = find("", "package-0 (intel-rapl:0)");
    subscribe({package});
    EXPECT_EQ((update()[{package.driver, package.id}][0][4]), 262143000000);
    write("sys/class/powercap/intel-rapl:0/energy_uj", "1000\n");  // wrapped past 262143328850
    // A reading below the last one means that the counter wrapped. 328850 were left up to the
    // range, one more step leads to 0 and 1000 follow, so 329851 is added to the 262143000000 of
    // the first update.
    EXPECT_EQ((update()[{package.driver, package.id}][0][4]), 262143000000 + (262143328850 - 262143000000) + 1000 + 1);
    write("sys/class/powercap/intel-rapl:0/energy_uj", "3000\n");
    // The running total goes on from there by the difference alone: 3000 - 1000 adds 2000, giving
    // 262143331851.
    EXPECT_EQ((update()[{package.driver, package.id}][0][4]), 262143328850 + 3001);
    write("sys/class/powercap/intel-rapl:0/energy_uj", "999999999999999\n");  // above the range: not believed
    EXPECT_EQ((update().count({package.driver, package.id})), 0u);
}

// State IDs hold eight bytes of a name; the legend gives the whole names beside them.
TEST_F(HostDriversTest, StateLegendsGiveTheFullNames) {
    using Names = std::vector<std::pair<uint64_t, std::string>>;
    // Pairs of ID and whole name in the order of the states. guest_nice has ten characters, so its
    // ID holds guest_ni and the full name has to come from the legend.
    Names time;
    for (const char *name : {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"})
        time.emplace_back(qel_linux::tagID(name), name);
    EXPECT_EQ(find("Time", "", qel_linux::tagID("cpu0")).stateNames, time);
    EXPECT_EQ(find("Idle", "", qel_linux::tagID("cpu0")).stateNames,
              (Names{{qel_linux::tagID("POLL"), "POLL"}, {qel_linux::tagID("C1E"), "C1E"}}));
    EXPECT_TRUE(find("Frequency", "", qel_linux::tagID("policy0")).stateNames.empty());  // "2400MHz" fits its ID

    write("sys/devices/system/cpu/cpu0/cpuidle/state1/name", "haltpoll idle\n");
    ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    reread();
    const Channel &idle = find("Idle", "", qel_linux::tagID("cpu0"));
    // The ID stops after haltpoll, the first eight characters, while the legend keeps all
    // thirteen.
    EXPECT_EQ(idle.stateNames, (Names{{qel_linux::tagID("POLL"), "POLL"}, {qel_linux::tagID("haltpoll"), "haltpoll idle"}}));
}

TEST_F(HostDriversTest, AnEnergyZoneReadingAboveItsRangeIsNotPublished) {
    write("sys/class/powercap/intel-rapl:0/energy_uj", "262143328851\n");  // one past the range
    ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    entries_.clear();
    channels_.clear();
    readLegends();
    std::vector<std::string> zones;
    for (const Channel &c : channels_)
        if (c.group == "Energy") zones.push_back(c.name);
    // The zone is judged by itself: the package is left out, and the core zone inside it is still
    // published.
    EXPECT_EQ(zones, std::vector<std::string>{"core (intel-rapl:0:0)"});
}

TEST_F(HostDriversTest, VanishedSourcesAndMalformedLinesLeaveChannelsOut) {
    const Channel rx = find("eth0", "eth0 rx bytes");
    const Channel lo = find("lo", "lo rx bytes");
    const Channel total = find("Usage", "MemTotal");
    const Channel cpu1 = find("Time", "", qel_linux::tagID("cpu1"));
    subscribe({rx, lo, total, cpu1});
    EXPECT_EQ(update().size(), 4u);
    // eth0 is removed, MemTotal's line goes bad, cpu1's line is cut short.
    write("proc/net/dev", "Inter-|\n face |\n    lo:  5 6 0 0 0 0 0 0  7 8 0 0 0 0 0 0\n");
    write("proc/meminfo", "MemTotal: lots kB\nMemFree: 5 kB\n");
    // Three numbers are too few for cpu1. The cpu line is sound, but the test did not subscribe to
    // it, so it adds no run.
    write("proc/stat", "cpu  1 2 3 4 5 6 7 8\ncpu1 1 2 3\n");
    auto runs = update();
    // Channels whose line is gone or bad get no run, which a client can tell from a count of 0. lo
    // shares its file with eth0 and is not affected.
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_EQ((runs[{lo.driver, lo.id}][0][4]), 5);
    fs::remove(root_ / "proc/net/dev");
    EXPECT_EQ(update().size(), 0u);
}

TEST_F(HostDriversTest, AnUpdateReadsEachSourceOnceAndOnlyForSubscribedChannels) {
    // Sources with nothing to report are looked at again by updates at the rescan interval; a
    // slow run (valgrind) must not reach it here.
    struct LongInterval {
        LongInterval() { qel_linux::setRescanInterval(3'600'000'000'000); }
        ~LongInterval() { qel_linux::setRescanInterval(2'000'000'000); }
    } interval;
    std::vector<Channel> network;
    for (const Channel &c : channels_)
        if (c.group == "Network") network.push_back(c);
    ASSERT_EQ(network.size(), 32u);  // two interfaces of sixteen counters
    subscribe(network);
    uint64_t before = qel_linux::fileReadCount();
    EXPECT_EQ(update().size(), 32u);
    EXPECT_EQ(qel_linux::fileReadCount() - before, 1u);  // /proc/net/dev, and nothing else
    closeHub();

    subscribe({find("Usage", "MemTotal"), find("Usage", "MemFree")});
    before = qel_linux::fileReadCount();
    EXPECT_EQ(update().size(), 2u);
    EXPECT_EQ(qel_linux::fileReadCount() - before, 1u);  // /proc/meminfo; /proc/buddyinfo is not read
    closeHub();

    subscribe({find("Usage", "MemTotal"), find("Free blocks", "node0 DMA")});
    before = qel_linux::fileReadCount();
    EXPECT_EQ(update().size(), 2u);
    EXPECT_EQ(qel_linux::fileReadCount() - before, 2u);
}

TEST_F(HostDriversTest, PolicyNamesLongerThanAnIDStayDistinct) {
    // policy10 and policy100 share their first eight characters; each keeps a channel of its own.
    const std::string base = "sys/devices/system/cpu/cpufreq/";
    for (const char *policy : {"policy10", "policy100"}) fs::create_directories(root_ / (base + policy + "/stats"));
    write(base + "policy10/stats/time_in_state", "1000000 10\n");
    write(base + "policy100/stats/time_in_state", "1200000 77\n3400000 88\n");
    ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    entries_.clear();
    channels_.clear();
    readLegends();
    std::vector<Channel> policies;
    for (const Channel &c : channels_)
        if (c.subgroup == "Frequency") policies.push_back(c);
    ASSERT_EQ(policies.size(), 3u);
    EXPECT_EQ(policies[0].id, qel_linux::tagID("policy0"));
    EXPECT_EQ(policies[1].id, qel_linux::tagID("policy10"));
    // policy0 and policy10 fit into eight characters and are used as they are. policy100 cut to
    // eight would be policy10 again, so its ID is made from the shortened pol and the whole
    // number.
    EXPECT_EQ(policies[2].id, qel_linux::tagID("pol100"));
    subscribe(policies);
    auto runs = update();
    ASSERT_EQ(runs.size(), 3u);
    auto &wide = runs[{policies[2].driver, policies[2].id}];
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(uint64_t(wide[0][4]), qel_linux::tagID("1200MHz"));
    EXPECT_EQ(wide[0][6], 77);
    EXPECT_EQ(wide[1][6], 88);
    auto &narrow = runs[{policies[1].driver, policies[1].id}];
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_EQ(narrow[0][6], 10);
}

TEST_F(HostDriversTest, ReinstallingReplacesTheEntries) {
    const size_t before = entries_.size();
    ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    entries_.clear();
    channels_.clear();
    readLegends();
    EXPECT_EQ(entries_.size(), before);
}

TEST_F(HostDriversTest, UpdatesRunSafelyWhileTheDriversAreReinstalled) {
    // A client keeps updating a host channel while the drivers are replaced under it: an update
    // that began before a driver was removed must not reach the removed driver's memory.
    // Valgrind runs one thread at a time, and the spinning client starves the reinstalls there;
    // AddressSanitizer and ThreadSanitizer check this race instead.
    if (korvane_test::runningOnValgrind()) GTEST_SKIP() << "a race test; run under the sanitizers, not valgrind";
    std::atomic<bool> done{false};
    std::atomic<long> updates{0}, failures{0};
    std::thread client([&] {
        while (!done.load()) {
            VylMutableDictionaryRef byName = VylDictionaryCreateMutable(nullptr, 0);
            VylStringRef name = VylStringCreateWithCString(nullptr, "KorvaneNetwork", kVylStringEncodingUTF8);
            VylDictionarySetValue(byName, kQelNameMatchKey, name);
            VylRelease(name);
            QelServiceRef entry = QelServiceGetMatchingService(kQelMainPortDefault, byName);
            if (entry == 0) continue;  // between a removal and the next publication
            uint64_t driver = 0;
            // Just the number is kept and the entry released, so the driver it names may be
            // removed before the calls below use it. That is the race under test.
            QelRegistryEntryGetRegistryEntryID(entry, &driver);
            QelObjectRelease(entry);
            QelServiceRef hub = QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching(kQelHubClassName));
            QelConnectRef connection = 0;
            if (QelServiceOpen(hub, QelTaskSelf(), 0, &connection) != kQelReturnSuccess) ++failures;
            QelObjectRelease(hub);
            // The subscription list is a 4-byte count, padding up to byte 8 and then three words
            // for the channel: 8 + 24 are the 32 bytes. The first two words are the driver's entry
            // ID and the channel ID.
            uint8_t list[32] = {};
            const uint32_t count = 1;
            const uint64_t words[3] = {driver, 1ull << 32, 0};
            std::memcpy(list, &count, 4);
            std::memcpy(list + 8, words, 24);
            uint64_t token = 0, address = 0, size = 0;
            uint32_t outputs = 1;
            // Method 2 takes the list and returns a token; the token names the memory to map, and
            // the updates below pass it to method 3.
            if (QelConnectCallMethod(connection, 2, nullptr, 0, list, sizeof list, &token, &outputs, nullptr, nullptr) !=
                    kQelReturnSuccess ||
                QelConnectMapMemory(connection, uint32_t(token), QelTaskSelf(), &address, &size, kQelMapAnywhere) !=
                    kQelReturnSuccess)
                ++failures;
            // An update still has to succeed as a call when its driver was removed since the
            // subscription.
            for (int k = 0; k < 20; ++k, ++updates)
                if (QelConnectCallMethod(connection, 3, &token, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr) !=
                    kQelReturnSuccess)
                    ++failures;
            QelServiceClose(connection);
        }
    });
    for (int round = 0; round < 200; ++round) ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    done.store(true);
    client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(updates.load(), 0);
}

TEST_F(HostDriversTest, AnEmptyRootPublishesNothing) {
    const fs::path empty = root_ / "empty";
    fs::create_directories(empty);
    ASSERT_EQ(QelProviderInstallHostDrivers(empty.c_str()), kQelReturnSuccess);
    entries_.clear();
    channels_.clear();
    readLegends();
    // Only the hub's own latency channel stands.
    ASSERT_EQ(entries_.size(), 1u);
    EXPECT_EQ(entries_.count("KorvaneHubLatency"), 1u);
    ASSERT_EQ(channels_.size(), 1u);
    EXPECT_EQ(channels_[0].type, 0x2000400003ull);  // histogram, hub category, 32 buckets
}

TEST_F(HostDriversTest, HubLatencyHistogramCountsEveryEarlierUpdate) {
    const Channel latency = find("Update", "update latency");
    EXPECT_EQ(latency.unit, 0x0100007600000000ull);  // nanoseconds
    subscribe({latency});
    for (int k = 0; k < 4; ++k) {
        auto runs = update();
        auto &buckets = runs[{latency.driver, latency.id}];
        ASSERT_EQ(buckets.size(), 32u);
        int64_t hits = 0;
        // Bucket i spans 2^i to 2^(i+1) nanoseconds, and bucket 0 starts at 0: a latency of 1500
        // belongs in bucket 10, from 1024 to 2048. Word 4 counts the hits, 5 and 6 are the
        // smallest and largest, and 7 is the sum.
        for (int i = 0; i < 32; ++i) {
            hits += buckets[i][4];
            if (buckets[i][4] == 0) continue;
            // Every recorded latency lies within its bucket's bounds (the last bucket is open).
            const int64_t low = i == 0 ? 0 : int64_t(1) << i, high = int64_t(2) << i;
            EXPECT_GE(buckets[i][5], low);
            if (i < 31) {
                EXPECT_LE(buckets[i][6], high);
            }
            EXPECT_GE(buckets[i][7], buckets[i][5] * buckets[i][4]);
        }
        // The update in hand is not in its own histogram: the first shows 0 hits and the fourth 3.
        EXPECT_EQ(hits, k);  // an update is recorded once it has finished
    }
}

// Installing the drivers may be the process's very first registry call: the registry's own
// first-use set-up, which installs the host drivers too, must not wait on the install under way.
// The check runs in a fresh process; an alarm ends it if it hangs.
class FirstCallTest : public korvane_test::LeakCheckTest {};

TEST_F(FirstCallTest, InstallingHostDriversFirstDoesNotHang) {
    // This style starts the test program afresh for the child, so no earlier test has touched the
    // registry there. A plain fork would inherit a registry already set up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string root = std::string(KORVANE_TEST_DATA) + "/host";
    // A hang ends after 5 seconds by SIGALRM, which is no exit with code 0 and so fails the test.
    EXPECT_EXIT(
        {
            ::alarm(5);
            const QelReturn status = QelProviderInstallHostDrivers(root.c_str());
            std::_Exit(status == kQelReturnSuccess ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
