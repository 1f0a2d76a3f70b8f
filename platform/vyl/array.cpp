// Arrays: one block of retained values; mutable arrays grow geometrically.
#include <climits>

#include "vyl_internal.h"

namespace {

// Implements immutable and mutable arrays of retained pointers over one struct. Immutable arrays
// keep their values right behind the header with capacity 0; mutable ones start there too, or in a
// separate block when large, and move out when they outgrow the room. The public calls first check
// the type, and the changing ones the mutable flag as well, answering null, 0 or false on a
// mismatch. Growth goes through ensureCapacity before a value is stored, so a failed allocation
// leaves the contents as they were.
const VylArray *asArray(const void *v) noexcept {
    return vyl::typeOf(v) == kVylTypeIDArray ? static_cast<const VylArray *>(v) : nullptr;
}

// The cast drops const only after the flag has shown that the array may change.
VylArray *asMutableArray(VylMutableArrayRef array) noexcept {
    const VylArray *a = asArray(array);
    if (!a || !vyl::isMutable(a)) return nullptr;
    return const_cast<VylArray *>(a);
}

// A mutable array starts with its values in its own block, room for the capacity asked for
// (at least kInlineValues); they move to a separate block when it outgrows that room.
constexpr VylIndex kInlineValues = 4;
constexpr VylIndex kMaxInlineValues = 512;  // a bigger first capacity gets its own block at once
// Half of what a size_t can address leaves room for doubling. With 8-byte pointers this is 2^60 -
// 1, so a doubled capacity still gives a byte count that fits.
constexpr VylIndex kMaxValues = static_cast<VylIndex>(SIZE_MAX / sizeof(void *) / 2);

const void **inlineValues(const VylArray *a) noexcept {
    return reinterpret_cast<const void **>(const_cast<VylArray *>(a) + 1);
}

// Whether the values live in a separate block the array owns.
bool ownsBlock(const VylArray *a) noexcept { return a->capacity && a->values != inlineValues(a); }

// Doubles the capacity, or goes straight to needed if that is more: a full array of 4 grows to 8
// for one more value, but to 14 for ten more. On false the array is unchanged.
bool ensureCapacity(VylArray *a, VylIndex needed) noexcept {
    if (needed <= a->capacity) return true;
    if (needed > kMaxValues) return false;
    VylIndex capacity = a->capacity * 2;
    if (capacity < needed) capacity = needed;
    if (capacity < 4) capacity = 4;
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(void *);
    const void **grown;
    // Only a separate block may be passed to reallocate. Inline values are part of the array's own
    // block, so they are copied out and their old room stays unused.
    if (ownsBlock(a)) {
        grown = static_cast<const void **>(vyl::reallocate(a->values, bytes));
    } else {
        grown = static_cast<const void **>(vyl::allocate(bytes));
        if (grown && a->count) std::memcpy(grown, a->values, static_cast<size_t>(a->count) * sizeof(void *));
    }
    if (!grown) return false;
    a->values = grown;
    a->capacity = capacity;
    return true;
}

VylArray *newMutableArray(VylIndex capacity) noexcept {
    if (capacity > kMaxValues) return nullptr;
    // A capacity of 2 gives room for 4 and 100 gives 100, while 513 gives no inline room and makes
    // ensureCapacity allocate a separate block.
    const VylIndex room = capacity < kInlineValues ? kInlineValues : capacity > kMaxInlineValues ? 0 : capacity;
    auto *a = static_cast<VylArray *>(vyl::allocate(sizeof(VylArray) + static_cast<size_t>(room) * sizeof(void *)));
    if (!a) return nullptr;
    vyl::initHeader(a, kVylTypeIDArray, kVylObjectFlagMutable);
    a->count = 0;
    a->capacity = room;
    a->values = room ? inlineValues(a) : nullptr;
    if (capacity > room && !ensureCapacity(a, capacity)) {
        // The array holds no values yet, so freeing its block is the whole clean-up.
        vyl::deallocate(a);
        return nullptr;
    }
    return a;
}

}  // namespace

namespace vyl {

// Compares values pairwise in order with VylEqual; capacity and mutability play no part.
bool arrayEqual(const VylArray *a, const VylArray *b) noexcept {
    if (a->count != b->count) return false;
    for (VylIndex i = 0; i < a->count; ++i) {
        if (!VylEqual(a->values[i], b->values[i])) return false;
    }
    return true;
}

// Gives up the values and a separate block, but not the array's own block, which also holds the
// inline values.
void finalizeArray(VylArray *a) noexcept {
    for (VylIndex i = 0; i < a->count; ++i) releaseValue(a->values[i]);
    if (ownsBlock(a)) deallocate(a->values);
}

}  // namespace vyl

VylTypeID VylArrayGetTypeID(void) noexcept { return kVylTypeIDArray; }

VylArrayRef VylArrayCreate(VylAllocatorRef, const void *const *values, VylIndex count) noexcept {
    if (count < 0 || (!values && count > 0)) return nullptr;
    // Refuses a count whose byte size plus the header would overflow size_t and lead to a block
    // that is too small.
    if (static_cast<size_t>(count) > (SIZE_MAX - sizeof(VylArray)) / sizeof(void *)) return nullptr;
    // Nulls are looked for before anything is allocated or retained, so a refusal has nothing to
    // undo.
    for (VylIndex i = 0; i < count; ++i) {
        if (!values[i]) return nullptr;
    }
    auto *a = static_cast<VylArray *>(vyl::allocate(sizeof(VylArray) + static_cast<size_t>(count) * sizeof(void *)));
    if (!a) return nullptr;
    vyl::initHeader(a, kVylTypeIDArray, 0);
    a->count = count;
    // A capacity of 0 also makes ownsBlock false, which keeps finalizeArray from freeing the
    // inline values as a block.
    a->capacity = 0; // values inline
    a->values = reinterpret_cast<const void **>(a + 1);
    for (VylIndex i = 0; i < count; ++i) {
        vyl::retainValue(values[i]);
        a->values[i] = values[i];
    }
    return a;
}

// The capacity is only a starting size, not a limit.
VylMutableArrayRef VylArrayCreateMutable(VylAllocatorRef, VylIndex capacity) noexcept {
    if (capacity < 0) return nullptr;
    return newMutableArray(capacity);
}

// Accepts either kind of array as source. The capacity is raised to the source's count if smaller,
// so the loop below can store without growing.
VylMutableArrayRef VylArrayCreateMutableCopy(VylAllocatorRef, VylIndex capacity, VylArrayRef array) noexcept {
    const VylArray *src = asArray(array);
    if (!src || capacity < 0) return nullptr;
    VylArray *a = newMutableArray(src->count > capacity ? src->count : capacity);
    if (!a) return nullptr;
    for (VylIndex i = 0; i < src->count; ++i) {
        vyl::retainValue(src->values[i]);
        a->values[i] = src->values[i];
    }
    a->count = src->count;
    return a;
}

VylIndex VylArrayGetCount(VylArrayRef array) noexcept {
    const VylArray *a = asArray(array);
    return a ? a->count : 0;
}

// The value is borrowed: a caller that needs it beyond the array's hold on it must retain it.
const void *VylArrayGetValueAtIndex(VylArrayRef array, VylIndex index) noexcept {
    const VylArray *a = asArray(array);
    if (!a || index < 0 || index >= a->count) return nullptr;
    return a->values[index];
}

VylIndex VylArrayGetValues(VylArrayRef array, VylIndex start, VylIndex count, const void **values) noexcept {
    const VylArray *a = asArray(array);
    if (!a || !values || start < 0 || count <= 0 || start >= a->count) return 0;
    // Compares with what remains after start, as start + count could overflow. With 5 values,
    // start 3 and count 10, two are copied; their references are borrowed.
    const VylIndex n = count < a->count - start ? count : a->count - start;
    if (n <= 2) {  // a record's few details: no call
        values[0] = a->values[start];
        if (n == 2) values[1] = a->values[start + 1];
        return n;
    }
    std::memcpy(values, a->values + start, static_cast<size_t>(n) * sizeof(void *));
    return n;
}

// On success the array takes over the caller's references without retaining. On false nothing was
// taken, and the caller still has to release them.
bool VylArrayAppendTakenValues(VylMutableArrayRef array, const void *const *values, VylIndex count) noexcept {
    VylArray *a = asMutableArray(array);
    // Bounding count first keeps the sum a->count + count below from overflowing.
    if (!a || count < 0 || (count > 0 && !values) || count > kMaxValues) return false;
    for (VylIndex i = 0; i < count; ++i) {
        if (!values[i]) return false;
    }
    if (!ensureCapacity(a, a->count + count)) return false;
    std::memcpy(a->values + a->count, values, static_cast<size_t>(count) * sizeof(void *));
    a->count += count;
    return true;
}

bool VylArrayAppendTakenValue(VylMutableArrayRef array, const void *value) noexcept {
    VylArray *a = asMutableArray(array);
    if (!a || !value) return false;
    if (!ensureCapacity(a, a->count + 1)) return false;
    a->values[a->count++] = value;
    return true;
}

// Retains only after the append has succeeded, so a failure leaves the reference count untouched.
bool VylArrayAppendValue(VylMutableArrayRef array, const void *value) noexcept {
    if (!VylArrayAppendTakenValue(array, value)) return false;
    vyl::retainValue(value);
    return true;
}

bool VylArraySetValueAtIndex(VylMutableArrayRef array, VylIndex index, const void *value) noexcept {
    VylArray *a = asMutableArray(array);
    if (!a || !value || index < 0 || index > a->count) return false;
    // An index equal to the count appends; larger ones were refused above.
    if (index == a->count) return VylArrayAppendValue(array, value);
    // The new value is retained before the old one is released, because both may be the same
    // object and the release could otherwise destroy it.
    vyl::retainValue(value);
    const void *old = a->values[index];
    a->values[index] = value;
    vyl::releaseValue(old);
    return true;
}

bool VylArrayInsertValueAtIndex(VylMutableArrayRef array, VylIndex index, const void *value) noexcept {
    VylArray *a = asMutableArray(array);
    if (!a || !value || index < 0 || index > a->count) return false;
    if (!ensureCapacity(a, a->count + 1)) return false;
    // Inserting at 1 in a, b, c shifts two pointers and gives a, x, b, c. At the end of the array
    // nothing moves.
    std::memmove(a->values + index + 1, a->values + index, static_cast<size_t>(a->count - index) * sizeof(void *));
    vyl::retainValue(value);
    a->values[index] = value;
    ++a->count;
    return true;
}

void VylArrayRemoveValueAtIndex(VylMutableArrayRef array, VylIndex index) noexcept {
    VylArray *a = asMutableArray(array);
    if (!a || index < 0 || index >= a->count) return;
    const void *old = a->values[index];
    std::memmove(a->values + index, a->values + index + 1, static_cast<size_t>(a->count - index - 1) * sizeof(void *));
    --a->count;
    // Released last, when the gap is closed and the count is right, as the release may run a
    // finaliser.
    vyl::releaseValue(old);
}

void VylArrayRemoveAllValues(VylMutableArrayRef array) noexcept {
    VylArray *a = asMutableArray(array);
    if (!a) return;
    VylIndex n = a->count;
    // The count drops first, so code run by a release finds the array empty. The capacity is kept
    // for later values.
    a->count = 0;
    for (VylIndex i = 0; i < n; ++i) vyl::releaseValue(a->values[i]);
}
