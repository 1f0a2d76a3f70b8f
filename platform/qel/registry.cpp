// Registry entries: publishing, changing and removing them, reading their name, ID and
// properties, and the reset that tests start from.
#include <cstring>

#include "qel/faults.h"
#include "qel/hub_latency.h"
#include "qel/qel_internal.h"

namespace qel {

// Callers hold State::mutex. Publishing, setting or removing a property, removing an entry and a
// reset each end here, so a reader that sees the same number twice through
// QelProviderGetGeneration knows none of these completed in between. Iterator keeps a generation
// of its own as well.
void bumpGeneration(State &s) noexcept { ++s.generation; }

QelReturn publishLocked(State &s, const char *name, uint64_t entryID, const char *providerClass,
                        vyl::Ref<VylTypeRef> &properties, uint64_t *publishedID) {
    // Zero asks for an assigned ID. The loop steps over IDs that callers chose themselves, and
    // over 0, which could not be told from a request. With 0x100000000 already taken, the entry
    // gets 0x100000001 and the counter moves on to 0x100000002.
    if (entryID == 0) {
        while (s.nextEntryID == 0 || s.entries.count(s.nextEntryID) != 0) ++s.nextEntryID;
        entryID = s.nextEntryID++;
    } else if (s.entries.count(entryID) != 0) {
        return kQelReturnBadArgument;  // an entry with this ID is already published
    }
    Entry entry;
    entry.name = name;
    entry.hasClass = providerClass != nullptr;
    if (providerClass) entry.providerClass = providerClass;
    entry.serial = s.nextSerial;
    // The order index goes in first because it is easy to undo: if this insertion throws, nothing
    // has been published, and if the next one throws, the catch block takes this one out again.
    s.order.emplace(entry.serial, entryID);
    try {
        // The properties move in only once the entry is placed: a failure leaves them the caller's.
        s.entries.emplace(entryID, std::move(entry)).first->second.properties = std::move(properties);
    } catch (...) {
        // nextSerial has not advanced yet, so it still names the index element added above.
        // Without this erase the publication order would list a serial that has no entry.
        s.order.erase(s.nextSerial);
        throw;
    }
    ++s.nextSerial;
    bumpGeneration(s);
    if (publishedID) *publishedID = entryID;
    return kQelReturnSuccess;
}

}  // namespace qel

using namespace qel;

extern "C" QelReturn QelProviderPublishEntry(const char *name, uint64_t entryID, const char *providerClass,
                                             VylDictionaryRef properties, uint64_t *publishedID) noexcept {
    ensureInit();
    if (!name) return kQelReturnBadArgument;
    if (properties && !isDictionary(properties)) return kQelReturnBadArgument;
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        vyl::Ref<VylTypeRef> copy;
        if (properties) {
            CopyResult result = CopyResult::Ok;
            copy.reset(copyDeepMutable(properties, nullptr, &result));
            if (!copy) return result == CopyResult::TooDeep ? kQelReturnBadArgument : kQelReturnNoMemory;
        } else {
            // An entry published without properties still gets an empty mutable dictionary,
            // because QelProviderSetEntryProperty writes into it without checking for null.
            copy.reset(VylDictionaryCreateMutable(nullptr, 0));
            if (!copy) return kQelReturnNoMemory;
        }
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);  // copy, declared before, outlives the lock
        return publishLocked(s, name, entryID, providerClass, copy, publishedID);
    });
}

// Replaces or adds one property with a private deep copy made before the lock is taken; a null
// value removes the key instead. A value nested too deeply is reported as a bad argument, not as a
// lack of memory.
extern "C" QelReturn QelProviderSetEntryProperty(uint64_t entryID, VylStringRef key, VylTypeRef value) noexcept {
    ensureInit();
    if (!key) return kQelReturnBadArgument;
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        vyl::Ref<VylTypeRef> copy;
        if (value) {
            CopyResult result = CopyResult::Ok;
            copy.reset(copyDeepMutable(value, nullptr, &result));
            if (!copy) return result == CopyResult::TooDeep ? kQelReturnBadArgument : kQelReturnNoMemory;
        }
        State &s = state();
        Garbage garbage;
        // Room is reserved before locking so that keeping the old value needs no allocation once
        // the dictionary is about to change. Garbage is declared ahead of the lock guard and is
        // therefore destroyed after the mutex is released.
        garbage.values.reserve(1);
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.entries.find(entryID);
        if (it == s.entries.end()) return kQelReturnNotFound;
        auto *properties = const_cast<VylMutableDictionaryRef>(static_cast<VylDictionaryRef>(it->second.properties.get()));
        // Keep the old value alive past the lock so no finaliser runs under it.
        garbage.values.emplace_back(vyl::Ref<VylTypeRef>::retain(VylDictionaryGetValue(properties, key)));
        if (copy) {
            if (!VylDictionarySetValue(properties, key, copy.get())) return kQelReturnNoMemory;
        } else {
            VylDictionaryRemoveValue(properties, key);
        }
        // Removing a key that was not there also counts as a change, while a failed set returns
        // earlier and leaves the generation alone.
        bumpGeneration(s);
        return kQelReturnSuccess;
    });
}

extern "C" QelReturn QelProviderRemoveEntry(uint64_t entryID) noexcept {
    ensureInit();
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        State &s = state();
        Garbage garbage;
        garbage.entries.reserve(1);
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.entries.find(entryID);
        if (it == s.entries.end()) return kQelReturnNotFound;
        // The index is keyed by serial, which has to be read from the entry before it is erased.
        // Both containers change under one lock, so the order never names a missing entry.
        s.order.erase(it->second.serial);
        // Moving the entry out postpones the release of its properties until the mutex is free.
        // Handles to it stay in the table, and looking them up then gives kQelReturnNotFound.
        garbage.entries.push_back(std::move(it->second));
        s.entries.erase(it);
        bumpGeneration(s);
        return kQelReturnSuccess;
    });
}

// The reset hook runs before the mutex is taken: std::mutex is not recursive, and a hook that
// removes its entries through QelProviderRemoveEntry locks it itself.
extern "C" void QelProviderResetRegistry(void) noexcept {
    ensureInit();
    // A provider forgets its own state first (it removes its entries itself).
    runResetHook();
    resetUpdateLatency();
    State &s = state();
    std::unordered_map<uint64_t, Entry> entries;
    std::unordered_map<uint32_t, Handle> handles;
    std::unordered_map<uint64_t, DriverRegistration> drivers;
    ValueTable values;
    {
        // The tables are swapped into locals so that their contents are destroyed after unlocking.
        // Connections must also be ended outside this block, since endConnection takes the
        // connection's mutex, which comes before the registry's in the lock order. nextSerial and
        // nextHandle keep running, so serials stay unique across resets.
        std::lock_guard<std::mutex> lock(s.mutex);
        entries.swap(s.entries);
        handles.swap(s.handles);
        drivers.swap(s.drivers);
        values.swap(s.values);
        s.order.clear();
        s.nextEntryID = kFirstAssignedEntryID;
        s.readsUntilChange = 0;
        s.failOpen = 0;
        s.failMapping = 0;
        s.failSelector.clear();
        resetFaults();
        // Swapping with an empty vector gives back the storage too, which clear() would keep.
        std::vector<QelHubEvent>().swap(s.events);
        s.eventCount = 0;
        std::vector<uint8_t>().swap(s.lastInterestList);
        s.pendingBuffers.clear();
        bumpGeneration(s);
    }
    // Connections whose handles went dead give back their mappings.
    for (auto &item : handles)
        if (item.second.connection) endConnection(*item.second.connection);
}

extern "C" void QelProviderChangeRegistryAfterReads(long n) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Zero and negative counts both store 0, the same value a reset leaves.
    s.readsUntilChange = n > 0 ? n : 0;
}

extern "C" uint64_t QelProviderGetGeneration(void) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.generation;
}

extern "C" VylTypeRef QelRegistryEntryCreateVylProperty(QelRegistryEntryRef entry, VylStringRef key,
                                                        VylAllocatorRef allocator, uint32_t options) noexcept {
    (void)options;
    ensureInit();
    // A forced failure is tested before the arguments. The caller gets null for it just as for a
    // null key, a dead handle, an absent property or a failed copy, and cannot tell these apart.
    if (failingCall(kQelCallCreateProperty) != 0) return nullptr;
    if (!key) return nullptr;
    State &s = state();
    // Declared outside the locked block: the reference keeps the value alive if another thread
    // replaces the property during the copy, and a last release happens without the mutex.
    vyl::Ref<VylTypeRef> stored;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Entry *e = nullptr;
        if (findEntry(s, entry, &e) != kQelReturnSuccess) return nullptr;
        stored = vyl::Ref<VylTypeRef>::retain(
            VylDictionaryGetValue(static_cast<VylDictionaryRef>(e->properties.get()), key));
    }
    if (!stored) return nullptr;
    // Stored values are never changed in place once published (a property change replaces the
    // value), so the copy can be made without the lock.
    return copyDeepMutable(stored.get(), allocator, nullptr);
}

extern "C" QelReturn QelRegistryEntryGetName(QelRegistryEntryRef entry, QelName name) noexcept {
    ensureInit();
    if (const QelReturn forced = failingCall(kQelCallGetName)) return forced;
    if (!name) return kQelReturnBadArgument;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Entry *e = nullptr;
    QelReturn status = findEntry(s, entry, &e);
    if (status != kQelReturnSuccess) return status;
    // sizeof applies to the array type, not to the pointer parameter, so it is the whole buffer.
    // One byte is kept for the terminator, and a longer name is cut without an error.
    const size_t length = e->name.size() < sizeof(QelName) - 1 ? e->name.size() : sizeof(QelName) - 1;
    std::memcpy(name, e->name.data(), length);
    name[length] = '\0';
    return kQelReturnSuccess;
}

extern "C" QelReturn QelRegistryEntryGetRegistryEntryID(QelRegistryEntryRef entry, uint64_t *entryID) noexcept {
    ensureInit();
    if (const QelReturn forced = failingCall(kQelCallGetEntryID)) return forced;
    if (!entryID) return kQelReturnBadArgument;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Entry *e = nullptr;
    // An Entry does not store its own ID, so the lookup only proves that the entry is still
    // published; the ID comes from the handle, which must exist because the lookup succeeded under
    // the same lock.
    QelReturn status = findEntry(s, entry, &e);
    if (status != kQelReturnSuccess) return status;
    *entryID = findHandle(s, entry)->entry.entryID;
    return kQelReturnSuccess;
}
