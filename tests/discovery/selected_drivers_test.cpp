// Discovery over the drivers that a caller's matching dictionary selects, and one channel ID on
// each of them.
#include "discovery_test_support.h"

using namespace discovery_test;

namespace {

// Publishes three drivers under the class name "Tester" and keeps one matching dictionary that
// selects them all. The tests pass it to the call for whole legends and to the call for a single
// channel ID.
class SelectedDriversTest : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        for (uint64_t id : {0x10, 0x11, 0x12}) {
            // Channel IDs derive from the driver ID, so no two drivers share one: 0x10 is 16 and
            // gives 160 and 161, and 0x12 is 18 and gives 180 and 181.
            auto chs = array({channel(static_cast<int64_t>(id) * 10, type(1)).get(), channel(static_cast<int64_t>(id) * 10 + 1, type(2)).get()});
            auto g = group({.channels = chs.get()});
            publish(("Tester" + std::to_string(id)).c_str(), id, array({g.get()}).get(), true, "Tester");
        }
        matching_.reset(QelServiceMatching("Tester"));
    }
    void TearDown() override {
        // Members are destroyed only after TearDown has returned, so without this reset the
        // dictionary would still be held while the base class tears down.
        matching_.reset();
        DiscoveryTest::TearDown();
    }
    Ref<VylDictionaryRef> matching_;
};

TEST_F(SelectedDriversTest, ChannelsOfTheSelectedDrivers) {
    // The dictionary stays the caller's: the count is compared again at the end to show that the
    // call neither used up a reference nor kept one.
    const VylIndex retains = VylGetRetainCount(matching_.get());
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> all(KorvaneCopyChannelsForDrivers(matching_.get(), korvane::QueryOptByDriver, &error));
    ASSERT_TRUE(all);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(channelIDs(all.get()), (std::vector<int64_t>{160, 161, 170, 171, 180, 181}));
    // Grouping by driver adds one entry for each driver, so six channels give three entries.
    EXPECT_EQ(VylDictionaryGetCount(korvane::asDictionary(VylDictionaryGetValue(all.get(), key::KorvaneDrivers))), 3);
    EXPECT_EQ(VylGetRetainCount(matching_.get()), retains);
}

// Selecting no driver is a success with an empty aggregate, whereas a null dictionary, tested
// next, is an error.
TEST_F(SelectedDriversTest, NoMatchGivesAnEmptyAggregate) {
    Ref<VylDictionaryRef> none(QelServiceMatching("Nobody"));
    Ref<VylMutableDictionaryRef> all(KorvaneCopyChannelsForDrivers(none.get(), 0, nullptr));
    ASSERT_TRUE(all);
    EXPECT_EQ(KorvaneGetChannelCount(all.get()), 0);
}

TEST_F(SelectedDriversTest, NullMatchingDictionary) {
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCopyChannelsForDrivers(nullptr, 0, &error), nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusBadArgument));
    EXPECT_EQ(reason(error), "no matching dict");
    VylRelease(error);

    error = nullptr;
    EXPECT_EQ(KorvaneCopyChannelsWithID(nullptr, 5, &error), nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusBadArgument));
    EXPECT_EQ(reason(error), "no matching dict");
    VylRelease(error);
}

// The three readable drivers do not save the call: no partial aggregate comes back.
// KorvaneCopyAllChannels differs, as its sweep test expects all other channels although one driver
// has no legend.
TEST_F(SelectedDriversTest, OneUnreadableDriverFailsTheWholeCall) {
    // The matching dictionary made in SetUp also selects this driver, because it describes a class
    // name and not a fixed list of drivers.
    publish("TesterBad", 0x20, nullptr, true, "Tester");  // no legend
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCopyChannelsForDrivers(matching_.get(), 0, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusNotFound));
    EXPECT_EQ(reason(error), "no legend");
    VylRelease(error);
}

// The ID is not looked up in the legends: 0x4142 is 16706, which no driver publishes, and still
// each selected driver gets a record. Such a record has the two IDs but no group, and its format
// reads as 0.
TEST_F(SelectedDriversTest, OneChannelIDOnEachSelectedDriver) {
    const VylIndex retains = VylGetRetainCount(matching_.get());
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> all(KorvaneCopyChannelsWithID(matching_.get(), 0x4142, &error));
    ASSERT_TRUE(all);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(korvane::_getAggregateOpts(all.get()), 0);
    VylArrayRef records = korvane::asArray(VylDictionaryGetValue(all.get(), key::KorvaneChannels));
    ASSERT_EQ(VylArrayGetCount(records), 3);
    std::vector<int64_t> drivers;
    for (VylIndex i = 0; i < 3; ++i) {
        auto record = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(records, i));
        drivers.push_back(KorvaneChannelGetDriverID(record));
        EXPECT_EQ(KorvaneChannelGetChannelID(record), 0x4142);
        EXPECT_EQ(KorvaneChannelGetFormat(record), 0);
        EXPECT_EQ(korvane::_getChDetail(record, 2), nullptr);
        EXPECT_EQ(KorvaneChannelGetGroup(record), nullptr);
    }
    // Sorted first, so the test does not depend on the order in which the drivers are visited.
    std::sort(drivers.begin(), drivers.end());
    EXPECT_EQ(drivers, (std::vector<int64_t>{0x10, 0x11, 0x12}));
    EXPECT_EQ(VylGetRetainCount(matching_.get()), retains);
}

// NoValue is what the integer reader returns for an absent number, so it cannot serve as a channel
// ID; the call gives null and no partial aggregate.
TEST_F(SelectedDriversTest, ChannelIDNoValueFailsAtTheFirstEntry) {
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCopyChannelsWithID(matching_.get(), korvane::NoValue, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusError));
    EXPECT_EQ(reason(error), "couldn't create channel");
    VylRelease(error);
}

// The reason is the fallback text that createVylErr() uses for a null message, so for this failure
// callers have to go by the code and not by the text.
TEST_F(SelectedDriversTest, RegistryChangeFailsBothWithRegistryChanged) {
    for (bool withID : {false, true}) {
        QelProviderChangeRegistryAfterReads(1);
        VylErrorRef error = nullptr;
        EXPECT_EQ(withID ? KorvaneCopyChannelsWithID(matching_.get(), 1, &error)
                         : KorvaneCopyChannelsForDrivers(matching_.get(), 0, &error),
                  nullptr);
        ASSERT_NE(error, nullptr) << withID;
        EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusRegistryChanged));
        EXPECT_EQ(reason(error), "createVylErr() passed a NULL string!");
        VylRelease(error);
    }
}

}  // namespace
