// The library over the host's real channels: discover, subscribe, sample, delta, render, process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "korvane/Korvane.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"
#include "support/leak_check.h"
#include "support/text.h"

namespace {

using vyl::Ref;

using korvane_test::text;

// Gives the failure reason as text for an assertion message. With a null error nothing is copied
// and text() is handed a null reference. The copied reason is released on return, while the error
// stays with the caller.
std::string reason(VylErrorRef error) {
    Ref<VylStringRef> r(error ? VylErrorCopyFailureReason(error) : nullptr);
    return text(r.get());
}

// The host drivers are installed on the registry's first use; every test here starts from a
// fresh install over the real /proc and /sys.
class HostChannelsTest : public korvane_test::LeakCheckTest {
protected:
    // The registry's legends follow the host, whose cgroups, loop devices and interfaces other
    // programs make and remove while a test runs: what is left live is counted with the
    // registry emptied on both sides.
    void SetUp() override {
        // The reset comes before the base SetUp and the installation after it, so whatever the hub
        // and the host drivers create falls inside the counted stretch and has to be gone again
        // before the base TearDown.
        QelProviderResetRegistry();
        LeakCheckTest::SetUp();
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        ASSERT_EQ(QelProviderInstallHostDrivers(nullptr), kQelReturnSuccess);
    }
    void TearDown() override {
        // Undoes SetUp before the base class counts: the drivers go first, then the registry that
        // held their entries. Moving the base call up would count the installed drivers as left
        // live.
        QelProviderRemoveHostDrivers();
        QelProviderResetRegistry();
        LeakCheckTest::TearDown();
    }

    // Subscribes to the channels, samples twice `gap` apart with `between` run in the middle, and
    // returns the delta.
    template <class F>
    VylMutableDictionaryRef deltaOver(VylDictionaryRef channels, std::chrono::milliseconds gap, F &&between) {
        // The checks in this function are EXPECTs because a fatal gtest assertion can only stand
        // in a function returning void. Callers therefore have to test the returned delta for null
        // themselves.
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> subscribed;
        // The subscription writes the aggregate it subscribed to through subscribed.out(). Both
        // samples are taken with that aggregate, not with the channels passed in.
        Ref<KorvaneSubscriptionRef> subscription(KorvaneCreateSubscription(nullptr, channels, subscribed.out(), 0, &error));
        EXPECT_NE(subscription.get(), nullptr) << reason(error);
        // Without a subscription there is nothing to sample, so `between` is never run on this
        // path.
        if (!subscription.get()) {
            VylRelease(error);
            return nullptr;
        }
        Ref<VylMutableDictionaryRef> first(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
        EXPECT_NE(first.get(), nullptr) << reason(error);
        // Runs after the first sample is complete, so whatever it causes shows up in the delta.
        // The sleep comes on top of its running time, which makes `gap` a lower bound on the
        // interval.
        between();
        std::this_thread::sleep_for(gap);
        Ref<VylMutableDictionaryRef> second(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
        EXPECT_NE(second.get(), nullptr) << reason(error);
        // The caller owns the returned delta and wraps it in a Ref; both samples and the
        // subscription are released when this function returns.
        VylMutableDictionaryRef delta = KorvaneCreateSamplesDelta(first.get(), second.get(), &error);
        EXPECT_NE(delta, nullptr) << reason(error);
        return delta;
    }

    // Returns a newly created string that the caller has to release, which the tests do by putting
    // it straight into a Ref.
    static VylStringRef string(const char *s) { return VylStringCreateWithCString(nullptr, s, kVylStringEncodingUTF8); }
};

TEST_F(HostChannelsTest, CpuResidenciesAddUpToTheElapsedTicks) {
    Ref<VylStringRef> group(string("CPU")), subgroup(string("Time"));
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> channels(KorvaneCopyChannelsInGroup(group.get(), subgroup.get(), 0, &error));
    ASSERT_NE(channels.get(), nullptr) << reason(error);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN), tck = sysconf(_SC_CLK_TCK);
    ASSERT_EQ(KorvaneGetChannelCount(channels.get()), cpus + 1);  // every CPU and all together

    // The residencies cover the time between the two samples: at least the gap, at most the time
    // from the end of the first sample to the end of the delta (a slow build, such as one under
    // valgrind, takes long to sample).
    const double gap = 1.0;
    // This first value is only a placeholder: the lambda overwrites it once the first sample is
    // done, so the time spent subscribing and taking that sample does not count as elapsed.
    auto start = std::chrono::steady_clock::now();
    Ref<VylMutableDictionaryRef> delta(deltaOver(channels.get(), std::chrono::milliseconds(1000),
                                                 [&] { start = std::chrono::steady_clock::now(); }));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(delta.get(), nullptr);
    double perCpu = 0, all = 0, seconds = 0;
    KorvaneIterate(delta.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        double ticks = 0;
        for (int32_t s = 0; s < KorvaneStateGetCount(sample); ++s) ticks += double(KorvaneStateGetResidency(sample, s));
        // The channel with this ID stands for all CPUs together. Its ticks are kept apart, since
        // adding them to perCpu would count every tick twice.
        const bool isAll = KorvaneChannelGetChannelID(sample) == int64_t(0x6370750000000000);
        (isAll ? all : perCpu) += ticks;
        // Residencies convert to seconds through the channel's unit word.
        if (isAll) seconds = KorvaneScaleValue(uint64_t(ticks), KorvaneChannelGetUnit(sample), 0x0100000000000000ull);
        return 0;
    });
    // Allows two ticks per CPU for counters that advance in whole ticks. With 4 CPUs at 100 ticks
    // a second, the least is 1.0 * 4 * 100 - 8 = 392; an elapsed time of 1.05 s gives a most of
    // 420 + 8 = 428.
    const double least = gap * double(cpus) * double(tck) - 2.0 * double(cpus);
    const double most = elapsed * double(cpus) * double(tck) + 2.0 * double(cpus);
    EXPECT_GE(perCpu, least) << "ticks over " << elapsed << " s";
    EXPECT_LE(perCpu, most) << "ticks over " << elapsed << " s";
    EXPECT_GE(all, least);
    EXPECT_LE(all, most);
    // Both sides come from the same tick sum, so only rounding may separate them: 400 ticks at 100
    // a second have to convert to 4 seconds.
    EXPECT_NEAR(seconds, all / double(tck), 1e-9);
}

TEST_F(HostChannelsTest, LoopbackBytesGrowByWhatTheTestSends) {
    Ref<VylStringRef> subgroup(string("lo"));
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> channels(KorvaneCopyChannelsInGroup(nullptr, subgroup.get(), 0, &error));
    ASSERT_NE(channels.get(), nullptr) << reason(error);
    ASSERT_GT(KorvaneGetChannelCount(channels.get()), 0);

    constexpr size_t payload = 256 * 1024;
    Ref<VylMutableDictionaryRef> delta(deltaOver(channels.get(), std::chrono::milliseconds(50), [&] {
        // Sends `payload` bytes over a loopback TCP connection.
        int server = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the system picks a free one at bind. getsockname then writes the
        // chosen port back into `address`, which connect needs.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failing ASSERT in here leaves only this lambda; deltaOver still goes on to take the
        // second sample.
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(server, reinterpret_cast<sockaddr *>(&address), &length);
        // Once the socket listens, the kernel can complete a connection by itself, which lets one
        // thread call connect first and accept afterwards.
        listen(server, 1);
        int client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        int peer = accept(server, nullptr, nullptr);
        // Drains the connection while the main thread writes. Without a reader, a blocking write
        // could stall for good once the socket buffers are full.
        std::thread reader([peer] {
            std::string sink(65536, '\0');
            size_t got = 0;
            while (got < payload) {
                ssize_t n = read(peer, sink.data(), sink.size());
                // Zero means the other end closed and a negative value means an error; either ends
                // the loop before the whole payload has arrived.
                if (n <= 0) break;
                got += size_t(n);
            }
        });
        std::string data(payload, 'k');
        for (size_t sent = 0; sent < payload;) {
            // write may take fewer bytes than offered, so the loop resumes at the offset reached
            // so far.
            ssize_t n = write(client, data.data() + sent, payload - sent);
            ASSERT_GT(n, 0);
            sent += size_t(n);
        }
        // Waits until the reader is done, so the payload has been received before the second
        // sample is taken.
        reader.join();
        close(client);
        close(peer);
        close(server);
    }));
    ASSERT_NE(delta.get(), nullptr);
    // A channel that is not found keeps -1 and so fails the checks below.
    int64_t rx = -1, tx = -1;
    KorvaneIterate(delta.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        const std::string name = text(KorvaneChannelGetChannelName(sample));
        if (name == "lo rx bytes") rx = KorvaneSimpleGetIntegerValue(sample, nullptr);
        if (name == "lo tx bytes") tx = KorvaneSimpleGetIntegerValue(sample, nullptr);
        return 0;
    });
    // Only a lower bound holds: packet headers, acknowledgements and other programs' loopback
    // traffic may be counted too. Loopback receives what it sends, so both directions have to
    // grow.
    EXPECT_GE(rx, int64_t(payload));
    EXPECT_GE(tx, int64_t(payload));
}

TEST_F(HostChannelsTest, MemInfoValuesAreTheFilesAtTheUpdate) {
    Ref<VylStringRef> subgroup(string("Usage"));
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> channels(KorvaneCopyChannelsInGroup(nullptr, subgroup.get(), 0, &error));
    ASSERT_NE(channels.get(), nullptr) << reason(error);
    Ref<VylMutableDictionaryRef> subscribed;
    Ref<KorvaneSubscriptionRef> subscription(KorvaneCreateSubscription(nullptr, channels.get(), subscribed.out(), 0, &error));
    ASSERT_NE(subscription.get(), nullptr) << reason(error);
    // One sample is enough, as these channels hold present levels and not growing counters. The
    // file is read right afterwards, so the two readings lie close together but are not
    // simultaneous.
    Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    ASSERT_NE(samples.get(), nullptr) << reason(error);

    std::ifstream in("/proc/meminfo");
    std::map<std::string, int64_t> file;
    for (std::string key; in >> key;) {
        int64_t value;
        std::string unit;
        in >> value;
        std::getline(in, unit);
        // Drops the colon from the key: "MemTotal:   16000000 kB" is stored as MemTotal with
        // 16000000, and getline has already taken the rest of the line.
        file[key.substr(0, key.size() - 1)] = value;
    }
    int checked = 0;
    KorvaneIterate(samples.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        const std::string name = text(KorvaneChannelGetChannelName(sample));
        uint64_t unit = 0;
        const int64_t value = KorvaneSimpleGetIntegerValue(sample, &unit);
        EXPECT_EQ(unit, 0x09008C0000000000ull) << name;
        EXPECT_EQ(text(KorvaneChannelGetUnitLabel(sample)), "KiB");
        if (name == "MemTotal" || name == "SwapTotal" || name == "CommitLimit") {
            EXPECT_EQ(value, file[name]) << name;  // fixed while the system runs
            ++checked;
        } else {
            // These values move between the sample and the reading of the file, so they may differ
            // by 5% of MemTotal, which is 800000 KiB on a machine with 16000000 KiB. A name the
            // file lacks reads as 0 here.
            EXPECT_NEAR(double(value), double(file[name]), double(file["MemTotal"]) * 0.05) << name;
        }
        return 0;
    });
    // Makes sure the exact comparison ran at least once; otherwise the test could pass on the
    // loose one alone.
    EXPECT_GE(checked, 1);
}

TEST_F(HostChannelsTest, FullCycleOverEveryHostChannel) {
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> channels(KorvaneCopyAllChannels(KorvaneQueryOptByDriver | KorvaneQueryOptByGroup, &error));
    ASSERT_NE(channels.get(), nullptr) << reason(error);
    const int32_t count = KorvaneGetChannelCount(channels.get());
    ASSERT_GT(count, 10);
    // Every channel describes itself.
    int described = 0;
    KorvaneIterate(channels.get(), [&](VylMutableDictionaryRef channel) -> int32_t {
        Ref<VylStringRef> line(KorvaneChannelCopyDescription(channel, 0, nullptr));
        EXPECT_NE(line.get(), nullptr);
        described += line.get() != nullptr;
        return 0;
    });
    EXPECT_EQ(described, count);

    Ref<VylMutableDictionaryRef> delta(deltaOver(channels.get(), std::chrono::milliseconds(100), [] {}));
    ASSERT_NE(delta.get(), nullptr);
    // Every host channel is reported, but those whose device left meanwhile (other programs make
    // and remove loop devices, cgroups and interfaces while the test runs): the channels found
    // both before and after the sampling are the least.
    Ref<VylMutableDictionaryRef> after(KorvaneCopyAllChannels(0, &error));
    ASSERT_NE(after.get(), nullptr) << reason(error);
    // Keys pair the driver ID with the channel ID, so equal channel IDs under different drivers
    // stay distinct.
    std::set<std::pair<int64_t, int64_t>> before, stayed;
    KorvaneIterate(channels.get(), [&](VylMutableDictionaryRef c) -> int32_t {
        before.insert({KorvaneChannelGetDriverID(c), KorvaneChannelGetChannelID(c)});
        return 0;
    });
    KorvaneIterate(after.get(), [&](VylMutableDictionaryRef c) -> int32_t {
        if (before.count({KorvaneChannelGetDriverID(c), KorvaneChannelGetChannelID(c)})) {
            stayed.insert({KorvaneChannelGetDriverID(c), KorvaneChannelGetChannelID(c)});
        }
        return 0;
    });
    const int32_t reported = KorvaneGetChannelCount(delta.get());
    // If 100 channels were found before and 98 of them are still there afterwards, the delta has
    // to report between 98 and 100. Channels that appeared meanwhile do not matter, as the
    // subscription was made from the earlier list.
    EXPECT_GE(reported, int32_t(stayed.size()));
    EXPECT_LE(reported, count);
    int rendered = 0;
    KorvaneIterate(delta.get(), [&](VylMutableDictionaryRef sample) -> int32_t {
        Ref<VylMutableStringRef> lines(KorvaneSampleCopyDescription(sample, 0, "  "));
        EXPECT_NE(lines.get(), nullptr) << text(KorvaneChannelGetChannelName(sample));
        rendered += lines.get() != nullptr;
        return 0;
    });
    EXPECT_EQ(rendered, reported);
    Ref<VylMutableDictionaryRef> processed(KorvaneCreateSamplesProcessed(delta.get(), &error));
    ASSERT_NE(processed.get(), nullptr) << reason(error);
    EXPECT_EQ(KorvaneGetChannelCount(processed.get()), reported);
    KorvaneIterate(processed.get(), [&](VylMutableDictionaryRef record) -> int32_t {
        EXPECT_NE(VylDictionaryGetValue(record, VYLSTR("Format")), nullptr);
        EXPECT_EQ(VylDictionaryGetValue(record, VYLSTR("RawElements")), nullptr);
        return 0;
    });
}

}  // namespace
