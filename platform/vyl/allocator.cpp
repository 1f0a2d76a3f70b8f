// The one allocation path: counts live blocks and can be told to fail the nth allocation.
#include <atomic>
#include <cstdlib>

#include "vyl_internal.h"

namespace {

std::atomic<int64_t> gLiveAllocations{0};
std::atomic<long> gFailCountdown{0};
std::atomic<bool> gFailureFired{false};

// True when this allocation is the one armed to fail.
inline bool injectFailure() noexcept {
    long pending = gFailCountdown.load(std::memory_order_relaxed);
    while (pending > 0) {
        if (gFailCountdown.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
            if (pending == 1) {
                gFailureFired.store(true, std::memory_order_relaxed);
                return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace

namespace vyl {

void *allocate(size_t size) noexcept {
    if (injectFailure()) return nullptr;
    void *block = std::malloc(size ? size : 1);
    if (block) gLiveAllocations.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void *reallocate(void *block, size_t size) noexcept {
    if (!block) return allocate(size);
    if (injectFailure()) return nullptr;
    return std::realloc(block, size ? size : 1);
}

void deallocate(void *block) noexcept {
    if (!block) return;
    gLiveAllocations.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

}  // namespace vyl

void *VylAllocatorAllocate(VylAllocatorRef, size_t size) noexcept { return vyl::allocate(size); }

void VylAllocatorDeallocate(VylAllocatorRef, void *block) noexcept { vyl::deallocate(block); }

int64_t VylRuntimeGetLiveAllocationCount(void) noexcept {
    return gLiveAllocations.load(std::memory_order_relaxed);
}

void VylRuntimeSetAllocationFailure(long n) noexcept {
    gFailureFired.store(false, std::memory_order_relaxed);
    gFailCountdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

bool VylRuntimeAllocationFailureFired(void) noexcept {
    return gFailureFired.load(std::memory_order_relaxed);
}
