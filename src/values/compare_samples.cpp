// The differences between two samples of one channel, written into a delta's own elements.
#include <cstring>

#include "values/sample_values.h"

using namespace korvane;

namespace {

// The result of a failed state, histogram or array comparison.
constexpr int32_t CompareFailed = 1;

constexpr size_t InTransitionsWord = kQelStateInTransitions;
constexpr size_t ResidencyWord = kQelStateResidency;
constexpr size_t HitsWord = kQelBucketHits;
constexpr size_t SumWord = kQelBucketSum;

int64_t difference(int64_t later, int64_t earlier) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
}

// The delta's elements of the given format, only when they are a writable buffer of the delta's
// own: never one that it still shares with either input.
uint8_t *deltaElements(VylDictionaryRef previous, VylDictionaryRef current,
                       VylMutableDictionaryRef delta, int32_t format, uint16_t *count) noexcept {
    if (!delta) return nullptr;
    VylDataRef own = asData(VylDictionaryGetValue(delta, key::RawElements));
    if (!own || own == VylDictionaryGetValue(previous, key::RawElements) ||
        own == VylDictionaryGetValue(current, key::RawElements) ||
        !VylDataGetMutableBytePtr(const_cast<VylMutableDataRef>(own)))
        return nullptr;
    return getRawElements(delta, count, format);
}

int32_t compareSimple(VylDictionaryRef previous, VylDictionaryRef current,
                      VylMutableDictionaryRef delta) noexcept {
    const int64_t earlier = KorvaneSimpleGetIntegerValue(previous, nullptr);
    if (earlier == NoValue) return StatusError;
    const int64_t later = KorvaneSimpleGetIntegerValue(current, nullptr);
    if (later == NoValue) return StatusError;
    uint16_t count = 0;
    uint8_t *elements = deltaElements(previous, current, delta, KorvaneFormatSimple, &count);
    if (!elements || count != 1) return StatusError;
    storeWord(elements + ElementWord0, difference(later, earlier));
    return StatusOK;
}

// Gives the delta the later sample's elements over its own, when the delta has elements of the
// format, as many as `expected` (when given), and the later sample holds as many. Returns their
// number, or -1.
int32_t takeLaterElements(VylDictionaryRef previous, VylDictionaryRef current,
                          VylMutableDictionaryRef delta, int32_t format, const int32_t *expected,
                          uint8_t **elements) noexcept {
    uint16_t n = 0;
    uint8_t *own = deltaElements(previous, current, delta, format, &n);
    if (!own) return -1;
    if (expected && *expected != n) return -1;
    uint16_t m = 0;
    const uint8_t *later = getRawElements(current, &m, format);
    if (!later || m != n) return -1;
    std::memcpy(own, later, static_cast<size_t>(n) * ElementSize);
    *elements = own;
    return n;
}

// The readers of the earlier and later values, checked once for all elements: a state or bucket
// read of either sample succeeds for index i exactly when it has consistent elements and i is
// below their number.
struct ConsistentPair {
    const uint8_t *earlier = nullptr, *later = nullptr;
    uint16_t earlierCount = 0, laterCount = 0;

    ConsistentPair(VylDictionaryRef previous, VylDictionaryRef current, int32_t format) noexcept {
        earlier = getConsistentElements(previous, format, &earlierCount);
        later = getConsistentElements(current, format, &laterCount);
    }
    bool readable(int32_t count) const noexcept {
        return count == 0 || (earlier && later && earlierCount >= count && laterCount >= count);
    }
    int64_t earlierWord(int32_t i, size_t offset) const noexcept {
        return loadWord(earlier + static_cast<size_t>(i) * ElementSize + offset);
    }
    int64_t laterWord(int32_t i, size_t offset) const noexcept {
        return loadWord(later + static_cast<size_t>(i) * ElementSize + offset);
    }
};

int32_t compareStates(VylDictionaryRef previous, VylDictionaryRef current,
                      VylMutableDictionaryRef delta) noexcept {
    uint8_t *elements = nullptr;
    const int32_t states = KorvaneStateGetCount(delta);
    const int32_t count =
        takeLaterElements(previous, current, delta, KorvaneFormatState, &states, &elements);
    if (count < 0) return CompareFailed;
    const ConsistentPair values(previous, current, KorvaneFormatState);
    if (!values.readable(count)) return CompareFailed;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t *element = elements + static_cast<size_t>(i) * ElementSize;
        for (size_t word : {InTransitionsWord, ResidencyWord}) {
            const int64_t earlier = values.earlierWord(i, word);
            const int64_t later = values.laterWord(i, word);
            if (earlier == NoValue || later == NoValue) return CompareFailed;
            storeWord(element + word, difference(later, earlier));
        }
    }
    return StatusOK;
}

int32_t compareHistograms(VylDictionaryRef previous, VylDictionaryRef current,
                          VylMutableDictionaryRef delta) noexcept {
    uint8_t *elements = nullptr;
    const int32_t buckets = KorvaneHistogramGetBucketCount(delta);
    const int32_t count =
        takeLaterElements(previous, current, delta, KorvaneFormatHistogram, &buckets, &elements);
    if (count < 0) return CompareFailed;
    const ConsistentPair values(previous, current, KorvaneFormatHistogram);
    if (!values.readable(count)) return CompareFailed;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t h0 = values.earlierWord(i, HitsWord);
        const int64_t h1 = values.laterWord(i, HitsWord);
        if (h0 == NoValue || h1 == NoValue) return CompareFailed;
        uint8_t *element = elements + static_cast<size_t>(i) * ElementSize;
        storeWord(element + HitsWord, difference(h1, h0));
        if (h1 == h0) {  // nothing new in the bucket: no sum
            storeWord(element + SumWord, NoValue);
            continue;
        }
        const int64_t s1 = values.laterWord(i, SumWord);
        if (s1 == NoValue) return CompareFailed;
        if (h0 == 0) {  // the bucket was empty: its earlier sum means nothing
            storeWord(element + SumWord, s1);
            continue;
        }
        const int64_t s0 = values.earlierWord(i, SumWord);
        if (s0 == NoValue) return CompareFailed;
        storeWord(element + SumWord, difference(s1, s0));
    }
    return StatusOK;
}

int32_t compareArrays(VylDictionaryRef previous, VylDictionaryRef current,
                      VylMutableDictionaryRef delta) noexcept {
    uint8_t *elements = nullptr;
    const int32_t count =
        takeLaterElements(previous, current, delta, KorvaneFormatArray, nullptr, &elements);
    if (count < 0) return CompareFailed;
    // The later sample holds exactly `count` elements; the earlier one's values past its own
    // elements, or all of them when it has no array elements, read as NoValue.
    uint16_t earlierCount = 0;
    const uint8_t *earlier = getRawElements(previous, &earlierCount, KorvaneFormatArray);
    uint16_t laterCount = 0;
    const uint8_t *later = getRawElements(current, &laterCount, KorvaneFormatArray);
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(i) * ElementSize;
        for (size_t j = 0; j < 4; ++j) {
            const size_t word = at + ElementWord0 + j * sizeof(int64_t);
            const int64_t a = earlier && i < earlierCount ? loadWord(earlier + word) : NoValue;
            const int64_t b = loadWord(later + word);
            storeWord(elements + word, a == NoValue ? b : b == NoValue ? a : difference(b, a));
        }
    }
    return StatusOK;
}

}  // namespace

namespace korvane {

int32_t _compareSamples(VylDictionaryRef previous, VylDictionaryRef current,
                        VylMutableDictionaryRef delta, VylErrorRef *error) noexcept {
    int32_t result = StatusOK;
    const char *message = nullptr;
    const uint8_t earlierFormat = KorvaneChannelGetFormat(previous);
    const uint8_t laterFormat = KorvaneChannelGetFormat(current);
    if (earlierFormat == KorvaneFormatNone || laterFormat == KorvaneFormatNone) {
        result = StatusBadArgument;
    } else if (earlierFormat != laterFormat) {
        result = StatusBadArgument;
        message = "mismatched formats";
    } else {
        switch (laterFormat) {
            case KorvaneFormatSimple: result = compareSimple(previous, current, delta); break;
            case KorvaneFormatState: result = compareStates(previous, current, delta); break;
            case KorvaneFormatHistogram: result = compareHistograms(previous, current, delta); break;
            case KorvaneFormatArray: result = compareArrays(previous, current, delta); break;
            default:
                result = StatusUnknownFormat;
                message = "unknown report format";
                break;
        }
    }
    if (result != StatusOK) storeError(error, result, message);
    return result;
}

}  // namespace korvane

namespace korvane {

namespace {

// A sample's "RawElements" bytes, when they are data of at least one element.
struct ElementBytes {
    const uint8_t *bytes = nullptr;
    size_t length = 0;
};

inline bool elementBytes(VylDictionaryRef sample, ElementBytes *out) noexcept {
    VylDataRef data = asData(VylDictionaryGetValue(sample, key::RawElements));
    if (!data) return false;
    out->bytes = VylDataGetBytePtr(data);
    out->length = static_cast<size_t>(VylDataGetLength(data));
    return out->bytes && out->length >= ElementSize;
}

// The earlier sample's channel type word: the current one's when the two share their legend
// channel (consecutive samples of one aggregate do).
inline bool earlierType(VylDictionaryRef previous, VylDictionaryRef current, uint64_t type,
                        uint64_t *earlier) noexcept {
    const void *legend = VylDictionaryGetValue(previous, key::LegendChannel);
    if (legend && legend == VylDictionaryGetValue(current, key::LegendChannel)) {
        *earlier = type;
        return true;
    }
    return getChannelType(previous, earlier) == StatusOK;
}

// One element's value words of the delta, from the earlier and later elements; false when a
// word the comparison needs has no value.
inline bool stateWords(const uint8_t *earlier, const uint8_t *later, uint8_t *out) noexcept {
    for (size_t word : {InTransitionsWord, ResidencyWord}) {
        const int64_t a = loadWord(earlier + word);
        const int64_t b = loadWord(later + word);
        if (a == NoValue || b == NoValue) return false;
        storeWord(out + word, difference(b, a));
    }
    return true;
}

inline bool bucketWords(const uint8_t *earlier, const uint8_t *later, uint8_t *out) noexcept {
    const int64_t h0 = loadWord(earlier + HitsWord);
    const int64_t h1 = loadWord(later + HitsWord);
    if (h0 == NoValue || h1 == NoValue) return false;
    storeWord(out + HitsWord, difference(h1, h0));
    if (h1 == h0) {
        storeWord(out + SumWord, NoValue);
        return true;
    }
    const int64_t s1 = loadWord(later + SumWord);
    if (s1 == NoValue) return false;
    if (h0 == 0) {
        storeWord(out + SumWord, s1);
        return true;
    }
    const int64_t s0 = loadWord(earlier + SumWord);
    if (s0 == NoValue) return false;
    storeWord(out + SumWord, difference(s1, s0));
    return true;
}

inline void arrayWords(const uint8_t *earlier, const uint8_t *later, uint8_t *out) noexcept {
    for (size_t j = 0; j < 4; ++j) {
        const size_t word = ElementWord0 + j * sizeof(int64_t);
        const int64_t a = loadWord(earlier + word);
        const int64_t b = loadWord(later + word);
        storeWord(out + word, a == NoValue ? b : b == NoValue ? a : difference(b, a));
    }
}

// A simple delta: the earlier element with its value words blanked, word 0 the difference.
DeltaRecord simpleDelta(VylDictionaryRef current, const ElementBytes &earlier, const ElementBytes &later,
                        VylMutableDictionaryRef *delta) noexcept {
    if (earlier.length != ElementSize || later.length >= 2 * ElementSize) return DeltaRecord::NotMade;
    const int64_t a = loadWord(earlier.bytes + ElementWord0);
    const int64_t b = loadWord(later.bytes + ElementWord0);
    if (a == NoValue || b == NoValue) return DeltaRecord::NotMade;
    uint8_t element[ElementSize];
    std::memcpy(element, earlier.bytes, ElementWord0);
    storeWord(element + ElementWord0, difference(b, a));
    for (size_t word = ElementWord0 + sizeof(int64_t); word < ElementSize; word += sizeof(int64_t))
        storeWord(element + word, NoValue);
    *delta = VylDictionaryCreateMutableCopyWithMutableBytes(nullptr, 0, current, key::RawElements, element,
                                                            ElementSize, nullptr);
    return *delta ? DeltaRecord::Made : DeltaRecord::NoMemory;
}

}  // namespace

DeltaRecord makeDeltaRecord(VylDictionaryRef previous, VylDictionaryRef current, uint64_t type,
                            VylMutableDictionaryRef *delta) noexcept {
    const uint8_t format = typeFormat(type);
    ElementBytes earlier, later;
    uint64_t earlierWord = 0;
    if (!elementBytes(previous, &earlier) || !elementBytes(current, &later) ||
        earlier.bytes[ElementChannelType] != format || later.bytes[ElementChannelType] != format ||
        !earlierType(previous, current, type, &earlierWord) || typeFormat(earlierWord) != format)
        return DeltaRecord::NotMade;
    if (format == KorvaneFormatSimple) return simpleDelta(current, earlier, later, delta);
    if (format != KorvaneFormatState && format != KorvaneFormatHistogram && format != KorvaneFormatArray)
        return DeltaRecord::NotMade;
    // The later elements with the compared words in place of their own: both buffers whole
    // elements, as many as both type words say (arrays: as many as each other).
    const size_t n = later.length / ElementSize;
    if (earlier.length != later.length || later.length % ElementSize != 0 || n > kQelMaxElementCount)
        return DeltaRecord::NotMade;
    if (format != KorvaneFormatArray && (typeElementCount(type) != n || typeElementCount(earlierWord) != n))
        return DeltaRecord::NotMade;
    VylMutableDataRef own = nullptr;
    Ref<VylMutableDictionaryRef> made(VylDictionaryCreateMutableCopyWithMutableBytes(
        nullptr, 0, current, key::RawElements, later.bytes, static_cast<VylIndex>(later.length), &own));
    if (!made) return DeltaRecord::NoMemory;
    uint8_t *out = VylDataGetMutableBytePtr(own);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = i * ElementSize;
        if (format == KorvaneFormatState) {
            if (!stateWords(earlier.bytes + at, later.bytes + at, out + at)) return DeltaRecord::NotMade;
        } else if (format == KorvaneFormatHistogram) {
            if (!bucketWords(earlier.bytes + at, later.bytes + at, out + at)) return DeltaRecord::NotMade;
        } else {
            arrayWords(earlier.bytes + at, later.bytes + at, out + at);
        }
    }
    *delta = made.release();
    return DeltaRecord::Made;
}

}  // namespace korvane
