// Byte buffers: inline copies, no-copy wrappers of memory owned elsewhere, and mutable buffers.
#include <climits>

#include "vyl_internal.h"

namespace {

// The type check the functions below rely on. A value of another type gives null here, so the
// getters answer 0 or null for it and the mutators refuse it.
const VylData *asData(const void *v) noexcept {
    return vyl::typeOf(v) == kVylTypeIDData ? static_cast<const VylData *>(v) : nullptr;
}

// The gate for every write: the const_cast happens only once the object is known to be mutable.
// Wrappers made without the mutable flag are refused, so their borrowed memory isn't written
// through these functions.
VylData *asMutableData(VylMutableDataRef data) noexcept {
    const VylData *d = asData(data);
    if (!d || !vyl::isMutable(d)) return nullptr;
    return const_cast<VylData *>(d);
}

// Sets every field before returning, since VylDataCreateMutable may release the object straight
// away when no buffer can be had. The bytes stay null until ensureCapacity first succeeds.
VylData *newMutableData() noexcept {
    auto *d = static_cast<VylData *>(vyl::allocate(sizeof(VylData)));
    if (!d) return nullptr;
    vyl::initHeader(d, kVylTypeIDData, kVylObjectFlagMutable);
    d->length = 0;
    d->capacity = 0;
    d->bytes = nullptr;
    return d;
}

// Makes room for `needed` bytes; grows geometrically.
bool ensureCapacity(VylData *d, VylIndex needed) noexcept {
    if (needed <= d->capacity) return true;
    // Doubling past INTPTR_MAX / 2 would overflow the signed index, so then only what is needed is
    // asked for. Otherwise a capacity of 16 with 17 needed becomes 32, with 100 needed becomes
    // 100, and an empty buffer needing 1 gets 16.
    VylIndex capacity = d->capacity > INTPTR_MAX / 2 ? needed : d->capacity * 2;
    if (capacity < needed) capacity = needed;
    if (capacity < 16) capacity = 16;
    uint8_t *grown;
    // Inline bytes are part of the object's own allocation, so they can't be reallocated by
    // themselves; they are copied into a separate block instead.
    if (vyl::bytesInline(d)) {
        grown = static_cast<uint8_t *>(vyl::allocate(static_cast<size_t>(capacity)));
        if (grown && d->length) std::memcpy(grown, d->bytes, static_cast<size_t>(d->length));
    } else {
        grown = static_cast<uint8_t *>(vyl::reallocate(d->bytes, static_cast<size_t>(capacity)));
    }
    // The object's fields change only after success, so a failed growth leaves length, capacity
    // and bytes as they were.
    if (!grown) return false;
    d->bytes = grown;
    d->capacity = capacity;
    return true;
}

}  // namespace

namespace vyl {

bool dataEqual(const VylData *a, const VylData *b) noexcept {
    if (a->length != b->length) return false;
    // An empty buffer may have null bytes, which memcmp must not be given even for zero length.
    return a->length == 0 || std::memcmp(a->bytes, b->bytes, static_cast<size_t>(a->length)) == 0;
}

}  // namespace vyl

VylTypeID VylDataGetTypeID(void) noexcept { return kVylTypeIDData; }

// The copy sits directly behind the object in the same allocation. Null bytes are accepted only
// with length 0.
VylDataRef VylDataCreate(VylAllocatorRef, const uint8_t *bytes, VylIndex length) noexcept {
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    if (static_cast<size_t>(length) > SIZE_MAX - sizeof(VylData)) return nullptr;
    auto *d = static_cast<VylData *>(vyl::allocate(sizeof(VylData) + static_cast<size_t>(length)));
    if (!d) return nullptr;
    vyl::initHeader(d, kVylTypeIDData, 0);
    d->length = length;
    d->capacity = 0;
    d->bytes = reinterpret_cast<uint8_t *>(d + 1);
    if (length) std::memcpy(d->bytes, bytes, static_cast<size_t>(length));
    return d;
}

// The caller must keep the memory alive and unchanged for as long as the object is used, since
// only the pointer is stored.
VylDataRef VylDataCreateWithBytesNoCopy(VylAllocatorRef, const uint8_t *bytes, VylIndex length) noexcept {
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    auto *d = static_cast<VylData *>(vyl::allocate(sizeof(VylData)));
    if (!d) return nullptr;
    vyl::initHeader(d, kVylTypeIDData, 0);
    d->length = length;
    d->capacity = 0; // never freed: the memory stays its owner's
    d->bytes = const_cast<uint8_t *>(bytes);
    return d;
}

// The capacity is a starting size and no limit: 5 reserves 16 bytes, and 0 reserves nothing until
// the first growth.
VylMutableDataRef VylDataCreateMutable(VylAllocatorRef, VylIndex capacity) noexcept {
    if (capacity < 0) return nullptr;
    VylData *d = newMutableData();
    if (!d) return nullptr;
    if (capacity > 0 && !ensureCapacity(d, capacity)) {
        vyl::releaseValue(d);
        return nullptr;
    }
    return d;
}

VylMutableDataRef VylDataCreateMutableCopy(VylAllocatorRef, VylIndex capacity, VylDataRef data) noexcept {
    const VylData *src = asData(data);
    if (!src || capacity < 0) return nullptr;
    // One allocation: the object and room for the bytes (moved out only if it grows later).
    const VylIndex needed = src->length > capacity ? src->length : capacity;
    if (static_cast<size_t>(needed) > SIZE_MAX - sizeof(VylData)) return nullptr;
    auto *d = static_cast<VylData *>(vyl::allocate(sizeof(VylData) + static_cast<size_t>(needed)));
    if (!d) return nullptr;
    vyl::initHeader(d, kVylTypeIDData, kVylObjectFlagMutable);
    // Counts the inline room as capacity, so ensureCapacity leaves the bytes in place until they
    // outgrow it. A 10-byte source with capacity 4 gets 10, with capacity 50 it gets 50.
    d->capacity = needed;
    d->bytes = reinterpret_cast<uint8_t *>(d + 1);
    if (src->length) std::memcpy(d->bytes, src->bytes, static_cast<size_t>(src->length));
    d->length = src->length;
    return d;
}

VylIndex VylDataGetLength(VylDataRef data) noexcept {
    const VylData *d = asData(data);
    return d ? d->length : 0;
}

const uint8_t *VylDataGetBytePtr(VylDataRef data) noexcept {
    const VylData *d = asData(data);
    return d ? d->bytes : nullptr;
}

// The pointer holds only until the buffer next grows, as ensureCapacity may move the bytes.
uint8_t *VylDataGetMutableBytePtr(VylMutableDataRef data) noexcept {
    VylData *d = asMutableData(data);
    return d ? d->bytes : nullptr;
}

bool VylDataSetLength(VylMutableDataRef data, VylIndex length) noexcept {
    VylData *d = asMutableData(data);
    if (!d || length < 0) return false;
    if (length > d->length) {
        if (!ensureCapacity(d, length)) return false;
        // Shrinking leaves old bytes in place, so growing must clear them: going from length 8 to
        // 3 and back to 8 gives zeros at 3 to 7.
        std::memset(d->bytes + d->length, 0, static_cast<size_t>(length - d->length));
    }
    d->length = length;
    return true;
}

bool VylDataAppendBytes(VylMutableDataRef data, const uint8_t *bytes, VylIndex length) noexcept {
    VylData *d = asMutableData(data);
    if (!d || length < 0 || (!bytes && length > 0)) return false;
    if (length == 0) return true;
    // Keeps the sum passed to ensureCapacity from overflowing.
    if (length > INTPTR_MAX - d->length) return false;
    // The appended bytes may lie in this buffer.
    bool self = d->bytes && bytes >= d->bytes && bytes < d->bytes + d->capacity;
    // Growth may move the buffer and leave the caller's pointer dangling, so the position is kept
    // as an offset and turned back into a pointer afterwards. Appending a 10-byte buffer of
    // capacity 16 to itself moves it to 32 bytes, then copies from offset 0.
    size_t offset = self ? static_cast<size_t>(bytes - d->bytes) : 0;
    if (!ensureCapacity(d, d->length + length)) return false;
    if (self) bytes = d->bytes + offset;
    std::memmove(d->bytes + d->length, bytes, static_cast<size_t>(length));
    d->length += length;
    return true;
}
