// Times as a user writes them for korvane report: relative ("3m ago"), by the day ("yesterday
// 03:00"), local or UTC dates, Unix seconds.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tool.h"

namespace korvane_tool {

namespace {

// Turns the times, spans and sizes a user types into nanoseconds or bytes, with nullopt for text
// that does not fit in full. parseTime() tries its forms in a fixed order: now, Unix seconds,
// "ago", a named day, a bare clock time, then a full date. The named days and the bare clock go
// through localDay(), and clockOf() reads the clock part for these and for full dates alike.
// parseSpan() and parseSize() stand apart from that path.
constexpr int64_t Second = 1000000000;

// "HH:MM" or "HH:MM:SS" into the fields; false for anything else.
bool clockOf(const std::string &text, struct tm &t) {
    int h = -1, m = -1, s = 0, used = 0;
    if (std::sscanf(text.c_str(), "%2d:%2d%n", &h, &m, &used) != 2) return false;
    // For "03:00:15" the first scan stops at 5, this one reads 15 seconds, and the rescan from the
    // start sets used to 8, the whole length. For "03:00:" nothing more is read, used stays 5 and
    // the length test below refuses it.
    if (text[size_t(used)] == ':' && std::sscanf(text.c_str() + used, ":%2d%n", &s, &used) == 1) {
        int more = 0;
        std::sscanf(text.c_str(), "%*2d:%*2d:%*2d%n", &more);
        used = more;
    }
    if (size_t(used) != text.size() || h > 23 || m > 59 || s > 60 || h < 0 || m < 0 || s < 0) return false;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return true;
}

std::optional<int64_t> localDay(int64_t nowNanos, int daysBack, const std::string &clock) {
    const time_t now = time_t(nowNanos / Second);
    struct tm t;
    localtime_r(&now, &t);
    if (!clockOf(clock, t)) return std::nullopt;
    // May give day 0, which mktime carries into the month before: one day back from 1 March is the
    // last day of February. The -1 below has mktime work out whether summer time applies on that
    // day.
    t.tm_mday -= daysBack;
    t.tm_isdst = -1;
    const time_t at = std::mktime(&t);
    if (at == time_t(-1)) return std::nullopt;
    return int64_t(at) * Second;
}

}  // namespace

std::optional<int64_t> parseSpan(const std::string &text) {
    if (text.size() < 2) return std::nullopt;
    const char unit = text.back();
    const double scale = unit == 'd' ? 86400.0 : unit == 'h' ? 3600.0 : unit == 'm' ? 60.0 : unit == 's' ? 1.0 : 0.0;
    if (scale == 0) return std::nullopt;
    char *end = nullptr;
    const std::string number = text.substr(0, text.size() - 1);
    const double value = std::strtod(number.c_str(), &end);
    // Written as !(value > 0) so that NaN is refused too. The cap of 3660 days, about 3.2e17 ns,
    // keeps the result within int64_t; "1.5h" gives 5400 s, or 5.4e12 ns.
    if (end != number.c_str() + number.size() || !(value > 0) || value * scale > 3660.0 * 86400) return std::nullopt;
    return int64_t(value * scale * 1e9);
}

std::optional<uint64_t> parseSize(const std::string &text) {
    if (text.empty()) return std::nullopt;
    const char unit = char(std::toupper((unsigned char)text.back()));
    const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : unit == 'T' ? 40 : 0;
    const std::string number = shift ? text.substr(0, text.size() - 1) : text;
    char *end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (number.empty() || end != number.c_str() + number.size() || !(value > 0)) return std::nullopt;
    // Without a suffix the shift is 0 and the number counts bytes; "1.5G" is 1.5 times 2^30, or
    // 1610612736.
    const double bytes = value * double(uint64_t(1) << shift);
    if (bytes < 1048576.0 || bytes > 1e18) return std::nullopt;
    return uint64_t(bytes);
}

std::optional<int64_t> parseTime(const std::string &text, int64_t nowNanos) {
    if (text == "now") return nowNanos;
    if (text.size() > 1 && text[0] == '@') {
        char *end = nullptr;
        const double seconds = std::strtod(text.c_str() + 1, &end);
        if (*end != '\0' || !(seconds >= 0 && seconds < 1e11)) return std::nullopt;
        return int64_t(seconds * 1e9);
    }
    const std::string ago = " ago";
    if (text.size() > ago.size() && text.compare(text.size() - ago.size(), ago.size(), ago) == 0) {
        std::string span = text.substr(0, text.size() - ago.size());
        // Days are read here because parseDuration() stops at 24 hours. In "3d ago" the span is
        // "3d", and strtod must stop exactly at the d.
        if (!span.empty() && span.back() == 'd') {
            char *end = nullptr;
            const double days = std::strtod(span.c_str(), &end);
            if (end != span.c_str() + span.size() - 1 || !(days > 0 && days <= 3660)) return std::nullopt;
            return nowNanos - int64_t(days * 86400e9);
        }
        const auto nanos = parseDuration(span);
        if (!nanos) return std::nullopt;
        return nowNanos - *nanos;
    }
    if (text.rfind("yesterday ", 0) == 0) return localDay(nowNanos, 1, text.substr(10));
    if (text.rfind("today ", 0) == 0) return localDay(nowNanos, 0, text.substr(6));
    // Eight characters is the length of "HH:MM:SS"; a longer text with a colon goes on to be read
    // as a date.
    if (text.size() <= 8 && text.find(':') != std::string::npos) return localDay(nowNanos, 0, text);
    // "YYYY-MM-DD", then " HH:MM[:SS]" or "THH:MM[:SS]", then "Z" for UTC.
    struct tm t = {};
    int y, mo, d, used = 0;
    // used must be 10, so the month and day need their leading zeros: "2027-1-1" ends at 8 and is
    // refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    std::string rest = text.substr(10);
    bool utc = false;
    // Taken off before the clock is read, since clockOf() refuses trailing characters. A date with
    // no clock keeps the zeroed fields and means midnight.
    if (!rest.empty() && rest.back() == 'Z') {
        utc = true;
        rest.pop_back();
    }
    if (!rest.empty()) {
        if (rest[0] != ' ' && rest[0] != 'T') return std::nullopt;
        if (!clockOf(rest.substr(1), t)) return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    t.tm_isdst = -1;
    const time_t at = utc ? timegm(&t) : std::mktime(&t);
    if (at == time_t(-1)) return std::nullopt;
    return int64_t(at) * Second;
}

}  // namespace korvane_tool
