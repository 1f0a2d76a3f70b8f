// Subscriptions to the reporting hub and samples made from buffers of element runs.
#pragma once

#include <cstdint>

#include "channels/channels.h"
#include "qel/Qel.h"

namespace korvane {

// Hub method selectors.
inline constexpr uint32_t kKorvaneUserClientOpen = 0;
inline constexpr uint32_t kKorvaneUserClientConfigureInterests = 2;
inline constexpr uint32_t kKorvaneUserClientUpdate = 3;

// The largest interest count: keeps the list below 2^31 bytes.
inline constexpr int64_t MaxInterestCount = 89478477;

}  // namespace korvane
