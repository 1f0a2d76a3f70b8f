// 32-bit handles with a user retain count: entries, iterators and connections.
#include "qel/faults.h"
#include "qel/qel_internal.h"

namespace qel {

// Hands out the numbers clients use for registry objects and turns them back into records. Client
// calls run failingCall first, then lock s.mutex and look the number up in s.handles. The helpers
// in the namespace take no lock, so their caller must hold it. A handle to an entry stores only an
// EntryRef, which is resolved again at each use, so the handle can outlive the entry.
uint32_t addHandle(State &s, Handle handle) {
    uint32_t id = s.nextHandle;
    while (id == 0 || s.handles.count(id) != 0) ++id;  // skips 0 and handles still in use after a wrap
    s.handles.emplace(id, std::move(handle));
    s.nextHandle = id + 1;
    return id;
}

Handle *findHandle(State &s, uint32_t handle) noexcept {
    auto it = s.handles.find(handle);
    return it == s.handles.end() ? nullptr : &it->second;
}

// The serial must match as well as the ID: a ref to entry 5 with serial 9 finds nothing once entry
// 5 carries serial 12.
Entry *findEntryRef(State &s, const EntryRef &ref) noexcept {
    auto it = s.entries.find(ref.entryID);
    if (it == s.entries.end() || it->second.serial != ref.serial) return nullptr;
    return &it->second;
}

// Tells two failures apart: BadArgument for an unknown handle or one of another kind, NotFound for
// a good entry handle whose entry has been removed.
QelReturn findEntry(State &s, uint32_t handle, Entry **entry) noexcept {
    *entry = nullptr;
    Handle *h = findHandle(s, handle);
    if (!h || h->kind != Kind::Entry) return kQelReturnBadArgument;
    *entry = findEntryRef(s, h->entry);
    return *entry ? kQelReturnSuccess : kQelReturnNotFound;
}

}  // namespace qel

using namespace qel;

extern "C" QelReturn QelObjectRetain(QelObjectRef object) noexcept {
    ensureInit();
    if (const QelReturn forced = failingCall(kQelCallObjectRetain)) return forced;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Handle *h = findHandle(s, object);
    if (!h) return kQelReturnBadArgument;
    // At the maximum the retain fails, since a wrap to 0 would lose the references already
    // counted.
    if (h->userCount == UINT32_MAX) return kQelReturnNoResources;
    ++h->userCount;
    return kQelReturnSuccess;
}

extern "C" QelReturn QelObjectRelease(QelObjectRef object) noexcept {
    ensureInit();
    if (const QelReturn forced = failingCall(kQelCallObjectRelease)) return forced;
    State &s = state();
    // Lives outside the locked block, so what the handle owned is destroyed, and endConnection is
    // run, after the mutex is given up.
    Handle dead;
    bool gone = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.handles.find(object);
        if (it == s.handles.end()) return kQelReturnBadArgument;
        if (--it->second.userCount == 0) {
            dead = std::move(it->second);
            s.handles.erase(it);
            gone = true;
            if (dead.connection) recordEvent(s, kQelHubEventClose);
        }
    }
    // The last reference to a connection closes it.
    if (gone && dead.connection) endConnection(*dead.connection);
    return kQelReturnSuccess;
}

extern "C" uint32_t QelObjectGetUserRetainCount(QelObjectRef object) noexcept {
    ensureInit();
    // A forced failure reads the same as an unknown handle: 0.
    if (failingCall(kQelCallGetUserRetainCount) != 0) return 0;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Handle *h = findHandle(s, object);
    return h ? h->userCount : 0;
}

extern "C" long QelProviderGetLiveHandleCount(void) noexcept {
    ensureInit();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<long>(s.handles.size());
}
