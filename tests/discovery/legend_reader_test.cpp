// Reading legends: the records one driver's legend gives, and every malformed legend shape.
#include <functional>

#include "discovery_test_support.h"

using namespace discovery_test;
using korvane::NoValue;

namespace {

// Adds nothing to the base fixture, so each test here starts from an empty registry and ends with
// the open-handle count compared to the count at its start. A driver handle obtained from
// handleNamed must therefore be released within the test.
class LegendReaderTest : public DiscoveryTest {};

constexpr uint64_t Milliseconds = 0x0100007C00000000ull;

TEST_F(LegendReaderTest, EmptyRegistryGivesAnEmptyAggregate) {
    VylErrorRef error = nullptr;
    // 0x80000003 has the top bit set, so as a signed 32-bit value it is -2147483645. Using it
    // shows that the sign bit survives storing the options and reading them back.
    Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(static_cast<int32_t>(0x80000003), &error));
    ASSERT_TRUE(all);
    EXPECT_EQ(error, nullptr);
    // The one entry is the options word; without drivers, no empty channel array or driver
    // dictionary may be added.
    EXPECT_EQ(VylDictionaryGetCount(all.get()), 1);
    EXPECT_EQ(korvane::_getAggregateOpts(all.get()), static_cast<int32_t>(0x80000003));
}

TEST_F(LegendReaderTest, RecordsCarryTheDriverAndTheGroupValues) {
    auto cpu = str("CPU");
    auto core = str("Core");
    Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(Milliseconds));
    auto busy = channel(0x2b, type(2, 8, 8), "Busy");
    auto idle = channel(0x43505500, type(1));
    auto plain = channel(7, type(1));
    auto channels1 = array({busy.get(), idle.get()});
    auto channels2 = array({plain.get()});
    auto g1 = group({.group = cpu.get(), .subGroup = core.get(), .info = info.get(), .channels = channels1.get()});
    // The second group has nothing but channels, so its record shows what the getters give when
    // the legend is silent.
    auto g2 = group({.channels = channels2.get()});
    auto legend = array({g1.get(), g2.get()});
    publish("Sensor", 0x2a, legend.get());
    // The same legend goes out again without the public mark. If the mark were ignored, the
    // aggregate would hold six records instead of three.
    publish("Hidden", 0x2c, legend.get(), /*isPublic=*/false);

    Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(0, nullptr));
    ASSERT_TRUE(all);
    VylArrayRef records = korvane::asArray(VylDictionaryGetValue(all.get(), key::KorvaneChannels));
    // This has to be an ASSERT, because the loop below reads indices 0 to 2 without checking the
    // count again.
    ASSERT_EQ(VylArrayGetCount(records), 3);  // in legend order, the hidden driver left out
    std::vector<VylDictionaryRef> r;
    // These are borrowed pointers into the aggregate, so `all` must outlive `r`.
    for (VylIndex i = 0; i < 3; ++i) r.push_back(static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(records, i)));

    for (VylDictionaryRef record : r) {
        EXPECT_EQ(KorvaneChannelGetDriverID(record), 0x2a);
        EXPECT_EQ(text(static_cast<VylStringRef>(KorvaneChannelGetDriverName(record))), "Sensor <id 0x2a>");
    }
    EXPECT_EQ(KorvaneChannelGetChannelID(r[0]), 0x2b);
    EXPECT_EQ(text(KorvaneChannelGetGroup(r[0])), "CPU");
    EXPECT_EQ(text(KorvaneChannelGetSubGroup(r[1])), "Core");
    EXPECT_EQ(KorvaneChannelGetUnit(r[1]), Milliseconds);
    // The channel information of one group is shared by reference.
    EXPECT_EQ(korvane::_getChannelConfigDict(r[0]), korvane::_getChannelConfigDict(r[1]));
    // Nothing carries over from the group before: the group name reads as null and the unit as
    // NoValue, not as "CPU" and milliseconds.
    EXPECT_EQ(KorvaneChannelGetGroup(r[2]), nullptr);
    EXPECT_EQ(KorvaneChannelGetUnit(r[2]), static_cast<uint64_t>(NoValue));

    Ref<VylStringRef> line(KorvaneChannelCopyDescription(r[0], 0, nullptr));
    // The numbers come from channel `busy`: ID 0x2b, then type(2, 8, 8) as format 0x02, categories
    // 0x08 and 8 elements. The unit label comes from the group's channel information.
    EXPECT_EQ(text(line.get()), "Sensor <id 0x2a> Busy < 0x2b (ms) | G/g CPU/Core | cat 0x08 | format 0x02 | elts 8 >\n");
    // Channel `idle` was built without a name, yet its record still has to answer with a readable
    // one instead of null.
    EXPECT_EQ(text(KorvaneChannelGetChannelName(r[1])), "CPU");
}

// Follows one path down the nested result: drivers, then the driver's full name, then its groups,
// then the group name, then the channel array. Both drivers publish the same legend, so equal
// group names and channel IDs must stay apart under their own driver.
TEST_F(LegendReaderTest, OptionsSortTheResultByDriverAndGroup) {
    auto cpu = str("CPU");
    auto a = channel(1, type(1));
    auto b = channel(2, type(1));
    auto chs = array({a.get(), b.get()});
    auto g = group({.group = cpu.get(), .channels = chs.get()});
    auto legend = array({g.get()});
    publish("One", 0x10, legend.get());
    publish("Two", 0x11, legend.get());

    Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(0x3, nullptr));
    ASSERT_TRUE(all);
    EXPECT_EQ(korvane::_getAggregateOpts(all.get()), 0x3);
    VylDictionaryRef drivers = korvane::asDictionary(VylDictionaryGetValue(all.get(), key::KorvaneDrivers));
    ASSERT_TRUE(drivers);
    EXPECT_EQ(VylDictionaryGetCount(drivers), 2);
    // The driver level is keyed by the name with the entry ID in hexadecimal, not by the bare
    // published name.
    auto name = str("Two <id 0x11>");
    VylDictionaryRef two = korvane::asDictionary(VylDictionaryGetValue(drivers, name.get()));
    ASSERT_TRUE(two);
    VylDictionaryRef groups = korvane::asDictionary(VylDictionaryGetValue(two, key::KorvaneChannelGroups));
    VylDictionaryRef level = korvane::asDictionary(VylDictionaryGetValue(groups, cpu.get()));
    EXPECT_EQ(VylArrayGetCount(korvane::asArray(VylDictionaryGetValue(level, key::KorvaneChannels))), 2);
    // Two drivers with two channels each make 4, so the count has to add up the nested levels too.
    EXPECT_EQ(KorvaneGetChannelCount(all.get()), 4);
}

// One row of the failure table: a legend (any value, or none), whether the entry is public,
// and what reading the driver gives.
struct Row {
    const char *what;
    // A function, so that the objects are made when the row runs and not when the table is built.
    // An empty Ref means the entry is published without a legend.
    std::function<Ref<VylTypeRef>()> legend;
    bool isPublic;
    int32_t status;                // 0: success
    const char *message;           // failure reason on failure
    // Listed in ascending order, because channelIDs sorts what it collects before the comparison.
    std::vector<int64_t> channels; // on success
};

// Hands the single reference over to a Ref of the general type. release() gives it up without
// dropping it, so the retain count stays balanced.
Ref<VylTypeRef> own(Ref<VylMutableArrayRef> a) { return Ref<VylTypeRef>(a.release()); }
Ref<VylTypeRef> own(Ref<VylMutableDictionaryRef> d) { return Ref<VylTypeRef>(d.release()); }

// Calls the makers in list order, which the rows about ending a legend early depend on. An empty
// list gives an empty array, which is a valid legend and not a missing one.
Ref<VylTypeRef> groupsOf(std::initializer_list<std::function<Ref<VylMutableDictionaryRef>()>> groups) {
    Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, 0));
    for (auto &g : groups) {
        auto d = g();
        VylArrayAppendValue(legend.get(), d.get());
    }
    return own(std::move(legend));
}

// A group dictionary named `name` (null: none) with channels of these IDs.
std::function<Ref<VylMutableDictionaryRef>()> plainGroup(const char *name, std::vector<int64_t> ids) {
    // Captures by copy because the maker runs after plainGroup has returned. Just the pointer of
    // `name` is copied, so it must point to text that lives on, such as a literal.
    return [name, ids] {
        Ref<VylMutableArrayRef> chs(VylArrayCreateMutable(nullptr, 0));
        for (int64_t id : ids) VylArrayAppendValue(chs.get(), channel(id, type(1)).get());
        // Kept in a local because GroupSpec holds bare pointers; the string must live until
        // group() has stored it.
        auto n = name ? str(name) : Ref<VylStringRef>();
        return group({.group = n.get(), .channels = chs.get()});
    };
}

// Compared in full as the failure reason, together with StatusError, by the rows whose channel has
// a missing or unusable ID or type.
const char *const NullText = "createVylErr() passed a NULL string!";

// The rows separate four degrees of damage. A name, subgroup or information of the wrong kind is
// ignored; a channel element that is not an array ends its group; a malformed group ends the
// legend but keeps the channels already read; a bad value inside a channel array fails the whole
// driver. Where reading stops early, a good group or channel follows the bad one to show whether
// it is reached.
std::vector<Row> rows() {
    return {
        {"not public", [] { return groupsOf({plainGroup("G", {1})}); }, false, 0, nullptr, {}},
        {"no legend", [] { return Ref<VylTypeRef>(); }, true, korvane::StatusNotFound, "no legend", {}},
        {"legend is a dictionary", [] { return own(group({})); }, true, korvane::StatusBadLegend, "bad legend", {}},
        {"legend is a string", [] { return Ref<VylTypeRef>(VylRetain(VYLSTR("legend"))); }, true,
         korvane::StatusBadLegend, "bad legend", {}},
        {"empty legend", [] { return groupsOf({}); }, true, 0, nullptr, {}},
        {"empty channel arrays", [] { return groupsOf({plainGroup("A", {}), plainGroup(nullptr, {})}); }, true, 0,
         nullptr, {}},
        {"a group that is not a dictionary ends the legend",
         [] {
             auto legend = groupsOf({plainGroup("A", {1, 2})});
             auto n = num(5);
             VylArrayAppendValue(korvane::asMutableArray(legend.get()), n.get());
             // Channel 3 is well formed but missing from the expected {1, 2}, which shows that
             // reading stops at the number instead of skipping it.
             VylArrayAppendValue(korvane::asMutableArray(legend.get()), plainGroup("B", {3}).operator()().get());
             return legend;
         },
         true, 0, nullptr, {1, 2}},
        {"subgroup without group ends the legend",
         [] {
             // Channel 2 is expected although its group has no name, so a missing name alone is
             // allowed. The subgroup without a group is what stops the reading, and it costs
             // channels 3 and 4.
             return groupsOf({plainGroup("A", {1}), plainGroup(nullptr, {2}),
                              [] {
                                  auto s = str("S");
                                  auto chs = array({channel(3, type(1)).get()});
                                  return group({.subGroup = s.get(), .channels = chs.get()});
                              },
                              plainGroup("D", {4})});
         },
         true, 0, nullptr, {1, 2}},
        {"a subgroup that is not a string counts as absent",
         [] {
             return groupsOf({[] {
                                  // With a number as subgroup, the group counts as having neither
                                  // name nor subgroup. That is allowed, so channel 3 is read and
                                  // the legend goes on to channel 4.
                                  auto s = num(9);
                                  auto chs = array({channel(3, type(1)).get()});
                                  return group({.subGroup = s.get(), .channels = chs.get()});
                              },
                              plainGroup("D", {4})});
         },
         true, 0, nullptr, {3, 4}},
        {"missing channels array ends the legend",
         [] { return groupsOf({plainGroup("A", {1}), [] { return group({.group = VYLSTR("B")}); }, plainGroup("C", {2})}); },
         true, 0, nullptr, {1}},
        {"channels that are not an array end the legend",
         [] {
             return groupsOf({plainGroup("A", {1}), [] { return group({.group = VYLSTR("B"), .channels = VYLSTR("x")}); },
                              plainGroup("C", {2})});
         },
         true, 0, nullptr, {1}},
        {"a channel element that is not an array ends its group",
         [] {
             return groupsOf({[] {
                                  auto n = num(99);
                                  // Channel 1 is kept, channel 2 after the number is lost, and
                                  // channel 3 of the next group is read: {1, 3}.
                                  auto chs = array({channel(1, type(1)).get(), n.get(), channel(2, type(1)).get()});
                                  return group({.group = VYLSTR("A"), .channels = chs.get()});
                              },
                              plainGroup("B", {3})});
         },
         true, 0, nullptr, {1, 3}},
        {"a legend channel of one element fails the driver",
         [] {
             // Group A is sound and comes first, yet the row expects no aggregate at all: channels
             // already read are not handed out once the driver fails.
             return groupsOf({plainGroup("A", {1}), [] {
                                  auto one = array({num(2).get()});
                                  auto chs = array({one.get()});
                                  return group({.channels = chs.get()});
                              }});
         },
         true, korvane::StatusError, NullText, {}},
        {"a channel type that is a string fails the driver",
         [] {
             return groupsOf({[] {
                 auto bad = array({num(2).get(), VYLSTR("type")});
                 auto chs = array({bad.get()});
                 return group({.channels = chs.get()});
             }});
         },
         true, korvane::StatusError, NullText, {}},
        {"a channel ID of 2.5 fails the driver",
         [] {
             return groupsOf({[] {
                 // 2.5 has no exact integer value. The row expects a failure, not a channel with
                 // the ID cut to 2.
                 Ref<VylNumberRef> half(korvane::createDouble(2.5));
                 auto bad = array({half.get(), num(1).get()});
                 auto chs = array({bad.get()});
                 return group({.channels = chs.get()});
             }});
         },
         true, korvane::StatusError, NullText, {}},
        {"a group name or information of the wrong kind counts as absent",
         [] {
             return groupsOf({[] {
                 auto n = num(1);
                 auto chs = array({channel(5, type(1), "Named").get(), channel(6, type(1)).get()});
                 return group({.group = n.get(), .info = VYLSTR("info"), .channels = chs.get()});
             }});
         },
         true, 0, nullptr, {5, 6}},
    };
}

TEST_F(LegendReaderTest, FailureTableRowByRow) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.what);
        // All rows publish under the same name and ID, so the entry of the row before must go
        // first or the lookup could find it.
        QelProviderResetRegistry();
        auto legend = row.legend();
        publish("Row", 0x40, legend.get(), row.isPublic);
        // Drops the test's own reference before the read, so the result cannot depend on the
        // caller keeping the legend alive.
        legend.reset();
        QelServiceRef driver = handleNamed("Row");
        ASSERT_NE(driver, 0u);

        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> channels(KorvaneCopyChannelsForDriver(driver, 0, &error));
        // Takes over the error so that it is released even when an ASSERT leaves the test early;
        // `error` stays usable as a borrowed pointer until the end of the pass.
        Ref<VylErrorRef> owned(error);
        if (row.status == 0) {
            ASSERT_TRUE(channels);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(channelIDs(channels.get()), row.channels);
        } else {
            EXPECT_FALSE(channels);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(row.status));
            EXPECT_EQ(reason(error), row.message);
        }
        // Without an error location the same read leaves nothing behind either.
        Ref<VylMutableDictionaryRef> again(KorvaneCopyChannelsForDriver(driver, 0, nullptr));
        EXPECT_EQ(static_cast<bool>(again), row.status == 0);
        QelObjectRelease(driver);
    }
}

TEST_F(LegendReaderTest, InvalidDriverHandles) {
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCopyChannelsForDriver(0, 0, &error), nullptr);
    ASSERT_NE(error, nullptr);
    // Written as a plain number to pin the value a caller sees: the 32-bit status is negative and
    // keeps its sign in the 64-bit code.
    EXPECT_EQ(VylErrorGetCode(error), -536870206);
    EXPECT_EQ(reason(error), "invalid driver");
    VylRelease(error);

    // Published without a legend on purpose. A read that got past the handle check would report
    // "no legend", so "invalid driver" below also proves that the handle is checked first.
    publish("Gone", 0x41, nullptr);
    QelServiceRef driver = handleNamed("Gone");
    ASSERT_NE(driver, 0u);
    QelObjectRelease(driver);  // the handle names no live entry now
    // The old error has been released, so the pointer is cleared before it is passed again.
    error = nullptr;
    EXPECT_EQ(KorvaneCopyChannelsForDriver(driver, 0, &error), nullptr);
    EXPECT_EQ(reason(error), "invalid driver");
    VylRelease(error);
    EXPECT_EQ(KorvaneCopyDriverName(driver), nullptr);
}

TEST_F(LegendReaderTest, DriverChannelWithoutEntryIDReportsTheRegistryStatus) {
    // Asks the registry itself which status it gives for handle 0, so the expectation below
    // follows the platform instead of a fixed number.
    uint64_t id = 0;
    const QelReturn status = QelRegistryEntryGetRegistryEntryID(0, &id);
    ASSERT_NE(status, 0);
    // The legend channel is well formed, which leaves the entry ID as the part that fails.
    auto legend = channel(1, type(1));
    VylErrorRef error = nullptr;
    EXPECT_EQ(korvane::_createDriverChannel(0, legend.get(), nullptr, nullptr, nullptr, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(status));
    EXPECT_EQ(reason(error), "error extracting driver info");
    VylRelease(error);
}

TEST_F(LegendReaderTest, DriverNames) {
    publish("Sensor", 0x2a, nullptr);
    const std::string longName(200, 'x');
    publish(longName.c_str(), 0x2b, nullptr);
    QelServiceRef sensor = handleNamed("Sensor");
    QelServiceRef longOne = handleNamed(longName.c_str());
    Ref<VylStringRef> a(KorvaneCopyDriverName(sensor));
    Ref<VylStringRef> b(KorvaneCopyDriverName(longOne));
    EXPECT_EQ(text(a.get()), "Sensor <id 0x2a>");
    // The name is cut to 127 characters, but the ID is added after the cut and stays whole, so two
    // long names with the same beginning still differ.
    EXPECT_EQ(text(b.get()), std::string(127, 'x') + " <id 0x2b>");
    EXPECT_EQ(KorvaneCopyDriverName(0), nullptr);
    QelObjectRelease(sensor);
    QelObjectRelease(longOne);
}

}  // namespace
