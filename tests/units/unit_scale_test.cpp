// Scale factors and conversion between unit words.
#include <bit>
#include <cmath>
#include <random>

#include "units_test_support.h"

using korvane::getFactorsFromScale;

namespace {

class UnitScaleTest : public korvane_test::LeakCheckTest {};

constexpr uint64_t unit(uint64_t base, uint64_t scale) { return (base << 56) | scale; }

struct FactorCase {
    uint64_t scale;
    uint64_t multiplier;
    uint64_t divisor;
};

const FactorCase FactorCases[] = {
    {0, 1, 1},
    {0x8000000000, 10, 1},                  // power-of-ten byte 0x80: 10^1
    {0x80000003, 1, 3},                     // factor 3, dividing
    {0x80000000, 1, 1},                     // divide flag with factor 0
    {0x7F00000000, 1, 1},                   // exponent 0
    {0x7C0000000000, 1, 8},                 // power-of-two byte 0x7C: 2^-3
    {0x7C00000000, 1, 1000},
    {0x8200000000, 1000, 1},
    {0x7980000018, 1, 24000000},
    {0x8C0000000008, 8 << 13, 1},
    {0x890000000000, 1024, 1},
    {0x7FFFFFFF, 0x7FFFFFFF, 1},
    {0xFF00000000ull, 1, 0},                // 10^128 wraps to 0 in 64 bits
    {0xFF0000000000ull, 1, 1},              // 2^-128: shift taken modulo 64
    {0xBF0000000000ull, 1, 1},              // 2^64: shift taken modulo 64
    {0xC00000000000ull, 2, 1},              // 2^65
    {0x9200000000ull, 10000000000000000000ull, 1},  // 10^19 still fits
    {0xFF00000000000000ull, 1, 1},          // the base unit is not examined
};

TEST_F(UnitScaleTest, FactorsOfScales) {
    for (const FactorCase &c : FactorCases) {
        uint64_t m = 0, d = 0;
        ASSERT_EQ(getFactorsFromScale(c.scale, &m, &d), korvane::StatusOK) << std::hex << c.scale;
        EXPECT_EQ(m, c.multiplier) << std::hex << "scale 0x" << c.scale;
        EXPECT_EQ(d, c.divisor) << std::hex << "scale 0x" << c.scale;
    }
}

TEST_F(UnitScaleTest, HardwareScalesAreRefusedAndOutputsUntouched) {
    for (uint64_t scale : {0x1000000000000ull, 0x2000000000000ull, 0xFF000000000000ull, 0x01008200000000ull}) {
        uint64_t m = 77, d = 88;
        EXPECT_EQ(getFactorsFromScale(scale, &m, &d), korvane::StatusBadArgument) << std::hex << scale;
        EXPECT_EQ(m, 77u);
        EXPECT_EQ(d, 88u);
    }
}

struct ConversionCase {
    uint64_t value;
    uint64_t from;
    uint64_t to;
    double expected;
};

const ConversionCase ConversionCases[] = {
    {250, unit(1, 0x7C00000000), unit(1, 0), 0.25},
    {3, unit(9, 0x820000000000), unit(9, 0), 24.0},
    {3, unit(9, 0x8C0000000000), unit(9, 0x820000000000), 3.0 * 1024},
    {7, unit(1, 0x7980000018), unit(1, 0x7600000000), 291.66666666666663},
    {5, unit(2, 0), unit(2, 0x8200000000), 0.005},
    {1, unit(1, 0), unit(1, 0x7600000000), 1e9},
    {0, unit(1, 0x7C00000000), unit(1, 0), 0.0},
    {UINT64_MAX, unit(0, 0), unit(0, 0), 18446744073709551616.0},
};

TEST_F(UnitScaleTest, ConversionsInTheStatedOrder) {
    for (const ConversionCase &c : ConversionCases) {
        const double got = KorvaneScaleValue(c.value, c.from, c.to);
        EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(c.expected))
            << c.value << " from " << std::hex << c.from << " to " << c.to << ": " << got;
    }
    // The other order of operations rounds differently: the order is what gives the last bit.
    EXPECT_NE(291.66666666666663, 7.0 * 1e9 / 24e6);
}

TEST_F(UnitScaleTest, ImpossibleConversionsGiveTheQuietNaN) {
    const uint64_t cases[][2] = {
        {unit(1, 0), unit(2, 0)},
        {unit(1, 0x7C00000000), unit(2, 0x7C00000000)},
        {unit(1, 0x1000000000000), unit(1, 0)},
        {unit(1, 0), unit(1, 0x2000000000000)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::bit_cast<uint64_t>(KorvaneScaleValue(1, c[0], c[1])), 0x7FF8000000000000ull)
            << std::hex << c[0] << " " << c[1];
}

// Every unit word is handled with defined behaviour (the sanitizer build checks shifts and
// overflow): exponents of both signs, wrap-around, and every byte value of each field.
TEST_F(UnitScaleTest, AnyUnitWordIsSafe) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        uint64_t word = random();
        if (i % 2) word &= ~0x00FF000000000000ull;  // usable scales half of the time
        uint64_t m = 0, d = 0;
        (void)getFactorsFromScale(word, &m, &d);
        (void)KorvaneScaleValue(random(), word, word);
        VylRelease(korvane::copyUnitLabel(word));
    }
    for (uint64_t byte = 0; byte < 256; ++byte) {
        uint64_t m = 0, d = 0;
        EXPECT_EQ(getFactorsFromScale(byte << 32 | 0x7FFFFFFF, &m, &d), korvane::StatusOK);
        EXPECT_EQ(getFactorsFromScale(byte << 40 | 0xFFFFFFFF, &m, &d), korvane::StatusOK);
    }
}

}  // namespace
