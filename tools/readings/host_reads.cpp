// The host's reads that failed for want of resources: see host_reads.h.
#include "readings/host_reads.h"

#include <cstring>

#include "qel/QelHost.h"

namespace korvane::readings {

std::string takeHostReadFailures() {
    int error = 0;
    char path[256] = "";
    const uint64_t count = QelProviderTakeHostReadFailures(&error, path, sizeof path);
    if (count == 0) return {};
    std::string line = std::string("couldn't read ") + path + ": " + std::strerror(error);
    if (count > 1) line += " (and " + std::to_string(count - 1) + (count == 2 ? " more read)" : " more reads)");
    return line;
}

bool holdsHostChannels(VylDictionaryRef samples) {
    bool found = false;
    KorvaneIterate(samples, [&found](VylMutableDictionaryRef channel) -> int32_t {
        const VylStringRef group = KorvaneChannelGetGroup(channel);
        char text[8] = "";
        if (group != nullptr) VylStringGetCString(group, text, sizeof text, kVylStringEncodingUTF8);
        found = std::strcmp(text, "Hub") != 0;
        return found ? KorvaneIterResultStop : KorvaneIterResultContinue;
    });
    return found;
}

}  // namespace korvane::readings
