// The one allocation path: counts live blocks and can be told to fail the nth allocation.
#include <atomic>
#include <cstdlib>

#include "vyl_internal.h"

namespace {

// Live allocations are counted per thread, so the hot path makes no read-modify-write: each
// thread owns a slot that only it writes (atomic loads and stores); the total is the sum of the
// slots. A thread gives its slot back when it ends; the count stays in the slot and carries on
// with the next thread that takes it. Threads beyond the slots share one atomic counter.
constexpr int kCounterSlots = 64;

struct alignas(64) CounterSlot {
    std::atomic<int64_t> count{0};
    std::atomic<bool> taken{false};
};

CounterSlot gCounterSlots[kCounterSlots];
CounterSlot gSharedSlot; // threads without a slot of their own, and threads that are ending

__attribute__((tls_model("initial-exec"))) thread_local CounterSlot *tSlot = nullptr;

struct SlotReturn {
    ~SlotReturn() {
        CounterSlot *slot = tSlot;
        tSlot = &gSharedSlot; // what the ending thread still frees is counted in the shared slot
        if (slot && slot != &gSharedSlot) slot->taken.store(false, std::memory_order_release);
    }
};

__attribute__((noinline)) CounterSlot *claimSlot() noexcept {
    for (CounterSlot &slot : gCounterSlots) {
        bool expected = false;
        if (!slot.taken.load(std::memory_order_relaxed) &&
            slot.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            tSlot = &slot;
            static thread_local SlotReturn giveBack;
            (void)&giveBack;
            return &slot;
        }
    }
    tSlot = &gSharedSlot;
    return &gSharedSlot;
}

inline void countLive(int64_t delta) noexcept {
    CounterSlot *slot = tSlot;
    if (__builtin_expect(!slot, 0)) slot = claimSlot();
    if (slot == &gSharedSlot) {
        slot->count.fetch_add(delta, std::memory_order_relaxed);
    } else {
        slot->count.store(slot->count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }
}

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
    if (block) countLive(1);
    return block;
}

void *reallocate(void *block, size_t size) noexcept {
    if (!block) return allocate(size);
    if (injectFailure()) return nullptr;
    return std::realloc(block, size ? size : 1);
}

void deallocate(void *block) noexcept {
    if (!block) return;
    countLive(-1);
    std::free(block);
}

}  // namespace vyl

void *VylAllocatorAllocate(VylAllocatorRef, size_t size) noexcept { return vyl::allocate(size); }

void VylAllocatorDeallocate(VylAllocatorRef, void *block) noexcept { vyl::deallocate(block); }

int64_t VylRuntimeGetLiveAllocationCount(void) noexcept {
    int64_t total = gSharedSlot.count.load(std::memory_order_relaxed);
    for (const CounterSlot &slot : gCounterSlots) total += slot.count.load(std::memory_order_relaxed);
    return total;
}

void VylRuntimeSetAllocationFailure(long n) noexcept {
    gFailureFired.store(false, std::memory_order_relaxed);
    gFailCountdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

bool VylRuntimeAllocationFailureFired(void) noexcept {
    return gFailureFired.load(std::memory_order_relaxed);
}
