// A channel's unit word, its cached label, and channel information made from a unit word.
#include "units_test_support.h"

using namespace units_test;
using korvane::NoValue;

namespace {

// Follows a unit word from the dictionary that carries it, through the channel record, to the
// label stored in that record. A missing or unreadable word comes back as NoValue and has no
// label. A label is worked out on first request and kept; later requests return the stored object
// without looking at the unit again. The sweeps check that a failed allocation leaves no partial
// result.
class UnitRecordTest : public korvane_test::LeakCheckTest {};

constexpr uint64_t Milliseconds = 0x0100007C00000000ull;

TEST_F(UnitRecordTest, UnitInfoHoldsTheWordAsASigned64BitNumber) {
    // The top bit is set, so as a signed number this word is -(2^56 - 1); casting the number back
    // must give the same 64 bits.
    Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(0xFF00000000000001ull));
    ASSERT_TRUE(info);
    EXPECT_EQ(VylDictionaryGetCount(info.get()), 1);
    int64_t value = 0;
    ASSERT_TRUE(VylNumberGetValue(static_cast<VylNumberRef>(VylDictionaryGetValue(info.get(), korvane::key::KorvaneChannelUnit)),
                                  kVylNumberSInt64Type, &value));
    EXPECT_EQ(static_cast<uint64_t>(value), 0xFF00000000000001ull);
}

TEST_F(UnitRecordTest, UnitInfoSweep) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(Milliseconds));
        if (fired()) {
            EXPECT_FALSE(info);
            return;
        }
        ASSERT_TRUE(info);
        auto record = makeRecord({});
        // Completes a record made without a unit, which shows that this dictionary is all the
        // getter needs to find the word.
        VylDictionarySetValue(record.get(), korvane::key::KorvaneChannelInfo, info.get());
        EXPECT_EQ(KorvaneChannelGetUnit(record.get()), Milliseconds);
    });
}

TEST_F(UnitRecordTest, UnitWordOfARecord) {
    auto withUnit = makeRecord({.hasUnit = true, .unit = Milliseconds});
    auto without = makeRecord({});
    EXPECT_EQ(KorvaneChannelGetUnit(withUnit.get()), Milliseconds);
    // NoValue is signed and the getter returns an unsigned word, hence the cast before comparing.
    EXPECT_EQ(KorvaneChannelGetUnit(without.get()), static_cast<uint64_t>(NoValue));
    EXPECT_EQ(KorvaneChannelGetUnit(nullptr), static_cast<uint64_t>(NoValue));
    EXPECT_EQ(KorvaneChannelGetUnitLabel(without.get()), nullptr);
    EXPECT_FALSE(VylDictionaryContainsKey(without.get(), korvane::key::UnitLabel));
    EXPECT_EQ(KorvaneChannelGetUnitLabel(nullptr), nullptr);
}

TEST_F(UnitRecordTest, UnreadableUnitsGiveNoValue) {
    auto record = makeRecord({});
    // Channel information that is not a dictionary.
    VylDictionarySetValue(record.get(), korvane::key::KorvaneChannelInfo, VYLSTR("info"));
    EXPECT_EQ(KorvaneChannelGetUnit(record.get()), static_cast<uint64_t>(NoValue));
    // A unit that is a string, then a double.
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    VylDictionarySetValue(info.get(), korvane::key::KorvaneChannelUnit, VYLSTR("ms"));
    VylDictionarySetValue(record.get(), korvane::key::KorvaneChannelInfo, info.get());
    EXPECT_EQ(KorvaneChannelGetUnit(record.get()), static_cast<uint64_t>(NoValue));
    EXPECT_EQ(KorvaneChannelGetUnitLabel(record.get()), nullptr);
    // Nothing is stored for an unreadable unit; an entry here would be returned from then on.
    EXPECT_FALSE(VylDictionaryContainsKey(record.get(), korvane::key::UnitLabel));
    Ref<VylNumberRef> half(korvane::createDouble(2.5));
    VylDictionarySetValue(info.get(), korvane::key::KorvaneChannelUnit, half.get());
    EXPECT_EQ(KorvaneChannelGetUnit(record.get()), static_cast<uint64_t>(NoValue));
}

TEST_F(UnitRecordTest, LabelIsCachedInTheRecord) {
    // Base 2 is W and 0x82 at bit 32 is 10^3, which makes kW.
    auto record = makeRecord({.hasUnit = true, .unit = 0x0200008200000000ull});
    VylStringRef first = KorvaneChannelGetUnitLabel(record.get());
    EXPECT_EQ(text(first), "kW");
    EXPECT_EQ(VylDictionaryGetValue(record.get(), korvane::key::UnitLabel), first);
    EXPECT_EQ(KorvaneChannelGetUnitLabel(record.get()), first);
    // The cache is never refreshed, whatever it holds.
    VylStringRef mine = VYLSTR("mine");
    // This replaces the string that first points to, so first is not used after it. The unit word
    // still means kW.
    VylDictionarySetValue(record.get(), korvane::key::UnitLabel, mine);
    EXPECT_EQ(KorvaneChannelGetUnitLabel(record.get()), mine);
}

TEST_F(UnitRecordTest, UnitWordZeroIsLabelledEmpty) {
    auto record = makeRecord({.hasUnit = true, .unit = 0});
    // Zero is a real unit word with an empty label; text() would give other characters for a null
    // label, so the two cannot be confused.
    EXPECT_EQ(text(KorvaneChannelGetUnitLabel(record.get())), "");
}

TEST_F(UnitRecordTest, LabelSweep) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        auto record = makeRecord({.hasUnit = true, .unit = Milliseconds});
        const bool madeRecord = static_cast<bool>(record);
        VylStringRef label = madeRecord ? KorvaneChannelGetUnitLabel(record.get()) : nullptr;
        const bool failed = fired();
        if (!madeRecord) return;
        if (label) {
            EXPECT_EQ(text(label), "ms");
            EXPECT_EQ(VylDictionaryGetValue(record.get(), korvane::key::UnitLabel), label);
        } else {
            // Without a failed allocation this unit must have a label, so null alone is not
            // accepted.
            EXPECT_TRUE(failed);
            EXPECT_FALSE(VylDictionaryContainsKey(record.get(), korvane::key::UnitLabel));
        }
    });
}

}  // namespace
