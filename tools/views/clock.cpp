// Text of wall-clock times.
#include <cstdio>
#include <ctime>

#include "views/views.h"

namespace korvane::views {

// UTC to the millisecond, cut and not rounded: 1999999999 ns past the epoch gives
// 1970-01-01T00:00:01.999Z. The CSV and JSON output both take their time text from here.
std::string wallClockText(int64_t wallNanos) {
    const time_t seconds = time_t(wallNanos / 1000000000);
    tm parts;
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(wallNanos % 1000000000 / 1000000));
    return text;
}

}  // namespace korvane::views
