// The runtime's block pools: freed blocks of the small size classes stay in a per-thread cache
// for reuse, with a bounded shared pool behind the caches; big blocks are kept in the shared
// pool only. Built with VYL_PLAIN_MALLOC every block comes straight from malloc, so memory
// checkers (ASan, valgrind) see every block's life.
//
// The common case, a small block taken from or given to the thread's own cache, is inline
// here; block_pool.cpp holds the rest.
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

// Every pooled block starts with this prefix; the caller's bytes follow it.
struct alignas(16) Prefix {
    uint32_t sizeClass;
    uint32_t batchCount; // the first block of a free batch: the blocks in the batch
    union {
        Prefix *next;    // free blocks: the next block of the list
        size_t size;     // direct blocks: the usable size
    };
};
static_assert(sizeof(Prefix) == 16);

// Small classes: 16-byte steps to 256, 64-byte steps to 1024, 256-byte steps to 4096.
constexpr size_t smallClassSize(int c) noexcept {
    return c < 16 ? size_t(16) * (c + 1) : c < 28 ? 256 + size_t(64) * (c - 15) : 1024 + size_t(256) * (c - 27);
}

// The blocks of one batch of a small class: about 16 KiB of them, 8 to 64. A cache holds at most
// two batches of a class: the list it takes from and gives to, and one full batch set aside.
constexpr uint32_t batchSize(int c) noexcept {
    const size_t n = (size_t{16} << 10) / smallClassSize(c);
    return static_cast<uint32_t>(n < 8 ? 8 : n > 64 ? 64 : n);
}

// The small class of each size in 16-byte units, and each class's batch size.
struct SmallTable {
    uint8_t classOf[kSmallLimit / 16 + 1];
    uint32_t batch[kSmallClasses];
    constexpr SmallTable() : classOf{}, batch{} {
        int c = 0;
        for (size_t units = 0; units <= kSmallLimit / 16; ++units) {
            while (smallClassSize(c) < units * 16) ++c;
            classOf[units] = static_cast<uint8_t>(c);
        }
        for (int k = 0; k < kSmallClasses; ++k) batch[k] = batchSize(k);
    }
};
inline constexpr SmallTable kSmall;
static_assert(smallClassSize(kSmallClasses - 1) == kSmallLimit);

// Free blocks of one thread, by size class; only its thread touches it.
struct ThreadCache {
    Prefix *head[kSmallClasses] = {};
    uint32_t count[kSmallClasses] = {};  // blocks on head's list
    Prefix *spare[kSmallClasses] = {};   // a batch set aside (its count in its first prefix), or null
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

// The cache's list of class c is empty: refills it and takes a block.
void *refill(ThreadCache &cache, int c) noexcept;
// The cache's list of class c has reached its batch size: sets all of it but the block given
// last aside as the spare batch, handing the previous spare on to the shared pool.
void overflow(ThreadCache &cache, int c) noexcept;

inline void *takeFast(ThreadCache *cache, size_t size) noexcept {
    if constexpr (kPooled) {
        if (cache && size <= kSmallLimit) {
            const int c = kSmall.classOf[(size + 15) / 16];
            Prefix *p = cache->head[c];
            if (__builtin_expect(!p, 0)) return refill(*cache, c);
            cache->head[c] = p->next;
            --cache->count[c];
            return p + 1;
        }
    }
    return take(cache, size);
}

inline void giveFast(ThreadCache *cache, void *block) noexcept {
    if constexpr (kPooled) {
        Prefix *p = static_cast<Prefix *>(block) - 1;
        const uint32_t c = p->sizeClass;
        if (cache && c < static_cast<uint32_t>(kSmallClasses)) {
            p->next = cache->head[c];
            cache->head[c] = p;
            if (__builtin_expect(++cache->count[c] >= kSmall.batch[c], 0)) overflow(*cache, static_cast<int>(c));
            return;
        }
    }
    give(cache, block);
}

}  // namespace vyl::pool
