// The one allocation path: counts live blocks, can be told to fail the nth allocation (once, or
// from then on), and keeps freed blocks for reuse (block_pool.cpp) so that a monitor's steady
// state of sample, delta, render and release makes no memory system call.
#include <atomic>
#include <cstdlib>

#include "block_pool.h"
#include "vyl_internal.h"

namespace {

using vyl::pool::CounterSlot;

// Live allocations are counted per thread, so the hot path makes no read-modify-write: each
// thread owns a slot that only it writes (atomic loads and stores); the total is the sum of the
// slots. A thread gives its slot back when it ends; the count stays in the slot and carries on
// with the next thread that takes it. Threads beyond the slots share one atomic counter.
constexpr int kCounterSlots = 64;

CounterSlot gCounterSlots[kCounterSlots];
CounterSlot gSharedSlot; // threads without a slot of their own, and threads that are ending

__attribute__((tls_model("initial-exec"))) thread_local CounterSlot *tSlot = nullptr;

struct SlotReturn {
    ~SlotReturn() {
        CounterSlot *slot = tSlot;
        tSlot = &gSharedSlot; // what the ending thread still frees is counted in the shared slot
        if (slot && slot != &gSharedSlot) {
            vyl::pool::flush(slot->cache); // the blocks it kept go to the shared pool
            slot->taken.store(false, std::memory_order_release);
        }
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

inline CounterSlot *mySlot() noexcept {
    CounterSlot *slot = tSlot;
    if (__builtin_expect(!slot, 0)) slot = claimSlot();
    return slot;
}

inline void countLive(CounterSlot *slot, int64_t delta) noexcept {
    if (slot == &gSharedSlot) {
        slot->count.fetch_add(delta, std::memory_order_relaxed);
    } else {
        slot->count.store(slot->count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }
}

// The thread's block cache, or null for threads that share the counter slot: they take and give
// blocks straight from and to the system.
inline vyl::pool::ThreadCache *cacheOf(CounterSlot *slot) noexcept {
    return slot == &gSharedSlot ? nullptr : &slot->cache;
}

// The failure control: > 0 counts down to the allocation that fails; 0 is off; -1 fails every
// allocation (the persistent mode after its first failure).
constexpr long kFailingAll = -1;
std::atomic<long> gFailCountdown{0};
std::atomic<bool> gFailPersistent{false};
std::atomic<bool> gFailureFired{false};

// True when this allocation is to fail.
inline bool injectFailure() noexcept {
    long pending = gFailCountdown.load(std::memory_order_relaxed);
    if (__builtin_expect(pending == 0, 1)) return false;
    while (pending > 0) {
        const long next = pending == 1 && gFailPersistent.load(std::memory_order_relaxed) ? kFailingAll : pending - 1;
        if (gFailCountdown.compare_exchange_weak(pending, next, std::memory_order_relaxed)) {
            if (pending == 1) {
                gFailureFired.store(true, std::memory_order_relaxed);
                return true;
            }
            return false;
        }
    }
    return pending == kFailingAll;
}

void armFailure(long n, bool persistent) noexcept {
    gFailCountdown.store(0, std::memory_order_relaxed);
    gFailureFired.store(false, std::memory_order_relaxed);
    gFailPersistent.store(persistent, std::memory_order_relaxed);
    gFailCountdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

}  // namespace

namespace vyl {

void *allocate(size_t size) noexcept {
    if (injectFailure()) return nullptr;
    CounterSlot *slot = mySlot();
    void *block = pool::takeFast(cacheOf(slot), size);
    if (block) countLive(slot, 1);
    return block;
}

void *reallocate(void *block, size_t size) noexcept {
    if (!block) return allocate(size);
    if (injectFailure()) return nullptr;
    return pool::resize(cacheOf(mySlot()), block, size);
}

void deallocate(void *block) noexcept {
    if (!block) return;
    CounterSlot *slot = mySlot();
    countLive(slot, -1);
    pool::giveFast(cacheOf(slot), block);
}

}  // namespace vyl

void *VylAllocatorAllocate(VylAllocatorRef, size_t size) noexcept { return vyl::allocate(size); }

void VylAllocatorDeallocate(VylAllocatorRef, void *block) noexcept { vyl::deallocate(block); }

int64_t VylRuntimeGetLiveAllocationCount(void) noexcept {
    int64_t total = gSharedSlot.count.load(std::memory_order_relaxed);
    for (const CounterSlot &slot : gCounterSlots) total += slot.count.load(std::memory_order_relaxed);
    return total;
}

void VylRuntimeSetAllocationFailure(long n) noexcept { armFailure(n, false); }

void VylRuntimeSetAllocationFailurePersistent(long n) noexcept { armFailure(n, true); }

bool VylRuntimeAllocationFailureFired(void) noexcept {
    return gFailureFired.load(std::memory_order_relaxed);
}
