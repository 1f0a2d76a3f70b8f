// Delta samples: the change between two samples, or between two sample aggregates.
#include "values/sample_values.h"

using namespace korvane;

VylMutableDictionaryRef KorvaneSampleCreateDelta(VylDictionaryRef previous, VylDictionaryRef current,
                                                 VylErrorRef *error) noexcept {
    if (!previous || !current) {
        storeError(error, StatusBadArgument, "bad argument");
        return nullptr;
    }
    // The delta writes into elements of its own, never into the earlier sample's buffer: a copy
    // of them made together with the delta record.
    VylDataRef earlier = asData(VylDictionaryGetValue(previous, key::RawElements));
    Ref<VylMutableDictionaryRef> delta(
        earlier ? VylDictionaryCreateMutableCopyWithData(nullptr, 0, previous, key::RawElements, earlier)
                : VylDictionaryCreateMutableCopy(nullptr, 0, previous));
    if (!delta) {
        storeError(error, StatusNoMemory, nullptr);
        return nullptr;
    }
    if (_compareSamples(previous, current, delta.get(), error) != StatusOK) return nullptr;
    return delta.release();
}

VylMutableDictionaryRef KorvaneCreateSamplesDelta(VylDictionaryRef previous, VylDictionaryRef current,
                                                  VylErrorRef *error) noexcept {
    if (!previous || !current) {
        storeError(error, StatusBadArgument, "bad argument");
        return nullptr;
    }
    // A failed channel comparison stores its own error; a walk that fails for a reason of its
    // own (a malformed aggregate, a record or elements that cannot be copied) stores StatusError.
    // The usual pair is made in one step; any other takes the walk's blanked copy and the
    // comparison into it, with their errors.
    VylErrorRef stepError = nullptr;
    auto make = [&stepError](VylMutableDictionaryRef earlier, VylMutableDictionaryRef later, uint64_t type,
                             VylMutableDictionaryRef *delta) noexcept -> int32_t {
        switch (makeDeltaRecord(earlier, later, type, delta)) {
            case DeltaRecord::Made: return IterResultContinue;
            case DeltaRecord::NoMemory: return IterResultContinue;  // no copy: the walk aborts
            case DeltaRecord::NotMade: break;
        }
        *delta = copyWithBlankElements(later, VylDictionaryGetValue(earlier, key::RawElements), typeFormat(type));
        if (!*delta) return IterResultContinue;  // no copy: the walk aborts
        return _compareSamples(earlier, later, *delta, &stepError) != StatusOK ? IterResultStop
                                                                                : IterResultContinue;
    };
    VylMutableDictionaryRef delta = compareAggregates(previous, current, compareMaker(make));
    if (!delta) passError(error, stepError, StatusError);
    return delta;
}
