// Channel records: constructors, the legend channel, the channel type word and the getters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/error_checks.h"
#include "support/leak_check.h"

using namespace korvane;

namespace {

using channels_test::expectError;
using channels_test::reasonOf;

// Tests how a channel record is assembled and read back. A record is a mutable dictionary around a
// legend array, whose slots 0, 1 and 2 hold the channel ID, the type word and an optional name.
// The tests build a legend, hand it to _createChannel or put it into a dictionary by key, then
// read it through the getters, so both sides must agree on the slots. Other tests change the type
// word in place, feed parts that are absent or of the wrong kind, and make allocations fail to
// check what the caller gets back.
class RecordTest : public korvane_test::LeakCheckTest {};



Ref<VylNumberRef> int64Number(int64_t value) { return Ref<VylNumberRef>(createInt64(value)); }

// An immutable array of the given values.
Ref<VylArrayRef> arrayOf(std::vector<const void *> values) {
    return Ref<VylArrayRef>(VylArrayCreate(nullptr, values.data(), static_cast<VylIndex>(values.size())));
}

// Gives a record with no group, subgroup or information, for tests that care only about the
// legend. With a null name the legend has two elements instead of three. The local legend Ref ends
// here, so the record itself has to keep the array alive.
Ref<VylMutableDictionaryRef> makeRecord(int64_t channelID, uint64_t type, VylStringRef name = nullptr) {
    Ref<VylMutableArrayRef> legend(_createLegendChannel(channelID, type, name, nullptr));
    return Ref<VylMutableDictionaryRef>(
        _createChannel(7, VYLSTR("drv <id 0x7>"), legend.get(), nullptr, nullptr, nullptr, nullptr));
}

// The parts differ in how they are compared: driver name, legend, information and legend name must
// come back as the very objects passed in, while group and subgroup need only be equal strings.
// The driver ID is negative to show that it is kept as a signed value.
TEST_F(RecordTest, CreateChannelStoresEveryPart) {
    VylStringRef name = VYLSTR("Temp");
    Ref<VylMutableArrayRef> legend(_createLegendChannel(0x1234, 0x0000000800040003ull, name, nullptr));
    ASSERT_TRUE(legend);
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    VylStringRef driver = VYLSTR("drv <id 0x10>");
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> record(_createChannel(-5, driver, legend.get(), VYLSTR("G"), VYLSTR("S"),
                                                       info.get(), &error));
    ASSERT_TRUE(record);
    EXPECT_EQ(error, nullptr);
    // One entry each for driver ID, driver name, legend, information, group and subgroup.
    EXPECT_EQ(VylDictionaryGetCount(record.get()), 6);
    EXPECT_EQ(KorvaneChannelGetDriverID(record.get()), -5);
    EXPECT_EQ(KorvaneChannelGetDriverName(record.get()), driver);
    EXPECT_EQ(VylDictionaryGetValue(record.get(), key::LegendChannel), legend.get());  // held, not copied
    EXPECT_EQ(VylDictionaryGetValue(record.get(), key::KorvaneChannelInfo), info.get());
    EXPECT_TRUE(VylEqual(KorvaneChannelGetGroup(record.get()), VYLSTR("G")));
    EXPECT_TRUE(VylEqual(KorvaneChannelGetSubGroup(record.get()), VYLSTR("S")));
    EXPECT_EQ(KorvaneChannelGetChannelID(record.get()), 0x1234);
    EXPECT_EQ(_getChDetail(record.get(), 2), name);
}

// The legend is made by hand as an immutable two-element array, which _createChannel accepts as
// well as the mutable one from _createLegendChannel. Absent optional parts add no entry at all,
// not even an empty one.
TEST_F(RecordTest, CreateChannelWithoutOptionalPartsAndName) {
    Ref<VylNumberRef> id = int64Number(9), type = int64Number(1);
    Ref<VylArrayRef> legend = arrayOf({id.get(), type.get()});
    Ref<VylMutableDictionaryRef> record(
        _createChannel(1, VYLSTR("d"), legend.get(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(record);
    EXPECT_EQ(VylDictionaryGetCount(record.get()), 3);  // DriverID, DriverName, LegendChannel
    EXPECT_EQ(_getChDetail(record.get(), 0), id.get());
    EXPECT_EQ(_getChDetail(record.get(), 1), type.get());
    // Index 2 is just past the end of this two-element legend; a missing name, a negative index
    // and a null record all read as null.
    EXPECT_EQ(_getChDetail(record.get(), 2), nullptr);
    EXPECT_EQ(_getChDetail(record.get(), -1), nullptr);
    EXPECT_EQ(_getChDetail(nullptr, 0), nullptr);
}

TEST_F(RecordTest, CreateChannelRejectsUnusableInput) {
    Ref<VylNumberRef> one = int64Number(1);
    Ref<VylNumberRef> half(createDouble(2.5));
    Ref<VylArrayRef> single = arrayOf({one.get()});
    Ref<VylArrayRef> stringType = arrayOf({one.get(), VYLSTR("3")});
    Ref<VylArrayRef> fractionalID = arrayOf({half.get(), one.get()});
    // Valid on its own, so that the null driver name is the sole fault in the case that uses it.
    Ref<VylArrayRef> good = arrayOf({one.get(), one.get()});
    struct Case {
        const char *what;
        VylStringRef driverName;
        VylArrayRef legend;
    } cases[] = {
        {"one element", VYLSTR("d"), single.get()},
        {"string type", VYLSTR("d"), stringType.get()},
        {"2.5 as ID", VYLSTR("d"), fractionalID.get()},
        {"null legend", VYLSTR("d"), nullptr},
        {"legend not an array", VYLSTR("d"), reinterpret_cast<VylArrayRef>(one.get())},
        {"null driver name", nullptr, good.get()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VylErrorRef error = nullptr;
        EXPECT_EQ(_createChannel(1, c.driverName, c.legend, nullptr, nullptr, nullptr, &error), nullptr);
        expectError(error, StatusError, "couldn't create channel");
        // The same rejection without an error location: the failure path must cope with a null
        // pointer there.
        EXPECT_EQ(_createChannel(1, c.driverName, c.legend, nullptr, nullptr, nullptr, nullptr), nullptr);
    }
}

TEST_F(RecordTest, LegendChannelHoldsIDTypeAndName) {
    // Type word 0 is a real value and is stored, while a null name leaves the legend at two
    // elements with no placeholder.
    Ref<VylMutableArrayRef> legend(_createLegendChannel(5, 0, nullptr, nullptr));
    ASSERT_TRUE(legend);
    Ref<VylNumberRef> five = int64Number(5), zero = int64Number(0);
    Ref<VylArrayRef> expected = arrayOf({five.get(), zero.get()});
    EXPECT_TRUE(VylEqual(legend.get(), expected.get()));

    VylStringRef name = VYLSTR("n");
    Ref<VylMutableArrayRef> named(_createLegendChannel(-1, ~0ull, name, nullptr));
    ASSERT_TRUE(named);
    ASSERT_EQ(VylArrayGetCount(named.get()), 3);
    EXPECT_EQ(_validateInt(VylArrayGetValueAtIndex(named.get(), 0)), -1);
    EXPECT_EQ(_validateInt(VylArrayGetValueAtIndex(named.get(), 1)), -1);  // the word as signed 64-bit
    EXPECT_EQ(VylArrayGetValueAtIndex(named.get(), 2), name);
}

// The format is the lowest byte, the categories are bits 16 to 31 and the element count is bits 32
// to 47. In 0xABCD1234FFFEEE01 that gives format 0x01, categories 0xFFFE and 0x1234 elements; the
// filler 0xEE and 0xABCD must not leak into any field, yet must survive in the whole word.
TEST_F(RecordTest, TypeWordFields) {
    struct Case {
        uint64_t word;
        uint8_t format;
        uint16_t categories;
        uint16_t elements;
    } cases[] = {
        {0x0000000800040003ull, 3, 4, 8},
        {0xABCD1234FFFEEE01ull, 1, 0xFFFE, 0x1234},
        {0x00000000FFFF0004ull, 4, 0xFFFF, 0},
        {0ull, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        Ref<VylMutableDictionaryRef> record = makeRecord(1, c.word);
        ASSERT_TRUE(record);
        uint64_t type = 0;
        // Word 0 must succeed too: a format of 0 does not by itself mean that the type could not
        // be read.
        EXPECT_EQ(getChannelType(record.get(), &type), StatusOK);
        EXPECT_EQ(type, c.word);
        EXPECT_EQ(KorvaneChannelGetChannelType(record.get()), c.word);
        EXPECT_EQ(KorvaneChannelGetFormat(record.get()), c.format);
        EXPECT_EQ(KorvaneChannelGetCategories(record.get()), c.categories);
        EXPECT_EQ(typeElementCount(type), c.elements);
    }
}

// Getters on records that lack what they read, or hold it in the wrong kind.
TEST_F(RecordTest, GettersNoValueResults) {
    // Format 2, categories 5 and 2 elements, the values expected by the cases below whose legend
    // is good.
    Ref<VylNumberRef> id = int64Number(3), type = int64Number(0x0000000200050002ll);
    // A stored NoValue cannot be told from an absent type, so reading it has to fail; 2.5 fails
    // because it is no whole number.
    Ref<VylNumberRef> noValue = int64Number(NoValue), half(createDouble(2.5)), seven = int64Number(7);
    using Build = std::function<void(VylMutableDictionaryRef)>;
    auto legendOf = [&](VylNumberRef t) {
        // t is captured by value because the returned builder runs after legendOf has ended and
        // its parameter is gone; id is a local of the test and outlives the builders.
        return [&, t](VylMutableDictionaryRef r) {
            Ref<VylArrayRef> legend = arrayOf({id.get(), t});
            VylDictionarySetValue(r, key::LegendChannel, legend.get());
        };
    };
    // A format of 0 doubles as the mark of an unreadable type in the checks below. A new case with
    // a readable type therefore needs a nonzero format.
    struct Case {
        const char *what;
        bool null;
        Build build;
        int64_t channelID;
        uint8_t format;
        uint16_t categories;
        bool hasGroup;
        bool hasDriverName;
    } cases[] = {
        {"null record", true, nullptr, NoValue, 0, 0xFFFF, false, false},
        {"no LegendChannel", false, [](VylMutableDictionaryRef) {}, NoValue, 0, 0xFFFF, false, false},
        {"LegendChannel a number", false,
         [&](VylMutableDictionaryRef r) { VylDictionarySetValue(r, key::LegendChannel, seven.get()); }, NoValue,
         0, 0xFFFF, false, false},
        {"type NoValue", false, legendOf(noValue.get()), 3, 0, 0xFFFF, false, false},
        {"type 2.5", false, legendOf(half.get()), 3, 0, 0xFFFF, false, false},
        {"group a number", false,
         [&](VylMutableDictionaryRef r) {
             legendOf(type.get())(r);
             VylDictionarySetValue(r, key::KorvaneGroupName, seven.get());
             VylDictionarySetValue(r, key::KorvaneSubGroupName, seven.get());
         },
         3, 2, 5, false, false},
        {"DriverName a number", false,
         [&](VylMutableDictionaryRef r) {
             legendOf(type.get())(r);
             VylDictionarySetValue(r, key::DriverName, seven.get());
             VylDictionarySetValue(r, key::DriverID, half.get());
         },
         3, 2, 5, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ref<VylMutableDictionaryRef> record;
        if (!c.null) {
            record.reset(VylDictionaryCreateMutable(nullptr, 0));
            c.build(record.get());
        }
        VylDictionaryRef r = record.get();
        // Holds for each case: none stores a usable driver ID, and the last one stores 2.5.
        EXPECT_EQ(KorvaneChannelGetDriverID(r), NoValue);
        EXPECT_EQ(KorvaneChannelGetChannelID(r), c.channelID);
        EXPECT_EQ(KorvaneChannelGetFormat(r), c.format);
        // 0xFFFF is the result without a type, but also a possible mask, as in TypeWordFields, so
        // categories alone do not reveal a failure.
        EXPECT_EQ(KorvaneChannelGetCategories(r), c.categories);
        EXPECT_EQ(KorvaneChannelGetGroup(r), nullptr);
        EXPECT_EQ(KorvaneChannelGetSubGroup(r), nullptr);
        // Unlike the group getters, this one does not check the kind: the number stored under
        // DriverName comes back as it is.
        EXPECT_EQ(KorvaneChannelGetDriverName(r), c.hasDriverName ? static_cast<VylTypeRef>(seven.get()) : nullptr);
        uint64_t word = 0x55;
        EXPECT_EQ(getChannelType(r, &word), c.format ? StatusOK : StatusError);
        if (!c.format) {
            EXPECT_EQ(word, 0x55u);  // untouched on failure
            EXPECT_EQ(KorvaneChannelGetChannelType(r), static_cast<uint64_t>(NoValue));
        }
        EXPECT_EQ(_getChannelConfigDict(r), nullptr);
        EXPECT_EQ(getChannelConfig(r), nullptr);
    }
}

// The shallow copy has its own dictionary but the same legend array. Setting the type through the
// copy replaces slot 1 of that array, so the original record reads the new word, here format 2,
// while the ID in slot 0 stays 5.
TEST_F(RecordTest, SetChannelTypeIsSharedByShallowCopies) {
    Ref<VylMutableDictionaryRef> record = makeRecord(5, 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(KorvaneChannelGetFormat(record.get()), 0);
    Ref<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, record.get()));
    const uint64_t word = 0x0000000300020002ull;
    EXPECT_EQ(setChannelType(copy.get(), &word), StatusOK);
    uint64_t read = 0;
    EXPECT_EQ(getChannelType(record.get(), &read), StatusOK);
    EXPECT_EQ(read, word);
    EXPECT_EQ(KorvaneChannelGetFormat(record.get()), 2);
    EXPECT_EQ(KorvaneChannelGetChannelID(record.get()), 5);
}

TEST_F(RecordTest, SetChannelTypeFailures) {
    const uint64_t word = 0x1;
    EXPECT_EQ(setChannelType(nullptr, &word), StatusError);

    Ref<VylMutableDictionaryRef> bare(VylDictionaryCreateMutable(nullptr, 0));
    EXPECT_EQ(setChannelType(bare.get(), &word), StatusError);
    Ref<VylNumberRef> seven = int64Number(7);
    VylDictionarySetValue(bare.get(), key::LegendChannel, seven.get());
    EXPECT_EQ(setChannelType(bare.get(), &word), StatusError);

    // A legend array read from a driver is immutable: the type cannot be changed in place.
    Ref<VylNumberRef> id = int64Number(4), zero = int64Number(0);
    Ref<VylArrayRef> fixed = arrayOf({id.get(), zero.get()});
    Ref<VylMutableDictionaryRef> record(
        _createChannel(1, VYLSTR("d"), fixed.get(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(record);
    EXPECT_EQ(setChannelType(record.get(), &word), StatusError);
    // Still the same number object, so the failed call did not touch the slot.
    EXPECT_EQ(VylArrayGetValueAtIndex(fixed.get(), 1), zero.get());
    EXPECT_EQ(KorvaneChannelGetFormat(record.get()), 0);
}

TEST_F(RecordTest, SetChannelTypeAllocationFailure) {
    Ref<VylMutableDictionaryRef> record = makeRecord(5, 0);
    ASSERT_TRUE(record);
    const uint64_t word = 0x4;
    // One record serves every round, so a failed round must leave the old word 0 in place; a
    // partly done change would show as another format.
    korvane_test::sweepAllocationFailures([&](auto fired) {
        const int32_t status = setChannelType(record.get(), &word);
        if (fired()) {
            EXPECT_EQ(status, StatusError);
            EXPECT_EQ(KorvaneChannelGetFormat(record.get()), 0);
        } else {
            EXPECT_EQ(status, StatusOK);
            EXPECT_EQ(KorvaneChannelGetFormat(record.get()), 4);
        }
    });
}

// Walks one record through each stage in turn: no information, information without a
// configuration, a configuration of the wrong kind, a proper one, and last an information entry of
// the wrong kind. The order matters, since each step builds on the entries set before it.
TEST_F(RecordTest, ChannelConfig) {
    Ref<VylMutableDictionaryRef> record = makeRecord(1, 3);
    ASSERT_TRUE(record);
    EXPECT_EQ(_getChannelConfigDict(record.get()), nullptr);
    EXPECT_EQ(getChannelConfig(record.get()), nullptr);

    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    VylDictionarySetValue(record.get(), key::KorvaneChannelInfo, info.get());
    EXPECT_EQ(_getChannelConfigDict(record.get()), info.get());
    EXPECT_EQ(getChannelConfig(record.get()), nullptr);

    VylDictionarySetValue(info.get(), key::KorvaneChannelConfig, VYLSTR("not bytes"));
    EXPECT_EQ(getChannelConfig(record.get()), nullptr);
    const uint8_t bytes[] = {1, 2, 3};
    Ref<VylDataRef> config(VylDataCreate(nullptr, bytes, sizeof bytes));
    VylDictionarySetValue(info.get(), key::KorvaneChannelConfig, config.get());
    EXPECT_EQ(getChannelConfig(record.get()), config.get());

    VylDictionarySetValue(record.get(), key::KorvaneChannelInfo, config.get());  // not a dictionary
    EXPECT_EQ(_getChannelConfigDict(record.get()), nullptr);
    EXPECT_EQ(getChannelConfig(record.get()), nullptr);
}

TEST_F(RecordTest, CreateChannelAllocationFailures) {
    // Legend and information are made outside the sweep, so that the failures strike
    // _createChannel and not its inputs.
    Ref<VylMutableArrayRef> legend(_createLegendChannel(3, 0x0000000100010001ull, VYLSTR("c"), nullptr));
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    ASSERT_TRUE(legend && info);
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> record(_createChannel(11, VYLSTR("d"), legend.get(), VYLSTR("G"),
                                                           VYLSTR("S"), info.get(), &error));
        if (fired()) {
            EXPECT_FALSE(record);
            expectError(error, StatusError, "couldn't create channel");
        } else {
            // A failed ASSERT returns from this lambda only, not from the test, and requires that
            // the lambda return void.
            ASSERT_TRUE(record);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(VylDictionaryGetCount(record.get()), 6);
            EXPECT_EQ(KorvaneChannelGetDriverID(record.get()), 11);
        }
    });
    EXPECT_GE(made, 2);  // at least the number and the dictionary
}

TEST_F(RecordTest, CreateLegendChannelAllocationFailures) {
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableArrayRef> legend(_createLegendChannel(3, 9, VYLSTR("c"), &error));
        if (fired()) {
            EXPECT_FALSE(legend);
            // A failed allocation is reported as StatusNoMemory here, whereas _createChannel gives
            // StatusError for it; callers can tell the two apart by code and reason.
            expectError(error, StatusNoMemory, "couldn't create channel legend");
        } else {
            ASSERT_TRUE(legend);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(VylArrayGetCount(legend.get()), 3);
            EXPECT_EQ(_validateInt(VylArrayGetValueAtIndex(legend.get(), 1)), 9);
        }
    });
    // The lower bound keeps the test from passing when the sweep made too few allocations fail to
    // prove anything.
    EXPECT_GE(made, 3);  // the array and two numbers
}

}  // namespace
