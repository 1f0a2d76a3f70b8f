// The BPF latency drivers: their readings over fixed map contents (no privilege needed), the
// bucket rule of the programs, and, as root where the kernel allows BPF, the programs themselves
// over known I/O on a loop device and a CPU-bound burst.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux/bpf/latency_maps.h"
#include "linux/driver_probe.h"
#include "linux/host_fixture.h"
#include "support/valgrind.h"

// The programs' bucket rule, compiled here as plain C++.
#include <linux/types.h>  // __u64, __u32; glibc defines __always_inline
#include "linux/bpf/histogram.bpf.h"

namespace {

using namespace qel_linux;

// Waits are given in microseconds and multiplied by 1000 because latency_add takes nanoseconds.
// For example, {{3, 2}} gives bucket 2 two hits, smallest and largest 3, and sum 6.
LatencyHistogram histogramOf(std::initializer_list<std::pair<uint64_t, int>> waits /* us, count */) {
    LatencyHistogram h{};
    for (const auto &[us, count] : waits)
        for (int i = 0; i < count; ++i) latency_add(&h, us * 1000);
    return h;
}

// Points at contents the test owns instead of copying them, so a test can change the maps after
// the driver has taken this object. The vector must outlive the driver.
class FakeBlockMaps final : public BlockLatencyMaps {
public:
    explicit FakeBlockMaps(std::vector<DiskLatency> *contents) : contents_(contents) {}
    bool read(std::vector<DiskLatency> &disks) override {
        if (failing) return false;
        disks = *contents_;
        return true;
    }
    bool failing = false;

private:
    std::vector<DiskLatency> *contents_;
};

// The flag is outside the object because the driver takes ownership of the maps, yet the test must
// still switch failure on later. failing_ has to be set before the first read, which dereferences
// it.
class FakeRunQueueMaps final : public RunQueueLatencyMaps {
public:
    explicit FakeRunQueueMaps(std::vector<LatencyHistogram> *contents) : contents_(contents) {}
    uint32_t cpuCount() const override { return uint32_t(contents_->size()); }
    bool read(std::vector<LatencyHistogram> &cpus) override {
        if (*failing_) return false;
        cpus = *contents_;
        return true;
    }
    bool *failing_ = nullptr;

private:
    std::vector<LatencyHistogram> *contents_;
};

// A channel's buckets after an update: hits, smallest, largest and sum of each; empty when the
// driver fills none.
std::vector<LatencyBucket> bucketsOf(HostDriver &driver, const linux_test::Described &c) {
    // Each element is 64 bytes, with the four values at fixed offsets inside it. They are copied
    // out with memcpy because a byte array promises no alignment for 64-bit reads.
    uint8_t elements[64 * LatencyBuckets] = {};
    // An empty result means the driver refused the fill. A channel without hits instead gives a
    // full vector of zero buckets, and the tests tell the two apart by size.
    if (!driver.fill(c.id, c.type, elements, LatencyBuckets)) return {};
    std::vector<LatencyBucket> out(LatencyBuckets);
    for (int i = 0; i < LatencyBuckets; ++i) {
        std::memcpy(&out[size_t(i)].hits, elements + 64 * i + kQelBucketHits, 8);
        std::memcpy(&out[size_t(i)].min, elements + 64 * i + kQelBucketMin, 8);
        std::memcpy(&out[size_t(i)].max, elements + 64 * i + kQelBucketMax, 8);
        std::memcpy(&out[size_t(i)].sum, elements + 64 * i + kQelBucketSum, 8);
    }
    return out;
}

// Gives 0 for an empty vector too, so tests that expect no hits check the size first where a
// refused fill would look the same.
uint64_t hitsOf(const std::vector<LatencyBucket> &buckets) {
    uint64_t n = 0;
    for (const LatencyBucket &b : buckets) n += b.hits;
    return n;
}

// The pointer refers into the caller's vector, so it is valid only while that vector lives and is
// not reassigned. Null when no channel has the name.
const linux_test::Described *channelNamed(const std::vector<linux_test::Described> &channels, const std::string &name) {
    for (const auto &c : channels)
        if (c.name == name) return &c;
    return nullptr;
}

TEST(LatencyBucket, OneMicrosecondThenPowersOfTwoUpToTheLast) {
    // Bucket 0 holds up to 1 us, bucket i (2^(i-1), 2^i] us; beyond 2^24 us the last.
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1000, 10}, {1024, 10}, {1025, 11},
        {(1u << 23) + 1, 24}, {1u << 24, 24}, {(1u << 24) + 1, 24}, {uint64_t(1) << 40, 24}, {~uint64_t(0), 24},
    };
    for (const auto &[us, bucket] : cases) EXPECT_EQ(latency_bucket(us), bucket) << us << " us";
    // Nanoseconds are cut to whole microseconds: 1999 ns is 1 us.
    LatencyHistogram h{};
    // The cut happens before the bucket is chosen: 1999 ns falls in bucket 0, 2000 ns is 2 us and
    // falls in bucket 1, and 7000 ns is 7 us and falls in bucket 3, (4, 8].
    latency_add(&h, 1999);
    latency_add(&h, 2000);
    latency_add(&h, 7000);
    EXPECT_EQ(h.buckets[0].hits, 1u);
    EXPECT_EQ(h.buckets[1].hits, 1u);
    EXPECT_EQ((std::vector<uint64_t>{h.buckets[3].hits, h.buckets[3].min, h.buckets[3].max, h.buckets[3].sum}),
              (std::vector<uint64_t>{1, 7, 7, 7}));
}

TEST(LatencyHistogram, AddingKeepsSmallestAndLargestAndSumsHits) {
    // Bucket 2, (2, 4], gets 3, 3 and 4: three hits with sum 10. Bucket 11, (1024, 2048], has hits
    // only in b, so its smallest must become 2000 and not the 0 of a's unused bucket.
    LatencyHistogram a = histogramOf({{3, 2}, {100, 1}}), b = histogramOf({{4, 1}, {2000, 3}});
    addHistogram(a, b);
    EXPECT_EQ((std::vector<uint64_t>{a.buckets[2].hits, a.buckets[2].min, a.buckets[2].max, a.buckets[2].sum}),
              (std::vector<uint64_t>{3, 3, 4, 10}));
    EXPECT_EQ(a.buckets[7].hits, 1u);  // 100 us: (64, 128]
    EXPECT_EQ((std::vector<uint64_t>{a.buckets[11].hits, a.buckets[11].min, a.buckets[11].sum}),
              (std::vector<uint64_t>{3, 2000, 6000}));
    LatencyHistogram empty{};
    addHistogram(empty, LatencyHistogram{});
    EXPECT_EQ(hitsOf(std::vector<LatencyBucket>(empty.buckets, empty.buckets + LatencyBuckets)), 0u);
}

// Runs the block driver over a fixture tree with fake maps. The factory lambda captures nothing,
// so it reaches this test's contents through the static pointer, which SetUp sets again for each
// test.
class BlockLatencyTest : public linux_test::DriverProbe {
protected:
    void loadWith(std::vector<DiskLatency> contents) {
        // Stored before the load, so the maps already have their contents when the driver is made.
        // Later changes to contents_ are seen through the same pointer.
        contents_ = std::move(contents);
        load("bpf", [](const Root &root) -> std::unique_ptr<HostDriver> {
            auto maps = std::make_unique<FakeBlockMaps>(current);
            return makeBlockLatencyDriverWith(root, std::move(maps));
        });
    }
    void SetUp() override {
        DriverProbe::SetUp();
        current = &contents_;
    }
    static std::vector<DiskLatency> *current;
    std::vector<DiskLatency> contents_;
};
std::vector<DiskLatency> *BlockLatencyTest::current = nullptr;

// Packs the device number as the major above a 20-bit minor: 259:3 becomes 259 << 20 | 3. The
// tests below show op 0 as the disk's read channel and op 1 as its write channel.
DiskLatency disk(uint32_t major, uint32_t minor, uint32_t op, LatencyHistogram h) {
    DiskLatency d;
    d.dev = major << 20 | minor;
    d.op = op;
    d.histogram = h;
    return d;
}

TEST_F(BlockLatencyTest, ADiskOfTheMapsReadsItsBucketsAndAnIdleDiskReadsZeros) {
    // Only 254:0 has map entries, and its channels are named vda. The other disks come from the
    // fixture's /sys/block alone.
    loadWith({disk(254, 0, 0, histogramOf({{90, 3}, {3, 1}})), disk(254, 0, 1, histogramOf({{5000, 2}}))});
    ASSERT_TRUE(present_);
    // Whole disks of /sys/block: RAM disks and loop devices with nothing attached left out.
    EXPECT_EQ(names(), (std::vector<std::string>{"loop1 read", "loop1 write", "sdb read", "sdb write", "vda read",
                                                 "vda write"}));
    for (const auto &c : channels_) {
        EXPECT_EQ(c.group, "Latency");
        EXPECT_EQ(c.subgroup, c.name.substr(0, c.name.find(' '))) << "the disk is the subgroup";
        EXPECT_EQ(c.unit, UnitMicroseconds);
        EXPECT_EQ(c.type, QelTypeWord(kQelFormatHistogram, kQelCategoryStorage, LatencyBuckets)) << c.name;
    }
    // beginUpdate reads the maps and the fills after it serve what was read, so it has to come
    // before the buckets are looked at.
    driver_->beginUpdate();
    const auto reads = bucketsOf(*driver_, *find("vda read"));
    ASSERT_EQ(reads.size(), size_t(LatencyBuckets));
    EXPECT_EQ(hitsOf(reads), 4u);
    // 90 us lies in (64, 128], bucket 7, so three such waits sum to 270; the single 3 us wait is
    // in bucket 2.
    EXPECT_EQ((std::vector<uint64_t>{reads[7].hits, reads[7].min, reads[7].max, reads[7].sum}),
              (std::vector<uint64_t>{3, 90, 90, 270}));
    EXPECT_EQ(reads[2].hits, 1u);
    const auto writes = bucketsOf(*driver_, *find("vda write"));
    // 5000 us lies in (4096, 8192], bucket 13.
    EXPECT_EQ((std::vector<uint64_t>{writes[13].hits, writes[13].min, writes[13].max, writes[13].sum}),
              (std::vector<uint64_t>{2, 5000, 5000, 10000}));
    // A known disk without map entries is still filled, with zeros in every bucket, so an idle
    // disk can be told from an unknown one.
    const auto idle = bucketsOf(*driver_, *find("sdb read"));
    ASSERT_EQ(idle.size(), size_t(LatencyBuckets));
    EXPECT_EQ(hitsOf(idle), 0u);
    // A channel of no disk, or a wrong element count, is left out.
    EXPECT_FALSE(driver_->fill(0x424c4b4c00000000ull | (uint64_t(9u << 20) << 1), 0, nullptr, LatencyBuckets));
    // Room for a single element: id and type are right here, and the count of 1 alone must make
    // the fill refuse.
    uint8_t few[64] = {};
    EXPECT_FALSE(driver_->fill(find("vda read")->id, find("vda read")->type, few, 1));
}

TEST_F(BlockLatencyTest, TheBucketRecordsDescribeOneMicrosecondThenDoublingBuckets) {
    // Empty maps are enough, since the disks of the fixture tree already give the legend its
    // group.
    loadWith({});
    Legend legend;
    ASSERT_TRUE(driver_->describe(legend));
    vyl::Ref<VylArrayRef> array(legend.create());
    ASSERT_TRUE(array);
    // These pointers are looked up inside the array and not held by a Ref of their own, so the
    // array has to stay alive while they are used.
    auto group = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(array.get(), 0));
    auto info = static_cast<VylDictionaryRef>(VylDictionaryGetValue(group, VYLSTR(kQelLegendChannelInfoKey)));
    auto config = static_cast<VylDataRef>(VylDictionaryGetValue(info, VYLSTR(kQelLegendChannelConfigKey)));
    ASSERT_NE(config, nullptr);
    // The length is checked before the copy below, which reads two whole records from the data.
    ASSERT_EQ(VylDataGetLength(config), 32);
    QelBucketRecord records[2];
    std::memcpy(records, VylDataGetBytePtr(config), sizeof records);
    // One linear bucket from 1, then 24 exponential ones from 2, make 25. The upper bounds run 1,
    // 2, 4 and so on to 2^24 us, in step with latency_bucket, whose last index is 24.
    EXPECT_EQ((std::vector<int64_t>{records[0].base, records[0].progression, records[0].bucketCount, records[1].base,
                                    records[1].progression, records[1].bucketCount}),
              (std::vector<int64_t>{1, kQelBucketLinear, 1, 2, kQelBucketExponential, 24}));
}

TEST_F(BlockLatencyTest, ADiskThatIsNotInSysBlockIsNamedByNumberAndAskedFor) {
    loadWith({});
    const size_t before = channels_.size();
    // Changes the vector the fake maps point at, so the driver meets the new disk at its next
    // update.
    contents_.push_back(disk(259, 3, 0, histogramOf({{10, 1}})));
    EXPECT_TRUE(updateAndReshape()) << "a disk the maps gained is described again";
    // A disk gets both a read and a write channel, although the maps hold only its reads.
    EXPECT_EQ(channels_.size(), before + 2);
    const auto *c = find("259:3 read");
    ASSERT_NE(c, nullptr);
    driver_->beginUpdate();
    EXPECT_EQ(hitsOf(bucketsOf(*driver_, *c)), 1u);
    // Asking again with unchanged maps must not want another legend, or each update would describe
    // the driver anew.
    EXPECT_FALSE(updateAndReshape()) << "nothing new: no new legend";
}

TEST(RunQueueLatency, TheHostIsTheSumOfItsCpusAndAFailedReadFillsNothing) {
    // The second CPU has no waits at all and must still get a channel of its own, so the channels
    // do not depend on which CPUs were busy.
    std::vector<LatencyHistogram> cpus = {histogramOf({{3, 2}}), histogramOf({}), histogramOf({{4, 1}, {1500, 2}})};
    bool failing = false;
    auto maps = std::make_unique<FakeRunQueueMaps>(&cpus);
    // Connected before the maps move into the driver; afterwards the test controls them only
    // through this flag.
    maps->failing_ = &failing;
    std::unique_ptr<HostDriver> driver = makeRunQueueLatencyDriverWith(std::move(maps));
    Legend legend;
    ASSERT_TRUE(driver->describe(legend));
    const auto channels = linux_test::channelsOf(legend);
    std::vector<std::string> names;
    for (const auto &c : channels) names.push_back(c.subgroup + "/" + c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Run queue/host", "Run queue/cpu0", "Run queue/cpu1", "Run queue/cpu2"}));
    EXPECT_EQ(channels[0].type, QelTypeWord(kQelFormatHistogram, kQelCategoryCPU, LatencyBuckets));
    driver->beginUpdate();
    const auto host = bucketsOf(*driver, channels[0]);
    ASSERT_EQ(host.size(), size_t(LatencyBuckets));
    // The host's bucket 2 joins two 3 us waits of cpu0 with one 4 us wait of cpu2: 3 hits, sum 10.
    // The two 1500 us waits fall in bucket 11.
    EXPECT_EQ((std::vector<uint64_t>{host[2].hits, host[2].min, host[2].max, host[2].sum}),
              (std::vector<uint64_t>{3, 3, 4, 10}));
    EXPECT_EQ(host[11].hits, 2u);
    EXPECT_EQ(hitsOf(bucketsOf(*driver, channels[1])), 2u);
    EXPECT_EQ(hitsOf(bucketsOf(*driver, channels[2])), 0u);
    EXPECT_EQ(hitsOf(bucketsOf(*driver, channels[3])), 3u);
    // The earlier update succeeded, so this also shows that a failed read drops the old values:
    // the fills are refused and the last numbers are not repeated.
    failing = true;
    driver->beginUpdate();
    EXPECT_TRUE(bucketsOf(*driver, channels[0]).empty());
    EXPECT_TRUE(bucketsOf(*driver, channels[3]).empty());
}

TEST(LatencyDrivers, OverAFixtureRootTheyAreAbsentAndSayWhy) {
    // Both drivers are made by their normal factories here, without fake maps. Over a root that is
    // not the host's they must decline to describe themselves and leave the legend empty.
    const Root fixture(std::string(KORVANE_TEST_DATA) + "/bpf");
    for (auto make : {makeBlockLatencyDriver, makeRunQueueLatencyDriver}) {
        std::unique_ptr<HostDriver> driver = make(fixture);
        Legend legend;
        EXPECT_FALSE(driver->describe(legend)) << driver->entryName();
        EXPECT_TRUE(legend.empty());
    }
    // The whole text is compared, so an extra note, a missing one or another order fails the test.
    EXPECT_EQ(driverNotes(), "KorvaneBlockLatency: not loaded over a fixture root\n"
                             "KorvaneRunQueueLatency: not loaded over a fixture root\n");
}

// ---- Programs loaded when an update first reads them, over loaders that load nothing.

std::atomic<int> loaderCalls{0};
// At namespace scope because a loader is a plain function that receives only the reason string and
// has no other way to reach a test's data. It must be filled before the update that starts the
// load.
std::vector<DiskLatency> loadedDisks;
std::vector<LatencyHistogram> loadedCpus;
constexpr const char *Refused = "loading the programs failed: Invalid argument";

std::unique_ptr<BlockLatencyMaps> loadFakeBlock(std::string &) {
    ++loaderCalls;
    return std::make_unique<FakeBlockMaps>(&loadedDisks);
}
// Refuses in the way a loader reports failure: null maps, with the cause written to reason, which
// later appears in the driver's note.
std::unique_ptr<BlockLatencyMaps> refuseBlock(std::string &reason) {
    ++loaderCalls;
    reason = Refused;
    return nullptr;
}
std::unique_ptr<RunQueueLatencyMaps> refuseRunQueue(std::string &reason) {
    ++loaderCalls;
    reason = Refused;
    return nullptr;
}

TEST(LazyLatencyPrograms, DescribingLoadsNothingAndTheFirstUpdateLoadsOnceWithNoHitsBefore) {
    const Root fixture(std::string(KORVANE_TEST_DATA) + "/bpf");
    // The counter is shared by the tests that use these loaders, so each of them starts it from
    // zero.
    loaderCalls = 0;
    loadedDisks = {disk(7, 1, 0, histogramOf({{3, 2}}))};
    std::unique_ptr<HostDriver> driver =
        makeBlockLatencyDriverWith(fixture, lazyBlockLatency(loadFakeBlock, "KorvaneBlockLatency"));
    std::vector<linux_test::Described> channels;
    // Described twice, so that a repeated description is also shown to load nothing. The channels
    // kept are those of the second legend.
    for (int i = 0; i < 2; ++i) {
        Legend legend;
        ASSERT_TRUE(driver->describe(legend));
        channels = linux_test::channelsOf(legend);
    }
    EXPECT_EQ(loaderCalls, 0) << "a description loads nothing";
    const auto *reads = channelNamed(channels, "loop1 read");
    ASSERT_NE(reads, nullptr);
    driver->beginUpdate();  // starts the load: until it is done, the channels have no hits
    const auto before = bucketsOf(*driver, *reads);
    // The fill must succeed with zero hits while the programs are loading; an empty result here
    // would mean the channel was refused.
    ASSERT_EQ(before.size(), size_t(LatencyBuckets));
    EXPECT_EQ(hitsOf(before), 0u);
    ASSERT_TRUE(waitForLatencyPrograms(10000));
    // The first update after the load brings the hits. The second must not start another load,
    // which the count of 1 below confirms.
    driver->beginUpdate();
    driver->beginUpdate();
    EXPECT_EQ(hitsOf(bucketsOf(*driver, *reads)), 2u);
    // The disk was already in the legend before the load, so gaining its values needs no new
    // description.
    EXPECT_FALSE(driver->reshapeWanted());
    EXPECT_EQ(loaderCalls, 1);
}

TEST(LazyLatencyPrograms, AFailedLoadMakesTheDriverAbsentAndSaysWhy) {
    const Root fixture(std::string(KORVANE_TEST_DATA) + "/bpf");
    loaderCalls = 0;
    std::unique_ptr<HostDriver> drivers[] = {
        makeBlockLatencyDriverWith(fixture, lazyBlockLatency(refuseBlock, "KorvaneBlockLatency")),
        makeRunQueueLatencyDriverWith(lazyRunQueueLatency(refuseRunQueue, "KorvaneRunQueueLatency", 2)),
    };
    for (auto &driver : drivers) {
        Legend legend;
        // Before the load nothing is known to be wrong, so the driver describes its channels as
        // usual and only the later failure withdraws them.
        ASSERT_TRUE(driver->describe(legend)) << driver->entryName() << ": described before any load";
        const auto channels = linux_test::channelsOf(legend);
        ASSERT_FALSE(channels.empty());
        // The first update only starts the load. After the wait, the second update finds that it
        // failed and asks for a new legend.
        driver->beginUpdate();
        ASSERT_TRUE(waitForLatencyPrograms(10000));
        driver->beginUpdate();
        EXPECT_TRUE(driver->reshapeWanted()) << driver->entryName();
        // The channel comes from the legend made before the failure: a subscriber still holding it
        // gets no values, not zeros.
        EXPECT_TRUE(bucketsOf(*driver, channels[0]).empty());
        Legend after;
        EXPECT_FALSE(driver->describe(after)) << driver->entryName();
        EXPECT_TRUE(after.empty());
    }
    // One call per driver: neither the second update nor the second description tries a failed
    // load again.
    EXPECT_EQ(loaderCalls, 2);
    EXPECT_EQ(driverNotes(), std::string("KorvaneBlockLatency: ") + Refused + "\nKorvaneRunQueueLatency: " + Refused + "\n");
}

// The host's drivers: a search (what korvane list does) loads nothing, nor does an update of
// other channels; the first update that asks for the latency channels starts the loads.
class LatencyHostTest : public linux_test::HostFixture {};

TEST_F(LatencyHostTest, OnlyAnUpdateOfTheLatencyChannelsLoadsThePrograms) {
    if (const std::string refusal = latencyRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
    // The number of loads is compared with this baseline, because the process may have started
    // some before this test.
    const uint64_t before = latencyLoadsStarted();
    ASSERT_EQ(QelProviderInstallHostDrivers(nullptr), kQelReturnSuccess);
    reread();
    std::vector<linux_test::Channel> latency, others;
    std::set<uint64_t> latencyDrivers;
    for (const auto &c : channels_) {
        // The comma keeps both actions under the if. The set holds each latency driver once
        // however many channels it has, which gives the number of loads expected below.
        if (c.group == "Latency") latency.push_back(c), latencyDrivers.insert(c.driver);
        else others.push_back(c);
    }
    ASSERT_FALSE(latency.empty());
    EXPECT_EQ(latencyLoadsStarted(), before) << "a search describes the drivers without loading";
    subscribe(others);
    EXPECT_FALSE(update().empty());
    EXPECT_EQ(latencyLoadsStarted(), before) << "an update of other channels loads nothing";
    // The subscription to the other channels is closed first, so the next update asks for the
    // latency channels alone.
    closeHub();
    subscribe(latency);
    const auto runs = update();
    // One load per latency driver, started by this first update whether or not it has finished
    // yet.
    EXPECT_EQ(latencyLoadsStarted(), before + latencyDrivers.size());
    EXPECT_EQ(runs.count({latency[0].driver, latency[0].id}), 1u) << "reported (with no hits) while loading";
    EXPECT_TRUE(waitForLatencyPrograms(30000));
    update();
    EXPECT_EQ(latencyLoadsStarted(), before + latencyDrivers.size()) << "loaded once";
}

// ---- The programs themselves: root, and a kernel that lets them load.

// The host driver loaded over "/", or a skip with the reason it is absent.
// The programs load on a thread of their own once an update asks for them: the first update
// starts the load, which is then waited for.
#define LOAD_OR_SKIP(driver, make, entry)                                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";                        \
    std::unique_ptr<HostDriver> driver = make(Root());                                              \
    if (driverNotes().find(entry) != std::string::npos) GTEST_SKIP() << driverNotes();             \
    driver->beginUpdate();                                                                          \
    ASSERT_TRUE(waitForLatencyPrograms(30000));                                                     \
    if (driverNotes().find(entry) != std::string::npos) GTEST_SKIP() << driverNotes();

// True only when the shell command ends with status 0, so a missing program counts as a failure.
bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

// Returns what the command prints, without trailing newlines and spaces. The exit status is not
// looked at, so a command that fails silently, or cannot be started, gives an empty string.
std::string output(const std::string &command) {
    std::string text;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
        ::pclose(p);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A file attached to a free loop device, detached and removed at the end of its scope.
struct Loop {
    // Stops at the first step that fails and leaves name empty, which is what the caller checks
    // before using the device. The process id in the file name keeps parallel runs apart.
    Loop() {
        file = std::filesystem::temp_directory_path() / ("korvane-bpf-" + std::to_string(::getpid()));
        if (!run("truncate -s 16M " + file.string())) return;
        device = output("losetup --find --show " + file.string() + " 2>/dev/null");
        // Keeps only the part after "/dev/", the form used in channel names: "/dev/loop3" gives
        // "loop3".
        if (device.rfind("/dev/", 0) == 0) name = device.substr(5);
        // Waits up to 5 seconds for udev to finish with the new device, since reads it makes while
        // probing would be counted with the test's own. Without udevadm the test simply goes on.
        run("command -v udevadm >/dev/null && udevadm settle -t 5 2>/dev/null");
    }
    // Also runs when an assertion or a skip leaves the test early. The device is detached before
    // its backing file is removed.
    ~Loop() {
        if (!device.empty()) run("losetup -d " + device);
        std::filesystem::remove(file);
    }
    std::filesystem::path file;
    std::string device, name;
};

TEST(BlockLatencyLive, KnownDirectReadsOfALoopDeviceFillItsReadHistogramOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device and loading BPF programs need root";
    if (!run("command -v losetup >/dev/null")) GTEST_SKIP() << "no losetup (Debian package mount)";
    // Attached before the driver is made and described, so that the device is already among the
    // disks when the channels are named.
    Loop loop;
    if (loop.name.empty()) GTEST_SKIP() << "losetup could not attach a file to a free loop device";
    LOAD_OR_SKIP(driver, makeBlockLatencyDriver, "KorvaneBlockLatency");
    Legend legend;
    ASSERT_TRUE(driver->describe(legend));
    const auto channels = linux_test::channelsOf(legend);
    const auto *reads = channelNamed(channels, loop.name + " read");
    const auto *writes = channelNamed(channels, loop.name + " write");
    ASSERT_NE(reads, nullptr) << loop.name << " has no latency channel";
    ASSERT_NE(writes, nullptr);
    driver->beginUpdate();
    // Taken after the load is complete. The device may have seen other reads by now, so the test
    // compares differences and not totals.
    const auto before = bucketsOf(*driver, *reads), writesBefore = bucketsOf(*driver, *writes);
    ASSERT_EQ(before.size(), size_t(LatencyBuckets));

    // 256 reads of 4 KiB with O_DIRECT, each at its own offset: 256 requests, none merged.
    constexpr int Reads = 256;
    // O_DIRECT bypasses the page cache, so each pread reaches the device. It requires an aligned
    // buffer, length and offset, hence posix_memalign and steps of 4096 bytes; the 256 reads cover
    // the first 1 MiB of the 16 MiB file.
    const int fd = ::open(loop.device.c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << loop.device << ": " << std::strerror(errno);
    void *buffer = nullptr;
    ASSERT_EQ(::posix_memalign(&buffer, 4096, 4096), 0);
    for (int i = 0; i < Reads; ++i) ASSERT_EQ(::pread(fd, buffer, 4096, off_t(i) * 4096), 4096);
    ::close(fd);

    // A tmpfs file's I/O reaches no disk: the loop device's histograms do not move for it.
    const std::string shm = "/dev/shm/korvane-bpf-" + std::to_string(::getpid());
    const int tmp = ::open(shm.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(tmp, 0);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(::pwrite(tmp, buffer, 4096, off_t(i) * 4096), 4096);
    ::fsync(tmp);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(::pread(tmp, buffer, 4096, off_t(i) * 4096), 4096);
    ::close(tmp);
    ::unlink(shm.c_str());
    std::free(buffer);

    driver->beginUpdate();
    const auto after = bucketsOf(*driver, *reads), writesAfter = bucketsOf(*driver, *writes);
    ASSERT_EQ(after.size(), size_t(LatencyBuckets));
    // An exact count: a lost event, a merged request or a stray read would all show. The write
    // histogram must not move at all, though the tmpfs part did write.
    EXPECT_EQ(hitsOf(after) - hitsOf(before), uint64_t(Reads));
    EXPECT_EQ(hitsOf(writesAfter), hitsOf(writesBefore));
    // Each bucket's values lie inside its bounds (0..1 us, then (2^(i-1), 2^i] us), and the
    // buckets' sums add up to what the values can total.
    uint64_t sum = 0, hits = 0;
    for (int i = 0; i < LatencyBuckets; ++i) {
        // These checks use the totals since the load and not the difference, because smallest and
        // largest values cannot be subtracted.
        const LatencyBucket &b = after[size_t(i)];
        if (b.hits == 0) continue;
        // For bucket 7 this gives low 64 and high 128; values are whole microseconds, so the
        // smallest allowed is 65.
        const uint64_t low = i == 0 ? 0 : (uint64_t(1) << (i - 1)), high = uint64_t(1) << i;
        EXPECT_LE(b.min, b.max) << "bucket " << i;
        EXPECT_GE(b.min, i == 0 ? 0 : low + 1) << "bucket " << i;
        // The last bucket takes everything above its lower bound, so it has no upper limit to
        // check.
        if (i < LatencyBuckets - 1) {
            EXPECT_LE(b.max, high) << "bucket " << i;
        }
        // With 3 hits between 70 and 90 us, the sum must lie between 210 and 270.
        EXPECT_GE(b.sum, b.min * b.hits);
        EXPECT_LE(b.sum, b.max * b.hits);
        sum += b.sum, hits += b.hits;
    }
    EXPECT_EQ(hits, hitsOf(after));
    std::printf("%s: %d direct reads, mean %.1f us\n", loop.name.c_str(), Reads, hits ? double(sum) / hits : 0.0);
}

// Twice as many spinning threads as CPUs for 300 ms: each is preempted and waits its turn.
// Valgrind runs one thread at a time, so it has no burst to show (and spinning threads there
// take minutes to see the stop): the tests that use this skip under it.
void expectTheBurstWaits(HostDriver &driver) {
    // Shared by the two live run queue tests. The driver's programs must already be loaded,
    // because hits are counted from the first update made here.
    Legend legend;
    ASSERT_TRUE(driver.describe(legend));
    const auto channels = linux_test::channelsOf(legend);
    // Channel 0 is the host and the rest are its CPUs, so at least one CPU channel is needed for
    // the comparison below.
    ASSERT_GE(channels.size(), 2u);
    driver.beginUpdate();
    const uint64_t before = hitsOf(bucketsOf(driver, channels[0]));
    // hardware_concurrency may return 0 when the number is unknown; the lower limit of 1 then
    // still gives two threads. With 8 CPUs there are 16.
    const unsigned threads = 2 * std::max(1u, std::thread::hardware_concurrency());
    std::atomic<bool> stop{false};
    std::vector<std::thread> burst;
    for (unsigned i = 0; i < threads; ++i)
        burst.emplace_back([&stop] {
            // volatile keeps the compiler from removing the counting, so the threads stay busy on
            // a CPU until the flag is set.
            volatile uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) n = n + 1;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto &t : burst) t.join();
    driver.beginUpdate();
    const auto host = bucketsOf(driver, channels[0]);
    ASSERT_EQ(host.size(), size_t(LatencyBuckets));
    EXPECT_GE(hitsOf(host) - before, uint64_t(threads)) << "every thread of the burst waited at least once";
    // The CPU channels and the host channel are filled from the same update, so their hits must
    // agree exactly even while the system goes on scheduling.
    uint64_t perCpu = 0;
    for (size_t c = 1; c < channels.size(); ++c) perCpu += hitsOf(bucketsOf(driver, channels[c]));
    EXPECT_EQ(perCpu, hitsOf(host));
    // With more runnable threads than CPUs some wait longer than 100 us (bucket 7 and above).
    uint64_t long_waits = 0;
    // Bucket 7 is (64, 128] us. The hits counted are totals since the programs were loaded, not
    // only those of the burst.
    for (int i = 7; i < LatencyBuckets; ++i) long_waits += host[size_t(i)].hits;
    EXPECT_GT(long_waits, 0u);
}

TEST(RunQueueLatencyLive, ACpuBoundBurstWaitsOnTheRunQueue) {
    // Checked before the macro, so nothing is loaded when the test is going to be skipped anyway.
    if (korvane_test::runningOnValgrind()) GTEST_SKIP() << "valgrind runs one thread at a time";
    LOAD_OR_SKIP(driver, makeRunQueueLatencyDriver, "KorvaneRunQueueLatency");
    expectTheBurstWaits(*driver);
}

// The switch program of kernels before 5.18, which reads the state from the task, measures the
// same on this one.
std::unique_ptr<RunQueueLatencyMaps> loadReadingTheTaskState(std::string &reason) {
    return loadRunQueueLatencyWith(SwitchState::FromTask, reason);
}

TEST(RunQueueLatencyLive, TheSwitchProgramThatReadsTheTaskStateMeasuresTheSame) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    if (korvane_test::runningOnValgrind()) GTEST_SKIP() << "valgrind runs one thread at a time";
    std::string reason;
    // Called directly and not through the lazy wrapper, so the programs are loaded when this
    // returns and there is no load to wait for. Null means they could not be loaded, and the
    // reason becomes the skip message.
    auto maps = loadReadingTheTaskState(reason);
    if (!maps) GTEST_SKIP() << reason;
    EXPECT_EQ(reason, "");
    std::unique_ptr<HostDriver> driver = makeRunQueueLatencyDriverWith(std::move(maps));
    // Measuring the same means passing the same expectations as the default program; the two are
    // not compared number by number, since each burst differs.
    expectTheBurstWaits(*driver);
}

}  // namespace
