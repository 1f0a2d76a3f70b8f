// Unit labels to unit words: the base unit from the channel, the scale from the prefix.
#include "units.h"

#include <cmath>

#include "errors.h"
#include "korvane/Korvane.h"
#include "readings/readings.h"

namespace korvane_py {

namespace {

struct Scale {
    const char *prefix;
    uint64_t scale;
};

// Decimal and binary prefixes: power-of-ten byte (exponent + 127) at bits 32-39, power-of-two
// byte at bits 40-47.
constexpr Scale prefixes[] = {
    {"p", 0x7300000000}, {"n", 0x7600000000}, {"u", 0x7900000000}, {"m", 0x7C00000000}, {"", 0},
    {"k", 0x8200000000}, {"M", 0x8500000000}, {"G", 0x8800000000}, {"T", 0x8B00000000},
    {"Ki", 0x890000000000}, {"Mi", 0x930000000000}, {"Gi", 0x9D0000000000}, {"Ti", 0xA70000000000},
};

// Data is counted in bits: a byte is a factor of 8 on top of the prefix's scale.
constexpr Scale dataScales[] = {
    {"b", 0}, {"B", 0x820000000000}, {"kB", 0x8200000008}, {"MB", 0x8500000008}, {"GB", 0x8800000008},
    {"TB", 0x8B00000008}, {"KiB", 0x8C0000000000}, {"MiB", 0x960000000000}, {"GiB", 0xA00000000000},
    {"TiB", 0xAA0000000000}, {"kb", 0x8200000000}, {"Mb", 0x8500000000}, {"Gb", 0x8800000000},
};

}  // namespace

std::optional<uint64_t> unitWordForLabel(const std::string &label, uint64_t channelUnit) {
    if (channelUnit == static_cast<uint64_t>(KorvaneNoValue)) return std::nullopt;
    const uint64_t base = channelUnit >> 56;
    if (base == 9) {
        for (const Scale &s : dataScales)
            if (label == s.prefix) return (base << 56) | s.scale;
        return std::nullopt;
    }
    const std::string_view unit = korvane::readings::baseLabel(channelUnit);
    if (unit == "??") return std::nullopt;
    for (const Scale &s : prefixes)
        if (label == std::string(s.prefix) + std::string(unit)) return (base << 56) | s.scale;
    return std::nullopt;
}

double convertValue(double value, uint64_t from, uint64_t to) {
    // The library converts unsigned counts: a whole value goes through it as it is (its sign
    // aside); a fractional one (a rate) through the factor between the units.
    const double magnitude = std::fabs(value);
    double converted;
    if (magnitude == std::floor(magnitude) && magnitude < 18446744073709551616.0)
        converted = KorvaneScaleValue(static_cast<uint64_t>(magnitude), from, to);
    else
        converted = magnitude * (KorvaneScaleValue(1u << 30, from, to) / double(1u << 30));
    if (std::isnan(converted)) throwUnitError("the units cannot be converted");
    return value < 0 ? -converted : converted;
}

uint64_t targetUnit(const std::string &label, uint64_t channelUnit, const std::string &channelLabel) {
    if (channelUnit == static_cast<uint64_t>(KorvaneNoValue))
        throwUnitError("the channel has no unit to convert from");
    std::optional<uint64_t> word = unitWordForLabel(label, channelUnit);
    if (!word) throwUnitError("'" + label + "' is not a unit of the same kind as '" + channelLabel + "'");
    if (std::isnan(KorvaneScaleValue(1, channelUnit, *word)))
        throwUnitError("'" + channelLabel + "' cannot be converted to '" + label + "'");
    return *word;
}

}  // namespace korvane_py
