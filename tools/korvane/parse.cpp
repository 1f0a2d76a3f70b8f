// Parsing of option values: durations, report formats, numbers, category names and unit words.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "readings/readings.h"
#include "readings/vocabulary.h"
#include "tool.h"

namespace korvane_tool {

// Accepts decimal digits, or 0x followed by hex digits, and gives a value only when it fits in
// `bits` bits. The digits are checked before strtoull sees them because strtoull would also take
// leading blanks and a sign, and would turn "-1" into the largest value.
std::optional<uint64_t> parseUnsigned(const std::string &text, int bits) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = text.c_str() + (hex ? 2 : 0);
    if (*digits == '\0') return std::nullopt;
    for (const char *p = digits; *p; ++p)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(*p)) : (*p >= '0' && *p <= '9'))) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    // Shifting a 64-bit value by 64 is undefined, hence the test of `bits` first. With bits 16,
    // 65535 >> 16 is 0 and passes, while 65536 >> 16 is 1 and is refused.
    if (bits < 64 && value >> bits != 0) return std::nullopt;
    return static_cast<uint64_t>(value);
}

std::optional<int64_t> parseDuration(const std::string &text) {
    // strtod would also take leading blanks, signs, "inf" and "nan", so the first character has to
    // be a digit or a point.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || !std::isfinite(value) || value <= 0) return std::nullopt;
    const std::string suffix(end);
    double scale;
    if (suffix.empty() || suffix == "s") scale = 1e9;
    else if (suffix == "ms") scale = 1e6;
    else if (suffix == "us") scale = 1e3;
    else if (suffix == "m") scale = 60e9;
    else if (suffix == "h") scale = 3600e9;
    else return std::nullopt;
    // For example 1.5m is 1.5 * 60e9 = 90e9 ns, while 0.5ms is 500000 ns and falls below the lower
    // limit.
    const double nanos = value * scale;
    if (nanos < 1e6 || nanos > 86400e9) return std::nullopt;  // 1 ms to one day
    return static_cast<int64_t>(nanos);
}

std::optional<uint8_t> parseFormat(const std::string &text) {
    for (uint8_t format = KorvaneFormatSimple; format <= KorvaneFormatArray; ++format)
        if (text == korvane::readings::formatName(format)) return format;
    return std::nullopt;
}

std::optional<uint16_t> parseCategories(const std::string &text) {
    // A leading digit means a numeric mask of at most 16 bits, so "0x10" sets bit 4. Other text is
    // read as category names.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        auto value = parseUnsigned(text, 16);
        if (!value) return std::nullopt;
        return static_cast<uint16_t>(*value);
    }
    uint16_t mask = 0;
    size_t start = 0;
    // With <= the piece after the last comma is looked up even when it is empty. In the last round
    // `comma` is text.size(), so `start` becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const auto bit = korvane::readings::categoryBit(std::string_view(text).substr(start, comma - start));
        if (!bit) return std::nullopt;
        mask = uint16_t(mask | *bit);
        start = comma + 1;
    }
    return mask;
}

std::optional<uint64_t> parseUnitWord(const std::string &text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    return parseUnsigned(text, 64);
}

}  // namespace korvane_tool
