// Subscriptions to the reporting hub and samples made from buffers of element runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channels/channels.h"
#include "qel/Qel.h"
#include "qel/QelWire.h"

// A subscription: an open hub connection, the token the hub gave for the registered interests,
// and the shared buffer mapped for that token. An instance of the runtime class
// "KorvaneSubscription"; every field is zero until the step that sets it has succeeded.
struct KorvaneSubscription {
    VylRuntimeBase base;
    QelConnectRef connection;
    uint64_t token;
    uint64_t bufferAddress;
    uint64_t bufferSize;
};

namespace korvane {

// Hub method selectors (kKorvaneUserClientOpen, ...ConfigureInterests, ...Update) and the
// interest list layout come from the wire format.
inline constexpr int64_t MaxInterestCount = kQelMaxInterestCount;
inline constexpr size_t interestListSize(int32_t count) noexcept {
    return QelInterestListSize(static_cast<uint32_t>(count));
}

// The interest list of `channels`, whose channel count is `count`: one allocation from the
// runtime's default allocator (free it with VylAllocatorDeallocate(nullptr, list)), or null when
// the count is out of range, memory is short, a channel lacks its driver ID, channel ID or type,
// the walk fails, or the walk does not visit exactly `count` channels.
uint8_t *createInterestList(VylDictionaryRef channels, int32_t count) noexcept;

// The type identity of the "KorvaneSubscription" class, registered on the first call in the
// process (kVylTypeIDNone if that registration failed).
VylTypeID subscriptionTypeID() noexcept;

}  // namespace korvane
