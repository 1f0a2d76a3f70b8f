// Category names and unit labels: the tables and the few rules that read them.
#include "readings/vocabulary.h"

#include <cstdio>

#include "korvane/Korvane.h"

namespace korvane::readings {

namespace {

// The category bits the host drivers and the hub set.
constexpr Category Categories[] = {
    {"cpu", 0x1},     {"memory", 0x2},    {"network", 0x4}, {"storage", 0x8},
    {"energy", 0x10}, {"pressure", 0x20}, {"hub", 0x40},    {"sensors", 0x80},
};

// The labels are string literals, which end in a null character and live as long as the program.
// baseUnitLabel and valueUnitLabel rely on that when they return data() as a C string.
constexpr BaseUnit BaseUnits[] = {
    {kQelUnitNone, "", "plain number", 0},
    {kQelUnitSeconds, "s", "seconds", 0},
    {kQelUnitWatts, "W", "watts", 0},
    {kQelUnitJoules, "J", "joules", 0},
    {kQelUnitAmperes, "A", "amperes", 0},
    {kQelUnitVolts, "V", "volts", 0},
    {kQelUnitFarads, "F", "farads", 0},
    {kQelUnitHenries, "H", "henries", 0},
    {kQelUnitHertz, "Hz", "hertz", 0},
    {kQelUnitBits, "b", "bits (data; values in bytes)", kQelScaleBytes},
    {kQelUnitCelsius, "C", "degrees Celsius", 0},
    {kQelUnitEvents, "events", "events", 0},
    {kQelUnitPackets, "packets", "packets", 0},
};

// These are joined to a base unit's label by composes: "m" and "s" match "ms". A plain number has
// an empty label, so there the prefix alone, such as "k", is the whole label.
constexpr ScaleLabel Prefixes[] = {
    {"p", kQelScalePico, true},  {"n", kQelScaleNano, true},  {"u", kQelScaleMicro, true},
    {"m", kQelScaleMilli, true}, {"k", kQelScaleKilo, true},  {"M", kQelScaleMega, true},
    {"G", kQelScaleGiga, true},  {"T", kQelScaleTera, true},  {"Ki", kQelScaleKibi, true},
    {"Mi", kQelScaleMebi, true}, {"Gi", kQelScaleGibi, true}, {"Ti", kQelScaleTebi, true},
};

// Decimal bytes are 8 bits times a power of ten: a scale the library gives no label.
constexpr uint64_t decimalBytes(uint64_t powerOfTen) { return powerOfTen | QelScaleFactor(8); }

// Comparison is case-sensitive, and case separates bits from bytes: "Mb" is a million bits, "MB" a
// million bytes.
constexpr ScaleLabel DataLabels[] = {
    {"b", 0, true},
    {"B", kQelScaleBytes, true},
    {"KiB", kQelScaleKibibytes, true},
    {"4KiB", kQelScale4Kibibytes, true},
    {"8KiB", kQelScale8Kibibytes, true},
    {"MiB", kQelScaleMebibytes, true},
    {"GiB", kQelScaleGibibytes, true},
    {"TiB", kQelScaleTebibytes, true},
    {"kB", decimalBytes(kQelScaleKilo), false},
    {"MB", decimalBytes(kQelScaleMega), false},
    {"GB", decimalBytes(kQelScaleGiga), false},
    {"TB", decimalBytes(kQelScaleTera), false},
    {"kb", kQelScaleKilo, false},
    {"Mb", kQelScaleMega, false},
    {"Gb", kQelScaleGiga, false},
};

constexpr ScaleLabel WholeLabels[] = {
    {"1Gticks", kQelScaleGigaTicks, true},
    {"24Mticks", kQelScale24MegaTicks, true},
    {"hwticks?", kQelScaleHardwareTicks, true},
    {"hwpage?", kQelScaleHardwarePage, true},
};

// Null means that the table lacks the base unit; each caller chooses its own answer for that.
const BaseUnit *baseUnitEntry(uint8_t base) noexcept {
    for (const BaseUnit &b : BaseUnits)
        if (b.base == base) return &b;
    return nullptr;
}

// `label` is `prefix` followed by `unit`.
bool composes(std::string_view label, std::string_view prefix, std::string_view unit) noexcept {
    // The length test makes the two parts meet exactly. Without it "mms" would pass as "m" and
    // "s", since it starts with one and ends with the other.
    return label.size() == prefix.size() + unit.size() && label.starts_with(prefix) && label.ends_with(unit);
}

// The unit word of `base` labelled `label`; channel labels only when `channelOnly`.
std::optional<uint64_t> wordFor(std::string_view label, uint8_t base, bool channelOnly) noexcept {
    // Tried before the base unit is looked up, so these labels give a word even for a base unit
    // that the table lacks.
    for (const ScaleLabel &w : WholeLabels)
        if (label == w.label) return QelUnitWord(base, w.scale);
    const BaseUnit *unit = baseUnitEntry(base);
    if (unit == nullptr) return std::nullopt;
    // Data labels are looked up whole and never composed from Prefixes, so "Kib" is not accepted
    // although "Ki" is a prefix and "b" the base label.
    if (base == kQelUnitBits) {
        for (const ScaleLabel &d : DataLabels)
            if (label == d.label && (d.channelLabel || !channelOnly)) return QelUnitWord(base, d.scale);
        return std::nullopt;
    }
    // For a plain number this also matches the empty label, which is why isUnitLabel turns "" away
    // before it calls here.
    if (label == unit->label) return QelUnitWord(base, 0);
    for (const ScaleLabel &p : Prefixes)
        if (composes(label, p.label, unit->label)) return QelUnitWord(base, p.scale);
    return std::nullopt;
}

}  // namespace

std::span<const Category> categories() noexcept { return Categories; }

std::optional<uint16_t> categoryBit(std::string_view name) noexcept {
    for (const Category &c : Categories)
        if (name == c.name) return c.bit;
    return std::nullopt;
}

// Each named bit is cleared from the mask once written, so what remains at the end is the part
// without names. For 0x301, "cpu" clears 0x1 and the remaining 0x300 is appended, giving
// "cpu,0x300".
std::string categoryNames(uint16_t mask) {
    std::string out;
    for (const Category &c : Categories)
        if (mask & c.bit) {
            if (!out.empty()) out += ',';
            out += c.name;
            mask = uint16_t(mask & ~c.bit);
        }
    if (mask != 0) {
        // The mask has 16 bits, so the longest text is a comma, "0x" and four digits: 8 bytes with
        // the terminator.
        char rest[16];
        std::snprintf(rest, sizeof rest, "%s%#x", out.empty() ? "" : ",", unsigned(mask));
        out += rest;
    }
    return out.empty() ? "-" : out;
}

std::string categoryList() {
    std::string out;
    for (const Category &c : Categories) {
        if (!out.empty()) out += ", ";
        out += c.name;
    }
    return out;
}

std::span<const BaseUnit> baseUnits() noexcept { return BaseUnits; }
std::span<const ScaleLabel> unitPrefixes() noexcept { return Prefixes; }
std::span<const ScaleLabel> dataLabels() noexcept { return DataLabels; }
std::span<const ScaleLabel> wholeLabels() noexcept { return WholeLabels; }

std::string_view shownUnitLabel(std::string_view libraryLabel) noexcept {
    return libraryLabel.empty() ? NoUnitLabel : libraryLabel;
}

bool isUnitLabel(std::string_view label) noexcept {
    if (label == NoUnitLabel) return true;
    if (label.empty()) return false;
    // A label does not say which base unit it belongs to, so each is tried: "ms" fails until
    // seconds.
    for (const BaseUnit &b : BaseUnits)
        if (wordFor(label, b.base, true)) return true;
    return false;
}

std::optional<uint64_t> unitWordForLabel(std::string_view label, uint8_t base) noexcept {
    return wordFor(label, base, false);
}

const char *baseUnitLabel(uint64_t unit) noexcept {
    // Tested before the base is taken, since KorvaneNoValue is a marker and its top byte must not
    // be read as a base unit.
    if (unit == uint64_t(KorvaneNoValue)) return "";
    const BaseUnit *entry = baseUnitEntry(QelUnitBase(unit));
    return entry ? entry->label.data() : nullptr;
}

// The channel's own scale is dropped: a channel in milliseconds gives the word for seconds at
// scale 0, and one in KiB the word for bytes.
uint64_t valueUnitOf(uint64_t unit) noexcept {
    if (unit == uint64_t(KorvaneNoValue)) return unit;
    const uint8_t base = QelUnitBase(unit);
    const BaseUnit *entry = baseUnitEntry(base);
    return QelUnitWord(base, entry ? entry->valueScale : 0);
}

const char *valueUnitLabel(uint64_t unit) noexcept {
    if (unit == uint64_t(KorvaneNoValue)) return "";
    const BaseUnit *entry = baseUnitEntry(QelUnitBase(unit));
    if (entry == nullptr) return nullptr;
    // Scale 0 means that values come in the base unit itself, so its label fits as it is. Only
    // data has another value scale, and the search below finds "B" for it.
    if (entry->valueScale == 0) return entry->label.data();
    // Data: the data label of the value scale.
    for (const ScaleLabel &d : DataLabels)
        if (d.channelLabel && d.scale == entry->valueScale) return d.label.data();
    return nullptr;
}

const char *unitFilterRule() noexcept {
    return "takes a unit label (B, KiB, s, ms, J, W, ...) or a 64-bit unit word";
}

}  // namespace korvane::readings
