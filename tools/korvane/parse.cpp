// Parsing of option values: durations, report formats, numbers, categories and units.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace korvane_tool {

namespace {

// The host drivers' category bits.
constexpr struct {
    // parseCategories and categoryNames both read this table, and names are printed in its order.
    // categoryList spells the same names out by hand, so a new entry has to be added there too.
    const char *name;
    uint16_t bit;
} Categories[] = {
    {"cpu", 0x1}, {"memory", 0x2}, {"network", 0x4}, {"storage", 0x8},
    {"energy", 0x10}, {"pressure", 0x20}, {"hub", 0x40},
};

// Base units and the scales that have labels of their own.
constexpr uint64_t BaseUnits[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 101};
// Each value stays below bit 56, where isUnitLabel puts the base unit, so the two can be joined
// with OR.
constexpr uint64_t LabelledScales[] = {
    0,              0x7300000000,   0x7600000000,   0x7900000000,   0x7C00000000,   0x8200000000,
    0x8500000000,   0x8800000000,   0x8B00000000,   0x890000000000, 0x8C0000000000, 0x8C0000000004,
    0x8C0000000008, 0x930000000000, 0x960000000000, 0x9D0000000000, 0xA00000000000, 0xA70000000000,
    0xAA0000000000, 0x820000000000, 0x7600000001,   0x7980000018,
};

}  // namespace

std::optional<uint64_t> parseUnsigned(const std::string &text, int bits) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = text.c_str() + (hex ? 2 : 0);
    if (*digits == '\0') return std::nullopt;
    // Each character is checked because strtoull alone would skip leading blanks and accept a
    // sign, turning "-1" into the largest 64-bit value. A leading zero doesn't mean octal: "010"
    // is 10.
    for (const char *p = digits; *p; ++p)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(*p)) : (*p >= '0' && *p <= '9'))) return std::nullopt;
    // strtoull reports overflow through errno and doesn't clear it on success, so an older error
    // would look like a failure here.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    // The test for 64 comes first because shifting a 64-bit value by 64 is undefined. With 16
    // bits, 65536 >> 16 is 1, so it is refused, while 65535 passes.
    if (bits < 64 && value >> bits != 0) return std::nullopt;
    return static_cast<uint64_t>(value);
}

std::optional<int64_t> parseDuration(const std::string &text) {
    // Keeps out what strtod would accept at the start: blanks, signs, "inf" and "nan".
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || !std::isfinite(value) || value <= 0) return std::nullopt;
    // Whatever strtod left must match a unit exactly, so "1 s" is refused for its space; a bare
    // number means seconds.
    const std::string suffix(end);
    double scale;
    if (suffix.empty() || suffix == "s") scale = 1e9;
    else if (suffix == "ms") scale = 1e6;
    else if (suffix == "us") scale = 1e3;
    else if (suffix == "m") scale = 60e9;
    else if (suffix == "h") scale = 3600e9;
    else return std::nullopt;
    const double nanos = value * scale;
    // Both ends are allowed: "24h" is exactly 86400e9, while "500us" is 5e5 and too short. The
    // range also guarantees that the cast below fits in 64 bits.
    if (nanos < 1e6 || nanos > 86400e9) return std::nullopt;  // 1 ms to one day
    return static_cast<int64_t>(nanos);
}

std::optional<uint8_t> parseFormat(const std::string &text) {
    if (text == "simple") return KorvaneFormatSimple;
    if (text == "state") return KorvaneFormatState;
    if (text == "histogram") return KorvaneFormatHistogram;
    if (text == "array") return KorvaneFormatArray;
    return std::nullopt;
}

std::optional<uint16_t> parseCategories(const std::string &text) {
    // No category name starts with a digit, so the first character is enough to choose between a
    // mask and names.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        auto value = parseUnsigned(text, 16);
        if (!value) return std::nullopt;
        return static_cast<uint16_t>(*value);
    }
    uint16_t mask = 0;
    size_t start = 0;
    // The <= gives an empty last name its own pass, so "cpu," and an empty text are refused as
    // unknown names. Without a further comma, start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string name = text.substr(start, comma - start);
        bool known = false;
        for (const auto &c : Categories)
            if (name == c.name) {
                mask = uint16_t(mask | c.bit);
                known = true;
            }
        if (!known) return std::nullopt;
        start = comma + 1;
    }
    return mask;
}

std::string categoryNames(uint16_t categories) {
    std::string out;
    for (const auto &c : Categories)
        if (categories & c.bit) {
            if (!out.empty()) out += ',';
            out += c.name;
            // Named bits are cleared as they are printed, so what remains has no name and is added
            // in hex: 0x104 gives "network,0x100".
            categories = uint16_t(categories & ~c.bit);
        }
    if (categories != 0) {
        char rest[16];
        std::snprintf(rest, sizeof rest, "%s%#x", out.empty() ? "" : ",", categories);
        out += rest;
    }
    return out.empty() ? "-" : out;
}

const char *categoryList() { return "cpu, memory, network, storage, energy, pressure, hub"; }

std::optional<uint64_t> parseUnitWord(const std::string &text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    return parseUnsigned(text, 64);
}

bool isUnitLabel(const std::string &text) {
    // A channel's unit label can be empty, which list prints as "-", so an empty text is refused
    // before it can match one.
    if (text.empty()) return false;
    // The library's own labels decide: describe a channel of each labelled unit and compare.
    vyl::Ref<VylMutableDictionaryRef> units(KorvaneCreateAggregate(0));
    if (!units) throw std::bad_alloc();
    int64_t channelID = 0;
    for (uint64_t base : BaseUnits)
        for (uint64_t scale : LabelledScales) {
            // The base goes into the top byte above the scale: base 1 with 0x7300000000 gives
            // 0x0100007300000000.
            vyl::Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(base << 56 | scale));
            if (!info || KorvaneAddChannelDescription(units.get(), 1, VYLSTR("units"), ++channelID, KorvaneFormatSimple,
                                                      nullptr, nullptr, nullptr, info.get(), nullptr) != KorvaneStatusOK)
                throw std::bad_alloc();
        }
    bool found = false;
    const int32_t walked = KorvaneIterate(units.get(), [&](VylMutableDictionaryRef channel) -> int32_t {
        try {
            // After a match the walk goes on without comparing. Stopping early is reserved for a
            // caught exception, which the check of walked below reports as bad_alloc instead of
            // "no such label".
            found = found || korvane::readings::textOf(KorvaneChannelGetUnitLabel(channel)) == text;
        } catch (...) {
            return KorvaneIterResultStop;
        }
        return KorvaneIterResultContinue;
    });
    if (walked != KorvaneIterResultContinue) throw std::bad_alloc();
    return found;
}

}  // namespace korvane_tool
