// Operations common to every value: reference counts, identity, equality and hashing.
#include "vyl_internal.h"

namespace vyl {

// The shifts and the odd multipliers can each be undone, so different inputs stay different up to
// the last line. That line turns 0, which passes through all steps unchanged, into 1, so no result
// is 0.
VylHashCode mixHash(uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x ? x : 1;
}

namespace {

// Runs the kind's finaliser; the object's memory stays.
void finalize(VylObjectHeader *object) noexcept {
    // A new built-in kind that owns references or buffers needs a case here, or they are never
    // released.
    switch (object->typeID) {
    case kVylTypeIDString: finalizeString(reinterpret_cast<VylString *>(object)); break;
    case kVylTypeIDDictionary: finalizeDictionary(reinterpret_cast<VylDictionary *>(object)); break;
    case kVylTypeIDArray: finalizeArray(reinterpret_cast<VylArray *>(object)); break;
    case kVylTypeIDData: finalizeData(reinterpret_cast<VylData *>(object)); break;
    case kVylTypeIDError: finalizeError(reinterpret_cast<VylError *>(object)); break;
    case kVylTypeIDNumber:
    case kVylTypeIDBoolean: break;
    default:
        if (const VylRuntimeClass *cls = classFor(object->typeID)) {
            // A registered class may leave its finaliser null when its instances own nothing.
            if (cls->finalize) cls->finalize(object);
        }
        break;
    }
}

}  // namespace

// Runs the kind's finaliser, then frees the object's block, or leaves it to the other values
// that share it.
void destroy(VylObjectHeader *object) noexcept {
    // Comes first because a finaliser still reads the object's fields.
    finalize(object);
    const uint32_t flags = object->flags;
    if (__builtin_expect(!(flags & (kObjectFlagHost | kObjectFlagEmbedded)), 1)) {
        deallocate(object);
        return;
    }
    // The field reserved has two roles. In an embedded value it is the distance in bytes back to
    // the host; in the host it counts the values still living in the block. With a count of 3, the
    // first two calls leave 2 and then 1, and the third frees the block. A finalised host must
    // therefore keep its header intact.
    VylObjectHeader *host = flags & kObjectFlagEmbedded
                                ? reinterpret_cast<VylObjectHeader *>(reinterpret_cast<char *>(object) - object->reserved)
                                : object;
    // A count of 1 is this value alone: no other value is left to change it.
    if (__atomic_load_n(&host->reserved, __ATOMIC_ACQUIRE) == 1u ||
        __atomic_fetch_sub(&host->reserved, 1u, __ATOMIC_ACQ_REL) == 1u)
        deallocate(host);
}

// Both pointers must be non-null; VylEqual sees to that and to identical pointers. Mutable and
// immutable strings share a type ID, so they compare by content, while a number never equals a
// boolean.
bool equalDistinct(const void *a, const void *b) noexcept {
    VylTypeID type = header(a)->typeID;
    if (type != header(b)->typeID) return false;
    switch (type) {
    case kVylTypeIDString:
        return stringEqual(static_cast<const VylString *>(a), static_cast<const VylString *>(b));
    case kVylTypeIDNumber:
        return numberEqual(static_cast<const VylNumber *>(a), static_cast<const VylNumber *>(b));
    case kVylTypeIDBoolean:
        return static_cast<const VylBoolean *>(a)->value == static_cast<const VylBoolean *>(b)->value;
    case kVylTypeIDData:
        return dataEqual(static_cast<const VylData *>(a), static_cast<const VylData *>(b));
    case kVylTypeIDArray:
        return arrayEqual(static_cast<const VylArray *>(a), static_cast<const VylArray *>(b));
    case kVylTypeIDDictionary:
        return dictionaryEqual(static_cast<const VylDictionary *>(a), static_cast<const VylDictionary *>(b));
    default: return false; // errors and class instances compare by identity
    }
}

}  // namespace vyl

// Hands the argument back so that a retain can be written inside an assignment or a return.
VylTypeRef VylRetain(VylTypeRef value) noexcept {
    vyl::retainValue(value);
    return value;
}

void VylRelease(VylTypeRef value) noexcept { vyl::releaseValue(value); }

// A relaxed snapshot: other threads may change the count before the caller looks at it, so it
// can't decide whether a value is shared.
VylIndex VylGetRetainCount(VylTypeRef value) noexcept {
    if (!value) return 0;
    return static_cast<VylIndex>(__atomic_load_n(&vyl::header(value)->refCount, __ATOMIC_RELAXED));
}

VylTypeID VylGetTypeID(VylTypeRef value) noexcept { return vyl::typeOf(value); }

bool VylEqual(VylTypeRef a, VylTypeRef b) noexcept {
    if (a == b) return true;
    if (!a || !b) return false;
    return vyl::equalDistinct(a, b);
}

// Values that VylEqual calls equal must hash alike, so each case follows the matching comparison
// in equalDistinct.
VylHashCode VylHash(VylTypeRef value) noexcept {
    using namespace vyl;
    switch (typeOf(value)) {
    case kVylTypeIDNone: return 0;
    case kVylTypeIDString: return stringHash(static_cast<const VylString *>(value));
    case kVylTypeIDNumber: return numberHash(static_cast<const VylNumber *>(value));
    case kVylTypeIDBoolean: return static_cast<const VylBoolean *>(value)->value ? 1u : 2u;
    case kVylTypeIDData: {
        auto *d = static_cast<const VylData *>(value);
        return vylHashBytes(reinterpret_cast<const char *>(d->bytes), d->length);
    }
    // Depends on the number of elements alone, which is cheap and doesn't recurse. Arrays of the
    // same count collide, so telling them apart is left to the comparison.
    case kVylTypeIDArray: return mixHash(static_cast<uint64_t>(static_cast<const VylArray *>(value)->count) + 0x41);
    case kVylTypeIDDictionary:
        return mixHash(static_cast<uint64_t>(static_cast<const VylDictionary *>(value)->count) + 0x44);
    // Errors and class instances are equal only by identity, so the address is a matching hash.
    default: return mixHash(reinterpret_cast<uintptr_t>(value));
    }
}
