// Deep copies of property values, as values crossing from the kernel are: every container new
// and mutable, so a client can never change what the registry stores.
#include "qel/qel_internal.h"

namespace qel {
namespace {

// Copies a property tree by recursion: copyValue picks the treatment by type and calls copyArray
// or copyDictionary, which call it back for their contents one level deeper. Containers and data
// are made anew, while immutable leaves are shared by taking a reference. The first failure ends
// the whole copy with null, partial containers are released on the way out, and a CopyResult
// carries the reason up. The type tests and readers at the end serve the rest of the registry.
constexpr int kMaxDepth = 256;  // deeper nesting is refused rather than risking the stack

// Reads the flag straight from the object header, so the value must not be null.
bool isMutable(VylTypeRef value) noexcept {
    return (static_cast<const VylObjectHeader *>(value)->flags & kVylObjectFlagMutable) != 0;
}

VylTypeRef copyValue(VylTypeRef value, VylAllocatorRef allocator, int depth, CopyResult *result);

VylTypeRef copyArray(VylArrayRef array, VylAllocatorRef allocator, int depth, CopyResult *result) {
    const VylIndex count = VylArrayGetCount(array);
    vyl::Ref<VylTypeRef> copy(VylArrayCreateMutable(allocator, 0));
    if (!copy) return nullptr;
    auto *mutableCopy = const_cast<VylMutableArrayRef>(static_cast<VylArrayRef>(copy.get()));
    for (VylIndex i = 0; i < count; ++i) {
        vyl::Ref<VylTypeRef> element(copyValue(VylArrayGetValueAtIndex(array, i), allocator, depth + 1, result));
        // The reason is left as the nested call set it, so TooDeep reaches the top unchanged.
        if (!element) return nullptr;
        // The element's copy has just set the result to Ok, so a failed append must set it back to
        // NoMemory.
        if (!VylArrayAppendValue(mutableCopy, element.get())) {
            *result = CopyResult::NoMemory;
            return nullptr;
        }
    }
    return copy.release();
}

VylTypeRef copyDictionary(VylDictionaryRef dictionary, VylAllocatorRef allocator, int depth,
                          CopyResult *result) {
    const VylIndex count = VylDictionaryGetCount(dictionary);
    vyl::Ref<VylTypeRef> copy(VylDictionaryCreateMutable(allocator, 0));
    if (!copy) return nullptr;
    auto *mutableCopy = const_cast<VylMutableDictionaryRef>(static_cast<VylDictionaryRef>(copy.get()));
    // Two parallel arrays filled by one call: index i holds a key and its own value, both still
    // owned by the source dictionary.
    std::vector<const void *> keys(static_cast<size_t>(count));
    std::vector<const void *> values(static_cast<size_t>(count));
    VylDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    for (VylIndex i = 0; i < count; ++i) {
        // Keys go through the same copy as values, so a mutable string used as a key is not shared
        // with the source, and a container used as a key counts towards the depth.
        vyl::Ref<VylTypeRef> key(copyValue(keys[static_cast<size_t>(i)], allocator, depth + 1, result));
        if (!key) return nullptr;
        vyl::Ref<VylTypeRef> value(copyValue(values[static_cast<size_t>(i)], allocator, depth + 1, result));
        if (!value) return nullptr;
        if (!VylDictionarySetValue(mutableCopy, key.get(), value.get())) {
            *result = CopyResult::NoMemory;
            return nullptr;
        }
    }
    return copy.release();
}

// Returns a reference the caller must release, or null with the reason in *result. The result
// starts as NoMemory, so creation calls that fail below need not set it.
VylTypeRef copyValue(VylTypeRef value, VylAllocatorRef allocator, int depth, CopyResult *result) {
    *result = CopyResult::NoMemory;
    if (!value) return nullptr;
    // The root has depth 0, so values at depth 256 are still copied and those at 257 refused,
    // plain numbers included, because the test precedes the type switch. It also ends the
    // recursion for a container that holds itself.
    if (depth > kMaxDepth) {
        *result = CopyResult::TooDeep;
        return nullptr;
    }
    VylTypeRef copy = nullptr;
    switch (VylGetTypeID(value)) {
    case kVylTypeIDDictionary:
        copy = copyDictionary(static_cast<VylDictionaryRef>(value), allocator, depth, result);
        break;
    case kVylTypeIDArray:
        copy = copyArray(static_cast<VylArrayRef>(value), allocator, depth, result);
        break;
    case kVylTypeIDData:
        copy = VylDataCreateMutableCopy(allocator, 0, static_cast<VylDataRef>(value));
        break;
    case kVylTypeIDString:
        // Only a mutable string needs a copy, since its owner could still change it; an immutable
        // one can be shared.
        copy = isMutable(value) ? VylStringCreateCopy(allocator, static_cast<VylStringRef>(value))
                                : VylRetain(value);
        break;
    default:  // numbers, booleans, errors, class instances: immutable or shared by identity
        copy = VylRetain(value);
        break;
    }
    // Set only on success, so that a failure keeps the reason already stored.
    if (copy) *result = CopyResult::Ok;
    return copy;
}

}  // namespace

// The catch is needed because the key and value vectors can throw, and this function is noexcept.
// The result pointer may be null when the caller needs no reason.
VylTypeRef copyDeepMutable(VylTypeRef value, VylAllocatorRef allocator, CopyResult *result) noexcept {
    CopyResult local = CopyResult::NoMemory;
    try {
        VylTypeRef copy = copyValue(value, allocator, 0, &local);
        if (!copy && local == CopyResult::Ok) local = CopyResult::NoMemory;
        if (result) *result = local;
        return copy;
    } catch (...) {
        if (result) *result = CopyResult::NoMemory;
        return nullptr;
    }
}

bool isString(VylTypeRef value) noexcept { return VylGetTypeID(value) == kVylTypeIDString; }
bool isDictionary(VylTypeRef value) noexcept { return VylGetTypeID(value) == kVylTypeIDDictionary; }
bool isArray(VylTypeRef value) noexcept { return VylGetTypeID(value) == kVylTypeIDArray; }

// A value that is not a number gives false and leaves *out untouched, so a caller's preset
// survives.
bool readInt64(VylTypeRef value, int64_t *out) noexcept {
    if (VylGetTypeID(value) != kVylTypeIDNumber) return false;
    return VylNumberGetValue(static_cast<VylNumberRef>(value), kVylNumberSInt64Type, out);
}

// On false the text is unchanged. A string holding "ab", a NUL and "cd" yields "ab", so class and
// name conditions compare only that part. The assignment can throw, which parseKey catches.
bool stringText(VylTypeRef value, std::string &text) {
    if (!isString(value)) return false;
    const char *bytes = VylStringGetUTF8Bytes(static_cast<VylStringRef>(value), nullptr);
    if (!bytes) return false;
    text.assign(bytes);  // up to a NUL, as the text of a C string
    return true;
}

}  // namespace qel
