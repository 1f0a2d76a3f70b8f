// Processed samples: a copy of a sample aggregate whose records are plain dictionaries.
#include "present/present.h"

using namespace korvane;

namespace {

constexpr const char *SimpleFailed = "error processing simple report sample";
constexpr const char *StateFailed = "error processing state report sample";
constexpr const char *HistogramFailed = "error processing histogram report sample";
constexpr const char *ArrayFailed = "error processing array report sample";
constexpr const char *OtherFailed = "error processing sample";

// ---- Copying the root ------------------------------------------------------------------

// The clone walk gives new levels, containers, arrays and record copies but no other entry of a
// level; this carries over the other entries of the root ("QueryOpts" and anything a caller
// keeps there), the only level where the library keeps any.
void copyRootEntry(const void *k, const void *v, void *context) noexcept {
    auto *copy = static_cast<VylMutableDictionaryRef *>(context);
    if (*copy == nullptr || VylEqual(k, key::KorvaneChannels) || VylEqual(k, key::KorvaneDrivers) ||
        VylEqual(k, key::KorvaneChannelGroups))
        return;
    if (!VylDictionaryAddValue(*copy, k, v)) *copy = nullptr;
}

bool copyRootKeys(VylDictionaryRef source, VylMutableDictionaryRef copy) noexcept {
    VylMutableDictionaryRef target = copy;
    VylDictionaryApplyFunction(source, copyRootEntry, &target);
    return target != nullptr;
}

// ---- Processing one record --------------------------------------------------------------

// Adds "ChannelName" when the channel has a name; false when the name could not be made.
bool addChannelName(VylMutableDictionaryRef record) noexcept {
    if (VylStringRef name = KorvaneChannelGetChannelName(record))
        return VylDictionaryAddValue(record, key::ChannelName, name);
    return !idHasPrintableText(static_cast<uint64_t>(KorvaneChannelGetChannelID(record)));
}

// A level says so with "Kind" = "Level", since its channel information is removed below.
bool finishRecord(VylMutableDictionaryRef record) noexcept {
    if (KorvaneChannelIsLevel(record) && !VylDictionaryAddValue(record, key::Kind, key::Level)) return false;
    if (!_processUnit(record)) return false;
    _cleanup_sample(record);
    return true;
}

int32_t processSamples(VylMutableDictionaryRef record, const char *&message) noexcept {
    const uint8_t format = KorvaneChannelGetFormat(record);
    switch (format) {
        case KorvaneFormatSimple: message = SimpleFailed; break;
        case KorvaneFormatState: message = StateFailed; break;
        case KorvaneFormatHistogram: message = HistogramFailed; break;
        case KorvaneFormatArray: message = ArrayFailed; break;
        default: break;
    }
    if (!addChannelName(record)) {
        if (format < KorvaneFormatSimple || format > KorvaneFormatArray) message = OtherFailed;
        return IterResultStop;
    }

    bool done = false;
    switch (format) {
        case KorvaneFormatSimple: {
            const int64_t value = KorvaneSimpleGetIntegerValue(record, nullptr);
            if (value == NoValue) return IterResultStop;
            done = VylDictionaryAddValue(record, key::Format, key::SimpleReport) &&
                   _add_uint64_val(record, key::SimpleReport, value) && finishRecord(record);
            break;
        }
        case KorvaneFormatState:
            done = addStateReport(record) && finishRecord(record);
            break;
        case KorvaneFormatHistogram:
            done = addHistogramReport(record) && finishRecord(record);
            break;
        case KorvaneFormatArray:
            done = addArrayReport(record) && finishRecord(record);
            break;
        default:
            // No readable or no known format: passed on with its name, otherwise as it is.
            done = true;
            break;
    }
    return done ? IterResultContinue : IterResultStop;
}

}  // namespace

extern "C" VylMutableDictionaryRef KorvaneCreateSamplesProcessed(VylDictionaryRef samples,
                                                                 VylErrorRef *error) noexcept {
    auto keepAll = [](VylMutableDictionaryRef, VylMutableDictionaryRef) -> int32_t {
        return IterResultContinue;
    };
    if (!samples) {
        storeError(error, StatusBadArgument, "bad argument");
        return nullptr;
    }
    Ref<VylMutableDictionaryRef> copy(cloneAggregate(samples, cloneCallback(keepAll)));
    if (!copy || !copyRootKeys(samples, copy.get())) {
        storeError(error, StatusError, nullptr);
        return nullptr;
    }

    const char *message = nullptr;
    auto process = [&message](VylMutableDictionaryRef record) -> int32_t {
        return processSamples(record, message);
    };
    const int32_t result = KorvaneIterate(copy.get(), process);
    if (result != 0) {
        storeError(error, static_cast<int64_t>(result), message);
        return nullptr;
    }
    return copy.release();
}
