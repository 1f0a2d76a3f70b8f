// The traversal engine: walk order, result arithmetic, pruning in place, counting, merging,
// cloning, the comparison walk's pairing, malformed aggregates and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "channels/channels.h"
#include "support/leak_check.h"

namespace {

using vyl::Ref;
namespace key = korvane::key;

// Walks return this value itself, not ORed with bits gathered before it, when they meet a null
// callback with a record to visit, a malformed level or, in a prune, an array they can't change.
constexpr int32_t Abort = korvane::IterResultAbort;
constexpr uint64_t SimpleType = 0x0000000100010001ull;  // format 1, category 1, one element

// The Ref takes over the reference that the create call returns, so callers need no release. Two
// calls with equal text give separate string objects, which works for dictionary keys because
// lookups go by content.
Ref<VylStringRef> str(const char *text) {
    return Ref<VylStringRef>(VylStringCreateWithCString(nullptr, text, kVylStringEncodingUTF8));
}

// ASSERT_TRUE returns from this helper only, so the calling test runs on after a failure. The
// dictionary keeps its own reference to the number, and the local one ends with the function.
void setInt(VylMutableDictionaryRef dict, const void *k, int64_t value) {
    Ref<VylNumberRef> number(korvane::createInt64(value));
    ASSERT_TRUE(VylDictionarySetValue(dict, k, number.get()));
}

// A channel record built by hand: "DriverID", "DriverName" (unless null) and a legend channel.
Ref<VylMutableDictionaryRef> makeRecord(int64_t driverID, const char *driverName, int64_t channelID,
                                        uint64_t type = SimpleType) {
    // The checks in this function are EXPECT_TRUE because the ASSERT macros return without a
    // value, which a function that returns a Ref can't do.
    Ref<VylMutableDictionaryRef> record(VylDictionaryCreateMutable(nullptr, 0));
    Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, 2));
    Ref<VylNumberRef> id(korvane::createInt64(channelID));
    // The type word is unsigned but numbers are stored as int64_t. The cast keeps the bits, so the
    // same word can be read back.
    Ref<VylNumberRef> word(korvane::createInt64(static_cast<int64_t>(type)));
    // Order matters in the legend: the channel ID at index 0, the type word at index 1. A later
    // comparison test makes the type unreadable by replacing index 1.
    EXPECT_TRUE(VylArrayAppendValue(legend.get(), id.get()));
    EXPECT_TRUE(VylArrayAppendValue(legend.get(), word.get()));
    EXPECT_TRUE(VylDictionarySetValue(record.get(), key::LegendChannel, legend.get()));
    setInt(record.get(), key::DriverID, driverID);
    // A null name leaves the key out altogether, which is how a test gets a record that can't be
    // placed under a driver.
    if (driverName) {
        Ref<VylStringRef> name = str(driverName);
        EXPECT_TRUE(VylDictionarySetValue(record.get(), key::DriverName, name.get()));
    }
    return record;
}

// Gives a record one 64-byte raw element that matches its identity.
void addRawElements(VylMutableDictionaryRef record, int64_t driverID, int64_t channelID,
                    uint64_t type = SimpleType) {
    // The buffer starts zeroed, so the words not written below are 0. The driver ID, channel ID
    // and type must equal those given to makeRecord, or the element would describe another channel
    // than its record.
    uint8_t bytes[korvane::ElementSize] = {};
    std::memcpy(bytes + korvane::ElementDriverID, &driverID, 8);
    std::memcpy(bytes + korvane::ElementChannelID, &channelID, 8);
    std::memcpy(bytes + korvane::ElementChannelType, &type, 8);
    // A recognisable value in the first word: the comparison test expects a paired copy to show
    // NoValue there instead of this 42.
    const int64_t value = 42;
    std::memcpy(bytes + korvane::ElementWord0, &value, 8);
    Ref<VylDataRef> data(VylDataCreate(nullptr, bytes, sizeof bytes));
    ASSERT_TRUE(VylDictionarySetValue(record, key::RawElements, data.get()));
}

// A bare level has no query options entry, unlike the result of KorvaneCreateAggregate. Tests that
// count the keys of a root or check for absent options depend on that difference.
Ref<VylMutableDictionaryRef> newLevel() {
    return Ref<VylMutableDictionaryRef>(VylDictionaryCreateMutable(nullptr, 0));
}

// The "KorvaneChannels" array of a level, made when absent.
VylMutableArrayRef channelsOf(VylMutableDictionaryRef level) {
    // The result is borrowed. It stays valid after the local Ref is gone only because the level
    // holds the array, so don't use it after the array has been removed from the level.
    if (auto found = korvane::asMutableArray(VylDictionaryGetValue(level, key::KorvaneChannels)))
        return found;
    Ref<VylMutableArrayRef> array(VylArrayCreateMutable(nullptr, 0));
    EXPECT_TRUE(VylDictionarySetValue(level, key::KorvaneChannels, array.get()));
    return array.get();
}

// The level `name` of the container `container` of `level`, both made when absent.
VylMutableDictionaryRef sublevel(VylMutableDictionaryRef level, VylStringRef container,
                                 const char *name) {
    // Works in two steps, container first and then the named level in it, and returns a borrowed
    // pointer owned by the container. Repeated calls with the same names find the same level, so
    // tests can call it once per record and still fill one array.
    auto box = korvane::asMutableDictionary(VylDictionaryGetValue(level, container));
    if (!box) {
        Ref<VylMutableDictionaryRef> made = newLevel();
        EXPECT_TRUE(VylDictionarySetValue(level, container, made.get()));
        box = made.get();
    }
    Ref<VylStringRef> k = str(name);
    if (auto found = korvane::asMutableDictionary(VylDictionaryGetValue(box, k.get()))) return found;
    Ref<VylMutableDictionaryRef> made = newLevel();
    EXPECT_TRUE(VylDictionarySetValue(box, k.get(), made.get()));
    return made.get();
}

void put(VylMutableDictionaryRef level, VylDictionaryRef record) {
    ASSERT_TRUE(VylArrayAppendValue(channelsOf(level), record));
}

// Counts only the array directly in this level. Records in nested driver or group levels aren't
// included, unlike with KorvaneGetChannelCount.
VylIndex countAt(VylDictionaryRef level) {
    return VylArrayGetCount(korvane::asArray(VylDictionaryGetValue(level, key::KorvaneChannels)));
}

// Looks up without creating anything, in contrast to sublevel. Null means that the container is
// absent, that it has no such name, or that the entry is not a dictionary, so a null result alone
// doesn't tell which of them holds.
VylDictionaryRef levelAt(VylDictionaryRef level, VylStringRef container, const char *name) {
    Ref<VylStringRef> k = str(name);
    auto box = korvane::asDictionary(VylDictionaryGetValue(level, container));
    return box ? korvane::asDictionary(VylDictionaryGetValue(box, k.get())) : nullptr;
}

// The text pointer belongs to the reason string, which is released on return, so the text is
// copied into a std::string first. If no direct pointer is available the result is empty, and a
// comparison with the expected reason then fails.
std::string reasonOf(VylErrorRef error) {
    Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
    const char *text = VylStringGetCStringPtr(reason.get(), kVylStringEncodingUTF8);
    return text ? text : "";
}

// Adds nothing to its base. Objects made in these tests are held in a Ref or released by hand, as
// the error objects are.
class TraversalTest : public korvane_test::LeakCheckTest {};

// The records a full walk of `root` visits, in order; the walk must end with 0.
std::vector<VylDictionaryRef> walkOrder(VylDictionaryRef root) {
    // The vector holds plain pointers without references. They are good for as long as `root`, or
    // the test, keeps the records alive.
    std::vector<VylDictionaryRef> seen;
    EXPECT_EQ(KorvaneIterate(root, [&](VylMutableDictionaryRef record) {
                  seen.push_back(record);
                  return 0;
              }),
              0);
    return seen;
}

// ---- Walk order and results ---------------------------------------------------------------

// Root [r0, r1]; driver level D [r2, r3, r4] whose group level DG holds [r5]; root group level
// G [r6]. The driver level is walked whole, its own groups included, before the root groups.
struct Tree {
    // The records are held here as well as in the tree, so a test can still compare pointers with
    // at(i) after a walk has removed or left out a record.
    Ref<VylMutableDictionaryRef> root = newLevel();
    std::vector<Ref<VylMutableDictionaryRef>> records;

    Tree() {
        // The channel ID equals the index in `records`, and the indexes follow the expected walk
        // order. A failed order check can therefore be read directly as a sequence of numbers.
        for (int i = 0; i < 7; ++i) records.push_back(makeRecord(1, "D", i));
        put(root.get(), records[0].get());
        put(root.get(), records[1].get());
        VylMutableDictionaryRef d = sublevel(root.get(), key::KorvaneDrivers, "D");
        for (int i = 2; i < 5; ++i) put(d, records[i].get());
        put(sublevel(d, key::KorvaneChannelGroups, "DG"), records[5].get());
        put(sublevel(root.get(), key::KorvaneChannelGroups, "G"), records[6].get());
    }
    VylDictionaryRef at(size_t i) const { return records[i].get(); }
};

// The expected order is 0 to 6: the root array (0, 1), driver D (2, 3, 4), the group inside D (5),
// then the root group (6). If the root groups came before D's own groups, 6 would precede 5. The
// count is 2 + 3 + 1 + 1 = 7.
TEST_F(TraversalTest, VisitsArrayThenDriversThenGroupsRecursively) {
    Tree tree;
    const std::vector<VylDictionaryRef> seen = walkOrder(tree.root.get());
    std::vector<VylDictionaryRef> expected;
    for (size_t i = 0; i < 7; ++i) expected.push_back(tree.at(i));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(KorvaneGetChannelCount(tree.root.get()), 7);
}

// Uses a created aggregate instead of a bare level, so its options entry sits beside the level
// keys and must not disturb the walk. The count goes from 0 when empty to 2 + 3 + 1 = 6.
TEST_F(TraversalTest, SixRecordAggregateCountsSix) {
    Ref<VylMutableDictionaryRef> agg(KorvaneCreateAggregate(0));
    EXPECT_EQ(KorvaneGetChannelCount(agg.get()), 0);
    std::vector<Ref<VylMutableDictionaryRef>> r;
    for (int i = 0; i < 6; ++i) r.push_back(makeRecord(1, "D", i));
    put(agg.get(), r[0].get());
    put(agg.get(), r[1].get());
    VylMutableDictionaryRef d = sublevel(agg.get(), key::KorvaneDrivers, "D");
    for (int i = 2; i < 5; ++i) put(d, r[i].get());
    put(sublevel(agg.get(), key::KorvaneChannelGroups, "G"), r[5].get());
    const std::vector<VylDictionaryRef> seen = walkOrder(agg.get());
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[i], r[i].get()) << i;
    EXPECT_EQ(KorvaneGetChannelCount(agg.get()), 6);
}

// The order of names inside a container is not fixed, so A before B and B before A are both
// accepted. What must hold is that the records of one driver come together and in array order, and
// that the group record comes last.
TEST_F(TraversalTest, EachLevelOfAContainerIsWalkedWhole) {
    Ref<VylMutableDictionaryRef> root = newLevel();
    std::vector<Ref<VylMutableDictionaryRef>> r;
    for (int i = 0; i < 5; ++i) r.push_back(makeRecord(1, "D", i));
    put(sublevel(root.get(), key::KorvaneDrivers, "A"), r[0].get());
    put(sublevel(root.get(), key::KorvaneDrivers, "A"), r[1].get());
    put(sublevel(root.get(), key::KorvaneDrivers, "B"), r[2].get());
    put(sublevel(root.get(), key::KorvaneDrivers, "B"), r[3].get());
    put(sublevel(root.get(), key::KorvaneChannelGroups, "G"), r[4].get());
    const std::vector<VylDictionaryRef> seen = walkOrder(root.get());
    const std::vector<VylDictionaryRef> ab{r[0].get(), r[1].get(), r[2].get(), r[3].get(), r[4].get()};
    const std::vector<VylDictionaryRef> ba{r[2].get(), r[3].get(), r[0].get(), r[1].get(), r[4].get()};
    EXPECT_TRUE(seen == ab || seen == ba);
}

// When a callback result stops the walk, `calls` is smaller than the number of entries in
// `returns`, and the remaining entries are never used.
struct ResultCase {
    const char *name;
    std::vector<int32_t> returns;  // what the callback returns for each record of one array
    int32_t expected;
    size_t calls;
};

TEST_F(TraversalTest, ResultsCombineAndStopWithinOneArray) {
    // Results without bit 0 are ORed: 0 | 2 | 0x10 = 0x12. A result with bit 0 set stops the array
    // and replaces what was gathered: {2, 1, 4} gives 1, not 3, after two calls, and {4, 2, 0x101}
    // gives 0x101, not 0x107. Bits with no meaning to the walk come through unchanged.
    const ResultCase cases[] = {
        {"or of non-stopping", {0, 2, 0x10}, 0x12, 3},
        {"stop at second of five", {0, 1, 0, 0, 0}, 1, 2},
        {"0x11 at second of five", {0, 0x11, 0, 0, 0}, 0x11, 2},
        {"stop result alone", {2, 1, 4}, 1, 2},
        {"stop at last", {4, 2, 0x101}, 0x101, 3},
        {"other bits pass through", {0x40000000, 8}, 0x40000008, 2},
    };
    for (const ResultCase &c : cases) {
        Ref<VylMutableDictionaryRef> root = newLevel();
        std::vector<Ref<VylMutableDictionaryRef>> records;
        for (size_t i = 0; i < c.returns.size(); ++i) {
            records.push_back(makeRecord(1, "D", static_cast<int64_t>(i)));
            put(root.get(), records.back().get());
        }
        // The counter is also the index into `returns`, so the nth call gives the nth result, and
        // its final value shows where the walk stopped.
        size_t calls = 0;
        const int32_t result = KorvaneIterate(root.get(), [&](VylMutableDictionaryRef) {
            return c.returns[calls++];
        });
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

TEST_F(TraversalTest, StopInsideADriverLevelEndsTheWholeWalk) {
    Ref<VylMutableDictionaryRef> root = newLevel();
    Ref<VylMutableDictionaryRef> first = makeRecord(1, "A", 0);
    put(root.get(), first.get());
    std::vector<Ref<VylMutableDictionaryRef>> drivers;
    for (int i = 0; i < 2; ++i) {
        drivers.push_back(makeRecord(i + 2, "x", 10 + i));
        // Both drivers get two records: C holds channels 10 and 20, B holds 11 and 21. Since
        // either driver may be walked first, the first record of both must cause the stop, and the
        // checks below don't say which one it was.
        put(sublevel(root.get(), key::KorvaneDrivers, i ? "B" : "C"), drivers.back().get());
        drivers.push_back(makeRecord(i + 2, "x", 20 + i));
        put(sublevel(root.get(), key::KorvaneDrivers, i ? "B" : "C"), drivers.back().get());
    }
    Ref<VylMutableDictionaryRef> grouped = makeRecord(1, "A", 30);
    put(sublevel(root.get(), key::KorvaneChannelGroups, "G"), grouped.get());

    std::vector<VylDictionaryRef> seen;
    const int32_t result = KorvaneIterate(root.get(), [&](VylMutableDictionaryRef rec) {
        seen.push_back(rec);
        // The root record gives 4; the first record of a driver level stops.
        return rec == first.get() ? 4 : 1;
    });
    EXPECT_EQ(result, 5);  // the root array's 4, ORed with the driver container's stop
    // Two of the six records are visited: the root one and the first of whichever driver came
    // first. The second record of that driver, the other driver and the group are not reached, so
    // a stop ends the outer walks too and not just its own array.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], first.get());
    EXPECT_NE(seen[1], grouped.get());
}

TEST_F(TraversalTest, LevelKeysMadeAtRunTimeAreWalkedLikeTheConstantOnes) {
    // Keys equal in content to the library's keys but other string objects, next to a key of
    // no meaning to the walk.
    Ref<VylMutableDictionaryRef> root = newLevel();
    Ref<VylMutableDictionaryRef> a = makeRecord(1, "D", 1), b = makeRecord(1, "D", 2);
    Ref<VylStringRef> channelsKey = str("KorvaneChannels"), driversKey = str("KorvaneDrivers"),
                      extra = str("Extra"), d = str("D");
    Ref<VylMutableArrayRef> rootArray(VylArrayCreateMutable(nullptr, 1));
    ASSERT_TRUE(VylArrayAppendValue(rootArray.get(), a.get()));
    ASSERT_TRUE(VylDictionarySetValue(root.get(), channelsKey.get(), rootArray.get()));
    // The value is a string, which would abort the walk under one of its own keys. The walk must
    // therefore look up only the keys it knows and not check the other entries of a level.
    ASSERT_TRUE(VylDictionarySetValue(root.get(), extra.get(), extra.get()));
    Ref<VylMutableDictionaryRef> box = newLevel(), driver = newLevel();
    // The inner level uses the library's constant key while the root uses the run-time ones, so
    // one walk meets both kinds.
    put(driver.get(), b.get());
    ASSERT_TRUE(VylDictionarySetValue(box.get(), d.get(), driver.get()));
    ASSERT_TRUE(VylDictionarySetValue(root.get(), driversKey.get(), box.get()));
    std::vector<VylDictionaryRef> seen;
    EXPECT_EQ(KorvaneIterate(root.get(), [&](VylMutableDictionaryRef r) {
                  seen.push_back(r);
                  return 0;
              }),
              0);
    EXPECT_EQ(seen, (std::vector<VylDictionaryRef>{a.get(), b.get()}));
}

TEST_F(TraversalTest, NullCallbackAbortsOnlyWhenThereIsARecord) {
    // The null callback is noticed when a record is to be passed to it, not on entry. With seven
    // records both walks abort, and with none they have nothing to call and end with 0.
    Tree tree;
    EXPECT_EQ(KorvaneIterate(tree.root.get(), nullptr, nullptr), Abort);
    EXPECT_EQ(KorvanePrune(tree.root.get(), nullptr, nullptr), Abort);
    EXPECT_EQ(KorvaneGetChannelCount(tree.root.get()), 7);  // nothing was removed

    Ref<VylMutableDictionaryRef> empty(KorvaneCreateAggregate(0));
    EXPECT_EQ(KorvaneIterate(empty.get(), nullptr, nullptr), 0);
    // Now the array exists but is empty. That must count as no record just as a missing array
    // does, so the result stays 0.
    channelsOf(empty.get());
    EXPECT_EQ(KorvaneIterate(empty.get(), nullptr, nullptr), 0);
}

TEST_F(TraversalTest, CallbackGetsTheAggregatesOwnRecordAndItsContext) {
    Ref<VylMutableDictionaryRef> root = newLevel();
    Ref<VylMutableDictionaryRef> record = makeRecord(1, "D", 5);
    put(root.get(), record.get());
    struct Seen {
        VylMutableDictionaryRef record = nullptr;
        int calls = 0;
    } seen;
    // A lambda without captures converts to a plain function pointer, so its state has to travel
    // through the context pointer. The record passed must be the same object that was put in the
    // array, not a copy, because callbacks may change it in place.
    auto fn = [](void *context, VylMutableDictionaryRef r) noexcept -> int32_t {
        auto *s = static_cast<Seen *>(context);
        s->record = r;
        ++s->calls;
        return 0;
    };
    EXPECT_EQ(KorvaneIterate(root.get(), fn, &seen), 0);
    EXPECT_EQ(seen.record, record.get());
    EXPECT_EQ(seen.calls, 1);
}

// ---- Prune -----------------------------------------------------------------------------------

TEST_F(TraversalTest, PruneRemovesEmptiedGroupLevelAndContainerKeepsQueryOpts) {
    Ref<VylMutableDictionaryRef> agg(KorvaneCreateAggregate(korvane::QueryOptByGroup));
    Ref<VylStringRef> d = str("D"), g = str("G"), h = str("H");
    // Channels 0 and 1 go to group G and 2 to H. Channel 9, added below without a group, lands in
    // the root array even though the aggregate sorts by group. The three prunes then empty G, H
    // and the root array in turn.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KorvaneAddChannelDescription(agg.get(), 1, d.get(), i, SimpleType, nullptr,
                                               i < 2 ? g.get() : h.get(), nullptr, nullptr, nullptr),
                  0);
    ASSERT_EQ(KorvaneAddChannelDescription(agg.get(), 1, d.get(), 9, SimpleType, nullptr, nullptr,
                                           nullptr, nullptr, nullptr),
              0);
    auto inGroup = [](VylMutableDictionaryRef r, const char *group) {
        // A record without a group gives a null name here, so the text is checked before strcmp.
        // Such a record then matches no group and is kept by the first two prunes.
        VylStringRef name = KorvaneChannelGetGroup(r);
        const char *text = name ? VylStringGetCStringPtr(name, kVylStringEncodingUTF8) : nullptr;
        return text && std::strcmp(text, group) == 0;
    };
    int calls = 0;
    EXPECT_EQ(KorvanePrune(agg.get(), [&](VylMutableDictionaryRef r) {
                  ++calls;
                  return inGroup(r, "G") ? 0x10 : 0;
              }),
              0x10);
    // All four records are visited although two are removed on the way. Emptying G removes that
    // level alone, and the container stays because H is still in it.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(levelAt(agg.get(), key::KorvaneChannelGroups, "G"), nullptr);
    ASSERT_NE(levelAt(agg.get(), key::KorvaneChannelGroups, "H"), nullptr);
    EXPECT_EQ(KorvaneGetChannelCount(agg.get()), 2);

    EXPECT_EQ(KorvanePrune(agg.get(), [&](VylMutableDictionaryRef r) { return inGroup(r, "H") ? 0x10 : 0; }),
              0x10);
    // H was the last level, so the container goes with it. Leaving it behind would make the
    // aggregate malformed, since a walk aborts on a container with no entries.
    EXPECT_FALSE(VylDictionaryContainsKey(agg.get(), key::KorvaneChannelGroups));
    EXPECT_EQ(countAt(agg.get()), 1);

    EXPECT_EQ(KorvanePrune(agg.get(), [](VylMutableDictionaryRef) { return 0x10; }), 0x10);
    // Only the options entry is left, so the emptied aggregate is still valid and records added
    // later would be sorted by the same options.
    EXPECT_EQ(VylDictionaryGetCount(agg.get()), 1);
    EXPECT_TRUE(VylDictionaryContainsKey(agg.get(), key::QueryOpts));
    EXPECT_EQ(korvane::_getAggregateOpts(agg.get()), korvane::QueryOptByGroup);
}

TEST_F(TraversalTest, PruneRemovesEmptiedSubgroupButKeepsTheGroupsOwnRecords) {
    Ref<VylMutableDictionaryRef> root = newLevel();
    Ref<VylMutableDictionaryRef> own = makeRecord(1, "D", 1), sub = makeRecord(1, "D", 2);
    VylMutableDictionaryRef g = sublevel(root.get(), key::KorvaneChannelGroups, "G");
    put(g, own.get());
    // The subgroup S lives in G's own container of groups, one level below the root's. Its only
    // record is dropped, so S and that container go, while G stays because its own array still
    // holds a record.
    put(sublevel(g, key::KorvaneChannelGroups, "S"), sub.get());
    EXPECT_EQ(KorvanePrune(root.get(), [&](VylMutableDictionaryRef r) { return r == sub.get() ? 0x10 : 0; }),
              0x10);
    // The pointer is compared, not just the presence: the level must be the same object, pruned in
    // place and not rebuilt.
    ASSERT_EQ(levelAt(root.get(), key::KorvaneChannelGroups, "G"), g);
    EXPECT_FALSE(VylDictionaryContainsKey(g, key::KorvaneChannelGroups));
    EXPECT_EQ(countAt(g), 1);
}

struct PruneCase {
    const char *name;
    std::vector<int32_t> returns;
    int32_t expected;
    size_t calls;
    std::vector<int> left;  // indexes of the records still in the array
};

TEST_F(TraversalTest, PruneRemovesOnlyForExactlyDropAndWalksOnFromTheSameIndex) {
    // A record is removed only when the result is exactly 0x10. 0x12 adds its bits and keeps the
    // record, and 0x11 has the stop bit, so it stops and keeps. {0x10, 1, 0x10} gives 1, since a
    // stop replaces the gathered bits, and leaves records 1 and 2. {0x10, 4, 0x10} gives 0x10 | 4
    // = 0x14.
    const PruneCase cases[] = {
        {"drop middle", {0, 0x10, 0}, 0x10, 3, {0, 2}},
        {"0x12 keeps", {0, 0x12, 0}, 0x12, 3, {0, 1, 2}},
        {"0x11 keeps and stops", {0, 0x11, 0}, 0x11, 2, {0, 1, 2}},
        {"consecutive drops", {0x10, 0x10, 0, 0x10}, 0x10, 4, {2}},
        {"drop then stop", {0x10, 1, 0x10}, 1, 2, {1, 2}},
        {"or of drops and bits", {0x10, 4, 0x10}, 0x14, 3, {1}},
    };
    for (const PruneCase &c : cases) {
        Ref<VylMutableDictionaryRef> root = newLevel();
        std::vector<Ref<VylMutableDictionaryRef>> records;
        for (size_t i = 0; i < c.returns.size(); ++i) {
            records.push_back(makeRecord(1, "D", static_cast<int64_t>(i)));
            put(root.get(), records.back().get());
        }
        std::vector<VylDictionaryRef> seen;
        const int32_t result = KorvanePrune(root.get(), [&](VylMutableDictionaryRef r) {
            seen.push_back(r);
            // The record has just been added to `seen`, so the index of this call is the size less
            // one.
            return c.returns[seen.size() - 1];
        });
        EXPECT_EQ(result, c.expected) << c.name;
        ASSERT_EQ(seen.size(), c.calls) << c.name;
        // The records must be seen in their original order with none skipped or repeated. After a
        // removal the next record takes the freed index, so a walk that still moved on by one
        // would miss it, as in the case with consecutive drops.
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], records[i].get()) << c.name;
        VylArrayRef array = korvane::asArray(VylDictionaryGetValue(root.get(), key::KorvaneChannels));
        // The cases all leave at least one record. An array emptied completely would be removed
        // from its level, and there would be nothing to count here.
        ASSERT_EQ(VylArrayGetCount(array), static_cast<VylIndex>(c.left.size())) << c.name;
        for (size_t i = 0; i < c.left.size(); ++i)
            EXPECT_EQ(VylArrayGetValueAtIndex(array, i), records[c.left[i]].get()) << c.name;
    }
}

TEST_F(TraversalTest, PruneAbortKeepsTheRemovalsBeforeItAndTheRestInOrder) {
    // [a, b, "text", c]: a is dropped, b kept, then the string aborts the walk.
    Ref<VylMutableDictionaryRef> root = newLevel();
    Ref<VylMutableDictionaryRef> a = makeRecord(1, "D", 1), b = makeRecord(1, "D", 2), c = makeRecord(1, "D", 3);
    Ref<VylStringRef> text = str("text");
    for (const void *v : {static_cast<const void *>(a.get()), static_cast<const void *>(b.get()),
                          static_cast<const void *>(text.get()), static_cast<const void *>(c.get())})
        ASSERT_TRUE(VylArrayAppendValue(channelsOf(root.get()), v));
    // The 0x10 of the dropped record doesn't show in the result, because the abort replaces it.
    // The removal itself stands, so an aborted prune can leave an aggregate changed.
    EXPECT_EQ(KorvanePrune(root.get(), [&](VylMutableDictionaryRef r) { return r == a.get() ? 0x10 : 0; }), Abort);
    VylArrayRef array = korvane::asArray(VylDictionaryGetValue(root.get(), key::KorvaneChannels));
    // Three entries must remain with no gap and no duplicate. The string that caused the abort and
    // the record behind it, which was never visited, keep their places.
    ASSERT_EQ(VylArrayGetCount(array), 3);
    EXPECT_EQ(VylArrayGetValueAtIndex(array, 0), b.get());
    EXPECT_EQ(VylArrayGetValueAtIndex(array, 1), text.get());
    EXPECT_EQ(VylArrayGetValueAtIndex(array, 2), c.get());
    EXPECT_EQ(VylGetRetainCount(b.get()), 2);  // held once by the array, once here
}

TEST_F(TraversalTest, PruneOfEveryOtherRecordOfALongArrayKeepsTheOthersInOrder) {
    constexpr int Count = 20000;
    Ref<VylMutableDictionaryRef> root = newLevel();
    std::vector<Ref<VylMutableDictionaryRef>> records;
    for (int i = 0; i < Count; ++i) {
        records.push_back(makeRecord(1, "D", i));
        put(root.get(), records.back().get());
    }
    int calls = 0;
    // Even calls drop and odd calls keep, so of 20000 records the 10000 with odd indexes remain:
    // entry i of the result is record 2 * i + 1.
    EXPECT_EQ(KorvanePrune(root.get(), [&](VylMutableDictionaryRef) { return calls++ % 2 ? 0 : 0x10; }), 0x10);
    EXPECT_EQ(calls, Count);
    VylArrayRef array = korvane::asArray(VylDictionaryGetValue(root.get(), key::KorvaneChannels));
    ASSERT_EQ(VylArrayGetCount(array), Count / 2);
    for (int i = 0; i < Count / 2; ++i) {
        ASSERT_EQ(VylArrayGetValueAtIndex(array, i), records[2 * i + 1].get()) << i;
        // Retain counts show that entries were moved and not lost or held twice: a kept record has
        // one reference from the array and one from `records`, a dropped one only the latter.
        ASSERT_EQ(VylGetRetainCount(records[2 * i + 1].get()), 2) << i;
        ASSERT_EQ(VylGetRetainCount(records[2 * i].get()), 1) << i;
    }
}

TEST_F(TraversalTest, PruneRemovesAnEmptyChannelsArrayWithoutCallingBack) {
    Ref<VylMutableDictionaryRef> agg(KorvaneCreateAggregate(0));
    channelsOf(agg.get());
    int calls = 0;
    // An array that was empty from the start is cleaned up like one the prune has emptied.
    // Removing it sets no bit in the result, so 0 doesn't mean that the aggregate is unchanged.
    EXPECT_EQ(KorvanePrune(agg.get(), [&](VylMutableDictionaryRef) { return ++calls, 0; }), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(VylDictionaryContainsKey(agg.get(), key::KorvaneChannels));
    EXPECT_TRUE(VylDictionaryContainsKey(agg.get(), key::QueryOpts));
}

TEST_F(TraversalTest, PruneStopLeavesEmptiedLevelsInPlace) {
    // The driver level is emptied, then the group walk stops: the driver level stays, empty.
    Ref<VylMutableDictionaryRef> root = newLevel();
    Ref<VylMutableDictionaryRef> a = makeRecord(1, "D", 1), b = makeRecord(1, "D", 2);
    VylMutableDictionaryRef d = sublevel(root.get(), key::KorvaneDrivers, "D");
    put(d, a.get());
    put(sublevel(root.get(), key::KorvaneChannelGroups, "G"), b.get());
    // Drivers are walked before groups, so `a` is dropped first and `b` then stops the walk.
    // Across containers the results are ORed, 0x10 | 1 = 0x11, whereas inside one array the stop
    // would have replaced the 0x10.
    EXPECT_EQ(KorvanePrune(root.get(), [&](VylMutableDictionaryRef r) { return r == a.get() ? 0x10 : 1; }),
              0x11);
    // levelAt gives null both when only D is gone and when the whole drivers container is, so this
    // check leaves open which of the two happened.
    EXPECT_EQ(levelAt(root.get(), key::KorvaneDrivers, "D"), nullptr);  // its walk ended well
    EXPECT_EQ(countAt(levelAt(root.get(), key::KorvaneChannelGroups, "G")), 1);
}

TEST_F(TraversalTest, PruneOfAnImmutableArrayAborts) {
    Ref<VylMutableDictionaryRef> root = newLevel();
    Ref<VylMutableDictionaryRef> a = makeRecord(1, "D", 1), b = makeRecord(1, "D", 2);
    const void *values[] = {a.get(), b.get()};
    Ref<VylArrayRef> fixed(VylArrayCreate(nullptr, values, 2));
    ASSERT_TRUE(VylDictionarySetValue(root.get(), key::KorvaneChannels, fixed.get()));
    int calls = 0;
    // The array turns out to be immutable at the first removal, not before: the callback runs
    // once, asks for the drop and the prune then aborts.
    EXPECT_EQ(KorvanePrune(root.get(), [&](VylMutableDictionaryRef) { return ++calls, 0x10; }), Abort);
    EXPECT_EQ(calls, 1);
}

// ---- Malformed aggregates -----------------------------------------------------------------

TEST_F(TraversalTest, MalformedAggregatesAbort) {
    // The cases share this record and the other values, but a new root is built for each case, so
    // no damage carries over from one to the next.
    Ref<VylMutableDictionaryRef> rec = makeRecord(1, "D", 1);
    Ref<VylStringRef> text = str("text");
    Ref<VylNumberRef> number(korvane::createInt64(3));
    Ref<VylMutableDictionaryRef> emptyBox = newLevel();
    using Build = void (*)(VylMutableDictionaryRef root, VylDictionaryRef rec, VylTypeRef text,
                           VylTypeRef number, VylTypeRef emptyBox);
    struct Case {
        const char *name;
        Build build;
    };
    const Case cases[] = {
        {"channels is a string",
         [](VylMutableDictionaryRef root, VylDictionaryRef, VylTypeRef t, VylTypeRef, VylTypeRef) {
             VylDictionarySetValue(root, key::KorvaneChannels, t);
         }},
        {"element not a dictionary",
         [](VylMutableDictionaryRef root, VylDictionaryRef r, VylTypeRef t, VylTypeRef, VylTypeRef) {
             put(root, r);
             VylArrayAppendValue(channelsOf(root), t);
         }},
        {"drivers is a string",
         [](VylMutableDictionaryRef root, VylDictionaryRef r, VylTypeRef t, VylTypeRef, VylTypeRef) {
             put(root, r);
             VylDictionarySetValue(root, key::KorvaneDrivers, t);
         }},
        {"groups is a number",
         [](VylMutableDictionaryRef root, VylDictionaryRef r, VylTypeRef, VylTypeRef n, VylTypeRef) {
             put(root, r);
             VylDictionarySetValue(root, key::KorvaneChannelGroups, n);
         }},
        {"empty drivers container",
         [](VylMutableDictionaryRef root, VylDictionaryRef r, VylTypeRef, VylTypeRef, VylTypeRef box) {
             put(root, r);
             // A container without entries is malformed, not just empty. This is why a prune has
             // to remove a container together with its last level.
             VylDictionarySetValue(root, key::KorvaneDrivers, box);
         }},
        {"container of entries that are all skipped",
         [](VylMutableDictionaryRef root, VylDictionaryRef r, VylTypeRef t, VylTypeRef n, VylTypeRef) {
             Ref<VylMutableDictionaryRef> box = newLevel();
             VylDictionarySetValue(box.get(), n, r);  // key not a string
             VylDictionarySetValue(box.get(), t, t);  // value not a dictionary
             // Both entries would be skipped singly without harm, but then the container yields no
             // level at all and counts as an empty one. With one usable level beside them the walk
             // succeeds, as the next test shows.
             VylDictionarySetValue(root, key::KorvaneChannelGroups, box.get());
         }},
        {"nested channels is a number",
         [](VylMutableDictionaryRef root, VylDictionaryRef, VylTypeRef, VylTypeRef n, VylTypeRef) {
             // The broken array sits one level down. The abort has to come up through the drivers
             // container and become the result of the root walk.
             VylDictionarySetValue(sublevel(root, key::KorvaneDrivers, "D"), key::KorvaneChannels, n);
         }},
    };
    for (const Case &c : cases) {
        Ref<VylMutableDictionaryRef> root = newLevel();
        c.build(root.get(), rec.get(), text.get(), number.get(), emptyBox.get());
        // The callback gives 0, so the abort can only come from the structure. The other walks
        // below take the same broken root and report the failure in their own way: -1 from the
        // count, null from clone and comparison.
        EXPECT_EQ(KorvaneIterate(root.get(), [](VylMutableDictionaryRef) { return 0; }), Abort) << c.name;
        EXPECT_EQ(KorvaneGetChannelCount(root.get()), -1) << c.name;
        auto keep = [](VylMutableDictionaryRef, VylMutableDictionaryRef) { return 0; };
        EXPECT_EQ(korvane::cloneAggregate(root.get(), korvane::cloneCallback(keep)), nullptr) << c.name;
        auto pair = [](VylMutableDictionaryRef, VylMutableDictionaryRef, VylMutableDictionaryRef) { return 0; };
        EXPECT_EQ(korvane::compareAggregates(root.get(), root.get(), korvane::compareCallback(pair)), nullptr)
            << c.name;
        Ref<VylMutableDictionaryRef> destination(KorvaneCreateAggregate(0));
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneMergeChannels(destination.get(), root.get(), &error), Abort) << c.name;
        // A malformed source gives an abort without an error object. Callers of the merge can't
        // rely on an error being set whenever the result is nonzero.
        EXPECT_EQ(error, nullptr) << c.name;
        // The prune comes last because it changes the aggregate in place, and the walks above need
        // the root as it was built.
        EXPECT_EQ(KorvanePrune(root.get(), [](VylMutableDictionaryRef) { return 0; }), Abort) << c.name;
    }
}

TEST_F(TraversalTest, SkippedContainerEntriesAreNoFailure) {
    Ref<VylMutableDictionaryRef> root = newLevel();
    Ref<VylMutableDictionaryRef> a = makeRecord(1, "D", 1);
    put(sublevel(root.get(), key::KorvaneDrivers, "D"), a.get());
    auto box = korvane::asMutableDictionary(VylDictionaryGetValue(root.get(), key::KorvaneDrivers));
    Ref<VylNumberRef> number(korvane::createInt64(3));
    Ref<VylStringRef> other = str("other");
    // Two entries to be skipped are added beside the real level D: one whose key is a number, one
    // whose value is a number. The count stays 1.
    ASSERT_TRUE(VylDictionarySetValue(box, number.get(), a.get()));
    ASSERT_TRUE(VylDictionarySetValue(box, other.get(), number.get()));
    EXPECT_EQ(KorvaneGetChannelCount(root.get()), 1);
    auto keep = [](VylMutableDictionaryRef, VylMutableDictionaryRef) { return 0; };
    Ref<VylMutableDictionaryRef> clone(korvane::cloneAggregate(root.get(), korvane::cloneCallback(keep)));
    ASSERT_TRUE(clone);
    auto clonedBox = korvane::asDictionary(VylDictionaryGetValue(clone.get(), key::KorvaneDrivers));
    // The clone takes over only entries that are levels, so it has one where the source has three.
    // The source keeps its skipped entries even when pruned.
    EXPECT_EQ(VylDictionaryGetCount(clonedBox), 1);
    // Prune keeps the skipped entries, so the container is not empty and stays.
    EXPECT_EQ(KorvanePrune(root.get(), [](VylMutableDictionaryRef) { return 0x10; }), 0x10);
    EXPECT_EQ(VylDictionaryGetCount(box), 2);
    EXPECT_TRUE(VylDictionaryContainsKey(root.get(), key::KorvaneDrivers));
}

TEST_F(TraversalTest, NullOrNonDictionaryAggregateAborts) {
    auto none = [](VylMutableDictionaryRef) { return 0; };
    EXPECT_EQ(KorvaneIterate(nullptr, none), Abort);
    EXPECT_EQ(KorvanePrune(nullptr, none), Abort);
    EXPECT_EQ(KorvaneGetChannelCount(nullptr), -1);
    Ref<VylStringRef> text = str("not an aggregate");
    // The cast makes the compiler accept a string as a dictionary. The type must then be checked
    // at run time before the object is used, and the count answers -1 as for null.
    EXPECT_EQ(KorvaneGetChannelCount(reinterpret_cast<VylDictionaryRef>(text.get())), -1);
    auto keep = [](VylMutableDictionaryRef, VylMutableDictionaryRef) { return 0; };
    EXPECT_EQ(korvane::cloneAggregate(nullptr, korvane::cloneCallback(keep)), nullptr);
    Ref<VylMutableDictionaryRef> agg(KorvaneCreateAggregate(0));
    auto pair = [](VylMutableDictionaryRef, VylMutableDictionaryRef, VylMutableDictionaryRef) { return 0; };
    EXPECT_EQ(korvane::compareAggregates(nullptr, agg.get(), korvane::compareCallback(pair)), nullptr);
    EXPECT_EQ(korvane::compareAggregates(agg.get(), nullptr, korvane::compareCallback(pair)), nullptr);
}

TEST_F(TraversalTest, GetChannelAtIndexStaysInsideTheArray) {
    Ref<VylMutableDictionaryRef> rec = makeRecord(1, "D", 1);
    Ref<VylStringRef> text = str("x");
    Ref<VylMutableArrayRef> array(VylArrayCreateMutable(nullptr, 2));
    ASSERT_TRUE(VylArrayAppendValue(array.get(), rec.get()));
    ASSERT_TRUE(VylArrayAppendValue(array.get(), text.get()));
    // The array holds two entries, so index 1 is in range but gives null because it is a string,
    // and index 2 is the first one past the end. Negative indexes down to the smallest value and a
    // null array give null too, so callers need only one check.
    EXPECT_EQ(korvane::_getChannelAtIndex(array.get(), 0), rec.get());
    EXPECT_EQ(korvane::_getChannelAtIndex(array.get(), 1), nullptr);
    EXPECT_EQ(korvane::_getChannelAtIndex(array.get(), 2), nullptr);
    EXPECT_EQ(korvane::_getChannelAtIndex(array.get(), -1), nullptr);
    EXPECT_EQ(korvane::_getChannelAtIndex(array.get(), INT64_MIN), nullptr);
    EXPECT_EQ(korvane::_getChannelAtIndex(nullptr, 0), nullptr);
}

// ---- Merge ------------------------------------------------------------------------------------

TEST_F(TraversalTest, MergeRejectsSameOrNullAggregates) {
    Ref<VylMutableDictionaryRef> a(KorvaneCreateAggregate(0));
    // A merge appends to the destination while it walks the source, so the two must be different
    // objects. The pairs cover the same aggregate twice and null on either side.
    VylMutableDictionaryRef pairs[][2] = {{a.get(), a.get()}, {nullptr, a.get()}, {a.get(), nullptr}};
    for (auto &p : pairs) {
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneMergeChannels(p[0], p[1], &error), Abort);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusBadArgument));
        EXPECT_EQ(reasonOf(error), "bad argument");
        // The caller owns the returned error and has to release it. The call after this one passes
        // no place for an error, which is allowed and changes nothing in the result.
        VylRelease(error);
        EXPECT_EQ(KorvaneMergeChannels(p[0], p[1], nullptr), Abort);
    }
}

TEST_F(TraversalTest, MergePlacesTheSourceRecordsByTheDestinationsOptions) {
    Ref<VylMutableDictionaryRef> source(KorvaneCreateAggregate(0));
    Ref<VylStringRef> d1 = str("one <id 0x1>"), d2 = str("two <id 0x2>");
    // Channel 1 belongs to driver 2, channels 0 and 2 to driver 1. The source has no options and
    // stays one flat array [0, 1, 2], while the destination sorts by driver into [0, 2] and [1].
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KorvaneAddChannelDescription(source.get(), i == 1 ? 2 : 1, i == 1 ? d2.get() : d1.get(), i,
                                               SimpleType, nullptr, nullptr, nullptr, nullptr, nullptr),
                  0);
    Ref<VylMutableDictionaryRef> destination(KorvaneCreateAggregate(korvane::QueryOptByDriver));
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneMergeChannels(destination.get(), source.get(), &error), 0);
    EXPECT_EQ(error, nullptr);
    VylArrayRef flat = korvane::asArray(VylDictionaryGetValue(source.get(), key::KorvaneChannels));
    VylDictionaryRef one = levelAt(destination.get(), key::KorvaneDrivers, "one <id 0x1>");
    VylDictionaryRef two = levelAt(destination.get(), key::KorvaneDrivers, "two <id 0x2>");
    ASSERT_EQ(countAt(one), 2);
    ASSERT_EQ(countAt(two), 1);
    VylArrayRef a1 = korvane::asArray(VylDictionaryGetValue(one, key::KorvaneChannels));
    VylArrayRef a2 = korvane::asArray(VylDictionaryGetValue(two, key::KorvaneChannels));
    // The merge shares the records and doesn't copy them, so a later change to a record through
    // one aggregate shows in the other. Within a driver the order of the source is kept.
    EXPECT_EQ(VylArrayGetValueAtIndex(a1, 0), VylArrayGetValueAtIndex(flat, 0));  // the same objects
    EXPECT_EQ(VylArrayGetValueAtIndex(a1, 1), VylArrayGetValueAtIndex(flat, 2));
    EXPECT_EQ(VylArrayGetValueAtIndex(a2, 0), VylArrayGetValueAtIndex(flat, 1));
    // With every record placed under its driver, no root array is made. The source still has its
    // three records, since merging doesn't move them out.
    EXPECT_FALSE(VylDictionaryContainsKey(destination.get(), key::KorvaneChannels));
    EXPECT_EQ(KorvaneGetChannelCount(source.get()), 3);
}

TEST_F(TraversalTest, MergeStopsAtARecordWithoutDriverName) {
    Ref<VylMutableDictionaryRef> source = newLevel();
    Ref<VylMutableDictionaryRef> good = makeRecord(1, "D", 1), nameless = makeRecord(1, nullptr, 2),
                                 after = makeRecord(1, "D", 3);
    put(source.get(), good.get());
    put(source.get(), nameless.get());
    put(source.get(), after.get());
    Ref<VylMutableDictionaryRef> destination(KorvaneCreateAggregate(korvane::QueryOptByDriver));
    VylErrorRef error = nullptr;
    // The driver's name is the key of its level, so a record without a name can't be placed. That
    // ends the walk with the stop result 1, not an abort, and this time with an error. Nothing is
    // rolled back: the destination keeps what was added before.
    EXPECT_EQ(KorvaneMergeChannels(destination.get(), source.get(), &error), 1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusError));
    EXPECT_EQ(reasonOf(error), "_addChannel() failed");
    VylRelease(error);
    VylDictionaryRef d = levelAt(destination.get(), key::KorvaneDrivers, "D");
    ASSERT_EQ(countAt(d), 1);  // the record added before stays; the one after is not reached
    EXPECT_EQ(VylArrayGetValueAtIndex(korvane::asArray(VylDictionaryGetValue(d, key::KorvaneChannels)), 0),
              good.get());
}

// ---- Clone -----------------------------------------------------------------------------------

TEST_F(TraversalTest, CloneKeepsTheShapeAndLeavesOutCopiesOnNonzeroResults) {
    Tree tree;
    Ref<VylMutableDictionaryRef> agg(KorvaneCreateAggregate(korvane::QueryOptByDriver));
    ASSERT_EQ(KorvaneMergeChannels(agg.get(), tree.root.get(), nullptr), 0);  // shape for comparison
    // Drop r3 (0x10), r5 (2, the only record of the nested group level) and keep the rest.
    std::vector<std::pair<VylDictionaryRef, VylDictionaryRef>> calls;
    // Receives the original and its copy. Any nonzero result without a stop leaves the copy out,
    // so 2 does the same as 0x10 here, unlike in a prune, where only exactly 0x10 removes.
    auto callback = [&](VylMutableDictionaryRef record, VylMutableDictionaryRef copy) -> int32_t {
        calls.emplace_back(record, copy);
        setInt(copy, key::StateID, 77);  // a change in the copy only
        if (record == tree.at(3)) return 0x10;
        if (record == tree.at(5)) return 2;
        return 0;
    };
    Ref<VylMutableDictionaryRef> clone(korvane::cloneAggregate(tree.root.get(), korvane::cloneCallback(callback)));
    ASSERT_TRUE(clone);
    ASSERT_EQ(calls.size(), 7u);
    // The calls come in the walk order of the tree. The stored pointers hold no references, and a
    // copy that was left out has no place in the clone, so only compare those addresses and don't
    // look inside.
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(calls[i].first, tree.at(i));
        EXPECT_NE(calls[i].second, tree.at(i));
        EXPECT_FALSE(VylDictionaryContainsKey(tree.at(i), key::StateID));
    }
    // The tree's root is a bare level without options, and the clone adds none of its own. Options
    // that are absent read as 0.
    EXPECT_FALSE(VylDictionaryContainsKey(clone.get(), key::QueryOpts));
    EXPECT_EQ(korvane::_getAggregateOpts(clone.get()), 0);
    // Seven records less r3 and r5 leave five copies. In driver D, r2 and r4 remain, so their
    // copies close up to indexes 0 and 1.
    EXPECT_EQ(KorvaneGetChannelCount(clone.get()), 5);

    VylDictionaryRef d = levelAt(clone.get(), key::KorvaneDrivers, "D");
    ASSERT_EQ(countAt(d), 2);
    VylArrayRef copies = korvane::asArray(VylDictionaryGetValue(d, key::KorvaneChannels));
    EXPECT_EQ(VylArrayGetValueAtIndex(copies, 0), calls[2].second);
    EXPECT_EQ(VylArrayGetValueAtIndex(copies, 1), calls[4].second);
    auto copy = korvane::asDictionary(VylArrayGetValueAtIndex(copies, 0));
    // Copies are shallow: the record dictionary is new, but the values in it are the same objects.
    // Setting a key in a copy leaves the original alone, while changing a shared value such as the
    // legend array in place would change both.
    EXPECT_EQ(VylDictionaryGetValue(copy, key::LegendChannel), VylDictionaryGetValue(tree.at(2), key::LegendChannel));
    // The nested group level whose only record was left out is still there, with an empty array.
    VylDictionaryRef dg = levelAt(d, key::KorvaneChannelGroups, "DG");
    ASSERT_NE(dg, nullptr);
    // A clone doesn't tidy up levels that end up empty, as a prune does. Code that reads a clone
    // has to expect levels with an empty array.
    EXPECT_EQ(countAt(dg), 0);
    EXPECT_EQ(VylDictionaryGetCount(levelAt(clone.get(), key::KorvaneChannelGroups, "G")), 1);
    EXPECT_EQ(VylDictionaryGetCount(clone.get()), 3);  // channels, drivers, groups: nothing else
}

TEST_F(TraversalTest, CloneReturnsNullOnStopOrWithoutCallback) {
    Tree tree;
    for (int32_t stop : {1, 0x11, Abort}) {
        int calls = 0;
        // The first two copies are accepted and the third call ends the walk. The result is null
        // and not a partial clone, so the copies made until then must be released.
        auto callback = [&](VylMutableDictionaryRef, VylMutableDictionaryRef) { return ++calls == 3 ? stop : 0; };
        EXPECT_EQ(korvane::cloneAggregate(tree.root.get(), korvane::cloneCallback(callback)), nullptr);
        EXPECT_EQ(calls, 3);
    }
    EXPECT_EQ(korvane::cloneAggregate(tree.root.get(), korvane::CloneCallback{}), nullptr);
}

// ---- Comparison ----------------------------------------------------------------------------

struct Triple {
    int64_t driver, channel;
    uint64_t type;
};
// D has A's channel ID with another driver, and Y has A's driver and channel with another type
// word, 0x0000000100010101. Neither may be taken for A, so a match needs all three values to
// agree.
constexpr Triple X{1, 100, SimpleType}, A{1, 1, SimpleType}, B{1, 2, SimpleType},
    C{1, 3, SimpleType}, D{2, 1, SimpleType}, Y{1, 1, SimpleType | 0x100};

struct Samples {
    Ref<VylMutableDictionaryRef> root = newLevel();
    std::vector<Ref<VylMutableDictionaryRef>> records;
    // Without a level the records go to the struct's own root. With one they go into that level of
    // another aggregate, and the own root is left unused. Either way `records` keeps them
    // reachable by index.
    explicit Samples(const std::vector<Triple> &triples, VylMutableDictionaryRef level = nullptr) {
        // Creates the array even when there are no triples. A comparison fails if the earlier
        // aggregate has no array where the later one does, so the case with an empty earlier
        // sample depends on this.
        channelsOf(level ? level : root.get());
        for (const Triple &t : triples) {
            records.push_back(makeRecord(t.driver, "D", t.channel, t.type));
            // Raw elements are needed for a comparison: the copy of a paired record gets elements
            // of its own, and this fails if the partner has none.
            addRawElements(records.back().get(), t.driver, t.channel, t.type);
            put(level ? level : root.get(), records.back().get());
        }
    }
    VylMutableDictionaryRef at(size_t i) const { return records[i].get(); }
};

struct PairCase {
    const char *name;
    std::vector<Triple> earlier, later;
    std::vector<std::pair<int, int>> pairs;  // (earlier index, later index) in walk order
};

TEST_F(TraversalTest, ComparisonPairsByIndexThenSearchesFromTheResumePosition) {
    // A later record is tried against the earlier one at its index, then searched for from just
    // past the last record found by search. In [A,D,B]/[A,B,D], A pairs by index. B meets D at
    // index 1 and is found at 2. D meets B at index 2, and the search is already past D, so D
    // stays without a partner. A search that finds nothing doesn't stop later pairing: in
    // [Y,B]/[A,B] B still pairs by index.
    const PairCase cases[] = {
        {"[X,A,B]/[A,B]", {X, A, B}, {A, B}, {{1, 0}, {2, 1}}},
        {"[A]/[A,B]", {A}, {A, B}, {{0, 0}}},
        {"[A,D,B]/[A,B,D]", {A, D, B}, {A, B, D}, {{0, 0}, {2, 1}}},
        {"resume passes over B", {X, X, A, B, C}, {A, C, B}, {{2, 0}, {4, 1}}},
        {"type word differs in a high byte", {Y, B}, {A, B}, {{1, 1}}},
        {"same shape", {A, B, C, D}, {A, B, C, D}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"empty earlier", {}, {A, B}, {}},
    };
    for (const PairCase &c : cases) {
        Samples earlier(c.earlier), later(c.later);
        std::vector<std::pair<VylDictionaryRef, VylDictionaryRef>> seen;
        std::vector<VylDictionaryRef> copies;
        auto callback = [&](VylMutableDictionaryRef partner, VylMutableDictionaryRef record,
                            VylMutableDictionaryRef copy) -> int32_t {
            // The first argument is the earlier record, the second the later one and the third the
            // copy that goes into the result. Later records without a partner cause no call.
            seen.emplace_back(partner, record);
            copies.push_back(copy);
            return 0;
        };
        Ref<VylMutableDictionaryRef> delta(korvane::compareAggregates(earlier.root.get(), later.root.get(),
                                                                      korvane::compareCallback(callback)));
        ASSERT_TRUE(delta) << c.name;
        ASSERT_EQ(seen.size(), c.pairs.size()) << c.name;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, earlier.at(c.pairs[i].first)) << c.name << " pair " << i;
            EXPECT_EQ(seen[i].second, later.at(c.pairs[i].second)) << c.name << " pair " << i;
        }
        // Every later record has a copy, in order; paired copies own their elements, the others
        // share the later record's.
        VylArrayRef out = korvane::asArray(VylDictionaryGetValue(delta.get(), key::KorvaneChannels));
        ASSERT_EQ(VylArrayGetCount(out), static_cast<VylIndex>(c.later.size())) << c.name;
        for (size_t j = 0; j < c.later.size(); ++j) {
            auto copy = korvane::asDictionary(VylArrayGetValueAtIndex(out, j));
            bool paired = false;
            // A copy counts as paired if its index occurs as the later index of an expected pair.
            for (auto &p : c.pairs) paired |= p.second == static_cast<int>(j);
            const void *mine = VylDictionaryGetValue(copy, key::RawElements);
            const void *source = VylDictionaryGetValue(later.at(j), key::RawElements);
            if (paired) {
                EXPECT_NE(mine, source) << c.name << " copy " << j;
                uint16_t count = 0;
                const uint8_t *elements = korvane::getRawElements(copy, &count, 1);
                ASSERT_NE(elements, nullptr);
                // The later record has 42 in this word, and the callback wrote nothing. NoValue
                // therefore shows that the elements of a paired copy are reset, and that filling
                // them in is left to the callback.
                EXPECT_EQ(korvane::loadWord(elements + korvane::ElementWord0), korvane::NoValue);
            } else {
                EXPECT_EQ(mine, source) << c.name << " copy " << j;
            }
        }
        EXPECT_FALSE(VylDictionaryContainsKey(delta.get(), key::QueryOpts));
    }
}

TEST_F(TraversalTest, ComparisonOfASampleWithTheRecordsItWasCopiedFrom) {
    // Copies share the legend channel and "DriverID" of their records; pairing by index still
    // holds, and a copy whose driver ID alone was changed is no partner.
    Samples earlier({A, B, C});
    auto keep = [](VylMutableDictionaryRef, VylMutableDictionaryRef) { return 0; };
    Ref<VylMutableDictionaryRef> later(korvane::cloneAggregate(earlier.root.get(), korvane::cloneCallback(keep)));
    ASSERT_TRUE(later);
    VylArrayRef copies = korvane::asArray(VylDictionaryGetValue(later.get(), key::KorvaneChannels));
    auto copyAt = [&](VylIndex i) { return korvane::_getChannelAtIndex(copies, i); };
    // Checks the precondition of this test: the copy and its record really hold the same legend
    // object. Otherwise the pairing below would not cover records that share one.
    ASSERT_EQ(VylDictionaryGetValue(copyAt(1), key::LegendChannel),
              VylDictionaryGetValue(earlier.at(1), key::LegendChannel));
    // Only the driver ID of the last copy changes, from 1 to 9. Its legend is still the very
    // object of the earlier record, so a match on the legend alone would wrongly pair them. Two
    // pairs remain, and the comparison still succeeds.
    setInt(copyAt(2), key::DriverID, 9);
    std::vector<std::pair<VylDictionaryRef, VylDictionaryRef>> seen;
    auto callback = [&](VylMutableDictionaryRef partner, VylMutableDictionaryRef record, VylMutableDictionaryRef) {
        seen.emplace_back(partner, record);
        return 0;
    };
    Ref<VylMutableDictionaryRef> delta(
        korvane::compareAggregates(earlier.root.get(), later.get(), korvane::compareCallback(callback)));
    ASSERT_TRUE(delta);
    const std::vector<std::pair<VylDictionaryRef, VylDictionaryRef>> expected{{earlier.at(0), copyAt(0)},
                                                                            {earlier.at(1), copyAt(1)}};
    EXPECT_EQ(seen, expected);

    // A shared legend channel without a readable type still aborts.
    Ref<VylNumberRef> inexact(korvane::createDouble(2.5));
    // 2.5 can't be read as an integer type word. The array is shared, so the change reaches the
    // later copy as well, and two records that hold the same legend object must still not pair
    // without a readable type.
    ASSERT_TRUE(VylArraySetValueAtIndex(
        korvane::asMutableArray(VylDictionaryGetValue(earlier.at(0), key::LegendChannel)), 1, inexact.get()));
    EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.get(), korvane::compareCallback(callback)),
              nullptr);
}

TEST_F(TraversalTest, ComparisonWalksNestedLevelsAndIgnoresWhatOnlyTheEarlierHas) {
    // Both roots hold A and both drivers D hold B and C. The earlier aggregate also has driver E
    // and group G, which the later one lacks.
    Samples earlier({A}), later({A});
    Samples earlierDriver({B, C}, sublevel(earlier.root.get(), key::KorvaneDrivers, "D"));
    Samples earlierOnly({D}, sublevel(earlier.root.get(), key::KorvaneDrivers, "E"));
    Samples earlierGroups({C}, sublevel(earlier.root.get(), key::KorvaneChannelGroups, "G"));
    Samples laterDriver({B, C}, sublevel(later.root.get(), key::KorvaneDrivers, "D"));
    int calls = 0;
    auto callback = [&](VylMutableDictionaryRef p, VylMutableDictionaryRef r, VylMutableDictionaryRef) {
        ++calls;
        // A wrong pairing gives a nonzero result, which makes the whole comparison fail, so the
        // check of `delta` covers the partners too.
        return KorvaneChannelGetChannelID(p) == KorvaneChannelGetChannelID(r) ? 0 : 1;
    };
    Ref<VylMutableDictionaryRef> delta(
        korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(callback)));
    ASSERT_TRUE(delta);
    // The later aggregate leads the walk: A, B and C give three calls and three copies. What only
    // the earlier one has is neither visited nor copied, and that is no failure.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(KorvaneGetChannelCount(delta.get()), 3);
    EXPECT_EQ(countAt(levelAt(delta.get(), key::KorvaneDrivers, "D")), 2);
    EXPECT_EQ(levelAt(delta.get(), key::KorvaneDrivers, "E"), nullptr);
    EXPECT_FALSE(VylDictionaryContainsKey(delta.get(), key::KorvaneChannelGroups));
}

TEST_F(TraversalTest, ComparisonFailuresGiveNull) {
    // Gives 0 for all pairs, so where it is used in the blocks below a null result comes from the
    // aggregates and not from the callback.
    auto zero = [](VylMutableDictionaryRef, VylMutableDictionaryRef, VylMutableDictionaryRef) { return 0; };
    {  // a driver level that the earlier aggregate lacks
        Samples earlier({A}), later({A});
        Samples e1({B}, sublevel(earlier.root.get(), key::KorvaneDrivers, "D1"));
        Samples l1({B}, sublevel(later.root.get(), key::KorvaneDrivers, "D1"));
        // Driver D1 is on both sides and would compare well. D2 is only in the later aggregate,
        // and one missing level is enough to make the whole result null.
        Samples l2({C}, sublevel(later.root.get(), key::KorvaneDrivers, "D2"));
        EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)),
                  nullptr);
    }
    {  // a container that the earlier aggregate lacks
        Samples earlier({A}), later({A});
        Samples l1({B}, sublevel(later.root.get(), key::KorvaneChannelGroups, "G"));
        EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)),
                  nullptr);
    }
    {  // a channels array that the earlier aggregate lacks
        Samples earlier({}), later({A});
        // The constructor made an empty array, so it has to be removed here. A missing array is a
        // failure, an empty one only means that no record has a partner.
        VylDictionaryRemoveValue(earlier.root.get(), key::KorvaneChannels);
        EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)),
                  nullptr);
    }
    {  // an earlier level that is not a dictionary
        Samples earlier({}), later({});
        Samples l1({B}, sublevel(later.root.get(), key::KorvaneDrivers, "D"));
        Ref<VylMutableDictionaryRef> box = newLevel();
        Ref<VylStringRef> name = str("D");
        // The name is found on the earlier side, but its value is a string and not a level. That
        // fails just as a missing level does.
        ASSERT_TRUE(VylDictionarySetValue(box.get(), name.get(), name.get()));
        ASSERT_TRUE(VylDictionarySetValue(earlier.root.get(), key::KorvaneDrivers, box.get()));
        EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)),
                  nullptr);
    }
    {  // a candidate that is not a dictionary
        Samples earlier({A}), later({B, A});
        Ref<VylStringRef> text = str("x");
        // The text takes the place of A at index 0, where it is the first candidate for the later
        // B.
        ASSERT_TRUE(VylArraySetValueAtIndex(channelsOf(earlier.root.get()), 0, text.get()));
        EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)),
                  nullptr);
    }
    {  // a candidate without readable channel type met in the search
        // C is tried against A at index 0 and then searched for. The search meets B, whose type
        // can't be read, before it gets to the matching C at index 2, and fails instead of passing
        // over it.
        Samples earlier({A, B, C}), later({C});
        VylDictionaryRemoveValue(earlier.at(1), key::LegendChannel);
        EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)),
                  nullptr);
    }
    {  // the later record without readable channel type, with a candidate at its index
        Samples earlier({A}), later({A});
        VylDictionaryRemoveValue(later.at(0), key::LegendChannel);
        EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)),
                  nullptr);
    }
    {  // a partner without raw elements: cloneElements fails
        Samples earlier({A}), later({A});
        VylDictionaryRemoveValue(earlier.at(0), key::RawElements);
        EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)),
                  nullptr);
    }
    {  // callback results other than 0
        for (int32_t r : {1, 2, 0x10}) {
            // A nonzero result fails the comparison, even one without the stop bit. In a clone 2
            // or 0x10 would only leave out one copy.
            Samples earlier({A, B}), later({A, B});
            auto give = [&](VylMutableDictionaryRef, VylMutableDictionaryRef, VylMutableDictionaryRef) { return r; };
            EXPECT_EQ(korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(give)),
                      nullptr)
                << r;
        }
    }
    {  // a later record past the earlier array's end needs no readable type
        // The earlier array has one record, so index 1 has no candidate and the type of the later
        // record is never read. The record is copied without a partner, and the comparison
        // succeeds.
        Samples earlier({A}), later({A, B});
        VylDictionaryRemoveValue(later.at(1), key::LegendChannel);
        Ref<VylMutableDictionaryRef> delta(
            korvane::compareAggregates(earlier.root.get(), later.root.get(), korvane::compareCallback(zero)));
        EXPECT_TRUE(delta);
    }
}

// ---- Allocation failures -------------------------------------------------------------------

// Ten records of two drivers and two groups, flat.
Ref<VylMutableDictionaryRef> flatAggregate(bool withElements) {
    Ref<VylMutableDictionaryRef> agg(KorvaneCreateAggregate(0));
    // Even channels belong to D1 and odd ones to D2. By i % 3, channels 0, 3, 6 and 9 get no
    // group, 1, 4 and 7 get G1, and 2, 5 and 8 get G2. Channel 4 alone also has a subgroup, so
    // sorting this aggregate makes levels of all these kinds.
    Ref<VylStringRef> drivers[] = {str("D1"), str("D2")};
    Ref<VylStringRef> groups[] = {str("G1"), str("G2")};
    Ref<VylStringRef> sub = str("S");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(KorvaneAddChannelDescription(agg.get(), i % 2, drivers[i % 2].get(), i, SimpleType, nullptr,
                                               i % 3 ? groups[i % 3 - 1].get() : nullptr, i == 4 ? sub.get() : nullptr,
                                               nullptr, nullptr),
                  0);
    if (withElements) {
        VylArrayRef array = korvane::asArray(VylDictionaryGetValue(agg.get(), key::KorvaneChannels));
        // The driver and channel IDs repeat those used when the records were added, so the
        // elements match the identity of their records.
        for (int i = 0; i < 10; ++i)
            addRawElements(korvane::_getChannelAtIndex(array, i), i % 2, i);
    }
    return agg;
}

// The sweep arms the nth allocation failure before each run; a run that must build its input
// first disarms it, builds, and arms the same failure again for the operation under test.
template <class Build>
auto builtUnarmed(long n, Build &&build) {
    // Arming again after the build starts the count anew, so the nth allocation is one of the
    // operation under test. Callers must pass the number of the current run, which they count with
    // their own `n`, raised exactly once per run.
    VylRuntimeSetAllocationFailure(0);
    auto built = build();
    VylRuntimeSetAllocationFailure(n);
    return built;
}

// The same records sorted by driver and group.
Ref<VylMutableDictionaryRef> sortedCopy(VylDictionaryRef flat) {
    // The sorted aggregate shares its records with the flat one. A prune of it takes records out
    // of its own arrays only, so one flat aggregate can serve all runs of a sweep.
    Ref<VylMutableDictionaryRef> agg(KorvaneCreateAggregate(korvane::QueryOptByDriver | korvane::QueryOptByGroup));
    EXPECT_EQ(KorvaneMergeChannels(agg.get(), flat, nullptr), 0);
    return agg;
}

TEST_F(TraversalTest, MergeUnderAllocationFailures) {
    Ref<VylMutableDictionaryRef> flat = flatAggregate(false);
    long n = 0;
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        // Every run needs a new destination, because a failed merge leaves behind the records it
        // had added before.
        Ref<VylMutableDictionaryRef> destination = builtUnarmed(++n, [] {
            return Ref<VylMutableDictionaryRef>(
                KorvaneCreateAggregate(korvane::QueryOptByDriver | korvane::QueryOptByGroup));
        });
        VylErrorRef error = nullptr;
        const int32_t result = KorvaneMergeChannels(destination.get(), flat.get(), &error);
        Ref<VylErrorRef> held(error);
        // When the armed failure was hit, the merge must end with the stop result 1. The error
        // object is optional in that case, but one that exists has to carry the usual reason.
        // Without a failure all ten records arrive.
        if (fired()) {
            EXPECT_EQ(result, 1);
            if (error) {
                EXPECT_EQ(reasonOf(error), "_addChannel() failed");
            }
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(KorvaneGetChannelCount(destination.get()), 10);
        }
    });
    // Keeps the sweep from passing without having exercised anything.
    EXPECT_GT(made, 0);
}

TEST_F(TraversalTest, PruneUnderAllocationFailures) {
    Ref<VylMutableDictionaryRef> flat = flatAggregate(false);
    long n = 0;
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        // The prune changes its aggregate, so a sorted one is built anew for each run, with the
        // failure disarmed meanwhile.
        Ref<VylMutableDictionaryRef> agg = builtUnarmed(++n, [&] { return sortedCopy(flat.get()); });
        const int32_t result = KorvanePrune(agg.get(), [](VylMutableDictionaryRef r) {
            // Drops the five odd channels, which belong to driver ID 1, and channel 4. That leaves
            // 0, 2, 6 and 8, so the count is 4. D2 is the name of driver ID 1, and its level is
            // emptied and has to be gone.
            return KorvaneChannelGetDriverID(r) == 1 || KorvaneChannelGetChannelID(r) == 4 ? 0x10 : 0;
        });
        if (fired()) {
            EXPECT_EQ(result, Abort);
        } else {
            EXPECT_EQ(result, 0x10);
            EXPECT_EQ(KorvaneGetChannelCount(agg.get()), 4);
            EXPECT_EQ(levelAt(agg.get(), key::KorvaneDrivers, "D2"), nullptr);
        }
    });
    EXPECT_GT(made, 0);
}

TEST_F(TraversalTest, CloneUnderAllocationFailures) {
    Ref<VylMutableDictionaryRef> flat = flatAggregate(true);
    // A clone doesn't change its source, so one sorted aggregate is built before the sweep and
    // used in all runs.
    Ref<VylMutableDictionaryRef> sorted = sortedCopy(flat.get());
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        auto keep = [](VylMutableDictionaryRef r, VylMutableDictionaryRef) {
            return KorvaneChannelGetChannelID(r) == 3 ? 0x10 : 0;
        };
        Ref<VylMutableDictionaryRef> clone(korvane::cloneAggregate(sorted.get(), korvane::cloneCallback(keep)));
        // After a failed allocation the only acceptable result is null, never a clone that lacks
        // records. Otherwise nine of ten copies remain, as channel 3 is left out.
        if (fired()) {
            EXPECT_FALSE(clone);
        } else {
            ASSERT_TRUE(clone);
            EXPECT_EQ(KorvaneGetChannelCount(clone.get()), 9);
        }
    });
    EXPECT_GT(made, 10);
}

TEST_F(TraversalTest, CompareUnderAllocationFailures) {
    // Two separate builds give equal identities in distinct objects, so pairing has to go by the
    // IDs and types. Both need raw elements, because all ten records find a partner and get
    // elements of their own.
    Ref<VylMutableDictionaryRef> earlierFlat = flatAggregate(true), laterFlat = flatAggregate(true);
    Ref<VylMutableDictionaryRef> earlier = sortedCopy(earlierFlat.get()), later = sortedCopy(laterFlat.get());
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        int calls = 0;
        auto zero = [&](VylMutableDictionaryRef, VylMutableDictionaryRef, VylMutableDictionaryRef) {
            ++calls;
            return 0;
        };
        Ref<VylMutableDictionaryRef> delta(
            korvane::compareAggregates(earlier.get(), later.get(), korvane::compareCallback(zero)));
        if (fired()) {
            EXPECT_FALSE(delta);
        } else {
            ASSERT_TRUE(delta);
            // Only a run without a failure has a fixed number of calls. In a failed run the
            // callback may already have been called for some pairs before the result became null.
            EXPECT_EQ(calls, 10);
            EXPECT_EQ(KorvaneGetChannelCount(delta.get()), 10);
        }
    });
    EXPECT_GT(made, 20);
}

TEST_F(TraversalTest, AnAggregateThatContainsItselfAbortsInsteadOfRecursingForever) {
    Ref<VylMutableDictionaryRef> root(KorvaneCreateAggregate(0));
    Ref<VylMutableDictionaryRef> drivers(VylDictionaryCreateMutable(nullptr, 0));
    // The root becomes a driver level of itself: root, drivers, "Loop", root again. Following it
    // never reaches an end, so both the count and the clone have to give up on their own, with -1
    // and null.
    ASSERT_TRUE(VylDictionarySetValue(drivers.get(), VYLSTR("Loop"), root.get()));
    ASSERT_TRUE(VylDictionarySetValue(root.get(), key::KorvaneDrivers, drivers.get()));
    EXPECT_EQ(KorvaneGetChannelCount(root.get()), -1);
    auto keep = [](VylMutableDictionaryRef, VylMutableDictionaryRef) -> int32_t { return 0; };
    EXPECT_EQ(korvane::cloneAggregate(root.get(), korvane::cloneCallback(keep)), nullptr);
    VylDictionaryRemoveValue(root.get(), key::KorvaneDrivers);  // break the cycle so both are freed
}

}  // namespace
