// korvane sample --lines: the library's text lines of each interval's samples. A counter reads
// its change over the interval (the delta sample), a level its value (the current sample).
#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "views/views.h"

namespace korvane::views {

namespace {

// The library's text of a state sample names each state by its ID, which holds eight bytes of
// the name ("cpu[guest_ni] = ..."): each state line gets the driver's full name in its brackets.
void nameStates(std::string &lines, VylDictionaryRef sample) {
    const std::vector<std::pair<int64_t, std::string>> names = korvane::readings::stateNamesOf(sample);
    if (names.empty()) return;
    const int32_t count = KorvaneStateGetCount(sample);
    size_t at = 0;
    for (int32_t i = 0; i < count && at < lines.size(); ++i) {
        const size_t end = std::min(lines.find('\n', at), lines.size());
        const size_t open = lines.find('[', at), close = open < end ? lines.find(']', open) : std::string::npos;
        const std::string *full = korvane::readings::stateNameFor(names, KorvaneStateGetIDForIndex(sample, i));
        if (full != nullptr && close < end) {
            std::string text = *full;
            if (text.size() < 8) text.insert(0, 8 - text.size(), ' ');
            lines.replace(open + 1, close - open - 1, text);
        }
        at = std::min(lines.find('\n', at), lines.size()) + 1;
    }
}

using Key = std::pair<int64_t, int64_t>;

}  // namespace

bool appendLines(std::string &out, const korvane::readings::Tick &tick, std::string &problem) {
    VylDictionaryRef delta = tick.delta(problem);
    if (delta == nullptr) return false;
    const auto outOfMemory = [&problem] {
        problem = "couldn't describe the samples: out of memory";
        return false;
    };
    try {
        // A level reads its value, not its change: its line is the current sample's.
        std::map<Key, VylDictionaryRef> levels;
        const int32_t found = readings::walk(tick.current, [&levels](VylMutableDictionaryRef sample) {
            if (KorvaneChannelIsLevel(sample))
                levels.emplace(Key{KorvaneChannelGetDriverID(sample), KorvaneChannelGetChannelID(sample)}, sample);
        });
        if (found & KorvaneIterResultStop) return outOfMemory();
        char header[128];
        std::snprintf(header, sizeof header, "=== %s (interval %.3f s) ===\n", wallClockText(tick.wallNanos).c_str(),
                      tick.seconds);
        out += header;
        const int32_t walked = readings::walk(delta, [&out, &levels](VylMutableDictionaryRef sample) {
            VylDictionaryRef described = sample;
            if (KorvaneChannelIsLevel(sample)) {
                auto at = levels.find(Key{KorvaneChannelGetDriverID(sample), KorvaneChannelGetChannelID(sample)});
                if (at != levels.end()) described = at->second;
            }
            vyl::Ref<VylMutableStringRef> text(KorvaneSampleCopyDescription(described, 0, "  "));
            if (!text) return;
            std::string lines = korvane::readings::textOf(text.get());
            if (KorvaneChannelGetFormat(described) == KorvaneFormatState) nameStates(lines, described);
            if (!lines.empty() && lines.back() != '\n') lines += '\n';
            out += lines;
        });
        if (walked & KorvaneIterResultStop) return outOfMemory();
    } catch (...) {  // out of memory: the walk stopped
        return outOfMemory();
    }
    return true;
}

}  // namespace korvane::views
