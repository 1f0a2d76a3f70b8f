// The hub's update-latency histogram.
#include "qel/hub_latency.h"

#include <mutex>

namespace qel {

namespace {

// Keeps one process-wide histogram of update times: a time is sorted into a bucket by size and
// added to that bucket's totals, and recording, copying and resetting each hold latencyLock
// throughout, so a copy shows a single moment.
std::mutex latencyLock;
LatencyBucket latency[kLatencyBuckets];

// Upper limits are inclusive: 2 ns stays in bucket 0, while 5 ns passes the limits 2 and 4, stops
// at 8 and lands in bucket 2.
int bucketOf(uint64_t nanos) noexcept {
    int bucket = 0;
    while (bucket < kLatencyBuckets - 1 && nanos > (uint64_t(2) << bucket)) ++bucket;
    return bucket;
}

}  // namespace

void recordUpdateLatency(uint64_t nanos) noexcept {
    std::lock_guard<std::mutex> hold(latencyLock);
    LatencyBucket &b = latency[bucketOf(nanos)];
    // With no hits, min and max mean nothing yet, so the first time sets both. The count must
    // therefore go up after these tests.
    if (b.hits == 0 || nanos < b.min) b.min = nanos;
    if (b.hits == 0 || nanos > b.max) b.max = nanos;
    ++b.hits;
    b.sum += nanos;
}

void copyUpdateLatency(LatencyBucket (&buckets)[kLatencyBuckets]) noexcept {
    std::lock_guard<std::mutex> hold(latencyLock);
    for (int i = 0; i < kLatencyBuckets; ++i) buckets[i] = latency[i];
}

void resetUpdateLatency() noexcept {
    std::lock_guard<std::mutex> hold(latencyLock);
    for (LatencyBucket &b : latency) b = LatencyBucket{};
}

}  // namespace qel
