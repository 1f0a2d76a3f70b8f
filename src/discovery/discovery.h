// Reading legends from the device registry, and the channel queries built on it.
#pragma once

#include <cstdint>

#include "channels/channels.h"
#include "qel/Qel.h"

namespace korvane {

// Walks the registry entries that `matching` selects (the caller's reference survives); the
// callback gets each entry handle and returns a status, non-zero stopping the walk.
struct MatchCallback {
    int32_t (*function)(void *context, QelServiceRef entry) = nullptr;
    void *context = nullptr;
};
int32_t _iterateMatches(VylDictionaryRef matching, MatchCallback callback) noexcept;

// Wraps a callable (kept alive by the caller for the walk) as a MatchCallback.
template <class F>
MatchCallback matchCallback(F &callable) noexcept {
    return {[](void *context, QelServiceRef entry) -> int32_t { return (*static_cast<F *>(context))(entry); },
            &callable};
}

VylMutableDictionaryRef _createDriverChannel(QelServiceRef driver, VylArrayRef legendChannel,
                                             VylStringRef groupName, VylStringRef subGroupName,
                                             VylDictionaryRef channelInfo, VylErrorRef *error) noexcept;

VylMutableDictionaryRef _copyAllChannelsPruned(int32_t options, ChannelCallback callback,
                                               VylErrorRef *error) noexcept;

}  // namespace korvane
