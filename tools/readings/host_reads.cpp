// The host's reads that failed for want of resources: see host_reads.h.
#include "readings/host_reads.h"

#include <algorithm>
#include <cstring>

#include "qel/QelHost.h"

namespace korvane::readings {

// Turns what the host drivers report about themselves into text for a view: failed reads as one
// line, absent drivers as a list of notes. Taking the failures by either function uses up the same
// count, so a caller needing both number and line must use the struct. A separate check tells
// whether a sample holds more than the hub's own channels.
HostReadFailures takeHostReadFailureCount() {
    HostReadFailures failures;
    char path[256] = "";
    failures.count = QelProviderTakeHostReadFailures(&failures.error, path, sizeof path);
    if (failures.count == 0) return failures;
    const uint64_t count = failures.count;
    failures.line = std::string("couldn't read ") + path + ": " + std::strerror(failures.error);
    // The path and error describe one read, so the rest are count - 1: 12 failures end in "(and 11
    // more reads)", 2 in "(and 1 more read)".
    if (count > 1) failures.line += " (and " + std::to_string(count - 1) + (count == 2 ? " more read)" : " more reads)");
    return failures;
}

std::string takeHostReadFailures() { return takeHostReadFailureCount().line; }

std::vector<std::string> hostDriverNotes() {
    std::string text(QelProviderGetHostDriverNotes(nullptr, 0), '\0');
    if (!text.empty()) text.resize(QelProviderGetHostDriverNotes(text.data(), text.size() + 1));
    std::vector<std::string> lines;
    // Empty lines are skipped; a last line without a newline ends at the text's size.
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Stops at the first channel outside "Hub". A channel without a group leaves the text empty and so
// counts as the host's; an empty aggregate gives false.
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
