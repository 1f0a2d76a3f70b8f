// Dictionaries: (hash, key, value) entries in one block, in insertion order. Small dictionaries
// are searched linearly (pointers first, then hashes, then contents); larger ones keep an
// open-addressing index of entry positions.
#include <climits>

#include "vyl_internal.h"

namespace {

using Entry = VylDictionaryEntry;

constexpr VylIndex kLinearLimit = 16; // an index is kept once the count passes this
constexpr VylIndex kMinCapacity = 8;
constexpr VylIndex kCopySlack = 4;    // room a mutable copy keeps for a few new keys
constexpr VylIndex kMaxEntries = INT32_MAX / 4;

const VylDictionary *asDictionary(const void *v) noexcept {
    return vyl::typeOf(v) == kVylTypeIDDictionary ? static_cast<const VylDictionary *>(v) : nullptr;
}

VylDictionary *asMutableDictionary(VylMutableDictionaryRef d) noexcept {
    const VylDictionary *dict = asDictionary(d);
    if (!dict || !vyl::isMutable(dict)) return nullptr;
    return const_cast<VylDictionary *>(dict);
}

Entry *inlineEntries(const VylDictionary *d) noexcept {
    return reinterpret_cast<Entry *>(const_cast<VylDictionary *>(d) + 1);
}

// ---- borrowed entries and retired values ----

constexpr VylIndex kBorrowLimit = 64;  // entries a copy can mark as borrowed
constexpr uint32_t kMaxBaseDepth = 4;  // a copy of a copy of ... borrows only this deep

inline bool isBorrowed(const VylDictionary *d, VylIndex i) noexcept {
    return i < kBorrowLimit && ((d->borrowed >> i) & 1u);
}

// Removes bit `at` of a borrowed mask, moving the bits above it down with their entries.
inline uint64_t maskWithout(uint64_t mask, VylIndex at) noexcept {
    if (at >= kBorrowLimit) return mask;
    const uint64_t below = (uint64_t{1} << at) - 1;
    return (mask & below) | ((mask >> 1) & ~below);
}

}  // namespace

struct VylDictionaryRetired {
    VylIndex count;
    VylIndex capacity;
    const void *items[1];  // capacity of them
};

namespace {

// Makes room for `extra` more retired values without changing anything else.
bool reserveRetired(VylDictionary *d, VylIndex extra) noexcept {
    VylDictionaryRetired *r = d->retired;
    const VylIndex have = r ? r->capacity - r->count : 0;
    if (extra <= have) return true;
    VylIndex capacity = r ? r->capacity * 2 : 8;
    const VylIndex needed = (r ? r->count : 0) + extra;
    if (capacity < needed) capacity = needed;
    if (capacity > kMaxEntries * 2) return false;
    const size_t bytes = sizeof(VylDictionaryRetired) + static_cast<size_t>(capacity) * sizeof(void *);
    auto *grown = static_cast<VylDictionaryRetired *>(r ? vyl::reallocate(r, bytes) : vyl::allocate(bytes));
    if (!grown) return false;
    if (!r) grown->count = 0;
    grown->capacity = capacity;
    d->retired = grown;
    return true;
}

inline void retire(VylDictionary *d, const void *value) noexcept {
    if (value && !(vyl::header(value)->flags & kVylObjectFlagImmortal))
        d->retired->items[d->retired->count++] = value;
}

// Releases the retired values once no copy can hold them any more.
void releaseRetired(VylDictionary *d) noexcept {
    VylDictionaryRetired *r = d->retired;
    if (!r || r->count == 0) return;
    const VylIndex n = r->count;
    r->count = 0;
    for (VylIndex i = 0; i < n; ++i) vyl::releaseValue(r->items[i]);
}

// Whether entry i may be held by a copy that borrowed it. A dictionary whose one holder is the
// caller has no borrower left: it forgets what it lent and releases what it retired.
bool entryLent(VylDictionary *d, VylIndex i) noexcept {
    const uint64_t lent = __atomic_load_n(&d->lent, __ATOMIC_RELAXED);
    const bool retiredAny = d->retired && d->retired->count;
    if (!lent && !retiredAny) return false;
    if (__atomic_load_n(&d->header.refCount, __ATOMIC_ACQUIRE) == 1u) {
        __atomic_store_n(&d->lent, uint64_t{0}, __ATOMIC_RELAXED);
        releaseRetired(d);
        return false;
    }
    return i < kBorrowLimit && ((lent >> i) & 1u);
}

inline void forgetLent(VylDictionary *d, uint64_t lent) noexcept { __atomic_store_n(&d->lent, lent, __ATOMIC_RELAXED); }
inline uint64_t lentMask(const VylDictionary *d) noexcept { return __atomic_load_n(&d->lent, __ATOMIC_RELAXED); }

// Lets go of a key or value that an entry this dictionary owned held: kept while lent.
inline void drop(VylDictionary *d, bool lent, const void *value) noexcept {
    if (lent) {
        retire(d, value);
    } else {
        vyl::releaseValue(value);
    }
}

// Slot count for a capacity: a power of two at least twice the capacity.
uint32_t slotBitsFor(VylIndex capacity) noexcept {
    uint32_t bits = 6;
    while ((VylIndex{1} << bits) < capacity * 2) ++bits;
    return bits;
}

inline uint32_t slotOf(VylHashCode hash, uint32_t shift) noexcept {
    return static_cast<uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> shift);
}

void indexInsert(uint32_t *slots, uint32_t count, uint32_t shift, VylHashCode hash, uint32_t position) noexcept {
    uint32_t mask = count - 1;
    uint32_t i = slotOf(hash, shift);
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = position + 1;
}

void rebuildIndex(VylDictionary *d) noexcept {
    std::memset(d->slots, 0, d->slotCount * sizeof(uint32_t));
    for (VylIndex i = 0; i < d->count; ++i)
        indexInsert(d->slots, d->slotCount, d->slotShift, d->entries[i].hash, static_cast<uint32_t>(i));
}

// The search of a small dictionary from entry `from`, whose hash equals the key's: pointers,
// hashes, then contents.
__attribute__((noinline)) VylIndex findLinearFrom(const VylDictionary *d, const void *key, VylHashCode hash,
                                                  VylIndex from) noexcept {
    const Entry *e = d->entries;
    for (VylIndex i = from, n = d->count; i < n; ++i) {
        if (e[i].key == key || (e[i].hash == hash && vyl::keysEqual(e[i].key, key))) return i;
    }
    return -1;
}

__attribute__((noinline)) VylIndex findIndexed(const VylDictionary *d, const void *key, VylHashCode hash) noexcept {
    const Entry *e = d->entries;
    uint32_t mask = d->slotCount - 1;
    for (uint32_t i = slotOf(hash, d->slotShift);; i = (i + 1) & mask) {
        uint32_t slot = d->slots[i];
        if (!slot) return -1;
        const Entry &entry = e[slot - 1];
        if (entry.key == key || (entry.hash == hash && vyl::keysEqual(entry.key, key))) return slot - 1;
    }
}

// Position of the entry whose key equals key (hash given), or -1. A small dictionary's pass is
// free of calls until an entry's hash matches without its pointer.
inline VylIndex findWithHash(const VylDictionary *d, const void *key, VylHashCode hash) noexcept {
    if (d->slots) return findIndexed(d, key, hash);
    const Entry *e = d->entries;
    for (VylIndex i = 0, n = d->count; i < n; ++i) {
        if (e[i].key == key) return i;
        if (e[i].hash == hash) return findLinearFrom(d, key, hash, i);
    }
    return -1;
}

// The content pass of a small dictionary's lookup, after no key matched by pointer.
__attribute__((noinline)) VylIndex findByContent(const VylDictionary *d, const void *key) noexcept {
    const Entry *e = d->entries;
    VylIndex n = d->count;
    if (n == 0) return -1;
    VylHashCode hash = vyl::keyHash(key);
    for (VylIndex i = 0; i < n; ++i) {
        if (e[i].hash == hash && vyl::keysEqual(e[i].key, key)) return i;
    }
    return -1;
}

// Small dictionaries: pointers first (constant keys usually match there), then hashes and
// contents. Large ones: the index.
// The entry whose key is this very object, in a small dictionary; -1 when none is.
inline VylIndex findPointer(const VylDictionary *d, const void *key) noexcept {
    if (d->slots) return -1;
    const Entry *e = d->entries;
    for (VylIndex i = 0, n = d->count; i < n; ++i) {
        if (e[i].key == key) return i;
    }
    return -1;
}

inline VylIndex find(const VylDictionary *d, const void *key) noexcept {
    if (!d->slots) {
        const VylIndex at = findPointer(d, key);
        return at >= 0 ? at : findByContent(d, key);
    }
    return findWithHash(d, key, vyl::keyHash(key));
}

// Makes room for one more entry (growing the entry block and the index as needed) without
// changing the dictionary when memory runs out.
bool reserveOne(VylDictionary *d) noexcept {
    VylIndex needed = d->count + 1;
    bool needIndex = needed > kLinearLimit;
    if (needed <= d->capacity && (!needIndex || d->slots)) return true;
    if (needed > kMaxEntries) return false;
    VylIndex capacity = d->capacity;
    Entry *entries = nullptr;
    if (needed > capacity) {
        capacity = capacity * 2 < kMinCapacity ? kMinCapacity : capacity * 2;
        entries = static_cast<Entry *>(vyl::allocate(static_cast<size_t>(capacity) * sizeof(Entry)));
        if (!entries) return false;
    }
    uint32_t *slots = nullptr;
    uint32_t bits = 0;
    if (needIndex && (!d->slots || capacity != d->capacity)) {
        bits = slotBitsFor(capacity);
        slots = static_cast<uint32_t *>(vyl::allocate((size_t{1} << bits) * sizeof(uint32_t)));
        if (!slots) {
            vyl::deallocate(entries);
            return false;
        }
    }
    if (entries) {
        std::memcpy(entries, d->entries, static_cast<size_t>(d->count) * sizeof(Entry));
        if (d->entries != inlineEntries(d)) vyl::deallocate(d->entries);
        d->entries = entries;
        d->capacity = static_cast<int32_t>(capacity);
    }
    if (slots) {
        vyl::deallocate(d->slots);
        d->slots = slots;
        d->slotCount = 1u << bits;
        d->slotShift = static_cast<uint8_t>(64 - bits);
        rebuildIndex(d);
    }
    return true;
}

// Appends an entry for a key known to be absent; room must have been reserved.
// A taken value comes with a reference the dictionary takes over: it is not retained again.
inline void appendEntry(VylDictionary *d, VylHashCode hash, const void *key, const void *value,
                 bool taken = false) noexcept {
    vyl::retainValue(key);
    if (!taken) vyl::retainValue(value);
    VylIndex position = d->count++;
    d->entries[position] = {hash, key, value};
    if (d->slots) indexInsert(d->slots, d->slotCount, d->slotShift, hash, static_cast<uint32_t>(position));
}

// Stores a value in entry `at`; false (nothing changed) when memory runs out. A taken value's
// reference goes to the dictionary when it is stored.
inline bool replaceAt(VylDictionary *d, VylIndex at, const void *value, bool taken) noexcept {
    Entry &e = d->entries[at];
    if (isBorrowed(d, at)) {
        // The entry becomes this dictionary's own; the base keeps the old value alive.
        vyl::retainValue(e.key);
        if (!taken) vyl::retainValue(value);
        e.value = value;
        d->borrowed &= ~(uint64_t{1} << at);
        if (lentMask(d) & (uint64_t{1} << at)) forgetLent(d, lentMask(d) & ~(uint64_t{1} << at));
        return true;
    }
    const bool lent = entryLent(d, at);
    if (lent && !reserveRetired(d, 1)) return false;
    if (!taken) vyl::retainValue(value);
    const void *old = e.value;
    e.value = value;
    if (lent) forgetLent(d, lentMask(d) & ~(uint64_t{1} << at));  // the new value was never lent
    drop(d, lent, old);
    return true;
}

// Inserts or (with replace) replaces; a taken value's reference goes to the dictionary when
// it is stored, and stays the caller's when the result is false.
bool put(VylDictionary *d, const void *key, const void *value, bool replace, bool taken = false) noexcept {
    // One pass: the hash of a constant or already hashed key is a load, and the pass compares
    // pointers before hashes, so a stored key object needs no second look.
    const VylHashCode hash = vyl::keyHash(key);
    VylIndex at = findWithHash(d, key, hash);
    if (at >= 0) return !replace || replaceAt(d, at, value, taken);
    if (!reserveOne(d)) return false;
    appendEntry(d, hash, key, value, taken);
    return true;
}

// A dictionary with room for capacity entries inline (and an index when capacity needs one).
// `extra` more bytes follow the inline entries in the same block.
// Inline: the copies of sampling and comparison make one for every record.
__attribute__((always_inline)) inline VylDictionary *newDictionary(VylIndex capacity, uint32_t flags,
                                                                   size_t extra = 0) noexcept {
    if (capacity < 0 || capacity > kMaxEntries) return nullptr;
    auto *d = static_cast<VylDictionary *>(
        vyl::allocate(sizeof(VylDictionary) + static_cast<size_t>(capacity) * sizeof(Entry) + extra));
    if (!d) return nullptr;
    vyl::initHeader(d, kVylTypeIDDictionary, flags);
    d->count = 0;
    d->capacity = static_cast<int32_t>(capacity);
    d->entries = inlineEntries(d);
    d->slots = nullptr;
    d->slotShift = 0;
    d->slotCount = 0;
    d->base = nullptr;
    d->borrowed = 0;
    d->retired = nullptr;
    d->lent = 0;
    d->depth = 0;
    if (capacity > kLinearLimit) {
        uint32_t bits = slotBitsFor(capacity);
        d->slots = static_cast<uint32_t *>(vyl::allocate((size_t{1} << bits) * sizeof(uint32_t)));
        if (!d->slots) {
            vyl::deallocate(d);
            return nullptr;
        }
        d->slotCount = 1u << bits;
        d->slotShift = static_cast<uint8_t>(64 - bits);
        std::memset(d->slots, 0, d->slotCount * sizeof(uint32_t));
    }
    return d;
}

}  // namespace

namespace vyl {

bool dictionaryEqual(const VylDictionary *a, const VylDictionary *b) noexcept {
    if (a->count != b->count) return false;
    for (VylIndex i = 0; i < a->count; ++i) {
        const Entry &e = a->entries[i];
        VylIndex at = findWithHash(b, e.key, e.hash);
        if (at < 0 || !VylEqual(e.value, b->entries[at].value)) return false;
    }
    return true;
}

namespace {

// Releases a value the dictionary, which is going, holds. The last reference to a value made in
// the dictionary's own block ends it without atomic operations: the dictionary is then the one
// other value alive in the block, so nothing else can change the block's count.
inline void releaseHeld(VylDictionary *d, const void *value) noexcept {
    auto *h = const_cast<VylObjectHeader *>(header(value));
    if (value && (h->flags & kObjectFlagEmbedded) &&
        reinterpret_cast<const char *>(value) - h->reserved == reinterpret_cast<const char *>(d) &&
        __atomic_load_n(&h->refCount, __ATOMIC_ACQUIRE) == 1u) {
        finalizeData(reinterpret_cast<VylData *>(h));  // only data is ever made inside a dictionary's block
        --d->header.reserved;
        return;
    }
    releaseValue(value);
}

}  // namespace

void finalizeDictionary(VylDictionary *d) noexcept {
    // Only the entries it owns: a copy that changed nothing skips them all by its mask.
    const VylIndex n = d->count;
    const VylIndex low = n < kBorrowLimit ? n : kBorrowLimit;
    uint64_t own = (low == kBorrowLimit ? ~uint64_t{0} : (uint64_t{1} << low) - 1) & ~d->borrowed;
    for (; own; own &= own - 1) {
        const Entry &e = d->entries[__builtin_ctzll(own)];
        releaseValue(e.key);
        releaseHeld(d, e.value);
    }
    for (VylIndex i = kBorrowLimit; i < n; ++i) {
        releaseValue(d->entries[i].key);
        releaseValue(d->entries[i].value);
    }
    if (d->retired) {
        releaseRetired(d);
        deallocate(d->retired);
    }
    if (d->entries != inlineEntries(d)) deallocate(d->entries);
    if (d->slots) deallocate(d->slots);
    if (d->base) releaseValue(d->base);
}

}  // namespace vyl

VylTypeID VylDictionaryGetTypeID(void) noexcept { return kVylTypeIDDictionary; }

VylDictionaryRef VylDictionaryCreate(VylAllocatorRef, const void *const *keys, const void *const *values,
                                     VylIndex count) noexcept {
    if (count < 0 || (count > 0 && (!keys || !values))) return nullptr;
    for (VylIndex i = 0; i < count; ++i) {
        if (!keys[i] || !values[i]) return nullptr;
    }
    VylDictionary *d = newDictionary(count, 0);
    if (!d) return nullptr;
    // Room is there for every pair; a repeated key keeps its last value.
    for (VylIndex i = 0; i < count; ++i) put(d, keys[i], values[i], true);
    return d;
}

VylMutableDictionaryRef VylDictionaryCreateMutable(VylAllocatorRef, VylIndex capacity) noexcept {
    if (capacity < 0) return nullptr;
    return newDictionary(capacity < kMinCapacity ? kMinCapacity : capacity, kVylObjectFlagMutable);
}

namespace {

// The room a mutable copy of src keeps for its entries.
VylIndex copyRoom(const VylDictionary *src, VylIndex capacity) noexcept {
    const VylIndex room = src->count + kCopySlack;
    return room < capacity ? capacity : room;
}

// Where the bytes after a dictionary's inline entries start, 16-byte aligned.
constexpr size_t inlineEnd(VylIndex room) noexcept {
    return (sizeof(VylDictionary) + static_cast<size_t>(room) * sizeof(Entry) + 15) & ~size_t{15};
}

// A mutable copy of src with room for `room` entries and `extra` bytes after them.
__attribute__((always_inline)) inline VylDictionary *copyDictionary(const VylDictionary *src, VylIndex room,
                                                                    size_t extra) noexcept {
    VylIndex n = src->count;
    VylDictionary *d = newDictionary(room, kVylObjectFlagMutable, extra);
    if (!d) return nullptr;
    const Entry *from = src->entries;
    Entry *to = d->entries;
    std::memcpy(to, from, static_cast<size_t>(n) * sizeof(Entry));
    if (n > 0 && n <= kBorrowLimit && src->depth < kMaxBaseDepth) {
        // One retain of the source stands for every key and value copied.
        vyl::retainValue(src);
        d->base = src;
        d->depth = static_cast<uint8_t>(src->depth + 1);
        d->borrowed = n == kBorrowLimit ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        auto *lender = const_cast<VylDictionary *>(src);
        if ((lentMask(lender) & d->borrowed) != d->borrowed)
            __atomic_fetch_or(&lender->lent, d->borrowed, __ATOMIC_RELAXED);
    } else {
        for (VylIndex i = 0; i < n; ++i) {
            vyl::retainValue(from[i].key);
            vyl::retainValue(from[i].value);
        }
    }
    d->count = static_cast<int32_t>(n);
    if (d->slots) rebuildIndex(d);
    return d;
}

}  // namespace

VylMutableDictionaryRef VylDictionaryCreateMutableCopy(VylAllocatorRef, VylIndex capacity,
                                                       VylDictionaryRef dictionary) noexcept {
    const VylDictionary *src = asDictionary(dictionary);
    if (!src || capacity < 0) return nullptr;
    return copyDictionary(src, copyRoom(src, capacity), 0);
}

namespace {

// A mutable copy of src in which `key` holds a data value of the bytes (mutable or not), the
// two made in one block.
// Inline in each of its callers: a sample's or a delta's copy is made for every record.
__attribute__((always_inline)) inline VylDictionary *copyWithEmbeddedData(const VylDictionary *src, VylIndex capacity,
                                                                          const void *key, const uint8_t *bytes,
                                                                          VylIndex length, bool mutableData,
                                                                          VylData **made = nullptr) noexcept {
    // Room for the source's entries and the data's own, no more: such copies are samples and
    // deltas, which seldom gain other keys (one that does moves its entries to a block of their own).
    const VylHashCode hash = vyl::keyHash(key);
    const VylIndex found = findWithHash(src, key, hash);  // the copy's entries are the source's, in order
    const VylIndex wanted = src->count + (found < 0 ? 1 : 0);
    const VylIndex room = wanted < capacity ? capacity : wanted;
    if (room > kMaxEntries) return nullptr;
    const size_t at = inlineEnd(room) - sizeof(VylDictionary);  // from the inline entries
    if (static_cast<size_t>(length) > SIZE_MAX / 2 - sizeof(VylData) - at) return nullptr;
    const size_t extra = at - static_cast<size_t>(room) * sizeof(Entry) + sizeof(VylData) + static_cast<size_t>(length);
    VylDictionary *d = copyDictionary(src, room, extra);
    if (!d) return nullptr;
    // The block holds two values from now on: the copy and its data.
    d->header.flags |= vyl::kObjectFlagHost;
    d->header.reserved = 2;
    VylData *own = vyl::embedData(reinterpret_cast<char *>(d) + inlineEnd(room), bytes, length, mutableData, d);
    // The copy takes the data's one reference, in the room kept for it or in place of the
    // source's entry. Nothing of the fresh copy is lent, so neither way allocates.
    if (found < 0) {
        appendEntry(d, hash, key, own, true);
    } else if (!replaceAt(d, found, own, true)) {
        vyl::releaseValue(own);
        vyl::releaseValue(d);
        return nullptr;
    }
    if (made) *made = own;
    return d;
}

}  // namespace

VylMutableDictionaryRef VylDictionaryCreateMutableCopyWithData(VylAllocatorRef, VylIndex capacity,
                                                               VylDictionaryRef dictionary,
                                                               const void *key, VylDataRef data) noexcept {
    const VylDictionary *src = asDictionary(dictionary);
    const VylData *source = vyl::typeOf(data) == kVylTypeIDData ? static_cast<const VylData *>(data) : nullptr;
    if (!src || !key || !source || capacity < 0) return nullptr;
    return copyWithEmbeddedData(src, capacity, key, source->bytes, source->length, true);
}

namespace {

// The two bytes-given copies: their arguments checked, then copyWithEmbeddedData.
__attribute__((always_inline)) inline VylDictionary *copyWithBytes(VylDictionaryRef dictionary, VylIndex capacity,
                                                                   const void *key, const uint8_t *bytes,
                                                                   VylIndex length, bool mutableData,
                                                                   VylData **made) noexcept {
    const VylDictionary *src = asDictionary(dictionary);
    if (!src || !key || capacity < 0 || length < 0 || (!bytes && length > 0)) return nullptr;
    return copyWithEmbeddedData(src, capacity, key, bytes, length, mutableData, made);
}

}  // namespace

VylMutableDictionaryRef VylDictionaryCreateMutableCopyWithBytes(VylAllocatorRef, VylIndex capacity,
                                                                VylDictionaryRef dictionary, const void *key,
                                                                const uint8_t *bytes, VylIndex length) noexcept {
    return copyWithBytes(dictionary, capacity, key, bytes, length, false, nullptr);
}

VylMutableDictionaryRef VylDictionaryCreateMutableCopyWithMutableBytes(VylAllocatorRef, VylIndex capacity,
                                                                       VylDictionaryRef dictionary, const void *key,
                                                                       const uint8_t *bytes, VylIndex length,
                                                                       VylMutableDataRef *data) noexcept {
    VylData *made = nullptr;
    VylDictionary *copy = copyWithBytes(dictionary, capacity, key, bytes, length, true, &made);
    if (copy && data) *data = made;
    return copy;
}

VylIndex VylDictionaryGetCount(VylDictionaryRef dictionary) noexcept {
    const VylDictionary *d = asDictionary(dictionary);
    return d ? d->count : 0;
}

namespace {

__attribute__((noinline)) const void *valueByContent(const VylDictionary *d, const void *key) noexcept {
    VylIndex at = findByContent(d, key);
    return at >= 0 ? d->entries[at].value : nullptr;
}

__attribute__((noinline)) const void *valueByIndex(const VylDictionary *d, const void *key) noexcept {
    VylIndex at = findWithHash(d, key, vyl::keyHash(key));
    return at >= 0 ? d->entries[at].value : nullptr;
}

// A small dictionary's lookup of a string key whose hash is at hand, from the first entry that
// may hold it: hashes, then pointers, lengths and bytes.
__attribute__((noinline)) const void *valueByHash(const VylDictionary *d, const VylString *s, VylHashCode hash,
                                                  VylIndex from) noexcept {
    const Entry *e = d->entries;
    for (VylIndex i = from, n = d->count; i < n; ++i) {
        if (e[i].hash != hash) continue;
        if (e[i].key == s) return e[i].value;
        const VylString *k = vyl::asString(e[i].key);
        if (k && k->length == s->length && vyl::bytesEqual(k->bytes, s->bytes, static_cast<size_t>(s->length)))
            return e[i].value;
    }
    return nullptr;
}

}  // namespace

// The hot lookup over a small dictionary, free of calls and of a stack frame until contents
// must be compared. A string key with its hash at hand (constant keys, hashed runtime strings)
// takes one pass over the hashes, comparing the pointer where the hash matches; other keys go
// pointers first, then the general content pass.
const void *VylDictionaryGetValue(VylDictionaryRef d, const void *key) noexcept {
    if (!d || d->header.typeID != kVylTypeIDDictionary || !key) return nullptr;
    if (__builtin_expect(d->slots != nullptr, 0)) return valueByIndex(d, key);
    const Entry *e = d->entries;
    VylIndex n = d->count;
    // The library's constant keys are the very objects stored: a pointer pass finds them.
    for (const Entry *p = e, *end = e + n; p != end; ++p) {
        if (p->key == key) return p->value;
    }
    auto *s = static_cast<const VylString *>(key);
    if (s->header.typeID == kVylTypeIDString) {
        VylHashCode hash = __atomic_load_n(&s->hash, __ATOMIC_RELAXED);
        if (hash) {
            for (VylIndex i = 0; i < n; ++i) {
                if (e[i].hash == hash) {
                    if (e[i].key == key) return e[i].value;
                    return valueByHash(d, s, hash, i);
                }
            }
            return nullptr;
        }
    }
    return valueByContent(d, key);  // no key matched by pointer above
}

namespace {

// The lookup of a hinted key that was not where the hint said.
__attribute__((noinline)) const void *valueMissingHint(const VylDictionary *d, const void *key,
                                                       VylIndex *hint) noexcept {
    const VylIndex found = find(d, key);
    *hint = found;
    return found >= 0 ? d->entries[found].value : nullptr;
}

}  // namespace

// A hit costs a bounds check and one compare, with no stack frame.
const void *VylDictionaryGetValueWithHint(VylDictionaryRef d, const void *key, VylIndex *hint) noexcept {
    if (!d || d->header.typeID != kVylTypeIDDictionary || !key) return nullptr;
    if (!hint) return VylDictionaryGetValue(d, key);
    const VylIndex at = *hint;
    if (static_cast<uint64_t>(at) < static_cast<uint64_t>(d->count) && d->entries[at].key == key)
        return d->entries[at].value;
    return valueMissingHint(d, key, hint);
}

bool VylDictionaryContainsKey(VylDictionaryRef dictionary, const void *key) noexcept {
    const VylDictionary *d = asDictionary(dictionary);
    return d && key && find(d, key) >= 0;
}

bool VylDictionarySetValue(VylMutableDictionaryRef dictionary, const void *key, const void *value) noexcept {
    VylDictionary *d = asMutableDictionary(dictionary);
    if (!d || !key || !value) return false;
    return put(d, key, value, true);
}

bool VylDictionarySetTakenValue(VylMutableDictionaryRef dictionary, const void *key, const void *value) noexcept {
    VylDictionary *d = asMutableDictionary(dictionary);
    if (!d || !key || !value) return false;
    return put(d, key, value, true, true);
}

bool VylDictionaryAddValue(VylMutableDictionaryRef dictionary, const void *key, const void *value) noexcept {
    VylDictionary *d = asMutableDictionary(dictionary);
    if (!d || !key || !value) return false;
    return put(d, key, value, false);
}

void VylDictionaryRemoveValue(VylMutableDictionaryRef dictionary, const void *key) noexcept {
    VylDictionary *d = asMutableDictionary(dictionary);
    if (!d || !key) return;
    VylIndex at = find(d, key);
    if (at < 0) return;
    const bool borrowed = isBorrowed(d, at);
    const bool lent = entryLent(d, at) && !borrowed;
    if (lent && !reserveRetired(d, 2)) return;  // no memory to keep them: unchanged
    Entry removed = d->entries[at];
    std::memmove(d->entries + at, d->entries + at + 1, static_cast<size_t>(d->count - at - 1) * sizeof(Entry));
    --d->count;
    d->borrowed = maskWithout(d->borrowed, at);
    if (lentMask(d)) forgetLent(d, maskWithout(lentMask(d), at));
    if (d->slots) rebuildIndex(d);
    if (borrowed) return;
    drop(d, lent, removed.key);
    drop(d, lent, removed.value);
}

void VylDictionaryRemoveAllValues(VylMutableDictionaryRef dictionary) noexcept {
    VylDictionary *d = asMutableDictionary(dictionary);
    if (!d) return;
    VylIndex n = d->count;
    (void)entryLent(d, 0);  // forgets what it lent when no borrower is left
    const uint64_t borrowed = d->borrowed;
    const uint64_t lent = lentMask(d) & ~borrowed;
    if (lent && !reserveRetired(d, 2 * __builtin_popcountll(lent))) return;  // no memory: unchanged
    d->count = 0;
    d->borrowed = 0;
    forgetLent(d, 0);
    if (d->slots) std::memset(d->slots, 0, d->slotCount * sizeof(uint32_t));
    for (VylIndex i = 0; i < n; ++i) {
        if (i < kBorrowLimit && ((borrowed >> i) & 1u)) continue;
        const bool kept = i < kBorrowLimit && ((lent >> i) & 1u);
        drop(d, kept, d->entries[i].key);
        drop(d, kept, d->entries[i].value);
    }
}

void VylDictionaryApplyFunction(VylDictionaryRef dictionary, VylDictionaryApplierFunction applier,
                                void *context) noexcept {
    const VylDictionary *d = asDictionary(dictionary);
    if (!d || !applier) return;
    for (VylIndex i = 0; i < d->count; ++i) applier(d->entries[i].key, d->entries[i].value, context);
}

void VylDictionaryGetKeysAndValues(VylDictionaryRef dictionary, const void **keys, const void **values) noexcept {
    const VylDictionary *d = asDictionary(dictionary);
    if (!d) return;
    for (VylIndex i = 0; i < d->count; ++i) {
        if (keys) keys[i] = d->entries[i].key;
        if (values) values[i] = d->entries[i].value;
    }
}
