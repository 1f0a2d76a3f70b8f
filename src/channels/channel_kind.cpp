// Whether a channel is a level (its reading is shown as it is) or a counter (shown as a change).
#include "channels/channels.h"

using namespace korvane;

namespace {

bool isLevelText(const void *value) noexcept {
    return value != nullptr && VylGetTypeID(value) == VylStringGetTypeID() && VylEqual(value, key::Level);
}

}  // namespace

extern "C" bool KorvaneChannelIsLevel(VylDictionaryRef channel) noexcept {
    if (!asDictionary(channel)) return false;
    if (VylDictionaryRef info = asDictionary(VylDictionaryGetValue(channel, key::KorvaneChannelInfo)))
        return isLevelText(VylDictionaryGetValue(info, key::KorvaneChannelKind));
    // A processed record no longer holds the channel information but says "Kind" = "Level".
    return isLevelText(VylDictionaryGetValue(channel, key::Kind));
}
