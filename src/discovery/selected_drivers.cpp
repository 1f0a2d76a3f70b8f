// Channels of the drivers that a caller's matching dictionary selects.
#include "discovery/discovery.h"

using namespace korvane;

extern "C" VylMutableDictionaryRef KorvaneCopyChannelsForDrivers(VylDictionaryRef matching, int32_t options,
                                                                 VylErrorRef *error) noexcept {
    Ref<VylMutableDictionaryRef> collection(KorvaneCreateAggregate(options));
    if (!collection) {
        storeError(error, StatusNoMemory, "couldn't make dict");
        return nullptr;
    }
    if (!matching) {
        storeError(error, StatusBadArgument, "no matching dict");
        return nullptr;
    }
    VylErrorRef stepError = nullptr;  // a failed driver's or merge's
    auto readDriver = [&](QelServiceRef entry) -> int32_t {
        Ref<VylMutableDictionaryRef> perDriver(KorvaneCopyChannelsForDriver(entry, 0, &stepError));
        if (!perDriver) return StatusError;
        return KorvaneMergeChannels(collection.get(), perDriver.get(), &stepError);
    };
    const int32_t status = _iterateMatches(matching, matchCallback(readDriver));
    if (status != StatusOK) {
        passError(error, stepError, status);
        return nullptr;
    }
    return collection.release();
}

extern "C" VylMutableDictionaryRef KorvaneCopyChannelsWithID(VylDictionaryRef matching, int64_t channelID,
                                                             VylErrorRef *error) noexcept {
    if (!matching) {
        storeError(error, StatusBadArgument, "no matching dict");
        return nullptr;
    }
    Ref<VylMutableDictionaryRef> collection(KorvaneCreateAggregate(0));
    if (!collection) {
        storeError(error, StatusNoMemory, "couldn't make dict");
        return nullptr;
    }
    VylErrorRef stepError = nullptr;  // a failed channel's
    auto addChannel = [&](QelServiceRef entry) -> int32_t {
        Ref<VylMutableArrayRef> legendChannel(_createLegendChannel(channelID, 0, nullptr, &stepError));
        if (!legendChannel) return StatusError;
        Ref<VylMutableDictionaryRef> record(
            _createDriverChannel(entry, legendChannel.get(), nullptr, nullptr, nullptr, &stepError));
        if (!record) return StatusError;
        return _addChannel(collection.get(), record.get(), 0, &stepError);
    };
    const int32_t status = _iterateMatches(matching, matchCallback(addChannel));
    if (status != StatusOK) {
        passError(error, stepError, status);
        return nullptr;
    }
    return collection.release();
}
