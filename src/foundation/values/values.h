// The library's thin layer over the runtime: an owning reference holder, checked casts and the
// validated readers of record fields.
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/foundation.h"
#include "foundation/values/keys.h"
#include "vyl/Vyl.h"

namespace korvane {

// Owns one reference to a runtime value and releases it on every exit.
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(T value) noexcept : value_(value) {}  // adopts a +1 reference
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            reset(other.value_);
            other.value_ = nullptr;
        }
        return *this;
    }
    ~Ref() { reset(); }

    // Takes a new reference of its own to a value that someone else owns.
    static Ref retain(T value) noexcept {
        if (value) VylRetain(value);
        return Ref(value);
    }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    // Gives up ownership: the caller now holds the reference.
    T release() noexcept { return std::exchange(value_, nullptr); }
    void reset(T value = nullptr) noexcept {
        T old = std::exchange(value_, value);
        if (old) VylRelease(old);
    }

private:
    T value_ = nullptr;
};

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
// (null, another kind, an inexact number) gives NoValue.
int64_t _validateInt(const void *value) noexcept;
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
