// Parsing of option values: durations, report formats and numbers.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tool.h"

namespace korvane_tool {

std::optional<uint64_t> parseUnsigned(const std::string &text, int bits) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    if (bits < 64 && value >> bits != 0) return std::nullopt;
    return static_cast<uint64_t>(value);
}

std::optional<int64_t> parseDuration(const std::string &text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || !std::isfinite(value) || value <= 0) return std::nullopt;
    const std::string suffix(end);
    double scale;
    if (suffix.empty() || suffix == "s") scale = 1e9;
    else if (suffix == "ms") scale = 1e6;
    else if (suffix == "us") scale = 1e3;
    else if (suffix == "m") scale = 60e9;
    else if (suffix == "h") scale = 3600e9;
    else return std::nullopt;
    double nanos = value * scale;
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

}  // namespace korvane_tool
