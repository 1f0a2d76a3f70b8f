// The differences between two samples of one channel, written into a delta's own elements.
#include <cstring>

#include "values/sample_values.h"

using namespace korvane;

namespace {

// The result of a failed state, histogram or array comparison.
constexpr int32_t CompareFailed = 1;

constexpr size_t InTransitionsWord = ElementWord0 + 8;
constexpr size_t ResidencyWord = ElementWord0 + 16;
constexpr size_t HitsWord = ElementWord0;
constexpr size_t SumWord = ElementWord0 + 24;

int64_t _difference(int64_t later, int64_t earlier) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
}

// The delta's elements of the given format, only when they are a writable buffer of the delta's
// own: never one that it still shares with either input.
uint8_t *_deltaElements(VylDictionaryRef previous, VylDictionaryRef current,
                        VylMutableDictionaryRef delta, int32_t format, uint16_t *count) noexcept {
    if (!delta) return nullptr;
    VylDataRef own = asData(VylDictionaryGetValue(delta, key::RawElements));
    if (!own || own == VylDictionaryGetValue(previous, key::RawElements) ||
        own == VylDictionaryGetValue(current, key::RawElements) ||
        !VylDataGetMutableBytePtr(const_cast<VylMutableDataRef>(own)))
        return nullptr;
    return getRawElements(delta, count, format);
}

int32_t _compareSimple(VylDictionaryRef previous, VylDictionaryRef current,
                       VylMutableDictionaryRef delta) noexcept {
    const int64_t earlier = KorvaneSimpleGetIntegerValue(previous, nullptr);
    if (earlier == NoValue) return StatusError;
    const int64_t later = KorvaneSimpleGetIntegerValue(current, nullptr);
    if (later == NoValue) return StatusError;
    uint16_t count = 0;
    uint8_t *elements = _deltaElements(previous, current, delta, KorvaneFormatSimple, &count);
    if (!elements || count != 1) return StatusError;
    storeWord(elements + ElementWord0, _difference(later, earlier));
    return StatusOK;
}

// Gives the delta the later sample's elements over its own, when the delta has elements of the
// format, as many as `expected` (when given), and the later sample holds as many. Returns their
// number, or -1.
int32_t _takeLaterElements(VylDictionaryRef previous, VylDictionaryRef current,
                           VylMutableDictionaryRef delta, int32_t format, const int32_t *expected,
                           uint8_t **elements) noexcept {
    uint16_t n = 0;
    uint8_t *own = _deltaElements(previous, current, delta, format, &n);
    if (!own) return -1;
    if (expected && *expected != n) return -1;
    uint16_t m = 0;
    const uint8_t *later = getRawElements(current, &m, format);
    if (!later || m != n) return -1;
    std::memcpy(own, later, static_cast<size_t>(n) * ElementSize);
    *elements = own;
    return n;
}

int32_t _compareStates(VylDictionaryRef previous, VylDictionaryRef current,
                       VylMutableDictionaryRef delta) noexcept {
    uint8_t *elements = nullptr;
    const int32_t states = KorvaneStateGetCount(delta);
    const int32_t count =
        _takeLaterElements(previous, current, delta, KorvaneFormatState, &states, &elements);
    if (count < 0) return CompareFailed;
    for (int32_t i = 0; i < count; ++i) {
        int64_t earlier[4], later[4];
        if (_getStateValues(previous, i, earlier) != StatusOK ||
            _getStateValues(current, i, later) != StatusOK)
            return CompareFailed;
        uint8_t *element = elements + static_cast<size_t>(i) * ElementSize;
        if (earlier[1] == NoValue || later[1] == NoValue) return CompareFailed;
        storeWord(element + InTransitionsWord, _difference(later[1], earlier[1]));
        if (earlier[2] == NoValue || later[2] == NoValue) return CompareFailed;
        storeWord(element + ResidencyWord, _difference(later[2], earlier[2]));
    }
    return StatusOK;
}

int32_t _compareHistograms(VylDictionaryRef previous, VylDictionaryRef current,
                           VylMutableDictionaryRef delta) noexcept {
    uint8_t *elements = nullptr;
    const int32_t buckets = KorvaneHistogramGetBucketCount(delta);
    const int32_t count =
        _takeLaterElements(previous, current, delta, KorvaneFormatHistogram, &buckets, &elements);
    if (count < 0) return CompareFailed;
    for (int32_t i = 0; i < count; ++i) {
        int64_t earlier[4], later[4];
        if (_getHistogramValues(previous, i, earlier) != StatusOK) return CompareFailed;
        const int64_t h0 = earlier[0];
        if (h0 == NoValue) return CompareFailed;
        if (_getHistogramValues(current, i, later) != StatusOK) return CompareFailed;
        const int64_t h1 = later[0];
        if (h1 == NoValue) return CompareFailed;
        uint8_t *element = elements + static_cast<size_t>(i) * ElementSize;
        storeWord(element + HitsWord, _difference(h1, h0));
        if (h1 == h0) {
            storeWord(element + SumWord, NoValue);
            continue;
        }
        const int64_t s1 = later[3];
        if (s1 == NoValue) return CompareFailed;
        storeWord(element + SumWord, s1);
        if (h0 == 0) continue;
        const int64_t s0 = earlier[3];
        if (s0 == NoValue) return CompareFailed;
        storeWord(element + SumWord, _difference(s1, s0));
    }
    return StatusOK;
}

int32_t _compareArrays(VylDictionaryRef previous, VylDictionaryRef current,
                       VylMutableDictionaryRef delta) noexcept {
    uint8_t *elements = nullptr;
    const int32_t count =
        _takeLaterElements(previous, current, delta, KorvaneFormatArray, nullptr, &elements);
    if (count < 0) return CompareFailed;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t *element = elements + static_cast<size_t>(i) * ElementSize;
        for (int32_t j = 0; j < 4; ++j) {
            const int32_t k = 4 * i + j;
            const int64_t a = KorvaneArrayGetValueAtIndex(previous, k);
            const int64_t b = KorvaneArrayGetValueAtIndex(current, k);
            const int64_t value = a == NoValue ? b : b == NoValue ? a : _difference(b, a);
            storeWord(element + ElementWord0 + static_cast<size_t>(j) * sizeof(int64_t), value);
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
            case KorvaneFormatSimple: result = _compareSimple(previous, current, delta); break;
            case KorvaneFormatState: result = _compareStates(previous, current, delta); break;
            case KorvaneFormatHistogram: result = _compareHistograms(previous, current, delta); break;
            case KorvaneFormatArray: result = _compareArrays(previous, current, delta); break;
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
