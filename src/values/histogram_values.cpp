// Bucket values of histogram samples and the histogram's smallest and largest value.
#include "values/sample_values.h"

using namespace korvane;

namespace {

// Positions of the four words in the array that getElementValues fills, so the numbering must
// match the order in which an element stores them.
enum HistogramWord { Hits = 0, Smallest = 1, Largest = 2, Sum = 3 };

// Loads all four words of the bucket and picks one. A bad index, or elements that disagree with
// the type word, gives NoValue.
int64_t bucketWord(VylDictionaryRef sample, int32_t index, HistogramWord word) noexcept {
    int64_t values[4];
    return _getHistogramValues(sample, index, values) == StatusOK ? values[word] : NoValue;
}

}  // namespace

int32_t KorvaneHistogramGetBucketCount(VylDictionaryRef channel) noexcept {
    uint64_t type = 0;
    if (!channel || getChannelType(channel, &type) != StatusOK ||
        typeFormat(type) != KorvaneFormatHistogram)
        return -1;
    // Taken from the type word alone, so a record without elements still has a count.
    return typeElementCount(type);
}

namespace korvane {

int32_t _getHistogramValues(VylDictionaryRef sample, int32_t index, int64_t values[4]) noexcept {
    return getElementValues(sample, KorvaneFormatHistogram, index, values);
}

}  // namespace korvane

int64_t KorvaneHistogramGetBucketHits(VylDictionaryRef sample, int32_t index) noexcept {
    return bucketWord(sample, index, Hits);
}

int64_t KorvaneHistogramGetBucketMinValue(VylDictionaryRef sample, int32_t index) noexcept {
    return bucketWord(sample, index, Smallest);
}

int64_t KorvaneHistogramGetBucketMaxValue(VylDictionaryRef sample, int32_t index) noexcept {
    return bucketWord(sample, index, Largest);
}

int64_t KorvaneHistogramGetBucketSum(VylDictionaryRef sample, int32_t index) noexcept {
    return bucketWord(sample, index, Sum);
}

int64_t KorvaneHistogramGetMinValue(VylDictionaryRef sample) noexcept {
    // A null or non-histogram sample gives -1, which skips the loop and ends in NoValue.
    const int32_t count = KorvaneHistogramGetBucketCount(sample);
    for (int32_t index = 0; index < count; ++index) {
        int64_t values[4];
        if (_getHistogramValues(sample, index, values) != StatusOK) return NoValue;
        // Buckets are taken to lie in rising order, so the first one with hits holds the overall
        // minimum: with hits 0, 3, 5 the answer is bucket 1's Smallest. Empty buckets are passed
        // over, their words unused.
        if (values[Hits] != 0) return values[Smallest];
    }
    return NoValue;
}

int64_t KorvaneHistogramGetMaxValue(VylDictionaryRef sample) noexcept {
    const int32_t count = KorvaneHistogramGetBucketCount(sample);
    // Walks down from the top bucket, so the first one with hits holds the maximum: hits 4, 2, 0
    // give bucket 1's Largest.
    for (int32_t index = count - 1; index >= 0; --index) {
        int64_t values[4];
        if (_getHistogramValues(sample, index, values) != StatusOK) return NoValue;
        if (values[Hits] != 0) return values[Largest];
    }
    return NoValue;
}
