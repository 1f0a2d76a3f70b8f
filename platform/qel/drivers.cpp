// Drivers that report values: fill functions and the value table.
#include "qel/qel_internal.h"

using namespace qel;

extern "C" QelReturn QelProviderRegisterDriver(uint64_t driverID, QelDriverBeginUpdateFunction begin,
                                               QelDriverFillFunction fill, void *context) noexcept {
    ensureInit();
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Registering an ID again replaces its functions and context without an error.
        s.drivers[driverID] = DriverRegistration{begin, fill, context};
        return kQelReturnSuccess;
    });
}

extern "C" QelReturn QelProviderUnregisterDriver(uint64_t driverID) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Erasing gives the number removed, so a second call for one ID reports NotFound. Values set
    // for the driver stay in the table until QelProviderClearElements removes them.
    return s.drivers.erase(driverID) ? kQelReturnSuccess : kQelReturnNotFound;
}

extern "C" QelReturn QelProviderSetElement(uint64_t driverID, uint64_t channelID, uint32_t index, uint64_t stamp,
                                           int64_t word0, int64_t word1, int64_t word2, int64_t word3) noexcept {
    ensureInit();
    // Checked before the table is touched, so a refused index leaves no empty entry behind.
    if (index >= kMaxRunElements) return kQelReturnBadArgument;  // no run has that many elements
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Missing entries are created on the way, and the driver need not be registered first. A
        // later call for the same index overwrites the stamp and all four words.
        ElementValues &v = s.values[{driverID, channelID}][index];
        v.stamp = stamp;
        v.words[0] = word0;
        v.words[1] = word1;
        v.words[2] = word2;
        v.words[3] = word3;
        return kQelReturnSuccess;
    });
}

extern "C" QelReturn QelProviderClearElements(uint64_t driverID, uint64_t channelID) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Drops every element of the channel at once. Unlike unregistering, clearing a channel that
    // has no values still succeeds.
    s.values.erase({driverID, channelID});
    return kQelReturnSuccess;
}
