// Allocation-failure sweeps over discovery and the queries. The registry's property copies use
// the runtime too, so a failure there reads as an absent property: a driver then gives no
// channels (no "KorvaneLegendPublic") or fails with "no legend" and is left out. Every run must
// give either null with one of the documented errors (or none), or a valid aggregate in which
// each driver has all of its channels or none, and leave nothing behind.
#include <map>
#include <set>

#include "discovery_test_support.h"

using namespace discovery_test;

namespace {

class SweepTest : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        publish("First", 0x2a, sweepFirstLegend().get());
        publish("Second", 0x2b, sweepSecondLegend().get());
        publish("NoLegend", 0x2c, nullptr);
    }
};

using Expected = std::set<std::pair<int64_t, std::string>>;  // (status, reason)

const std::map<int64_t, int> ChannelsPerDriver = {{0x2a, 3}, {0x2b, 1}};

// Checks one run's outcome; returns a description of what was seen for the trace.
void checkOutcome(VylDictionaryRef result, VylErrorRef error, const Expected &documented,
                  const std::map<int64_t, int> &full) {
    if (!result) {
        if (error) {
            EXPECT_TRUE(documented.count({VylErrorGetCode(error), reason(error)}))
                << VylErrorGetCode(error) << " " << reason(error);
        }
        return;
    }
    EXPECT_EQ(error, nullptr);
    std::map<int64_t, int> perDriver;
    EXPECT_EQ(KorvaneIterate(result, [&](VylMutableDictionaryRef record) -> int32_t {
                  ++perDriver[KorvaneChannelGetDriverID(record)];
                  return 0;
              }),
              0);
    for (const auto &[driver, count] : perDriver) {
        ASSERT_TRUE(full.count(driver)) << driver;
        EXPECT_EQ(count, full.at(driver)) << "driver " << driver << " read partly";
    }
}

const Expected DiscoveryErrors = {
    {korvane::StatusNoMemory, "prop create failed"},
    {korvane::StatusNoMemory, "dict create failed"},
    {korvane::StatusNoMemory, "couldn't make dict"},
    {korvane::StatusError, "_addChannel() failed"},
};

TEST_F(SweepTest, CopyAllChannels) {
    const long allocations = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(korvane::QueryOptByDriver | korvane::QueryOptByGroup, &error));
        const bool failed = fired();
        Ref<VylErrorRef> owned(error);
        checkOutcome(all.get(), error, DiscoveryErrors, ChannelsPerDriver);
        if (!failed) {
            EXPECT_EQ(channelIDs(all.get()), (std::vector<int64_t>{1, 2, 3, 4}));
        }
    });
    EXPECT_GT(allocations, 10);
}

TEST_F(SweepTest, ForDriverAndSelectedDrivers) {
    QelServiceRef first = handleNamed("First");
    Expected driverErrors = {{korvane::StatusNoMemory, "could not allocate collection"},
                             {korvane::StatusNotFound, "no legend"},
                             {korvane::StatusError, "createVylErr() passed a NULL string!"}};
    korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> channels(KorvaneCopyChannelsForDriver(first, 0, &error));
        const bool failed = fired();
        Ref<VylErrorRef> owned(error);
        checkOutcome(channels.get(), error, driverErrors, ChannelsPerDriver);
        if (!failed) {
            EXPECT_EQ(channelIDs(channels.get()), (std::vector<int64_t>{1, 2, 3}));
        }
    });
    QelObjectRelease(first);

    Ref<VylDictionaryRef> matching(QelServiceMatching("Nobody"));
    Expected selectedErrors = driverErrors;
    selectedErrors.insert(DiscoveryErrors.begin(), DiscoveryErrors.end());
    selectedErrors.insert({korvane::StatusNoMemory, "couldn't create channel legend"});
    selectedErrors.insert({korvane::StatusError, "couldn't create channel"});
    korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> none(KorvaneCopyChannelsForDrivers(matching.get(), 0, &error));
        const bool failed = fired();
        Ref<VylErrorRef> owned(error);
        checkOutcome(none.get(), error, selectedErrors, ChannelsPerDriver);
        if (!failed) {
            EXPECT_EQ(KorvaneGetChannelCount(none.get()), 0);
        }
    });
}

TEST_F(SweepTest, Queries) {
    Expected queryErrors = DiscoveryErrors;
    queryErrors.insert({korvane::StatusError, "channel pruning failed"});
    for (const Query &q : sweepQueries()) {
        SCOPED_TRACE(q.what);
        std::map<int64_t, int> full;  // channels 1 to 3 are the first driver's, 4 the second's
        for (int64_t id : q.expected) ++full[id <= 3 ? 0x2a : 0x2b];
        korvane_test::sweepAllocationFailures([&](auto fired) {
            VylErrorRef error = nullptr;
            Ref<VylMutableDictionaryRef> found(q.run(&error));
            const bool failed = fired();
            Ref<VylErrorRef> owned(error);
            checkOutcome(found.get(), error, queryErrors, full);
            if (!failed) {
            EXPECT_EQ(channelIDs(found.get()), q.expected);
        }
        });
    }
}

TEST_F(SweepTest, ProcessName) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        Ref<VylStringRef> name(KorvaneCopyCurrentProcessName());
        if (fired()) {
            EXPECT_FALSE(name);
        } else {
            EXPECT_EQ(text(name.get()).rfind("test_discovery <pid ", 0), 0u);
        }
    });
}

}  // namespace
