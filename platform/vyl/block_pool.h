// The runtime's block pools: freed blocks of the small size classes stay in a per-thread cache
// for reuse, with a bounded shared pool behind the caches; big blocks are kept in the shared
// pool only. Built with VYL_PLAIN_MALLOC every block comes straight from malloc, so memory
// checkers (ASan, valgrind) see every block's life.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vyl::pool {

#ifdef VYL_PLAIN_MALLOC
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

// Blocks up to this size are cached per thread, in this many size classes.
constexpr size_t kSmallLimit = 4096;
constexpr int kSmallClasses = 40;
// The most bytes of free blocks the shared pool holds; beyond it freed blocks go to the system.
constexpr size_t kSharedPoolBytes = size_t{512} << 20;

// Free blocks of one thread, by size class; only its thread touches it.
struct ThreadCache {
    void *head[kSmallClasses] = {};
    uint32_t count[kSmallClasses] = {};
};

// A thread's live-block counter and its cache (allocator.cpp hands them out).
struct alignas(64) CounterSlot {
    std::atomic<int64_t> count{0};
    std::atomic<bool> taken{false};
    ThreadCache cache;
};

// A block of at least `size` bytes (16-byte aligned), or null. A null cache takes from the
// shared pool or the system.
void *take(ThreadCache *cache, size_t size) noexcept;
// Gives back a block from take(), from any thread.
void give(ThreadCache *cache, void *block) noexcept;
// A block of at least `size` bytes holding the first bytes of `block`, which it replaces; null
// (and `block` untouched) when memory runs out.
void *resize(ThreadCache *cache, void *block, size_t size) noexcept;
// Moves every block of a cache to the shared pool (when its thread ends).
void flush(ThreadCache &cache) noexcept;

}  // namespace vyl::pool
