// Every channel of every driver that publishes a public legend.
#include "discovery/discovery.h"

using namespace korvane;

extern "C" VylMutableDictionaryRef KorvaneCopyAllChannels(int32_t options, VylErrorRef *error) noexcept {
    const void *innerKeys[] = {key::KorvaneLegendPublic};
    const void *innerValues[] = {kVylBooleanTrue};
    Ref<VylDictionaryRef> inner(VylDictionaryCreate(nullptr, innerKeys, innerValues, 1));
    if (!inner) {
        storeError(error, StatusNoMemory, "prop create failed");
        return nullptr;
    }
    const void *matchKeys[] = {key::QelPropertyMatch};
    const void *matchValues[] = {inner.get()};
    Ref<VylDictionaryRef> matching(VylDictionaryCreate(nullptr, matchKeys, matchValues, 1));
    if (!matching) {
        storeError(error, StatusNoMemory, "dict create failed");
        return nullptr;
    }
    Ref<VylMutableDictionaryRef> collection(KorvaneCreateAggregate(options));
    if (!collection) {
        storeError(error, StatusNoMemory, "couldn't make dict");
        return nullptr;
    }

    VylErrorRef stepError = nullptr;  // a failed merge's
    auto readDriver = [&](QelServiceRef entry) -> int32_t {
        VylErrorRef driverError = nullptr;
        Ref<VylMutableDictionaryRef> perDriver(KorvaneCopyChannelsForDriver(entry, options, &driverError));
        Ref<VylErrorRef> failure(driverError);
        if (perDriver) return KorvaneMergeChannels(collection.get(), perDriver.get(), &stepError);
        if (failure) {
            // A driver that cannot be read leaves out only its own channels.
            Ref<VylStringRef> name(KorvaneCopyDriverName(entry));
            korvaneErrLog(options, name.get(), failure.get());
        }
        return StatusOK;
    };
    const int32_t status = _iterateMatches(matching.get(), matchCallback(readDriver));
    if (status != StatusOK) {
        passError(error, stepError, status);
        return nullptr;
    }
    return collection.release();
}
