// The library's thin layer over the runtime: the owning reference holder, checked casts and the
// validated readers of record fields.
#pragma once

#include <cstdint>

#include "foundation/foundation.h"
#include "foundation/values/keys.h"
#include "vyl/Vyl.h"

namespace korvane {

// The runtime's owning reference holder.
using vyl::Ref;

// Checked views of a value of unknown kind: the value itself when it is of that kind, else null.
inline VylDictionaryRef asDictionary(const void *value) noexcept {
    return VylGetTypeID(value) == kVylTypeIDDictionary ? static_cast<VylDictionaryRef>(value) : nullptr;
}
inline VylMutableDictionaryRef asMutableDictionary(const void *value) noexcept {
    return const_cast<VylMutableDictionaryRef>(asDictionary(value));
}
inline VylArrayRef asArray(const void *value) noexcept {
    return VylGetTypeID(value) == kVylTypeIDArray ? static_cast<VylArrayRef>(value) : nullptr;
}
inline VylMutableArrayRef asMutableArray(const void *value) noexcept {
    return const_cast<VylMutableArrayRef>(asArray(value));
}
inline VylDataRef asData(const void *value) noexcept {
    return VylGetTypeID(value) == kVylTypeIDData ? static_cast<VylDataRef>(value) : nullptr;
}
inline VylNumberRef asNumber(const void *value) noexcept {
    return VylGetTypeID(value) == kVylTypeIDNumber ? static_cast<VylNumberRef>(value) : nullptr;
}

// A number that reads exactly as a signed 64-bit integer gives that integer; anything else
// (null, another kind, an inexact number) gives NoValue. The runtime's reader refuses anything
// but a number, so this is one call.
inline int64_t _validateInt(const void *value) noexcept {
    int64_t result = 0;
    return VylNumberGetValue(static_cast<VylNumberRef>(value), kVylNumberSInt64Type, &result) ? result : NoValue;
}
// The value itself when it is a string, else null.
VylStringRef _validateStr(const void *value) noexcept;

// New numbers; null when they cannot be made.
inline VylNumberRef createInt64(int64_t value) noexcept {
    return VylNumberCreate(nullptr, kVylNumberSInt64Type, &value);
}
inline VylNumberRef createInt32(int32_t value) noexcept {
    return VylNumberCreate(nullptr, kVylNumberSInt32Type, &value);
}
inline VylNumberRef createDouble(double value) noexcept {
    return VylNumberCreate(nullptr, kVylNumberDoubleType, &value);
}

}  // namespace korvane
