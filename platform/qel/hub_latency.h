// The hub's record of its own update latency: a histogram of how long each update took, in
// nanoseconds, that the host drivers report as a channel.
#pragma once

#include <cstdint>

namespace qel {

// Bucket i holds latencies up to 2^(i+1) ns (bucket 0 from 0, the last one also everything
// longer): an exponential bucket configuration of base 2.
inline constexpr int kLatencyBuckets = 32;

struct LatencyBucket {
    uint64_t hits = 0, min = 0, max = 0, sum = 0;
};

void recordUpdateLatency(uint64_t nanos) noexcept;
void copyUpdateLatency(LatencyBucket (&buckets)[kLatencyBuckets]) noexcept;
void resetUpdateLatency() noexcept;

}  // namespace qel
