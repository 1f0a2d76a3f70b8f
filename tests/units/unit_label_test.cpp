// Labels of unit words.
#include "units_test_support.h"

using namespace units_test;
using korvane::copyUnitLabel;

namespace {

// Checks the text that copyUnitLabel makes from a 64-bit unit word. The table pairs words with
// labels, many of them a scale name joined to a base unit name. The other cases cover what the
// table cannot show: null for a word with no value, no new object for a fixed label, and null when
// a joined label finds no memory.
class UnitLabelTest : public korvane_test::LeakCheckTest {};

// The base takes the top byte; a scale must stay below 2^56 or it would change the base.
constexpr uint64_t unit(uint64_t base, uint64_t scale) { return (base << 56) | scale; }

struct LabelCase {
    uint64_t word;
    const char *label;
};

// The bytes at bits 32 and 40 are powers of ten and of two, stored with 0x7F added: 0x82 is 3, so
// base 2 gives 10^3 and kW. Base 9 counts bits, so 0x8C at bit 40 is 2^13 bits, or 1 KiB, and a
// factor of 4 gives 4KiB. The first row for base 0x80 uses scale 1 because scale 0 would make it
// NoValue.
const LabelCase LabelCases[] = {
    {0, ""},
    {unit(1, 0), "s"},
    {unit(1, 0x7C00000000), "ms"},
    {unit(2, 0x8200000000), "kW"},
    {unit(3, 0), "J"},
    {unit(4, 0x7900000000), "uA"},
    {unit(5, 0x7600000000), "nV"},
    {unit(6, 0x7300000000), "pF"},
    {unit(7, 0), "H"},
    {unit(8, 0x8800000000), "GHz"},
    {unit(8, 0x8500000000), "MHz"},
    {unit(10, 0x8B00000000), "TC"},
    {unit(9, 0), "b"},
    {unit(9, 0x820000000000), "B"},
    {unit(9, 0x8C0000000000), "KiB"},
    {unit(9, 0x890000000000), "Ki"},
    {unit(9, 0x8C0000000004), "4KiB"},
    {unit(9, 0x8C0000000008), "8KiB"},
    {unit(9, 0x930000000000), "Mi"},
    {unit(9, 0x960000000000), "MiB"},
    {unit(9, 0x9D0000000000), "Gi"},
    {unit(9, 0xA00000000000), "GiB"},
    {unit(9, 0xA70000000000), "Ti"},
    {unit(9, 0xAA0000000000), "TiB"},
    {unit(9, 0x8200000000), "k"},       // base 9 with any other scale has an empty base label
    {unit(9, 0x820000000001), ""},
    {unit(1, 0x890000000000), "Kis"},
    {unit(1, 0x7980000018), "24Mticks"},
    {unit(0, 0x7980000018), "24Mticks"},
    {unit(100, 0x7980000018), "24Mticks"},
    {unit(2, 0x7600000001), "1Gticks"},
    {unit(1, 0x1000000000000), "hwticks?"},
    {unit(255, 0x1000000000000), "hwticks?"},
    {unit(9, 0x2000000000000), "hwpage?"},
    {unit(100, 0), "events"},
    {unit(101, 0), "packets"},
    {unit(101, 0x8200000000), "kpackets"},
    {unit(11, 0), "??"},
    {unit(99, 0), "??"},
    {unit(102, 0), "??"},
    {unit(255, 0), "??"},
    {unit(0x80, 1), "??"},
    {unit(0x80, 0x7C00000000), "m??"},
    {unit(1, 0x8300000000), "s"},       // 10^4 has no name
    {unit(1, 0x7C00000001), "s"},       // a named scale matches only exactly
    {unit(0, 0x8200000000), "k"},
};

TEST_F(UnitLabelTest, LabelsOfUnitWords) {
    for (const LabelCase &c : LabelCases) {
        Ref<VylStringRef> label(copyUnitLabel(c.word));
        // An empty label is still a string object, so the rows that expect no characters must pass
        // here too.
        ASSERT_TRUE(label) << std::hex << c.word;
        EXPECT_EQ(text(label.get()), c.label) << std::hex << "unit 0x" << c.word;
    }
}

TEST_F(UnitLabelTest, NoValueHasNoLabel) {
    EXPECT_EQ(copyUnitLabel(static_cast<uint64_t>(korvane::NoValue)), nullptr);
}

TEST_F(UnitLabelTest, FixedLabelsCostNoAllocation) {
    const int64_t before = VylRuntimeGetLiveAllocationCount();
    VylStringRef s = copyUnitLabel(unit(1, 0));
    VylStringRef hw = copyUnitLabel(unit(1, 0x1000000000000));
    // Both labels are still held here, so an object made for either would raise the count.
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before);
    VylRelease(s);
    VylRelease(hw);
}

TEST_F(UnitLabelTest, CombinedLabelFailsCleanlyWithoutMemory) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        VylStringRef label = copyUnitLabel(unit(2, 0x8200000000));
        if (fired())
            EXPECT_EQ(label, nullptr);
        else
            EXPECT_EQ(text(label), "kW");
        VylRelease(label);
    });
}

}  // namespace
