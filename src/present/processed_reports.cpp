// The value entries of processed records: per-state and per-bucket dictionaries, array values.
#include "present/present.h"

namespace korvane {

namespace {

bool appendInt64(VylMutableArrayRef array, int64_t value) noexcept {
    Ref<VylNumberRef> number(createInt64(value));
    return number && VylArrayAppendValue(array, number.get());
}

// Adds `values` under `key` when it holds anything (an empty report gets no key).
bool addReport(VylMutableDictionaryRef record, VylStringRef key, VylArrayRef values) noexcept {
    return VylArrayGetCount(values) == 0 || VylDictionaryAddValue(record, key, values);
}

// The getters of one state or bucket read its four value words, NoValue for each when they
// cannot be read; the words are read here once for all of them.
bool fillState(VylMutableDictionaryRef state, VylDictionaryRef record, int32_t i) noexcept {
    int64_t values[4];
    if (_getStateValues(record, i, values) != StatusOK) values[0] = values[1] = values[2] = NoValue;
    const int64_t id = values[0];
    if (!_add_uint64_val(state, key::InTransitions, values[1]) ||
        !_add_double_val(state, key::DutyCycle, KorvaneStateGetDutyCycle(record, i)) ||
        !_add_uint64_val(state, key::Residency, values[2]) || !_add_uint64_val(state, key::StateID, id))
        return false;
    Ref<VylStringRef> name(copyPrintableIDString(static_cast<uint64_t>(id)));
    if (name) return VylDictionaryAddValue(state, key::StateName, name.get());
    return !idHasPrintableText(static_cast<uint64_t>(id));  // no text, or it could not be made
}

bool fillBucket(VylMutableDictionaryRef bucket, VylDictionaryRef record, int32_t i) noexcept {
    if (!_add_uint64_val(bucket, key::BucketIndex, i)) return false;
    // Buckets whose bounds cannot be read keep their values and go without bounds.
    int64_t low = 0;
    int64_t high = 0;
    if (KorvaneHistogramGetBucketBounds(record, i, &low, &high) == StatusOK &&
        (!_add_uint64_val(bucket, key::LowBound, low) || !_add_uint64_val(bucket, key::HighBound, high)))
        return false;
    int64_t values[4];  // hits, smallest, largest, sum
    if (_getHistogramValues(record, i, values) != StatusOK) values[0] = values[1] = values[2] = values[3] = NoValue;
    return _add_uint64_val(bucket, key::BucketHits, values[0]) &&
           _add_uint64_val(bucket, key::BucketMin, values[1]) &&
           _add_uint64_val(bucket, key::BucketMax, values[2]) &&
           _add_uint64_val(bucket, key::BucketSum, values[3]);
}

}  // namespace

bool addStateReport(VylMutableDictionaryRef record) noexcept {
    const int32_t n = KorvaneStateGetCount(record);
    Ref<VylMutableArrayRef> states(VylArrayCreateMutable(nullptr, n > 0 ? n : 0));
    if (!states || !VylDictionaryAddValue(record, key::Format, key::StateReport)) return false;
    for (int32_t i = 0; i < n; ++i) {
        Ref<VylMutableDictionaryRef> state(VylDictionaryCreateMutable(nullptr, 5));
        if (!state || !fillState(state.get(), record, i) ||
            !VylArrayAppendValue(states.get(), state.get()))
            return false;
    }
    return addReport(record, key::StateReport, states.get());
}

bool addHistogramReport(VylMutableDictionaryRef record) noexcept {
    const int32_t n = KorvaneHistogramGetBucketCount(record);
    Ref<VylMutableArrayRef> buckets(VylArrayCreateMutable(nullptr, n > 0 ? n : 0));
    if (!buckets || !VylDictionaryAddValue(record, key::Format, key::HistogramReport)) return false;
    for (int32_t i = 0; i < n; ++i) {
        Ref<VylMutableDictionaryRef> bucket(VylDictionaryCreateMutable(nullptr, 7));
        if (!bucket || !fillBucket(bucket.get(), record, i) ||
            !VylArrayAppendValue(buckets.get(), bucket.get()))
            return false;
    }
    return addReport(record, key::HistogramReport, buckets.get());
}

bool addArrayReport(VylMutableDictionaryRef record) noexcept {
    uint16_t count = 0;
    if (!getRawElements(record, &count, KorvaneFormatArray)) count = 0;
    const int32_t n = 4 * static_cast<int32_t>(count);  // four value words per element
    Ref<VylMutableArrayRef> values(VylArrayCreateMutable(nullptr, n));
    if (!values || !VylDictionaryAddValue(record, key::Format, key::ArrayReport)) return false;
    for (int32_t i = 0; i < n; ++i) {
        if (!appendInt64(values.get(), KorvaneArrayGetValueAtIndex(record, i))) return false;
    }
    return addReport(record, key::ArrayReport, values.get());
}

}  // namespace korvane
