// Filtered discovery: by group and subgroup, categories, format and unit; the process name.
#include <unistd.h>

#include "discovery_test_support.h"

using namespace discovery_test;
using korvane::NoValue;

namespace {

// The word that SetUp stores in the info of two groups and that ChannelsWithUnit asks for. The
// whole word has to match: the query for 0x0100000000000000, which shares only its top byte, finds
// nothing.
constexpr uint64_t Milliseconds = 0x0100007C00000000ull;

// Channels, by ID:            group  subgroup  format  categories  unit
//   1                          CPU    Core      1       0x1         -
//   2                          CPU    Core      2       0x2         -
//   3                          CPU    -         0       0           ms
//   4                          GPU    Core      3       0x4         ms
//   5                          -      -         1       0x8000      info without a unit
//   6                          Mem    -         4       0x3         unit is a string
//   7 (second driver)          CPU    Uncore    1       0x1         0 (plain number)
class QueriesTest : public DiscoveryTest {
protected:
    // Publishes two drivers whose seven channels overlap in each queried property, so that a
    // filter which tests the wrong field gives a wrong ID list. Changing a channel here means
    // changing the expected lists of the tests below as well as the table above.
    void SetUp() override {
        DiscoveryTest::SetUp();
        auto cpu = str("CPU"), gpu = str("GPU"), mem = str("Mem"), core = str("Core"), uncore = str("Uncore");
        Ref<VylMutableDictionaryRef> ms(KorvaneCreateUnitInfo(Milliseconds));
        // An info dictionary without a unit entry is a different input from a group without info
        // (channels 1 and 2), yet both have to read as NoValue in ChannelsWithUnit.
        Ref<VylMutableDictionaryRef> noUnit(VylDictionaryCreateMutable(nullptr, 0));
        Ref<VylMutableDictionaryRef> stringUnit(VylDictionaryCreateMutable(nullptr, 0));
        VylDictionarySetValue(stringUnit.get(), key::KorvaneChannelUnit, VYLSTR("ms"));
        // Zero is a unit that is present, so channel 7 has to be found by unit 0 and not by
        // NoValue.
        Ref<VylMutableDictionaryRef> plain(KorvaneCreateUnitInfo(0));

        // The temporary channels and their array live until the end of this full expression, so
        // group() has to take what it needs from them before it returns.
        auto g1 = group({.group = cpu.get(), .subGroup = core.get(),
                         .channels = array({channel(1, type(1, 0x1)).get(), channel(2, type(2, 0x2)).get()}).get()});
        auto g2 = group({.group = cpu.get(), .info = ms.get(), .channels = array({channel(3, type(0, 0)).get()}).get()});
        auto g3 = group({.group = gpu.get(), .subGroup = core.get(), .info = ms.get(),
                         .channels = array({channel(4, type(3, 0x4)).get()}).get()});
        auto g4 = group({.info = noUnit.get(), .channels = array({channel(5, type(1, 0x8000)).get()}).get()});
        auto g5 = group({.group = mem.get(), .info = stringUnit.get(), .channels = array({channel(6, type(4, 0x3)).get()}).get()});
        publish("First", 0x2a, array({g1.get(), g2.get(), g3.get(), g4.get(), g5.get()}).get());
        auto g6 = group({.group = cpu.get(), .subGroup = uncore.get(), .info = plain.get(),
                         .channels = array({channel(7, type(1, 0x1)).get()}).get()});
        // Channel 7 sits on a driver of its own, so the queries that expect it also show that
        // filtering covers more than the first driver.
        publish("Second", 0x2b, array({g6.get()}).get());
    }
};

using IDs = std::vector<int64_t>;

// One row of the group test; a null name stands for a query that leaves that name open.
struct GroupQuery {
    const char *group;
    const char *subgroup;
    int32_t options;
    IDs expected;
};

// The two names narrow each other: "CPU" alone gives 1, 2, 3 and 7, "Core" alone gives 1, 2 and 4,
// and both together only 1 and 2. A channel that lacks a requested name does not match, so "Mem"
// with "Core" finds nothing although channel 6 is in "Mem". An empty match is still a success with
// an aggregate.
TEST_F(QueriesTest, ChannelsInGroup) {
    const GroupQuery queries[] = {
        {"CPU", nullptr, 0, {1, 2, 3, 7}},
        {nullptr, "Core", 0, {1, 2, 4}},
        {"CPU", "Core", 0, {1, 2}},
        {"GPU", "Core", 0x3, {4}},
        {"CPU", "Uncore", 0x2, {7}},
        {"Mem", "Core", 0, {}},
        {"None", nullptr, 0x1, {}},
    };
    for (const GroupQuery &q : queries) {
        auto group = q.group ? str(q.group) : Ref<VylStringRef>();
        auto subgroup = q.subgroup ? str(q.subgroup) : Ref<VylStringRef>();
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> found(KorvaneCopyChannelsInGroup(group.get(), subgroup.get(), q.options, &error));
        ASSERT_TRUE(found) << (q.group ? q.group : "-") << "/" << (q.subgroup ? q.subgroup : "-");
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(channelIDs(found.get()), q.expected) << (q.group ? q.group : "-") << "/" << (q.subgroup ? q.subgroup : "-");
        // Pruning must leave the options recorded in the aggregate as the caller passed them, also
        // when no channel is left.
        EXPECT_EQ(korvane::_getAggregateOpts(found.get()), q.options);
    }
}

// Leaving both names open is an error and not a request for every channel.
TEST_F(QueriesTest, GroupQueryWithoutNames) {
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCopyChannelsInGroup(nullptr, nullptr, 0, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusBadArgument));
    EXPECT_EQ(reason(error), "no group or subgroup!");
    VylRelease(error);
}

// Selection prunes the caller's aggregate in place, so the steps build on each other: seven
// channels become one, then none. Bit 0 of the result marks failure, and the IterResultDrop bits
// report that records were removed.
TEST_F(QueriesTest, SelectingInAnAggregateTheCallerHolds) {
    Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(0, nullptr));
    ASSERT_TRUE(all);
    auto gpu = str("GPU");
    const int32_t kept = KorvaneSelectChannelsInGroup(all.get(), gpu.get(), nullptr, nullptr);
    // Only bit 0 is tested here, because a successful call that drops records returns a value
    // other than zero.
    EXPECT_EQ(kept & 1, 0);
    EXPECT_EQ(kept & korvane::IterResultDrop, korvane::IterResultDrop);
    EXPECT_EQ(channelIDs(all.get()), IDs{4});

    auto other = str("Other");
    EXPECT_EQ(KorvaneSelectChannelsInGroup(all.get(), other.get(), nullptr, nullptr) & 1, 0);
    EXPECT_EQ(KorvaneGetChannelCount(all.get()), 0);
    // When the last record goes, the channel array's key goes with it; no empty array stays
    // behind.
    EXPECT_FALSE(VylDictionaryContainsKey(all.get(), key::KorvaneChannels));

    // Neither name: the aggregate is not touched.
    Ref<VylMutableDictionaryRef> again(KorvaneCopyAllChannels(0, nullptr));
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneSelectChannelsInGroup(again.get(), nullptr, nullptr, &error), 1);
    EXPECT_EQ(reason(error), "no group or subgroup!");
    VylRelease(error);
    EXPECT_EQ(KorvaneGetChannelCount(again.get()), 7);

    // A malformed aggregate cannot be pruned.
    Ref<VylMutableDictionaryRef> broken(KorvaneCreateAggregate(0));
    VylDictionarySetValue(broken.get(), key::KorvaneChannels, VYLSTR("not an array"));
    // The variable still points to the error released above, so it is cleared before it is used
    // again.
    error = nullptr;
    EXPECT_EQ(KorvaneSelectChannelsInGroup(broken.get(), gpu.get(), nullptr, &error), 1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusError));
    EXPECT_EQ(reason(error), "channel pruning failed");
    VylRelease(error);
}

// A channel matches when its categories share at least one bit with the mask: 0x2 finds channel 2
// (0x2) and channel 6 (0x3). Mask 0 therefore finds nothing, and channel 3, whose categories are
// 0, is not found even by 0xFFFF.
TEST_F(QueriesTest, ChannelsInCategories) {
    const std::pair<uint16_t, IDs> cases[] = {
        {0, {}},
        {0xFFFF, {1, 2, 4, 5, 6, 7}},
        {0x2, {2, 6}},
        {0x8001, {1, 5, 6, 7}},
    };
    for (const auto &[mask, expected] : cases) {
        Ref<VylMutableDictionaryRef> found(KorvaneCopyChannelsInCategories(mask, 0, nullptr));
        ASSERT_TRUE(found);
        EXPECT_EQ(channelIDs(found.get()), expected) << std::hex << mask;
    }
}

// Formats are compared for equality, so 0 is an ordinary value here and finds channel 3, unlike a
// category mask of 0.
TEST_F(QueriesTest, ChannelsOfFormat) {
    const std::pair<uint8_t, IDs> cases[] = {{0, {3}}, {1, {1, 5, 7}}, {2, {2}}, {3, {4}}, {4, {6}}, {5, {}}};
    for (const auto &[format, expected] : cases) {
        Ref<VylMutableDictionaryRef> found(KorvaneCopyChannelsOfFormat(format, 0, nullptr));
        ASSERT_TRUE(found);
        // Streamed as an int because a uint8_t would print as a character.
        EXPECT_EQ(channelIDs(found.get()), expected) << int(format);
    }
}

// Units come from the info of the group. Asking for NoValue finds the channels without a usable
// unit: no info (1 and 2), info without a unit (5) and a unit of the wrong type (6).
TEST_F(QueriesTest, ChannelsWithUnit) {
    const std::pair<uint64_t, IDs> cases[] = {
        {static_cast<uint64_t>(NoValue), {1, 2, 5, 6}},
        {Milliseconds, {3, 4}},
        {0, {7}},
        {0x0100000000000000ull, {}},
    };
    for (const auto &[unit, expected] : cases) {
        Ref<VylMutableDictionaryRef> found(KorvaneCopyChannelsWithUnit(unit, 0, nullptr));
        ASSERT_TRUE(found);
        EXPECT_EQ(channelIDs(found.get()), expected) << std::hex << unit;
    }
}

// When the filter step fails, the result has to be null with an error, not the aggregate with its
// channels unfiltered.
TEST_F(QueriesTest, PruningFailureOfTheSharedBody) {
    korvane::ChannelCallback none;  // no filter: the walk cannot run over records
    VylErrorRef error = nullptr;
    EXPECT_EQ(korvane::_copyAllChannelsPruned(0, none, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusError));
    EXPECT_EQ(reason(error), "channel pruning failed");
    VylRelease(error);
}

TEST_F(QueriesTest, QueriesFailWhenDiscoveryFails) {
    auto cpu = str("CPU");
    for (bool inGroup : {false, true}) {
        // Set before each call, so that both kinds of query meet a registry change while they
        // discover; the error has to come through with its own status and not as a pruning
        // failure.
        QelProviderChangeRegistryAfterReads(1);
        VylErrorRef error = nullptr;
        EXPECT_EQ(inGroup ? KorvaneCopyChannelsInGroup(cpu.get(), nullptr, 0, &error)
                          : KorvaneCopyChannelsInCategories(0xFFFF, 0, &error),
                  nullptr);
        ASSERT_NE(error, nullptr) << inGroup;
        EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusRegistryChanged));
        VylRelease(error);
    }
}

// Keeps to the base set-up, since the process name does not depend on published drivers.
class ProcessNameTest : public DiscoveryTest {};

TEST_F(ProcessNameTest, ShortNameAndProcessID) {
    Ref<VylStringRef> name(KorvaneCopyCurrentProcessName());
    // The expected text holds the name of the test program, so renaming the executable means
    // changing it here and in the sweep over the same call.
    EXPECT_EQ(text(name.get()), "test_discovery <pid " + std::to_string(getpid()) + ">");
}

}  // namespace
