// Unit labels to unit words: the base unit from the channel, the scale from the readings' labels.
#include "units.h"

#include <cmath>

#include "errors.h"
#include "korvane/Korvane.h"
#include "qel/QelWire.h"
#include "readings/vocabulary.h"

namespace korvane_py {

std::optional<uint64_t> unitWordForLabel(const std::string &label, uint64_t channelUnit) {
    if (channelUnit == static_cast<uint64_t>(KorvaneNoValue)) return std::nullopt;
    return korvane::readings::unitWordForLabel(label, QelUnitBase(channelUnit));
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
