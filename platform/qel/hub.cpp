// The hub service's registry entry, its fault controls and the record of its calls.
#include <cstring>

#include "qel/qel_internal.h"

namespace qel {

void recordEvent(State &s, QelHubEvent event) noexcept {
    // The record is bounded so a long-running process does not grow it without end; the count
    // goes on.
    ++s.eventCount;
    if (s.events.size() >= kMaxRecordedEvents) return;
    try {
        // Room for the whole record at once (its pages are touched only as events come), so
        // that recording an update allocates nothing.
        if (s.events.capacity() < kMaxRecordedEvents) s.events.reserve(kMaxRecordedEvents);
        s.events.push_back(event);
    } catch (...) {
    }
}

}  // namespace qel

using namespace qel;

extern "C" QelReturn QelProviderInstallHub(void) noexcept {
    ensureInit();
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        vyl::Ref<VylTypeRef> properties(VylDictionaryCreateMutable(nullptr, 0));
        if (!properties) return kQelReturnNoMemory;
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const auto &item : s.entries)
            if (item.second.hasClass && item.second.providerClass == kHubClassName) return kQelReturnSuccess;
        return publishLocked(s, kHubClassName, 0, kHubClassName, properties, nullptr);
    });
}

extern "C" void QelProviderRemoveHub(void) noexcept {
    ensureInit();
    guardedVoid([&] {
        State &s = state();
        // Declared before the lock and so destroyed after it: the removed properties are released
        // with the mutex free.
        Garbage garbage;
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto it = s.entries.begin(); it != s.entries.end();) {
            if (it->second.hasClass && it->second.providerClass == kHubClassName) {
                // The push may throw: the entry is left whole then, in the order too.
                garbage.values.push_back(std::move(it->second.properties));
                // The order item goes while the serial can still be read from the entry. Left
                // behind, it would make the entries.at() lookup in matchAll throw.
                s.order.erase(it->second.serial);
                it = s.entries.erase(it);
                // Iterators made before the removal carry the old generation, so
                // QelIteratorIsValid reports them as stale.
                bumpGeneration(s);
            } else {
                ++it;
            }
        }
    });
}

namespace {

// Queues a copy of the bytes, after emptying the queue when `replace` is set.
QelReturn queueBuffer(const void *bytes, size_t length, bool replace) noexcept {
    ensureInit();
    if (!bytes && length != 0) return kQelReturnBadArgument;
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        std::vector<uint8_t> copy(length);
        if (length) std::memcpy(copy.data(), bytes, length);
        PendingBuffers dropped;  // freed after the lock is given up
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (replace) dropped.swap(s.pendingBuffers);
        s.pendingBuffers.push_back(std::move(copy));
        return kQelReturnSuccess;
    });
}

}  // namespace

extern "C" QelReturn QelProviderHubSetNextBuffer(const void *bytes, size_t length) noexcept {
    return queueBuffer(bytes, length, true);
}

extern "C" QelReturn QelProviderHubQueueBuffer(const void *bytes, size_t length) noexcept {
    return queueBuffer(bytes, length, false);
}

extern "C" size_t QelProviderHubGetQueuedBufferCount(void) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.pendingBuffers.size();
}

extern "C" void QelProviderHubFailSelector(uint32_t selector, QelReturn status) noexcept {
    ensureInit();
    guardedVoid([&] {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Status 0 removes the selector's control; another status replaces the one set before.
        if (status == 0)
            s.failSelector.erase(selector);
        else
            s.failSelector[selector] = status;
    });
}

extern "C" void QelProviderHubFailMapping(QelReturn status) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failMapping = status;
}

extern "C" void QelProviderHubFailOpen(QelReturn status) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failOpen = status;
}

// Returns the full length whatever was copied, so a null buffer can be used to ask for the size. A
// 40-byte list with capacity 16 copies 16 bytes and returns 40.
extern "C" size_t QelProviderHubCopyLastInterestList(void *buffer, size_t capacity) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const size_t length = s.lastInterestList.size();
    if (buffer && length) std::memcpy(buffer, s.lastInterestList.data(), capacity < length ? capacity : length);
    return length;
}

// Returns how many events were recorded, not how many were copied: after 10 events, a capacity of
// 4 copies the oldest 4 and returns 10.
extern "C" size_t QelProviderHubCopyEvents(QelHubEvent *events, size_t capacity) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const size_t stored = s.events.size();
    if (events && stored)
        std::memcpy(events, s.events.data(), (capacity < stored ? capacity : stored) * sizeof(QelHubEvent));
    return s.eventCount;
}

extern "C" void QelProviderHubResetEvents(void) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The log and its count are cleared under one lock, so a reader does not see one without the
    // other.
    s.events.clear();
    s.eventCount = 0;
}
