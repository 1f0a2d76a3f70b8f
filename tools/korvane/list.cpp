// korvane list: one description line per selected channel.
#include <cstdio>

#include "tool.h"

namespace korvane_tool {

int runList(const Filters &filters) {
    Failure failure;
    VylMutableDictionaryRef channels = copySelectedChannels(filters, failure);
    if (channels == nullptr) {
        std::fprintf(stderr, "korvane: %s\n", failure.message.c_str());
        return 1;
    }
    std::string out;
    int32_t result = KorvaneIterate(channels, [&out](VylMutableDictionaryRef channel) -> int32_t {
        // Nothing may throw through the library's walk: running out of memory stops it.
        VylStringRef line = KorvaneChannelCopyDescription(channel, 0, nullptr);
        int32_t result = KorvaneIterResultContinue;
        try {
            if (line != nullptr) out += textOf(line);
        } catch (...) {
            result = KorvaneIterResultStop;
        }
        VylRelease(line);
        return result;
    });
    VylRelease(channels);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (result != KorvaneIterResultContinue) {
        std::fprintf(stderr, "korvane: couldn't walk the channels\n");
        return 1;
    }
    return 0;
}

}  // namespace korvane_tool
