// Human units for values in base units.
#include "readings/format.h"

#include <cmath>
#include <cstdio>

namespace korvane::readings::format {

namespace {

// Three significant digits of a value already scaled to its multiple.
std::string digits(double v, const char *suffix, bool whole) {
    if (v == 0) v = 0;  // no "-0"
    whole = whole || v == 0;
    char text[64];
    const double a = std::fabs(v);
    if (whole) std::snprintf(text, sizeof text, "%.0f%s", v, suffix);
    else if (a < 9.995) std::snprintf(text, sizeof text, "%.2f%s", v, suffix);
    else if (a < 99.95) std::snprintf(text, sizeof text, "%.1f%s", v, suffix);
    else std::snprintf(text, sizeof text, "%.0f%s", v, suffix);
    return text;
}

// v scaled by steps of `step` through `prefixes` (the first is the unscaled one).
std::string scaled(double v, double step, const char *const *prefixes, int count, const char *unit,
                   bool wholeFirst) {
    if (!std::isfinite(v)) return std::isnan(v) ? "-" : (v > 0 ? "inf" : "-inf");
    int i = 0;
    // 999.5 and above rounds to 1000: take the next multiple instead.
    while (i + 1 < count && std::fabs(v) >= 999.5) {
        v /= step;
        ++i;
    }
    std::string suffix = std::string(" ") + prefixes[i] + unit;
    return digits(v, suffix.c_str(), wholeFirst && i == 0);
}

constexpr const char *Binary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
constexpr const char *Decimal[] = {"", "k", "M", "G", "T", "P", "E"};
constexpr const char *Small[] = {"n", "u", "m", ""};

std::string decimal(double v, const char *unit) { return scaled(v, 1000, Decimal, 7, unit, false); }

// Values below 1 with milli, micro and nano multiples; from 1 up with k, M, G.
std::string metric(double v, const char *unit) {
    const double a = std::fabs(v);
    if (a == 0 || a >= 0.9995 || !std::isfinite(v)) return decimal(v, unit);
    int i = 3;
    while (i > 0 && std::fabs(v) < 0.9995) {
        v *= 1000;
        --i;
    }
    return digits(v, (std::string(" ") + Small[i] + unit).c_str(), false);
}

}  // namespace

std::string bytes(double value) { return scaled(value, 1024, Binary, 7, "B", true); }

std::string rate(double perSecond, std::string_view baseUnit) {
    if (baseUnit == "B") return bytes(perSecond) + "/s";
    // Seconds per second: the share of the interval (io time, stall time); joules per second: watts.
    if (baseUnit == "s") return percent(perSecond);
    if (baseUnit == "J") return value(perSecond, "W");
    if (baseUnit == "packets") return decimal(perSecond, "pkt/s");
    if (baseUnit == "" || baseUnit == "events") return decimal(perSecond, "ops/s");
    return metric(perSecond, (std::string(baseUnit) + "/s").c_str());
}

std::string value(double v, std::string_view baseUnit) {
    if (baseUnit == "B") return bytes(v);
    if (baseUnit == "C") return std::isfinite(v) ? digits(v, " °C", false) : "-";
    if (baseUnit == "" || baseUnit == "events" || baseUnit == "packets") {
        // Counts below 1000 show whole when they are.
        std::string text = std::fabs(v) < 999.5 && v == std::floor(v) ? digits(v, "", true) : decimal(v, "");
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return baseUnit.empty() ? text : text + " " + std::string(baseUnit);
    }
    return metric(v, std::string(baseUnit).c_str());
}

std::string percent(double share) {
    if (!std::isfinite(share)) return "-";
    char text[32];
    double p = share * 100;
    if (p == 0) p = 0;
    std::snprintf(text, sizeof text, "%.1f%%", p);
    return text;
}

std::string points(double percent) {
    if (!std::isfinite(percent)) return "-";
    char text[32];
    if (percent == 0) percent = 0;
    std::snprintf(text, sizeof text, "%.1f%%", percent);
    return text;
}

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return "-";
    if (value == 0) value = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string rate(Number perSecond, std::string_view baseUnit) { return perSecond ? rate(*perSecond, baseUnit) : "-"; }
std::string value(Number v, std::string_view baseUnit) { return v ? value(*v, baseUnit) : "-"; }
std::string percent(Number share) { return share ? percent(*share) : "-"; }
std::string points(Number percent) { return percent ? points(*percent) : "-"; }
std::string fixed(Number value, int decimals) { return value ? fixed(*value, decimals) : "-"; }

}  // namespace korvane::readings::format
