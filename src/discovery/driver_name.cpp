// The printable name of a driver: its registry name and entry ID.
#include "discovery/discovery.h"

extern "C" VylStringRef KorvaneCopyDriverName(QelServiceRef driver) noexcept {
    uint64_t entryID = 0;
    if (QelRegistryEntryGetRegistryEntryID(driver, &entryID) != kQelReturnSuccess) return nullptr;
    QelName name;
    if (QelRegistryEntryGetName(driver, name) != kQelReturnSuccess) return nullptr;
    name[sizeof(QelName) - 1] = '\0';  // never read past the buffer, whatever the registry wrote
    return VylStringCreateWithFormat(nullptr, VYLSTR("%s <id %#llx>"), name,
                                     static_cast<unsigned long long>(entryID));
}
