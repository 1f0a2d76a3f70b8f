// The multiplier and divisor that a scale stands for, and conversion between unit words.
#include <bit>

#include "units/units.h"

using namespace korvane;

namespace {

// An exponent byte holds the exponent plus 127, modulo 256, as a two's-complement byte.
constexpr int exponentOf(uint64_t byte) noexcept {
    return static_cast<int8_t>(static_cast<uint8_t>(byte + 129));
}

constexpr uint64_t powerOfTen(int e) noexcept {  // e successive multiplications; wraps
    uint64_t p = 1;
    for (int i = 0; i < e; ++i) p *= 10;
    return p;
}

constexpr double QuietNaN = std::bit_cast<double>(0x7FF8000000000000ull);

}  // namespace

namespace korvane {

int32_t getFactorsFromScale(uint64_t scale, uint64_t *multiplier, uint64_t *divisor) noexcept {
    if ((scale >> kQelScaleHardwareShift) & 0xFF) return StatusBadArgument;
    uint64_t m = 1, d = 1;
    const uint64_t factor = scale & kQelScaleFactorMask;
    if (factor != 0) {
        if (scale & kQelScaleDivide)
            d = factor;
        else
            m = factor;
    }
    if (const uint64_t tens = (scale >> kQelScalePowerOfTenShift) & 0xFF) {
        const int e = exponentOf(tens);
        if (e > 0)
            m *= powerOfTen(e);
        else if (e < 0)
            d *= powerOfTen(-e);
    }
    if (const uint64_t twos = (scale >> kQelScalePowerOfTwoShift) & 0xFF) {
        const int e = exponentOf(twos);
        if (e > 0)
            m <<= static_cast<unsigned>(e) & 63u;
        else
            d <<= static_cast<unsigned>(-e) & 63u;
    }
    if (multiplier) *multiplier = m;
    if (divisor) *divisor = d;
    return StatusOK;
}

}  // namespace korvane

extern "C" double KorvaneScaleValue(uint64_t value, uint64_t fromUnit, uint64_t toUnit) noexcept {
    if (QelUnitBase(fromUnit) != QelUnitBase(toUnit)) return QuietNaN;
    uint64_t m1, d1, m2, d2;
    if (getFactorsFromScale(QelUnitScale(fromUnit), &m1, &d1) != StatusOK) return QuietNaN;
    if (getFactorsFromScale(QelUnitScale(toUnit), &m2, &d2) != StatusOK) return QuietNaN;
    // This order of operations fixes the last bit of the result.
    double t = static_cast<double>(value) * static_cast<double>(m1);
    t = t / static_cast<double>(d1);
    t = t / static_cast<double>(m2);
    return t * static_cast<double>(d2);
}
