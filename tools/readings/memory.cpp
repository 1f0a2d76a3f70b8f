// Memory use from the Memory group's meminfo levels.
#include "readings/memory.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace korvane::readings {

namespace {

bool sameWord(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

MemoryUse memoryUse(const Table &table) {
    MemoryUse m;
    for (const Channel &c : table) {
        const Number &v = c.reading.value;
        // A memory channel's value is its current reading whether or not its driver marks it a
        // level (a counter's value is its running total).
        if (!c.reading.present || c.identity.format != KorvaneFormatSimple || !v ||
            !sameWord(c.identity.group, "memory"))
            continue;
        m.present = true;
        const std::string_view n = c.identity.name;
        if (sameWord(n, "MemTotal")) m.total = v;
        else if (sameWord(n, "MemFree")) m.free = v;
        else if (sameWord(n, "MemAvailable")) m.available = v;
        else if (sameWord(n, "Buffers") || sameWord(n, "Cached") || sameWord(n, "SReclaimable"))
            m.buffersCache = m.buffersCache.value_or(0) + *v;
        else if (sameWord(n, "SwapTotal")) m.swapTotal = v;
        else if (sameWord(n, "SwapFree")) m.swapFree = v;
    }
    if (m.total && m.free) m.used = std::max(0.0, *m.total - *m.free - m.buffersCache.value_or(0));
    if (m.swapTotal) m.swapUsed = std::max(0.0, *m.swapTotal - m.swapFree.value_or(*m.swapTotal));
    return m;
}

}  // namespace korvane::readings
