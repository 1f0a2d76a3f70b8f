// Private layouts and helpers shared by the runtime's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vyl/Vyl.h"

// Strings share the layout of VylConstantStringStorage, so constant strings made by VYLSTR and
// runtime strings are read the same way. Immutable runtime strings keep their bytes inline, right
// after this struct; mutable strings are a MutableString with a separately grown buffer.
struct VylString {
    VylObjectHeader header;
    VylHashCode hash;  // 0: not computed (always 0 for mutable strings)
    VylIndex length;   // bytes, without the NUL
    const char *bytes; // NUL-terminated
};
static_assert(sizeof(VylString) == sizeof(VylConstantStringStorage));
static_assert(offsetof(VylString, hash) == offsetof(VylConstantStringStorage, hash));
static_assert(offsetof(VylString, length) == offsetof(VylConstantStringStorage, length));
static_assert(offsetof(VylString, bytes) == offsetof(VylConstantStringStorage, bytes));

struct VylNumber {
    VylObjectHeader header;
    VylNumberType type;
    union {
        int32_t i32;
        int64_t i64;
        double f64;
    } value;
};

struct VylBoolean {
    VylObjectHeader header;
    bool value;
};

// Immutable copies keep their bytes inline after the struct; no-copy wrappers point at memory
// they never free; mutable data owns a separate buffer (capacity > 0).
struct VylData {
    VylObjectHeader header;
    VylIndex length;
    VylIndex capacity; // bytes of the owned separate buffer; 0 when there is none
    uint8_t *bytes;
};

// Immutable arrays keep their values inline after the struct (capacity 0). Mutable arrays start
// with room for their values inline too and move them to a separate block when they outgrow it
// (capacity counts the room wherever it is).
struct VylArray {
    VylObjectHeader header;
    VylIndex count;
    VylIndex capacity;
    const void **values;
};

struct VylDictionaryEntry {
    VylHashCode hash;
    const void *key;
    const void *value;
};

// Entries live inline after the struct until the dictionary outgrows them, then in a separate
// block. Past a small count an open-addressing index (entry position + 1; 0 empty) is kept.
//
// A mutable copy of a small dictionary borrows the entries it copies: it retains the source
// once (its base) instead of every key and value, and marks the borrowed entries. While a
// dictionary is held elsewhere too (its borrowers hold it), a lent key or value that it drops
// goes to its retired list instead of being released, since copies may still hold it; the list
// is released once the dictionary is its one holder's again, or with the dictionary.
struct VylDictionaryRetired;
//
// The header is kept to 80 bytes: a record's header and first entries share as few cache lines
// as they can, since sampling reads and copies every record.
struct VylDictionary {
    VylObjectHeader header;
    int32_t count;                  // at most INT32_MAX / 4
    int32_t capacity;
    VylDictionaryEntry *entries;
    uint32_t *slots;
    uint32_t slotCount;
    uint8_t slotShift;              // 64 - log2(slot count)
    uint8_t depth;                  // links in the chain of bases below this one
    const VylDictionary *base;      // retained; the borrowed entries are its
    uint64_t borrowed;              // bit i: entry i is borrowed (entries 64 and up never are)
    VylDictionaryRetired *retired;  // dropped keys and values still owned; may be null
    uint64_t lent;                  // bit i: a copy may have borrowed entry i (atomic access)
};
static_assert(sizeof(VylDictionary) == 80);

struct VylError {
    VylObjectHeader header;
    VylStringRef domain;
    int64_t code;
    VylDictionaryRef userInfo; // may be null
};

namespace vyl {

// ---- allocation (allocator.cpp) ----
void *allocate(size_t size) noexcept;
// Resizes a block from allocate(); counts as one allocation for failure injection; on failure
// the old block is untouched and null is returned.
void *reallocate(void *block, size_t size) noexcept;
void deallocate(void *block) noexcept;

// ---- objects (object.cpp) ----
inline const VylObjectHeader *header(const void *value) noexcept {
    return static_cast<const VylObjectHeader *>(value);
}
inline VylTypeID typeOf(const void *value) noexcept { return value ? header(value)->typeID : VylTypeID{kVylTypeIDNone}; }
inline bool isMutable(const void *value) noexcept {
    return (header(value)->flags & kVylObjectFlagMutable) != 0;
}
inline void initHeader(void *object, VylTypeID type, uint32_t flags) noexcept {
    auto *h = static_cast<VylObjectHeader *>(object);
    h->typeID = type;
    h->flags = flags;
    h->refCount = 1;
    h->reserved = 0;
}
inline void retainValue(const void *value) noexcept {
    if (!value) return;
    auto *h = const_cast<VylObjectHeader *>(header(value));
    if (h->flags & kVylObjectFlagImmortal) return;
    __atomic_fetch_add(&h->refCount, 1u, __ATOMIC_RELAXED);
}
// Values that share one block: the host (a dictionary copy) counts in its header's reserved
// word the values alive in its block; a value made inside it holds there its offset from the
// host. The block is freed when the last of them goes.
constexpr uint32_t kObjectFlagHost = 1u << 30;
constexpr uint32_t kObjectFlagEmbedded = 1u << 31;
// Runs the kind's finaliser, then frees the object's memory (or leaves it to the values it shares
// its block with).
void destroy(VylObjectHeader *object) noexcept;
inline void releaseValue(const void *value) noexcept {
    if (!value) return;
    auto *h = const_cast<VylObjectHeader *>(header(value));
    if (h->flags & kVylObjectFlagImmortal) return;
    // A count of 1 is the caller's own reference: no other thread can hold one to change it, so
    // the last release needs no read-modify-write.
    if (__atomic_load_n(&h->refCount, __ATOMIC_ACQUIRE) == 1u ||
        __atomic_fetch_sub(&h->refCount, 1u, __ATOMIC_ACQ_REL) == 1u)
        destroy(h);
}
// Equality of two distinct, non-null values.
bool equalDistinct(const void *a, const void *b) noexcept;
VylHashCode mixHash(uint64_t x) noexcept;

// ---- strings (string.cpp) ----
inline const VylString *asString(const void *v) noexcept {
    return typeOf(v) == kVylTypeIDString ? static_cast<const VylString *>(v) : nullptr;
}
inline VylHashCode stringHash(const VylString *s) noexcept {
    VylHashCode h = __atomic_load_n(&s->hash, __ATOMIC_RELAXED);
    if (h) return h;
    h = vylHashBytes(s->bytes, s->length);
    // Constant strings live in read-only memory and mutable strings change: neither caches.
    if (!(s->header.flags & (kVylObjectFlagImmortal | kVylObjectFlagMutable)))
        __atomic_store_n(&const_cast<VylString *>(s)->hash, h, __ATOMIC_RELAXED);
    return h;
}
// Byte equality tuned for the short texts of dictionary keys: overlapping word loads, no call.
inline bool bytesEqual(const char *a, const char *b, size_t n) noexcept {
    if (n >= 8 && n <= 16) {
        uint64_t a0, b0, a1, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
        uint32_t a0, b0, a1, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n < 4) {
        for (size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    return std::memcmp(a, b, n) == 0;
}

inline bool stringEqual(const VylString *a, const VylString *b) noexcept {
    if (a == b) return true;
    if (a->length != b->length) return false;
    VylHashCode ha = __atomic_load_n(&a->hash, __ATOMIC_RELAXED);
    VylHashCode hb = __atomic_load_n(&b->hash, __ATOMIC_RELAXED);
    if (ha && hb && ha != hb) return false;
    return bytesEqual(a->bytes, b->bytes, static_cast<size_t>(a->length));
}
// A new immutable string holding a copy of the bytes (no validation); one allocation.
VylStringRef makeString(const char *bytes, size_t length) noexcept;
void finalizeString(VylString *s) noexcept;

// ---- text building (description.cpp) ----
// A byte buffer that starts on the stack and moves to the counted heap only when it must.
class TextBuffer {
public:
    TextBuffer() noexcept = default;
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;
    ~TextBuffer() {
        if (data_ != inline_) deallocate(data_);
    }
    // Makes room for extra more bytes plus a NUL; false (and failed()) when memory runs out.
    bool reserve(size_t extra) noexcept {
        if (failed_) return false;
        if (extra < capacity_ - size_) return true;
        return grow(extra);
    }
    void append(const char *s, size_t n) noexcept {
        if (!reserve(n)) return;
        std::memcpy(data_ + size_, s, n);
        size_ += n;
    }
    void append(const char *s) noexcept { append(s, std::strlen(s)); }
    void appendChar(char c) noexcept {
        if (!reserve(1)) return;
        data_[size_++] = c;
    }
    char *tail() noexcept { return data_ + size_; }
    size_t room() const noexcept { return capacity_ - size_; } // includes the NUL's byte
    void advance(size_t n) noexcept { size_ += n; }
    void fail() noexcept { failed_ = true; }
    bool failed() const noexcept { return failed_; }
    const char *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    bool grow(size_t extra) noexcept;
    char inline_[512];
    char *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = sizeof(inline_);
    bool failed_ = false;
};

// Appends the text of a value ("(null)" for null).
void appendDescription(TextBuffer &out, VylTypeRef value, int depth = 0) noexcept;
void appendNumberDescription(TextBuffer &out, const VylNumber *n) noexcept;
void appendErrorDescription(TextBuffer &out, const VylError *e) noexcept;
// Formats into out; false on a bad format or when memory runs out.
bool formatInto(TextBuffer &out, const char *format, size_t length, va_list *arguments) noexcept;

// ---- kinds' internals ----
bool numberEqual(const VylNumber *a, const VylNumber *b) noexcept;
VylHashCode numberHash(const VylNumber *n) noexcept;
bool dataEqual(const VylData *a, const VylData *b) noexcept;
// Whether a data value's bytes follow it in its own block. A mutable copy starts that way; its
// bytes move to a separate block when it grows.
inline bool bytesInline(const VylData *d) noexcept { return d->bytes == reinterpret_cast<const uint8_t *>(d + 1); }
// Frees a data value's separate buffer, when it has one (a mutable one that grew out of its block).
inline void finalizeData(VylData *d) noexcept {
    if (d->capacity && !bytesInline(d)) deallocate(d->bytes);
}
// Makes at `at` a data value of the bytes (mutable or not) held inside the block of `host`; `at`
// has room for the struct and the bytes.
inline VylData *embedData(void *at, const uint8_t *bytes, VylIndex length, bool mutableData, VylDictionary *host) noexcept {
    auto *d = static_cast<VylData *>(at);
    initHeader(d, kVylTypeIDData, (mutableData ? kVylObjectFlagMutable : 0) | kObjectFlagEmbedded);
    d->header.reserved = static_cast<uint32_t>(static_cast<char *>(at) - reinterpret_cast<char *>(host));
    // A mutable copy's capacity is its inline room; growing moves it to a block of its own.
    d->capacity = mutableData ? length : 0;
    d->bytes = reinterpret_cast<uint8_t *>(d + 1);
    // One element of a sampled channel is 64 bytes: that copy is made inline, without a call.
    if (length == 64) {
        std::memcpy(d->bytes, bytes, 64);
    } else if (length) {
        std::memcpy(d->bytes, bytes, static_cast<size_t>(length));
    }
    d->length = length;
    return d;
}

bool arrayEqual(const VylArray *a, const VylArray *b) noexcept;
void finalizeArray(VylArray *a) noexcept;
bool dictionaryEqual(const VylDictionary *a, const VylDictionary *b) noexcept;
void finalizeDictionary(VylDictionary *d) noexcept;
void finalizeError(VylError *e) noexcept;
const VylRuntimeClass *classFor(VylTypeID typeID) noexcept;

inline VylHashCode keyHash(const void *key) noexcept {
    if (const VylString *s = asString(key)) return stringHash(s);
    return VylHash(key);
}
inline bool keysEqual(const void *a, const void *b) noexcept {
    if (a == b) return true;
    const VylString *sa = asString(a);
    const VylString *sb = asString(b);
    if (sa && sb) {
        return sa->length == sb->length && bytesEqual(sa->bytes, sb->bytes, static_cast<size_t>(sa->length));
    }
    return equalDistinct(a, b);
}

}  // namespace vyl
