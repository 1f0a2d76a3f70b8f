// Size-class pools behind the runtime's allocation function.
//
// Every block carries a 16-byte prefix with its size class. Classes 0-39 (16 to 4096 bytes) are
// cached per thread: a freed block goes to the freeing thread's cache, whichever thread made it.
// A cache's list of a class that reaches its batch size is set aside whole as the cache's spare
// batch (no walk over it), and the spare it replaces goes, as one batch, to the shared pool; an
// empty list takes the spare back, or a batch from the shared pool. Classes 40-91 (up to 32 MiB,
// four per doubling) live in the shared pool only. The shared pool holds at most
// kSharedPoolBytes; what would exceed it is freed to the system. Blocks above 32 MiB come from
// malloc and go back to it.
//
// Free blocks are chained through their prefix; a batch's first block also carries the batch's
// count and, in its first payload word, the next batch.
#include "block_pool.h"

#include <pthread.h>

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

void *fresh(uint32_t sizeClass, size_t bytes) noexcept {
    auto *p = static_cast<Prefix *>(std::malloc(sizeof(Prefix) + bytes));
    if (!p) return nullptr;
    p->sizeClass = sizeClass;
    return payloadOf(p);
}

// Frees a chain of blocks linked through their prefixes to the system.
void freeChain(Prefix *p) noexcept {
    while (p) {
        Prefix *next = p->next;
        std::free(p);
        p = next;
    }
}

// Puts a batch (a chain of `count` blocks of small class c) on the shared stack, or frees it
// when the pool is full.
void pushBatch(int c, Prefix *head, uint32_t count) noexcept {
    const size_t bytes = count * (classSize(c) + sizeof(Prefix));
    {
        Locked locked;
        if (gShared.bytes + bytes <= kSharedPoolBytes) {
            gShared.bytes += bytes;
            head->batchCount = count;
            nextBatch(head) = gShared.lists[c];
            gShared.lists[c] = head;
            return;
        }
    }
    freeChain(head);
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
        if (!p) return fresh(static_cast<uint32_t>(c), classSize(c));
    }
    cache.head[c] = p->next;
    cache.count[c] = count - 1;
    return payloadOf(p);
}

void overflow(ThreadCache &cache, int c) noexcept {
    if (Prefix *old = cache.spare[c]) pushBatch(c, old, old->batchCount);
    Prefix *batch = cache.head[c];
    batch->batchCount = cache.count[c];
    cache.spare[c] = batch;
    cache.head[c] = nullptr;
    cache.count[c] = 0;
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
