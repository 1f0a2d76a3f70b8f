// Registered runtime classes: a static table, so registering allocates nothing.
#include <atomic>
#include <climits>
#include <mutex>

#include "vyl_internal.h"

namespace {

constexpr uint32_t kMaxClasses = 256;

std::atomic<const VylRuntimeClass *> gClasses[kMaxClasses];
std::atomic<uint32_t> gClassCount{0};
std::mutex gRegisterMutex;

}  // namespace

namespace vyl {

// Needs no lock. The acquire load of the count pairs with the release store in
// VylRuntimeRegisterClass: a slot below the count has its pointer in place.
const VylRuntimeClass *classFor(VylTypeID typeID) noexcept {
    if (typeID < kVylTypeIDFirstClass) return nullptr;
    uint32_t slot = typeID - kVylTypeIDFirstClass;
    if (slot >= gClassCount.load(std::memory_order_acquire)) return nullptr;
    return gClasses[slot].load(std::memory_order_acquire);
}

}  // namespace vyl

// The table keeps the pointer itself, so the class must outlive every use of its type ID.
// Registering one class twice gives two IDs.
VylTypeID VylRuntimeRegisterClass(const VylRuntimeClass *cls) noexcept {
    if (!cls) return kVylTypeIDNone;
    std::lock_guard<std::mutex> lock(gRegisterMutex);
    // Relaxed is enough, because writers are already ordered by the mutex.
    uint32_t slot = gClassCount.load(std::memory_order_relaxed);
    if (slot >= kMaxClasses) return kVylTypeIDNone;
    // The pointer must be stored before the count; the other way round, classFor could return null
    // for a counted slot.
    gClasses[slot].store(cls, std::memory_order_release);
    gClassCount.store(slot + 1, std::memory_order_release);
    return kVylTypeIDFirstClass + slot;
}

VylTypeRef VylRuntimeCreateInstance(VylAllocatorRef, VylTypeID typeID, VylIndex extraBytes, void *) noexcept {
    if (!vyl::classFor(typeID) || extraBytes < 0) return nullptr;
    if (static_cast<size_t>(extraBytes) > SIZE_MAX - sizeof(VylRuntimeBase)) return nullptr;
    size_t size = sizeof(VylRuntimeBase) + static_cast<size_t>(extraBytes);
    void *instance = vyl::allocate(size);
    if (!instance) return nullptr;
    // Must precede initHeader, which it would otherwise wipe. The extra bytes thus start out as
    // zero.
    std::memset(instance, 0, size);
    vyl::initHeader(instance, typeID, 0);
    return instance;
}

const char *VylRuntimeGetClassName(VylTypeID typeID) noexcept {
    const VylRuntimeClass *cls = vyl::classFor(typeID);
    return cls ? cls->className : nullptr;
}
