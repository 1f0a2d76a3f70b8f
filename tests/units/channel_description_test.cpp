// The one-line channel description, byte for byte.
#include <set>

#include "units_test_support.h"
#include "support/wire.h"

using namespace units_test;

namespace {

// Checks a channel's one-line description by building records from RecordParts and comparing the
// returned text character for character. Making the line also stores the channel name and unit
// label in the record, so some cases look at the record afterwards as well. Missing parts print as
// placeholders, while a record whose type cannot be read gives no line. The last case repeats this
// with failing allocations.
class ChannelDescriptionTest : public korvane_test::LeakCheckTest {};

// Base unit 1 sits in the top byte, and bits 32 to 39 hold 0x7C, which is 0x7F - 3 and so means
// 10^-3 seconds, labelled ms.
constexpr uint64_t Milliseconds = 0x0100007C00000000ull;

// Takes the categories before the elements, the other way round from typeWord, so the swap must
// stay: type(1, 2, 1) prints as cat 0x02, format 0x01 and elts 1.
constexpr uint64_t type(uint8_t format, uint16_t categories, uint16_t elements) {
    return korvane_test::typeWord(format, elements, categories);
}

struct DescriptionCase {
    RecordParts parts;
    const char *prefix;
    const char *line;
};

// Zero fields print without 0x, as with printf's # flag: category 0 becomes 0000 and channel ID 0
// becomes 0. Without a channel name the ID is read as text, so 0x43505500 gives CPU, while 0 and
// -1 have no printable text and give (null). Unit word 0 has an empty label and prints (), but an
// absent unit prints ((null)).
const DescriptionCase DescriptionCases[] = {
    {{.channelID = 0x2b, .channelType = type(2, 8, 8), .channelName = "Busy", .group = "CPU",
      .hasUnit = true, .unit = Milliseconds},
     nullptr,
     "Sensor <id 0x2a> Busy < 0x2b (ms) | G/g CPU/(none) | cat 0x08 | format 0x02 | elts 8 >\n"},
    {{.channelID = 0x2b, .channelType = type(2, 8, 8), .channelName = "Busy", .group = "CPU",
      .hasUnit = true, .unit = Milliseconds},
     "  ",
     "  Sensor <id 0x2a> Busy < 0x2b (ms) | G/g CPU/(none) | cat 0x08 | format 0x02 | elts 8 >\n"},
    {{.channelID = 0x43505500, .channelType = type(1, 0, 1), .group = "G", .subGroup = "S",
      .hasUnit = true, .unit = 0},
     "> ",
     "> Sensor <id 0x2a> CPU < 0x43505500 () | G/g G/S | cat 0000 | format 0x01 | elts 1 >\n"},
    {{.channelID = 0, .channelType = type(0x84, 0xFFFF, 0xFFFF) | 0xFFFF0000FF00ull, .subGroup = "S"},
     "",
     "Sensor <id 0x2a> (null) < 0 ((null)) | G/g (none)/S | cat 0xffff | format 0x84 | elts 65535 >\n"},
    {{.channelID = -1, .channelType = type(3, 0x123, 0)},
     nullptr,
     "Sensor <id 0x2a> (null) < 0xffffffffffffffff ((null)) | G/g (none)/(none) | cat 0x123 | format 0x03 | elts 0 >\n"},
};

TEST_F(ChannelDescriptionTest, LinesByteForByte) {
    for (const DescriptionCase &c : DescriptionCases) {
        auto record = makeRecord(c.parts);
        ASSERT_TRUE(record);
        Ref<VylStringRef> line(KorvaneChannelCopyDescription(record.get(), 0, c.prefix));
        EXPECT_EQ(text(line.get()), c.line);
    }
}

TEST_F(ChannelDescriptionTest, DescriptionCachesNameAndLabel) {
    auto record = makeRecord({.channelName = "Busy", .hasUnit = true, .unit = Milliseconds});
    Ref<VylStringRef> line(KorvaneChannelCopyDescription(record.get(), 12345, nullptr));
    ASSERT_TRUE(line);
    // The record came without these two keys; asking for the line put them there.
    EXPECT_TRUE(VylDictionaryContainsKey(record.get(), korvane::key::ChannelName));
    EXPECT_EQ(text(static_cast<VylStringRef>(VylDictionaryGetValue(record.get(), korvane::key::UnitLabel))), "ms");
}

TEST_F(ChannelDescriptionTest, DriverNameOfAnyKindAndNoIDPrintAsValues) {
    auto record = makeRecord({.channelName = "Busy"});
    // The same number goes in two places and is treated differently: as driver name it prints as
    // 77, as group name it counts as absent and prints (none).
    Ref<VylNumberRef> number(korvane::createInt64(77));
    VylDictionarySetValue(record.get(), korvane::key::DriverName, number.get());
    VylDictionarySetValue(record.get(), korvane::key::KorvaneGroupName, number.get());
    Ref<VylStringRef> line(KorvaneChannelCopyDescription(record.get(), 0, nullptr));
    EXPECT_EQ(text(line.get()), "77 Busy < 0x2b ((null)) | G/g (none)/(none) | cat 0000 | format 0000 | elts 0 >\n");
    VylDictionaryRemoveValue(record.get(), korvane::key::DriverName);
    Ref<VylStringRef> noDriver(KorvaneChannelCopyDescription(record.get(), 0, nullptr));
    EXPECT_EQ(text(noDriver.get()), "(null) Busy < 0x2b ((null)) | G/g (none)/(none) | cat 0000 | format 0000 | elts 0 >\n");
}

TEST_F(ChannelDescriptionTest, UnreadableTypeGivesNoLineAndCachesNothing) {
    auto record = makeRecord({.channelID = 0x41, .hasUnit = true, .unit = Milliseconds});
    Ref<VylNumberRef> noValue(korvane::createInt64(korvane::NoValue));
    // Slot 1 of the legend holds the type word. ID 0x41 and the unit could still give A and ms, so
    // the empty caches show that the type is checked before anything is stored.
    VylArraySetValueAtIndex(korvane::asMutableArray(VylDictionaryGetValue(record.get(), korvane::key::LegendChannel)), 1,
                            noValue.get());
    EXPECT_EQ(KorvaneChannelCopyDescription(record.get(), 0, nullptr), nullptr);
    EXPECT_FALSE(VylDictionaryContainsKey(record.get(), korvane::key::ChannelName));
    EXPECT_FALSE(VylDictionaryContainsKey(record.get(), korvane::key::UnitLabel));
    EXPECT_EQ(KorvaneChannelCopyDescription(nullptr, 0, nullptr), nullptr);
}

// A failed allocation leaves out the value it was for (the record's group or unit, the name or
// the label, printed as missing) or the whole line; nothing else changes and nothing leaks.
TEST_F(ChannelDescriptionTest, DescriptionSweep) {
    // Name, label and group can each be present or missing, which gives 2 x 2 x 2 = 8 lines, the
    // complete one among them.
    std::set<std::string> degraded;
    for (const char *name : {"CPU", "(null)"})
        for (const char *label : {"kW", "(null)"})
            for (const char *group : {"G", "(none)"})
                degraded.insert(std::string("Sensor <id 0x2a> ") + name + " < 0x43505500 (" + label +
                                ") | G/g " + group + "/(none) | cat 0x02 | format 0x01 | elts 1 >\n");
    const std::string full = "Sensor <id 0x2a> CPU < 0x43505500 (kW) | G/g G/(none) | cat 0x02 | format 0x01 | elts 1 >\n";
    korvane_test::sweepAllocationFailures([&](auto fired) {
        auto record = makeRecord({.channelID = 0x43505500, .channelType = type(1, 2, 1), .group = "G",
                                  .hasUnit = true, .unit = 0x0200008200000000ull});
        Ref<VylStringRef> line(record ? KorvaneChannelCopyDescription(record.get(), 0, "") : nullptr);
        if (!fired()) {
            EXPECT_EQ(text(line.get()), full);
        } else if (line) {
            EXPECT_TRUE(degraded.count(text(line.get()))) << text(line.get());
        }
    });
}

}  // namespace
