// Aggregates: the root level, the option word, placement of records, and failed adds that leave
// the tree as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/error_checks.h"
#include "support/leak_check.h"

using namespace korvane;

namespace {

using channels_test::expectError;
using channels_test::reasonOf;

// Checks where channel records land in an aggregate tree and that a failed add changes nothing.
// makeRecord builds the input, _addChannel or KorvaneAddChannelDescription places it, and levelAt
// and channelsAt walk the result by path. Where the whole tree matters, it is compared by value
// with one from expectedTree or with a deepCopy taken before the add. Allocation failures come
// from sweepAllocationFailures, and callbacks that share one tree across runs take a successful
// add back out. The fixture adds nothing of its own to LeakCheckTest.
class AggregateTest : public korvane_test::LeakCheckTest {};



// A copy of the tree whose dictionaries and arrays are all new (records included), so that later
// changes to any level of the original show up in a comparison.
VylTypeRef deepCopy(VylTypeRef value) {
    if (VylDictionaryRef dict = asDictionary(value)) {
        const VylIndex n = VylDictionaryGetCount(dict);
        std::vector<const void *> keys(n), values(n);
        VylDictionaryGetKeysAndValues(dict, keys.data(), values.data());
        VylMutableDictionaryRef copy = VylDictionaryCreateMutable(nullptr, 0);
        // Only the values are copied in depth; the keys are shared with the original. The copy
        // holds each inner value after the set, so the Ref can drop its own reference at the end
        // of the round.
        for (VylIndex i = 0; i < n; ++i) {
            Ref<VylTypeRef> inner(deepCopy(values[i]));
            VylDictionarySetValue(copy, keys[i], inner.get());
        }
        return copy;
    }
    if (VylArrayRef array = asArray(value)) {
        VylMutableArrayRef copy = VylArrayCreateMutable(nullptr, 0);
        for (VylIndex i = 0; i < VylArrayGetCount(array); ++i) {
            Ref<VylTypeRef> inner(deepCopy(VylArrayGetValueAtIndex(array, i)));
            VylArrayAppendValue(copy, inner.get());
        }
        return copy;
    }
    // Leaves such as strings and numbers are shared, not copied. The retain gives the caller a
    // reference to release, just as the new containers above do, so any result can go into a Ref.
    return VylRetain(value);
}

// The names are plain VylTypeRef so that tests can store values of the wrong kind. A null
// driverName removes the key and a null group or subGroup leaves it unset. Tests that add several
// records tell them apart by channelID.
Ref<VylMutableDictionaryRef> makeRecord(VylTypeRef driverName, VylTypeRef group, VylTypeRef subGroup,
                                        int64_t channelID = 1) {
    Ref<VylMutableArrayRef> legend(_createLegendChannel(channelID, 0x0000000100010001ull, nullptr, nullptr));
    Ref<VylMutableDictionaryRef> record(
        _createChannel(42, VYLSTR("placeholder"), legend.get(), nullptr, nullptr, nullptr, nullptr));
    if (driverName)
        VylDictionarySetValue(record.get(), key::DriverName, driverName);
    else
        VylDictionaryRemoveValue(record.get(), key::DriverName);
    if (group) VylDictionarySetValue(record.get(), key::KorvaneGroupName, group);
    if (subGroup) VylDictionarySetValue(record.get(), key::KorvaneSubGroupName, subGroup);
    return record;
}

// The level reached from root through alternating container keys and level names, or null.
VylDictionaryRef levelAt(VylDictionaryRef root, const std::vector<VylStringRef> &path) {
    // An empty path gives root itself. A step that is absent or holds something other than a
    // dictionary ends the walk with null, before the next lookup could use it.
    VylDictionaryRef level = root;
    for (VylStringRef step : path) {
        level = asDictionary(VylDictionaryGetValue(level, step));
        if (!level) return nullptr;
    }
    return level;
}

VylArrayRef channelsAt(VylDictionaryRef root, const std::vector<VylStringRef> &path) {
    VylDictionaryRef level = levelAt(root, path);
    // Null covers both a missing level and a level without a channels array, so callers that need
    // to tell these apart have to call levelAt as well.
    return level ? asArray(VylDictionaryGetValue(level, key::KorvaneChannels)) : nullptr;
}

// An aggregate of options holding exactly one record at path, built by hand.
Ref<VylMutableDictionaryRef> expectedTree(int32_t options, const std::vector<VylStringRef> &path,
                                          VylDictionaryRef record) {
    // The tree is put together without _findAddDict or _addChannel, so that a mistake in them
    // cannot show up in the expected value too.
    Ref<VylMutableDictionaryRef> root(VylDictionaryCreateMutable(nullptr, 0));
    Ref<VylNumberRef> opts(createInt32(options));
    VylDictionarySetValue(root.get(), key::QueryOpts, opts.get());
    VylMutableDictionaryRef level = root.get();
    for (VylStringRef step : path) {
        Ref<VylMutableDictionaryRef> next(VylDictionaryCreateMutable(nullptr, 0));
        VylDictionarySetValue(level, step, next.get());
        // The parent dictionary now keeps the new level alive, so the raw pointer stays good after
        // the Ref of this round is gone.
        level = next.get();
    }
    Ref<VylMutableArrayRef> channels(VylArrayCreateMutable(nullptr, 0));
    VylArrayAppendValue(channels.get(), record);
    VylDictionarySetValue(level, key::KorvaneChannels, channels.get());
    return root;
}

TEST_F(AggregateTest, CreateAggregateHoldsOnlyTheOptionWord) {
    // The list goes beyond the two placement bits, up to -1 with all bits set, because the word
    // has to be stored and read back whole, without masking.
    for (int32_t options : {0, 1, 2, 3, 0x7F00, QueryOptLogErrors | 0x3, -1}) {
        SCOPED_TRACE(options);
        Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(options));
        ASSERT_TRUE(aggregate);
        // No containers are made in advance. Other tests count on this: a count of 1 after a
        // failed add means that nothing but the option word is there.
        EXPECT_EQ(VylDictionaryGetCount(aggregate.get()), 1);
        VylNumberRef number = asNumber(VylDictionaryGetValue(aggregate.get(), key::QueryOpts));
        int32_t stored = 0;
        ASSERT_TRUE(VylNumberGetValue(number, kVylNumberSInt32Type, &stored));
        EXPECT_EQ(stored, options);
        EXPECT_EQ(_getAggregateOpts(aggregate.get()), options);
    }
}

TEST_F(AggregateTest, AggregateOptsWithoutAReadableWord) {
    // The width of the stored number does not matter, only whether its value fits: a 64-bit 3
    // reads as 3, while 2.5 and 2^40 have no exact 32-bit integer form and read as 0, the same as
    // an absent word.
    Ref<VylNumberRef> half(createDouble(2.5)), big(createInt64(int64_t{1} << 40)), three(createInt64(3));
    struct Case {
        const char *what;
        VylTypeRef value;
        int32_t expected;
    } cases[] = {
        {"absent", nullptr, 0},       {"a string", VYLSTR("3"), 0},   {"2.5", half.get(), 0},
        {"2^40", big.get(), 0},       {"64-bit 3", three.get(), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ref<VylMutableDictionaryRef> root(VylDictionaryCreateMutable(nullptr, 0));
        // A null value stands for the absent case, where the key is not set at all.
        if (c.value) VylDictionarySetValue(root.get(), key::QueryOpts, c.value);
        EXPECT_EQ(_getAggregateOpts(root.get()), c.expected);
    }
    EXPECT_EQ(_getAggregateOpts(nullptr), 0);
}

TEST_F(AggregateTest, CreateAggregateAllocationFailures) {
    korvane_test::sweepAllocationFailures([&](auto fired) {
        // The constant has the top bit and bit 1 set and becomes -2147483646 as an int32_t, so the
        // check below also shows that the sign bit survives storage.
        Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0x80000002));
        if (fired()) {
            // A failed allocation must give null, not an aggregate that lacks its option word and
            // would then read as options 0.
            EXPECT_FALSE(aggregate);
        } else {
            ASSERT_TRUE(aggregate);
            EXPECT_EQ(_getAggregateOpts(aggregate.get()), static_cast<int32_t>(0x80000002));
        }
    });
}

TEST_F(AggregateTest, FindAddDict) {
    Ref<VylMutableDictionaryRef> parent(VylDictionaryCreateMutable(nullptr, 0));
    VylStringRef k = VYLSTR("k"), n = VYLSTR("n"), text = VYLSTR("text");
    // The result is not put into a Ref because the parent owns it; the lookup below finds the same
    // pointer there.
    VylMutableDictionaryRef made = _findAddDict(parent.get(), k);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(VylDictionaryGetCount(made), 0);
    EXPECT_EQ(VylDictionaryGetValue(parent.get(), k), made);
    EXPECT_EQ(_findAddDict(parent.get(), k), made);  // found, not made again
    VylDictionarySetValue(parent.get(), n, text);
    // A value of another kind under the key gives null instead of being replaced, so a caller
    // cannot lose data that it did not expect.
    EXPECT_EQ(_findAddDict(parent.get(), n), nullptr);
    EXPECT_EQ(VylDictionaryGetValue(parent.get(), n), text);  // left in place
    // The two keys are the dictionary made under k and the string under n; neither the second find
    // nor the failed one added anything.
    EXPECT_EQ(VylDictionaryGetCount(parent.get()), 2);
    EXPECT_EQ(_findAddDict(nullptr, k), nullptr);
}

// How a record carries a group or subgroup name: as a string, not at all, or as a number, which is
// the wrong kind for a name.
enum class Part { String, Absent, Number };

// Where one record lands, for every option word and every kind of group and subgroup.
TEST_F(AggregateTest, PlacementTable) {
    VylStringRef D = VYLSTR("drv <id 0x1>"), G = VYLSTR("G"), S = VYLSTR("S");
    VylStringRef Drivers = key::KorvaneDrivers, Groups = key::KorvaneChannelGroups;
    using P = std::vector<VylStringRef>;
    // A path alternates container keys and level names. Subgroups sit under the same container key
    // as groups, one level further down, which is why Groups appears twice in sub.
    const P root{}, byDriver{Drivers, D}, group{Groups, G}, sub{Groups, G, Groups, S};
    const P driverGroup{Drivers, D, Groups, G}, driverSub{Drivers, D, Groups, G, Groups, S};
    // Bit 0 of the options sorts by driver and bit 1 by group, and with both the groups lie inside
    // the driver level. A group name that is not a string counts as absent. A subgroup matters
    // only below a usable group, so with options 2 an absent group and the subgroup S still lead
    // to the root.
    struct Case {
        int32_t options;
        Part group, sub;
        P path;
    } cases[] = {
        {0, Part::String, Part::String, root},      {0, Part::String, Part::Absent, root},
        {0, Part::Absent, Part::String, root},      {0, Part::Number, Part::Number, root},
        {1, Part::String, Part::String, byDriver},  {1, Part::Absent, Part::Absent, byDriver},
        {1, Part::Number, Part::String, byDriver},
        {2, Part::String, Part::String, sub},       {2, Part::String, Part::Absent, group},
        {2, Part::String, Part::Number, group},     {2, Part::Absent, Part::String, root},
        {2, Part::Absent, Part::Absent, root},      {2, Part::Number, Part::String, root},
        {2, Part::Number, Part::Absent, root},
        {3, Part::String, Part::String, driverSub}, {3, Part::String, Part::Absent, driverGroup},
        {3, Part::String, Part::Number, driverGroup}, {3, Part::Absent, Part::String, byDriver},
        {3, Part::Absent, Part::Absent, byDriver},  {3, Part::Number, Part::String, byDriver},
        {3, Part::Number, Part::Number, byDriver},
        // Bits other than 0 and 1 change nothing.
        {0x7FFC | QueryOptLogErrors, Part::String, Part::String, root},
        {0x10 | 0x2, Part::String, Part::String, sub},
    };
    Ref<VylNumberRef> number(createInt64(12));
    // The null returned for Part::Absent makes makeRecord leave the key out.
    auto value = [&](Part part, VylStringRef text) -> VylTypeRef {
        return part == Part::String ? static_cast<VylTypeRef>(text)
               : part == Part::Number ? static_cast<VylTypeRef>(number.get())
                                      : nullptr;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << c.options << " group " << int(c.group) << " sub "
                                        << int(c.sub));
        Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(c.options));
        Ref<VylMutableDictionaryRef> record = makeRecord(D, value(c.group, G), value(c.sub, S));
        // The options go in as an argument although the root stores them too; the test passes the
        // same value in both places.
        ASSERT_EQ(_addChannel(aggregate.get(), record.get(), c.options, nullptr), StatusOK);
        VylArrayRef channels = channelsAt(aggregate.get(), c.path);
        ASSERT_NE(channels, nullptr);
        ASSERT_EQ(VylArrayGetCount(channels), 1);
        EXPECT_EQ(VylArrayGetValueAtIndex(channels, 0), record.get());  // the record itself
        Ref<VylMutableDictionaryRef> expected = expectedTree(c.options, c.path, record.get());
        // The lookups above only show that the record is where it should be. Comparing whole trees
        // also rules out a second placement and empty containers beside the path.
        EXPECT_TRUE(VylEqual(aggregate.get(), expected.get())) << "the tree holds more than the path";
    }
}

TEST_F(AggregateTest, FlatAddsKeepTheirOrder) {
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0));
    std::vector<Ref<VylMutableDictionaryRef>> records;
    for (int64_t i = 0; i < 5; ++i) {
        // Records 1 and 3 carry a group and the others do not. With options 0 that must make no
        // difference, so all five end up in one array in the order of the adds.
        records.push_back(makeRecord(VYLSTR("d"), i % 2 ? VYLSTR("G") : nullptr, nullptr, i));
        ASSERT_EQ(_addChannel(aggregate.get(), records.back().get(), 0, nullptr), StatusOK);
    }
    VylArrayRef channels = channelsAt(aggregate.get(), {});
    ASSERT_EQ(VylArrayGetCount(channels), 5);
    for (VylIndex i = 0; i < 5; ++i) EXPECT_EQ(VylArrayGetValueAtIndex(channels, i), records[i].get());
    // The two keys are the option word and the single channels array.
    EXPECT_EQ(VylDictionaryGetCount(aggregate.get()), 2);
}

TEST_F(AggregateTest, DriverAndGroupLevelsGrowTogether) {
    VylStringRef D = VYLSTR("D"), G = VYLSTR("G");
    VylStringRef Drivers = key::KorvaneDrivers, Groups = key::KorvaneChannelGroups;
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(3));
    // Both records have the same driver but only this one has a group, so the driver level must
    // end up holding a groups container and a channels array side by side.
    Ref<VylMutableDictionaryRef> grouped = makeRecord(D, G, nullptr, 1);
    Ref<VylMutableDictionaryRef> loose = makeRecord(D, nullptr, nullptr, 2);
    ASSERT_EQ(_addChannel(aggregate.get(), grouped.get(), 3, nullptr), StatusOK);
    ASSERT_EQ(_addChannel(aggregate.get(), loose.get(), 3, nullptr), StatusOK);
    VylArrayRef inGroup = channelsAt(aggregate.get(), {Drivers, D, Groups, G});
    VylArrayRef inDriver = channelsAt(aggregate.get(), {Drivers, D});
    ASSERT_EQ(VylArrayGetCount(inGroup), 1);
    ASSERT_EQ(VylArrayGetCount(inDriver), 1);
    EXPECT_EQ(VylArrayGetValueAtIndex(inGroup, 0), grouped.get());
    EXPECT_EQ(VylArrayGetValueAtIndex(inDriver, 0), loose.get());
    // One entry means that the second add reused the driver level the first one made.
    EXPECT_EQ(VylDictionaryGetCount(levelAt(aggregate.get(), {Drivers})), 1);
}

// The driver name is only used as a key: a record whose "DriverName" is a number is sorted under
// that number.
TEST_F(AggregateTest, DriverNameOfAnyKindIsAKey) {
    Ref<VylNumberRef> seven(createInt64(7));
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(1));
    Ref<VylMutableDictionaryRef> record = makeRecord(seven.get(), nullptr, nullptr);
    ASSERT_EQ(_addChannel(aggregate.get(), record.get(), 1, nullptr), StatusOK);
    VylDictionaryRef drivers = levelAt(aggregate.get(), {key::KorvaneDrivers});
    ASSERT_EQ(VylDictionaryGetCount(drivers), 1);
    // A second number object with the same value finds the level, so the key is matched by value
    // and not by pointer. channelsAt cannot be used here because its paths consist of strings.
    Ref<VylNumberRef> sameValue(createInt64(7));
    VylDictionaryRef level = asDictionary(VylDictionaryGetValue(drivers, sameValue.get()));
    ASSERT_NE(level, nullptr);
    VylArrayRef channels = asArray(VylDictionaryGetValue(level, key::KorvaneChannels));
    ASSERT_EQ(VylArrayGetCount(channels), 1);
    EXPECT_EQ(VylArrayGetValueAtIndex(channels, 0), record.get());
}

TEST_F(AggregateTest, GroupLevelHoldsOwnChannelsAndSubgroups) {
    VylStringRef G = VYLSTR("G"), Groups = key::KorvaneChannelGroups;
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(2));
    Ref<VylMutableDictionaryRef> s = makeRecord(VYLSTR("d"), G, VYLSTR("S"), 1);
    Ref<VylMutableDictionaryRef> t = makeRecord(VYLSTR("d"), G, VYLSTR("T"), 2);
    Ref<VylMutableDictionaryRef> own = makeRecord(VYLSTR("d"), G, nullptr, 3);
    // The record without a subgroup goes in last, when the group level already exists and has only
    // a subgroup container. Its channels array has to be added to that level without disturbing
    // the subgroups.
    for (auto *r : {&s, &t, &own}) ASSERT_EQ(_addChannel(aggregate.get(), r->get(), 2, nullptr), StatusOK);
    VylDictionaryRef group = levelAt(aggregate.get(), {Groups, G});
    ASSERT_NE(group, nullptr);
    // The two keys are the group's own channels array and the container of its subgroups.
    EXPECT_EQ(VylDictionaryGetCount(group), 2);
    VylArrayRef ownChannels = channelsAt(aggregate.get(), {Groups, G});
    ASSERT_EQ(VylArrayGetCount(ownChannels), 1);
    EXPECT_EQ(VylArrayGetValueAtIndex(ownChannels, 0), own.get());
    // S and T are separate levels in one shared container.
    EXPECT_EQ(VylDictionaryGetCount(levelAt(aggregate.get(), {Groups, G, Groups})), 2);
    EXPECT_EQ(VylArrayGetValueAtIndex(channelsAt(aggregate.get(), {Groups, G, Groups, VYLSTR("S")}), 0), s.get());
    EXPECT_EQ(VylArrayGetValueAtIndex(channelsAt(aggregate.get(), {Groups, G, Groups, VYLSTR("T")}), 0), t.get());
}

TEST_F(AggregateTest, AddRejectsBadArguments) {
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0));
    Ref<VylMutableDictionaryRef> record = makeRecord(VYLSTR("d"), nullptr, nullptr);
    Ref<VylMutableArrayRef> array(VylArrayCreateMutable(nullptr, 0));
    // The cast gets an array past the compiler as a dictionary, so the rejection has to come from
    // a check of the object's kind at run time.
    auto notDict = reinterpret_cast<VylMutableDictionaryRef>(array.get());
    struct Case {
        VylMutableDictionaryRef aggregate;
        VylDictionaryRef record;
    } cases[] = {{nullptr, record.get()}, {aggregate.get(), nullptr}, {notDict, record.get()},
                 {aggregate.get(), notDict}};
    for (const Case &c : cases) {
        VylErrorRef error = nullptr;
        // Unusable arguments give StatusBadArgument, while a tree or record that cannot be placed
        // gives StatusError, as the tests below expect.
        EXPECT_EQ(_addChannel(c.aggregate, c.record, 0, &error), StatusBadArgument);
        expectError(error, StatusBadArgument, "_addChannel() failed");
    }
    // The aggregate was valid in two of the four cases and still holds nothing but its option
    // word.
    EXPECT_EQ(VylDictionaryGetCount(aggregate.get()), 1);
}

// A key that holds the wrong kind of value stops the add; nothing is placed or made.
TEST_F(AggregateTest, WrongKindOnThePathFails) {
    VylStringRef D = VYLSTR("D"), G = VYLSTR("G");
    struct Case {
        const char *what;
        int32_t options;
        std::vector<VylStringRef> at;  // level whose key gets the wrong kind
        VylStringRef key;
    } cases[] = {
        {"root channels a dictionary", 0, {}, key::KorvaneChannels},
        {"drivers container a string", 1, {}, key::KorvaneDrivers},
        {"driver level a string", 1, {key::KorvaneDrivers}, D},
        {"groups container a string", 3, {key::KorvaneDrivers, D}, key::KorvaneChannelGroups},
        {"group channels a string", 2, {key::KorvaneChannelGroups, G}, key::KorvaneChannels},
    };
    Ref<VylMutableDictionaryRef> wrong(VylDictionaryCreateMutable(nullptr, 0));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(c.options));
        VylMutableDictionaryRef level = aggregate.get();
        // The sound part of the path is built first, so the add gets past it and meets the bad
        // value exactly at c.key.
        for (VylStringRef step : c.at) level = _findAddDict(level, step);
        // Only the first case, the channels key at the root, gets a dictionary, which is a
        // container but not an array. The other cases get a string, which is neither.
        const VylTypeRef bad = c.key == key::KorvaneChannels && c.at.empty() ? static_cast<VylTypeRef>(wrong.get())
                                                                             : VYLSTR("x");
        VylDictionarySetValue(level, c.key, bad);
        // The copy is taken after the bad value is planted, so the comparison also shows that the
        // add did not replace it.
        Ref<VylTypeRef> before(deepCopy(aggregate.get()));
        // Having no subgroup, the record is bound for the channels key of group G under options 2,
        // which is the key the last case spoils.
        Ref<VylMutableDictionaryRef> record = makeRecord(D, G, nullptr);
        VylErrorRef error = nullptr;
        EXPECT_EQ(_addChannel(aggregate.get(), record.get(), c.options, &error), StatusError);
        expectError(error, StatusError, "_addChannel() failed");
        EXPECT_TRUE(VylEqual(aggregate.get(), before.get()));
    }
}

// A record without a driver name, sorted by driver, must not leave an empty drivers container.
TEST_F(AggregateTest, FailedAddLeavesNoEmptyContainers) {
    // Both values have bit 0 set, so both need the driver name. With 3 the valid group and
    // subgroup must not lead to a placement without the driver level.
    for (int32_t options : {1, 3}) {
        SCOPED_TRACE(options);
        Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(options));
        Ref<VylMutableDictionaryRef> record = makeRecord(nullptr, VYLSTR("G"), VYLSTR("S"));
        VylErrorRef error = nullptr;
        EXPECT_EQ(_addChannel(aggregate.get(), record.get(), options, &error), StatusError);
        expectError(error, StatusError, "_addChannel() failed");
        EXPECT_EQ(VylDictionaryGetCount(aggregate.get()), 1);  // only "QueryOpts"
        EXPECT_TRUE(VylDictionaryContainsKey(aggregate.get(), key::QueryOpts));
    }
}

// Every failure of an add, at any step, leaves the tree exactly as it was, including the parts of
// the path that already existed.
TEST_F(AggregateTest, AddChannelAllocationFailuresRestoreTheTree) {
    VylStringRef D = VYLSTR("D"), G = VYLSTR("G"), S = VYLSTR("S");
    // The two starts need different clean-up. From an empty aggregate a failed add has to take
    // away the drivers container as well; with a record already under D, that level and its
    // channels must stay and only the new group levels go.
    for (bool seeded : {false, true}) {
        SCOPED_TRACE(seeded ? "driver level present" : "empty aggregate");
        Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(3));
        Ref<VylMutableDictionaryRef> first = makeRecord(D, nullptr, nullptr, 1);
        if (seeded) {
            ASSERT_EQ(_addChannel(aggregate.get(), first.get(), 3, nullptr), StatusOK);
        }
        // A shallow copy would share the inner dictionaries with the aggregate and change along
        // with them, which would hide leftovers of a failed add.
        Ref<VylTypeRef> before(deepCopy(aggregate.get()));
        Ref<VylMutableDictionaryRef> record = makeRecord(D, G, S, 2);
        korvane_test::sweepAllocationFailures([&](auto fired) {
            VylErrorRef error = nullptr;
            const int32_t status = _addChannel(aggregate.get(), record.get(), 3, &error);
            if (fired()) {
                EXPECT_EQ(status, StatusError);
                expectError(error, StatusError, "_addChannel() failed");
                // The comparison runs after each forced failure, so a leftover is caught at the
                // allocation that caused it and cannot pile up over later runs.
                EXPECT_TRUE(VylEqual(aggregate.get(), before.get()));
            } else {
                ASSERT_EQ(status, StatusOK);
                VylArrayRef channels =
                    channelsAt(aggregate.get(), {key::KorvaneDrivers, D, key::KorvaneChannelGroups, G,
                                                 key::KorvaneChannelGroups, S});
                ASSERT_EQ(VylArrayGetCount(channels), 1);
                EXPECT_EQ(VylArrayGetValueAtIndex(channels, 0), record.get());
                // Take the add back out so the sweep sees what it started from.
                if (seeded)
                    VylDictionaryRemoveValue(_findAddDict(_findAddDict(aggregate.get(), key::KorvaneDrivers), D),
                                             key::KorvaneChannelGroups);
                else
                    VylDictionaryRemoveValue(aggregate.get(), key::KorvaneDrivers);
                // If the removal did not restore the start, the comparisons of later runs would
                // fail for reasons unrelated to the add.
                EXPECT_TRUE(VylEqual(aggregate.get(), before.get()));
            }
        });
    }
}

TEST_F(AggregateTest, AddChannelDescriptionBuildsAndPlacesTheRecord) {
    // The placement comes from this stored word, since KorvaneAddChannelDescription takes no
    // options: 2 sorts by group, so the driver name plays no part in the path.
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(2));
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    VylStringRef name = VYLSTR("Name");
    VylErrorRef error = nullptr;
    ASSERT_EQ(KorvaneAddChannelDescription(aggregate.get(), 77, VYLSTR("drv"), 0x55, 0x0000000400020003ull,
                                           name, VYLSTR("G"), nullptr, info.get(), &error),
              StatusOK);
    EXPECT_EQ(error, nullptr);
    VylArrayRef channels = channelsAt(aggregate.get(), {key::KorvaneChannelGroups, VYLSTR("G")});
    ASSERT_EQ(VylArrayGetCount(channels), 1);
    VylDictionaryRef record = asDictionary(VylArrayGetValueAtIndex(channels, 0));
    EXPECT_EQ(VylGetRetainCount(record), 1);  // the aggregate holds the only reference
    EXPECT_EQ(KorvaneChannelGetDriverID(record), 77);
    EXPECT_TRUE(VylEqual(KorvaneChannelGetDriverName(record), VYLSTR("drv")));
    EXPECT_EQ(KorvaneChannelGetChannelID(record), 0x55);
    // Format and categories are both read from the type word passed above, 0x0000000400020003,
    // whose lowest two 16-bit groups are 3 and 2.
    EXPECT_EQ(KorvaneChannelGetFormat(record), 3);
    EXPECT_EQ(KorvaneChannelGetCategories(record), 2);
    EXPECT_EQ(_getChDetail(record, 2), name);  // the caller's string itself
    EXPECT_EQ(KorvaneChannelGetSubGroup(record), nullptr);
    EXPECT_EQ(_getChannelConfigDict(record), info.get());
}

TEST_F(AggregateTest, AddChannelDescriptionWithoutOptionWordAddsFlat) {
    // A plain dictionary stands in for the aggregate. Its missing option word reads as 0, so the
    // group and subgroup are ignored and the record goes into the root's channels.
    Ref<VylMutableDictionaryRef> aggregate(VylDictionaryCreateMutable(nullptr, 0));
    ASSERT_EQ(KorvaneAddChannelDescription(aggregate.get(), 1, VYLSTR("d"), 2, 1, nullptr, VYLSTR("G"),
                                           VYLSTR("S"), nullptr, nullptr),
              StatusOK);
    // The only key is the channels array; the add does not supply the missing option word.
    EXPECT_EQ(VylDictionaryGetCount(aggregate.get()), 1);
    EXPECT_EQ(VylArrayGetCount(channelsAt(aggregate.get(), {})), 1);
}

TEST_F(AggregateTest, AddChannelDescriptionFailures) {
    VylErrorRef error = nullptr;
    // The null aggregate is reported with the message of _addChannel, so the arguments for the
    // record have to be good for this case to get that far.
    EXPECT_EQ(KorvaneAddChannelDescription(nullptr, 1, VYLSTR("d"), 2, 1, nullptr, nullptr, nullptr, nullptr,
                                           &error),
              StatusBadArgument);
    expectError(error, StatusBadArgument, "_addChannel() failed");

    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(3));
    // Without a driver name the record cannot be created, so the add stops before the aggregate is
    // touched, and the reason differs from that of a failed placement.
    EXPECT_EQ(KorvaneAddChannelDescription(aggregate.get(), 1, nullptr, 2, 1, nullptr, VYLSTR("G"), nullptr,
                                           nullptr, &error),
              StatusError);
    expectError(error, StatusError, "couldn't create channel");
    EXPECT_EQ(VylDictionaryGetCount(aggregate.get()), 1);

    // Now the record is sound and the tree is not: with options 3 the path starts at the drivers
    // container, which holds a string.
    VylDictionarySetValue(aggregate.get(), key::KorvaneDrivers, VYLSTR("x"));
    EXPECT_EQ(KorvaneAddChannelDescription(aggregate.get(), 1, VYLSTR("d"), 2, 1, nullptr, nullptr, nullptr,
                                           nullptr, &error),
              StatusError);
    expectError(error, StatusError, "_addChannel() failed");
    // The option word and the planted string are still the only entries.
    EXPECT_EQ(VylDictionaryGetCount(aggregate.get()), 2);
}

TEST_F(AggregateTest, AddChannelDescriptionAllocationFailures) {
    VylStringRef D = VYLSTR("D"), G = VYLSTR("G"), S = VYLSTR("S");
    // These are the two extremes of placement: 0 adds straight to the root, 3 goes through driver,
    // group and subgroup and so has the most levels to undo.
    for (int32_t options : {0, 3}) {
        SCOPED_TRACE(options);
        Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(options));
        Ref<VylTypeRef> before(deepCopy(aggregate.get()));
        korvane_test::sweepAllocationFailures([&](auto fired) {
            VylErrorRef error = nullptr;
            const int32_t status = KorvaneAddChannelDescription(aggregate.get(), 9, D, 8, 0x0000000100010001ull,
                                                                VYLSTR("c"), G, S, nullptr, &error);
            if (fired()) {
                EXPECT_EQ(status, StatusError);
                ASSERT_NE(error, nullptr);
                const int64_t code = VylErrorGetCode(error);
                const std::string reason = reasonOf(error);
                // Which error is right depends on the allocation that failed. A failed legend
                // gives StatusNoMemory, while a failed record or placement gives StatusError with
                // its own reason.
                if (code == StatusNoMemory)
                    EXPECT_EQ(reason, "couldn't create channel legend");
                else
                    EXPECT_TRUE(code == StatusError &&
                                (reason == "couldn't create channel" || reason == "_addChannel() failed"))
                        << code << " " << reason;
                // Since several errors are acceptable, the code and reason are checked by hand
                // here, and the reference to the error has to be released by hand too.
                VylRelease(error);
                EXPECT_TRUE(VylEqual(aggregate.get(), before.get()));
            } else {
                ASSERT_EQ(status, StatusOK);
                const std::vector<VylStringRef> path =
                    options ? std::vector<VylStringRef>{key::KorvaneDrivers, D, key::KorvaneChannelGroups, G,
                                                        key::KorvaneChannelGroups, S}
                            : std::vector<VylStringRef>{};
                VylArrayRef channels = channelsAt(aggregate.get(), path);
                ASSERT_EQ(VylArrayGetCount(channels), 1);
                EXPECT_EQ(KorvaneChannelGetChannelID(asDictionary(VylArrayGetValueAtIndex(channels, 0))), 8);
                // The aggregate started with only its option word, so removing the one top-level
                // key undoes the whole add, whatever the depth of the path.
                VylDictionaryRemoveValue(aggregate.get(), options ? key::KorvaneDrivers : key::KorvaneChannels);
                EXPECT_TRUE(VylEqual(aggregate.get(), before.get()));
            }
        });
    }
}

TEST_F(AggregateTest, ManyAddsByDriverAndGroup) {
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(3));
    VylStringRef drivers[] = {VYLSTR("A"), VYLSTR("B")};
    VylStringRef groups[] = {VYLSTR("G1"), VYLSTR("G2"), VYLSTR("G3")};
    const int n = 10000;
    for (int i = 0; i < n; ++i) {
        // The pair of driver and group repeats every six records, and i = 7 gives driver B and
        // group G2. All six pairs occur: 10000 is 6 * 1666 + 4, so four arrays get 1667 records
        // and two get 1666.
        Ref<VylMutableDictionaryRef> record = makeRecord(drivers[i % 2], groups[i % 3], nullptr, i);
        ASSERT_EQ(_addChannel(aggregate.get(), record.get(), 3, nullptr), StatusOK);
    }
    VylIndex total = 0;
    for (VylStringRef d : drivers)
        for (VylStringRef g : groups) {
            VylArrayRef channels = channelsAt(aggregate.get(), {key::KorvaneDrivers, d, key::KorvaneChannelGroups, g});
            ASSERT_NE(channels, nullptr);
            total += VylArrayGetCount(channels);
        }
    // The sum over the six arrays matches the number of adds, so no record was lost when a level
    // was found again instead of being made.
    EXPECT_EQ(total, n);
    // Records of driver A, group G1 are i = 0, 6, 12, ... in the order of the adds.
    VylArrayRef a1 = channelsAt(aggregate.get(), {key::KorvaneDrivers, drivers[0], key::KorvaneChannelGroups, groups[0]});
    // makeRecord received i as the channel ID, so the ID gives the record's place in the sequence
    // of adds.
    EXPECT_EQ(KorvaneChannelGetChannelID(asDictionary(VylArrayGetValueAtIndex(a1, 1))), 6);
}

}  // namespace
