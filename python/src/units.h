// Unit labels as Python callers write them ("ms", "KiB", "MB/s" is not one), turned into the
// unit words the library converts between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane_py {

// The unit word with the same base unit as `channelUnit` whose label is `label`, or nullopt
// when the label names no scale of that base unit.
std::optional<uint64_t> unitWordForLabel(const std::string &label, uint64_t channelUnit);
// Converts a value from one unit word to another through the library (a signed value keeps its
// sign); throws a UnitError when the two cannot be converted.
double convertValue(double value, uint64_t from, uint64_t to);
// The unit word to convert to for `label`, or a UnitError naming both units.
uint64_t targetUnit(const std::string &label, uint64_t channelUnit, const std::string &channelLabel);

}  // namespace korvane_py
