// The words people use for channels: category names and unit labels, each written once here.
//
// The command (--categories, --unit, list's columns), korvane serve and the Python module take
// and show these words through this file; the README's tables of categories and unit labels are
// checked against it by a test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/QelWire.h"

namespace korvane::readings {

// ---- Categories ----------------------------------------------------------------------------

// A category bit of a channel's type word and its name.
struct Category {
    std::string_view name;
    uint16_t bit;
};

// Every named category, in bit order.
std::span<const Category> categories() noexcept;
// The bit of a category name ("cpu", "sensors", ...), exactly as written here; nullopt when no
// category has that name.
std::optional<uint16_t> categoryBit(std::string_view name) noexcept;
// The names of a mask's bits joined by commas ("cpu,memory"), bits without a name as one
// hexadecimal number after them ("cpu,0x300"), "-" for none.
std::string categoryNames(uint16_t mask);
// Every category name, for messages: "cpu, memory, ..., sensors".
std::string categoryList();

// ---- Units ---------------------------------------------------------------------------------

// A base unit (the top byte of a unit word) and its label, e.g. seconds "s". Data is counted in
// bits ("b"); readings give data in bytes, so its values' scale is kQelScaleBytes.
struct BaseUnit {
    uint8_t base;
    std::string_view label;  // "" for a plain number
    std::string_view name;   // "seconds", "degrees Celsius", ...
    uint64_t valueScale;     // the scale readings give values of this base unit in
};

// A label that names a scale: a prefix written before a base unit's label ("m": milli), a whole
// label of data ("KiB") or a whole label for any base unit ("1Gticks").
struct ScaleLabel {
    std::string_view label;
    uint64_t scale;
    // The library gives channels of this scale this label. False for the data labels people may
    // convert to but no channel carries ("kB": the library's labels are binary).
    bool channelLabel;
};

std::span<const BaseUnit> baseUnits() noexcept;
// Prefixes for every base unit but data: p, n, u, m, k, M, G, T, Ki, Mi, Gi, Ti.
std::span<const ScaleLabel> unitPrefixes() noexcept;
// Whole labels of data (base unit bits): b, B, KiB, ..., and kB, MB, ... to convert to.
std::span<const ScaleLabel> dataLabels() noexcept;
// Whole labels for any base unit: the tick and hardware-dependent scales.
std::span<const ScaleLabel> wholeLabels() noexcept;

// The label shown for a channel without a unit, or whose unit's label is empty (a plain number):
// `korvane list` shows it, and a unit filter of "-" selects those channels.
inline constexpr std::string_view NoUnitLabel = "-";
// A channel's unit label as shown: the library's label, or NoUnitLabel when it is empty.
std::string_view shownUnitLabel(std::string_view libraryLabel) noexcept;

// Whether `label` is a label the library gives some unit, or NoUnitLabel: what a unit filter
// takes. "" and conversion-only labels ("kB") are not.
bool isUnitLabel(std::string_view label) noexcept;
// The unit word of base unit `base` whose label is `label` (any label of the tables, also the
// conversion-only ones), or nullopt.
std::optional<uint64_t> unitWordForLabel(std::string_view label, uint8_t base) noexcept;
// The label of the base unit of `unit` ("s", "b", "events", "" for a plain number and for
// KorvaneNoValue), or nullptr for a base unit not in the table.
const char *baseUnitLabel(uint64_t unit) noexcept;
// The unit word readings give the values of `unit` in: its base unit at the table's value scale
// (data: bytes), a base unit not in the table at scale 1; KorvaneNoValue for KorvaneNoValue.
uint64_t valueUnitOf(uint64_t unit) noexcept;
// The label of the unit readings give the values of `unit` in: its base unit's label, at the
// value scale ("B" for data), "" for a plain number and for KorvaneNoValue; nullptr for a base
// unit not in the table.
const char *valueUnitLabel(uint64_t unit) noexcept;
// What a unit filter takes, after the option's name: "takes a unit label (B, KiB, ...) or a
// 64-bit unit word". The command writes "--unit " before it, the Python module "unit ".
const char *unitFilterRule() noexcept;

}  // namespace korvane::readings
