// Bucket bounds of histogram channels, built once from the channel's bucket configuration
// records and cached in the record under "ProcessedChannelConfig".
#include <cstring>

#include "values/sample_values.h"

using namespace korvane;

namespace {

// One 16-byte bucket configuration record, in host byte order.
using BucketSegment = QelBucketRecord;

// A new array of the upper bounds of the buckets, strictly rising and never more of them than
// the channel has buckets; null when the configuration cannot give such a table.
VylMutableArrayRef createBounds(VylDictionaryRef channel) noexcept {
    uint64_t type = 0;
    if (getChannelType(channel, &type) != StatusOK || typeFormat(type) != KorvaneFormatHistogram)
        return nullptr;
    const uint32_t buckets = typeElementCount(type);
    VylDataRef config = getChannelConfig(channel);
    if (!config) return nullptr;
    const VylIndex length = VylDataGetLength(config);
    const uint8_t *bytes = VylDataGetBytePtr(config);
    const size_t records = length > 0 ? static_cast<size_t>(length) / sizeof(BucketSegment) : 0;
    if (records == 0 || !bytes) return nullptr;

    Ref<VylMutableArrayRef> bounds(VylArrayCreateMutable(nullptr, buckets));
    if (!bounds) return nullptr;
    uint64_t previous = 0;
    uint32_t made = 0;
    for (size_t r = 0; r < records; ++r) {
        BucketSegment segment;
        std::memcpy(&segment, bytes + r * sizeof segment, sizeof segment);
        uint64_t power = 1;  // base^k of an exponential segment, carried from k - 1
        for (int64_t k = 1; k <= segment.bucketCount; ++k) {
            if (made >= buckets) return nullptr;
            uint64_t bound;
            if (segment.progression == kQelBucketLinear) {
                bound = static_cast<uint32_t>(static_cast<uint32_t>(k) * segment.base);
            } else {
                power *= segment.base;
                bound = power;
            }
            if (bound <= previous) return nullptr;
            Ref<VylNumberRef> number(createInt64(static_cast<int64_t>(bound)));
            if (!number || !VylArrayAppendValue(bounds.get(), number.get())) return nullptr;
            previous = bound;
            ++made;
        }
    }
    return bounds.release();
}

bool boundAt(VylArrayRef bounds, VylIndex index, int64_t *value) noexcept {
    VylNumberRef number = asNumber(VylArrayGetValueAtIndex(bounds, index));
    return number && VylNumberGetValue(number, kVylNumberSInt64Type, value);
}

}  // namespace

KorvaneStatus KorvaneHistogramGetBucketBounds(VylDictionaryRef channel, int32_t index, int64_t *low,
                                              int64_t *high) noexcept {
    if (!channel) return StatusError;
    const void *cached = VylDictionaryGetValue(channel, key::ProcessedChannelConfig);
    if (!cached) {
        Ref<VylMutableArrayRef> built(createBounds(channel));
        if (!built) return StatusError;
        if (!VylDictionarySetValue(const_cast<VylMutableDictionaryRef>(channel),
                                   key::ProcessedChannelConfig, built.get()))
            return StatusError;
        cached = built.get();  // the record holds it now
    }
    VylArrayRef bounds = asArray(cached);
    if (!bounds) return StatusError;
    const VylIndex n = VylArrayGetCount(bounds);
    if (index < 0 || index > n) return StatusError;
    if (high) {
        int64_t value = 0;
        if (index >= n || !boundAt(bounds, index, &value)) return StatusError;
        *high = value;
    }
    if (!low) return StatusOK;
    if (index == 0) {
        *low = 0;
        return StatusOK;
    }
    int64_t value = 0;
    if (!boundAt(bounds, index - 1, &value)) return StatusError;
    *low = value;
    return StatusOK;
}
