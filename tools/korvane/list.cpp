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
        VylStringRef line = KorvaneChannelCopyDescription(channel, 0, nullptr);
        if (line != nullptr) out += textOf(line);
        VylRelease(line);
        return KorvaneIterResultContinue;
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
