// Size-class pools behind the runtime's allocation function.
//
// Every block carries a 16-byte prefix with its size class. Classes 0-39 (16 to 4096 bytes) are
// cached per thread: a freed block goes to the freeing thread's cache, whichever thread made it.
// A cache's list of a class that reaches its batch size is set aside as the cache's spare batch
// (no walk over it), all but the block given last, and the spare it replaces goes, as one batch,
// to the shared pool; an empty list takes the spare back, a batch from the shared pool, or a
// batch newly carved from a chunk (below). Classes 40-91 (up to 32 MiB, four per doubling) live
// in the shared pool only. The shared pool holds at most kSharedPoolBytes; what would exceed it
// is freed to the system, except carved blocks, which stay. Blocks above 32 MiB come from malloc
// and go back to it.
//
// Free blocks are chained through their prefix; a batch's first block also carries the batch's
// count and, in its first payload word, the next batch.
#include "block_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace vyl::pool {
namespace {

#ifndef VYL_PLAIN_MALLOC

constexpr int kLargeFirst = kSmallClasses;
constexpr int kClasses = kLargeFirst + 13 * 4;  // 4 KiB (exclusive) to 32 MiB, four per doubling
constexpr uint32_t kDirect = 0xFFFFFFFFu;
constexpr size_t kLargeLimit = size_t{32} << 20;

constexpr size_t classSize(int c) noexcept {
    if (c < kLargeFirst) return smallClassSize(c);
    const int e = 12 + (c - kLargeFirst) / 4;
    return size_t(5 + (c - kLargeFirst) % 4) << (e - 2);
}
static_assert(classSize(kClasses - 1) == kLargeLimit);

inline int largeClass(size_t size) noexcept {
    const size_t s = size - 1;
    const int e = 63 - __builtin_clzll(s);
    return kLargeFirst + (e - 12) * 4 + static_cast<int>((s >> (e - 2)) & 3);
}

inline Prefix *prefixOf(const void *block) noexcept {
    return static_cast<Prefix *>(const_cast<void *>(block)) - 1;
}
inline void *payloadOf(Prefix *p) noexcept { return p + 1; }
inline Prefix *&nextBatch(Prefix *head) noexcept { return *static_cast<Prefix **>(payloadOf(head)); }

// The shared pool, guarded by one lock: a stack of batches per small class, a list per large
// class. Plain data with static initialisation, so blocks freed during the process's exit still
// find it.
struct Shared {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    Prefix *lists[kClasses] = {};
    size_t bytes = 0;
};
Shared gShared;

struct Locked {
    Locked() noexcept { pthread_mutex_lock(&gShared.lock); }
    ~Locked() { pthread_mutex_unlock(&gShared.lock); }
};

// ---- chunks: fresh small blocks carved from large, huge-page backed regions ----
//
// New small blocks are carved a batch at a time from 2 MiB chunks that ask the kernel for
// transparent huge pages: a large sample then lies in few pages, so walking it costs few TLB
// misses, and a batch of one class lies together. Carved blocks are never handed back to the
// system; the chunks are bounded (kMaxChunks of them), and past the bound new blocks come from
// malloc as before.
constexpr size_t kChunkBytes = size_t{2} << 20;
constexpr int kMaxChunks = 128;  // 256 MiB in all

struct Chunks {
    char *bases[kMaxChunks] = {};
    int count = 0;
    char *next = nullptr;  // the free part of the newest chunk
    char *end = nullptr;
};
Chunks gChunks;  // guarded by gShared.lock

// Whether a block was carved from a chunk (and so is never freed to the system).
bool carved(const Prefix *p) noexcept {
    const char *at = reinterpret_cast<const char *>(p);
    for (int i = 0; i < gChunks.count; ++i)
        if (at >= gChunks.bases[i] && at < gChunks.bases[i] + kChunkBytes) return true;
    return false;
}

// Maps a new 2 MiB-aligned chunk (lock held); false when the budget is spent or the map fails.
bool newChunk() noexcept {
    if (gChunks.count == kMaxChunks) return false;
    void *region = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    char *raw = static_cast<char *>(region);
    char *base = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(raw) + kChunkBytes - 1) & ~(kChunkBytes - 1));
    if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
    if (base + kChunkBytes < raw + 2 * kChunkBytes)
        munmap(base + kChunkBytes, static_cast<size_t>(raw + 2 * kChunkBytes - (base + kChunkBytes)));
    (void)madvise(base, kChunkBytes, MADV_HUGEPAGE);  // a hint; without it the chunk still works
    gChunks.bases[gChunks.count++] = base;
    gChunks.next = base;
    gChunks.end = base + kChunkBytes;
    return true;
}

// Carves up to `want` blocks of small class c from the chunks, chained in address order through
// their prefixes; the first block, or null when no chunk has room. Stores how many.
Prefix *carveBatch(int c, uint32_t want, uint32_t *made) noexcept {
    const size_t stride = sizeof(Prefix) + classSize(c);
    Locked locked;
    if (static_cast<size_t>(gChunks.end - gChunks.next) < stride && !newChunk()) return nullptr;
    size_t room = static_cast<size_t>(gChunks.end - gChunks.next) / stride;
    const uint32_t n = room < want ? static_cast<uint32_t>(room) : want;
    auto *first = reinterpret_cast<Prefix *>(gChunks.next);
    for (uint32_t i = 0; i < n; ++i) {
        auto *p = reinterpret_cast<Prefix *>(gChunks.next + i * stride);
        p->sizeClass = static_cast<uint32_t>(c);
        p->next = i + 1 < n ? reinterpret_cast<Prefix *>(gChunks.next + (i + 1) * stride) : nullptr;
    }
    gChunks.next += n * stride;
    *made = n;
    return first;
}

void *fresh(uint32_t sizeClass, size_t bytes) noexcept {
    auto *p = static_cast<Prefix *>(std::malloc(sizeof(Prefix) + bytes));
    if (!p) return nullptr;
    p->sizeClass = sizeClass;
    return payloadOf(p);
}

// Puts a batch on the shared stack (lock held).
void stackBatch(int c, Prefix *head, uint32_t count) noexcept {
    gShared.bytes += count * (classSize(c) + sizeof(Prefix));
    head->batchCount = count;
    nextBatch(head) = gShared.lists[c];
    gShared.lists[c] = head;
}

// Puts a batch (a chain of `count` blocks of small class c) on the shared stack. When the pool
// is full, the blocks from malloc go back to the system and the carved ones stay, as a batch of
// their own (the chunks bound them).
void pushBatch(int c, Prefix *head, uint32_t count) noexcept {
    const size_t bytes = count * (classSize(c) + sizeof(Prefix));
    Prefix *toFree = nullptr;
    {
        Locked locked;
        if (gShared.bytes + bytes <= kSharedPoolBytes) return stackBatch(c, head, count);
        Prefix *kept = nullptr;
        uint32_t keptCount = 0;
        while (head) {
            Prefix *next = head->next;
            if (carved(head)) {
                head->next = kept;
                kept = head;
                ++keptCount;
            } else {
                head->next = toFree;
                toFree = head;
            }
            head = next;
        }
        if (kept) stackBatch(c, kept, keptCount);
    }
    while (toFree) {
        Prefix *next = toFree->next;
        std::free(toFree);
        toFree = next;
    }
}

// Takes a batch of small class c from the shared stack; null when there is none.
Prefix *popBatch(int c, uint32_t *count) noexcept {
    Locked locked;
    Prefix *head = gShared.lists[c];
    if (!head) return nullptr;
    gShared.lists[c] = nextBatch(head);
    *count = head->batchCount;
    gShared.bytes -= *count * (classSize(c) + sizeof(Prefix));
    return head;
}

// Small blocks for threads without a cache: straight through the shared pool.
void *takeShared(int c) noexcept {
    uint32_t count = 0;
    Prefix *batch = popBatch(c, &count);
    if (!batch) return fresh(static_cast<uint32_t>(c), classSize(c));
    if (count > 1) pushBatch(c, batch->next, count - 1);
    return payloadOf(batch);
}

void giveShared(Prefix *p, int c) noexcept {
    p->next = nullptr;
    pushBatch(c, p, 1);
}

void *takeLarge(int c) noexcept {
    {
        Locked locked;
        if (Prefix *p = gShared.lists[c]) {
            gShared.lists[c] = p->next;
            gShared.bytes -= classSize(c) + sizeof(Prefix);
            return payloadOf(p);
        }
    }
    return fresh(static_cast<uint32_t>(c), classSize(c));
}

void giveLarge(Prefix *p, int c) noexcept {
    {
        Locked locked;
        const size_t bytes = classSize(c) + sizeof(Prefix);
        if (gShared.bytes + bytes <= kSharedPoolBytes) {
            gShared.bytes += bytes;
            p->next = gShared.lists[c];
            gShared.lists[c] = p;
            return;
        }
    }
    std::free(p);
}

// The usable bytes of a block.
size_t capacity(const void *block) noexcept {
    const Prefix *p = prefixOf(block);
    return p->sizeClass == kDirect ? p->size : classSize(static_cast<int>(p->sizeClass));
}

#endif  // !VYL_PLAIN_MALLOC

}  // namespace

#ifdef VYL_PLAIN_MALLOC

void *take(ThreadCache *, size_t size) noexcept { return std::malloc(size ? size : 1); }
void give(ThreadCache *, void *block) noexcept { std::free(block); }
void *resize(ThreadCache *, void *block, size_t size) noexcept { return std::realloc(block, size ? size : 1); }
void flush(ThreadCache &) noexcept {}
void *refill(ThreadCache &, int c) noexcept { return std::malloc(smallClassSize(c)); }
void overflow(ThreadCache &, int) noexcept {}

#else

void *refill(ThreadCache &cache, int c) noexcept {
    Prefix *p = cache.spare[c];
    uint32_t count = 0;
    if (p) {
        cache.spare[c] = nullptr;
        count = p->batchCount;
    } else {
        p = popBatch(c, &count);
        if (!p) p = carveBatch(c, kSmall.batch[c], &count);
        if (!p) return fresh(static_cast<uint32_t>(c), classSize(c));
    }
    cache.head[c] = p->next;
    cache.count[c] = count - 1;
    return payloadOf(p);
}

void overflow(ThreadCache &cache, int c) noexcept {
    if (Prefix *old = cache.spare[c]) pushBatch(c, old, old->batchCount);
    // The block just given stays on the list and the rest is set aside: a take right after this
    // give reuses that block instead of taking the spare back, so a loop that makes and frees one
    // block at this boundary does not refill and overflow on every turn.
    Prefix *kept = cache.head[c];
    Prefix *batch = kept->next;  // the list holds a whole batch, at least 8 blocks
    batch->batchCount = cache.count[c] - 1;
    cache.spare[c] = batch;
    kept->next = nullptr;
    cache.head[c] = kept;
    cache.count[c] = 1;
}

void *take(ThreadCache *cache, size_t size) noexcept {
    if (size <= kSmallLimit) {
        const int c = kSmall.classOf[(size + 15) / 16];
        return cache ? takeFast(cache, size) : takeShared(c);
    }
    if (size <= kLargeLimit) return takeLarge(largeClass(size));
    if (size > SIZE_MAX - sizeof(Prefix)) return nullptr;
    void *block = fresh(kDirect, size);
    if (block) prefixOf(block)->size = size;
    return block;
}

void give(ThreadCache *cache, void *block) noexcept {
    Prefix *p = prefixOf(block);
    const uint32_t c = p->sizeClass;
    if (c < static_cast<uint32_t>(kLargeFirst)) {
        if (cache) return giveFast(cache, block);
        return giveShared(p, static_cast<int>(c));
    }
    if (c < static_cast<uint32_t>(kClasses)) return giveLarge(p, static_cast<int>(c));
    std::free(p);
}

void *resize(ThreadCache *cache, void *block, size_t size) noexcept {
    const size_t have = capacity(block);
    if (size <= have) return block;
    Prefix *p = prefixOf(block);
    if (p->sizeClass == kDirect) {
        if (size > SIZE_MAX - sizeof(Prefix)) return nullptr;
        auto *grown = static_cast<Prefix *>(std::realloc(p, sizeof(Prefix) + size));
        if (!grown) return nullptr;
        grown->size = size;
        return payloadOf(grown);
    }
    void *grown = take(cache, size);
    if (!grown) return nullptr;
    std::memcpy(grown, block, have);
    give(cache, block);
    return grown;
}

void flush(ThreadCache &cache) noexcept {
    for (int c = 0; c < kSmallClasses; ++c) {
        if (cache.head[c]) pushBatch(c, cache.head[c], cache.count[c]);
        if (cache.spare[c]) pushBatch(c, cache.spare[c], cache.spare[c]->batchCount);
        cache.head[c] = nullptr;
        cache.count[c] = 0;
        cache.spare[c] = nullptr;
    }
}

#endif  // VYL_PLAIN_MALLOC

}  // namespace vyl::pool
