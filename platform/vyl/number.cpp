// Numbers (signed 32-bit, signed 64-bit, double) with exact conversion, and the two booleans.
#include <cmath>

#include "vyl_internal.h"

namespace {

// 2 to the power 63, one more than INT64_MAX. INT64_MAX itself has no exact double, so range tests
// use this value as an exclusive upper bound.
constexpr double kTwo63 = 9223372036854775808.0;

// The value as an integer when a double holds one exactly within the signed 64-bit range.
bool doubleAsInt64(double d, int64_t *out) noexcept {
    // The range test must come before the cast, which is undefined for values that don't fit. The
    // lower bound is inclusive because -2^63 is a valid int64_t.
    if (!(d >= -kTwo63 && d < kTwo63)) return false; // NaN fails too
    int64_t i = static_cast<int64_t>(d);
    // Rejects fractions: 2.5 becomes 2, and 2.0 differs from 2.5. Negative zero passes and gives
    // 0. On failure out is left untouched.
    if (static_cast<double>(i) != d) return false;
    *out = i;
    return true;
}

// Truncates towards zero, clamps to the range and maps NaN to 0: a defined result for the
// inexact case.
int64_t doubleToInt64Clamped(double d) noexcept {
    // Only NaN differs from itself. 2.9 gives 2, -2.9 gives -2 and 1e300 gives INT64_MAX.
    if (d != d) return 0;
    if (d >= kTwo63) return INT64_MAX;
    if (d < -kTwo63) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// Stores the nearest double even when it returns false, and VylNumberGetValue relies on that.
// 9007199254740993 becomes 9007199254740992.0, so the round trip fails.
bool int64AsDouble(int64_t i, double *out) noexcept {
    double d = static_cast<double>(i);
    *out = d;
    // INT64_MAX rounds up to 2^63, and casting that back would be undefined.
    if (d >= kTwo63) return false;
    return static_cast<int64_t>(d) == i;
}

// The type as a plain integer: C callers may pass any int, which is not a value of the enum.
int32_t typeCode(const VylNumberType &type) noexcept {
    int32_t code;
    static_assert(sizeof(code) == sizeof(VylNumberType));
    std::memcpy(&code, &type, sizeof code);
    return code;
}

const VylNumber *asNumber(const void *v) noexcept {
    return vyl::typeOf(v) == kVylTypeIDNumber ? static_cast<const VylNumber *>(v) : nullptr;
}

// The booleans are constant statics, not allocated blocks, so they carry the immortal flag.
const VylBoolean gTrue = {{kVylTypeIDBoolean, kVylObjectFlagImmortal, 1u, 0u}, true};
const VylBoolean gFalse = {{kVylTypeIDBoolean, kVylObjectFlagImmortal, 1u, 0u}, false};

}  // namespace

const VylBooleanRef kVylBooleanTrue = &gTrue;
const VylBooleanRef kVylBooleanFalse = &gFalse;

namespace vyl {

// Compares by value across types: a 32-bit 3, a 64-bit 3 and 3.0 are equal. NaN equals no number
// here, though VylEqual answers true for the same object before it gets this far.
bool numberEqual(const VylNumber *a, const VylNumber *b) noexcept {
    bool af = a->type == kVylNumberDoubleType;
    bool bf = b->type == kVylNumberDoubleType;
    // For a double this picks up the raw bits of the union; the branches below use ai and bi only
    // for the integer operands.
    int64_t ai = a->type == kVylNumberSInt32Type ? a->value.i32 : a->value.i64;
    int64_t bi = b->type == kVylNumberSInt32Type ? b->value.i32 : b->value.i64;
    if (af && bf) return a->value.f64 == b->value.f64;
    if (!af && !bf) return ai == bi;
    int64_t asInt;
    // The double is turned into an integer, not the reverse: converting 9007199254740993 to double
    // would make it equal to 9007199254740992.0.
    if (af) return doubleAsInt64(a->value.f64, &asInt) && asInt == bi;
    return doubleAsInt64(b->value.f64, &asInt) && asInt == ai;
}

VylHashCode numberHash(const VylNumber *n) noexcept {
    int64_t i;
    if (n->type == kVylNumberSInt32Type) i = n->value.i32;
    else if (n->type == kVylNumberSInt64Type) i = n->value.i64;
    else if (!doubleAsInt64(n->value.f64, &i)) {
        uint64_t bits;
        std::memcpy(&bits, &n->value.f64, sizeof bits);
        return mixHash(bits ^ 0x5bd1e995ull);
    }
    return mixHash(static_cast<uint64_t>(i));
}

}  // namespace vyl

VylTypeID VylBooleanGetTypeID(void) noexcept { return kVylTypeIDBoolean; }

// The kind is tested first, so null or another kind gives false without reading value.
bool VylBooleanGetValue(VylBooleanRef boolean) noexcept {
    return vyl::typeOf(boolean) == kVylTypeIDBoolean && boolean->value;
}

VylTypeID VylNumberGetTypeID(void) noexcept { return kVylTypeIDNumber; }

VylNumberRef VylNumberCreate(VylAllocatorRef, VylNumberType requested, const void *valuePtr) noexcept {
    int32_t code = typeCode(requested);
    if (!valuePtr) return nullptr;
    // Checked before the cast back to the enum and before allocating; the switch can then take its
    // default to be the double.
    if (code != kVylNumberSInt32Type && code != kVylNumberSInt64Type && code != kVylNumberDoubleType) return nullptr;
    auto type = static_cast<VylNumberType>(code);
    auto *n = static_cast<VylNumber *>(vyl::allocate(sizeof(VylNumber)));
    if (!n) return nullptr;
    vyl::initHeader(n, kVylTypeIDNumber, 0);
    n->type = type;
    // Clears the whole union, so the bytes beyond a 32-bit value are defined as well.
    n->value.i64 = 0;
    switch (type) {
    // Copied with memcpy, so valuePtr needs no particular alignment.
    case kVylNumberSInt32Type: std::memcpy(&n->value.i32, valuePtr, sizeof(int32_t)); break;
    case kVylNumberSInt64Type: std::memcpy(&n->value.i64, valuePtr, sizeof(int64_t)); break;
    default: std::memcpy(&n->value.f64, valuePtr, sizeof(double)); break;
    }
    return n;
}

VylNumberType VylNumberGetType(VylNumberRef number) noexcept {
    const VylNumber *n = asNumber(number);
    return n ? n->type : static_cast<VylNumberType>(0);
}

bool VylNumberIsFloatType(VylNumberRef number) noexcept {
    const VylNumber *n = asNumber(number);
    return n && n->type == kVylNumberDoubleType;
}

// False has two meanings. For a null pointer, a value that is not a number or an unknown type,
// nothing is written; for an inexact conversion the nearest usable value is written all the same.
// A stored 5000000000 read as 32-bit writes 2147483647 and returns false.
bool VylNumberGetValue(VylNumberRef number, VylNumberType requested, void *valuePtr) noexcept {
    int32_t type = typeCode(requested);
    const VylNumber *n = asNumber(number);
    if (!n || !valuePtr) return false;
    // The common read: a 64-bit integer asked for as one.
    if (type == kVylNumberSInt64Type && n->type == kVylNumberSInt64Type) {
        std::memcpy(valuePtr, &n->value.i64, sizeof n->value.i64);
        return true;
    }
    bool isFloat = n->type == kVylNumberDoubleType;
    // Meaningless for a double until one of the conversions below overwrites it.
    int64_t i = n->type == kVylNumberSInt32Type ? n->value.i32 : n->value.i64;
    switch (type) {
    case kVylNumberSInt32Type: {
        bool exact = true;
        if (isFloat) {
            exact = doubleAsInt64(n->value.f64, &i);
            if (!exact) i = doubleToInt64Clamped(n->value.f64);
        }
        int32_t out;
        // Also catches doubles that are exact 64-bit integers: 3e10 passes doubleAsInt64 and is
        // clamped here, which makes it inexact.
        if (i > INT32_MAX) {
            out = INT32_MAX;
            exact = false;
        } else if (i < INT32_MIN) {
            out = INT32_MIN;
            exact = false;
        } else {
            out = static_cast<int32_t>(i);
        }
        std::memcpy(valuePtr, &out, sizeof out);
        return exact;
    }
    case kVylNumberSInt64Type: {
        bool exact = true;
        if (isFloat) {
            exact = doubleAsInt64(n->value.f64, &i);
            if (!exact) i = doubleToInt64Clamped(n->value.f64);
        }
        std::memcpy(valuePtr, &i, sizeof i);
        return exact;
    }
    case kVylNumberDoubleType: {
        double d = n->value.f64;
        // A stored double skips the conversion and keeps d as read. For an integer, d starts as
        // raw bits, but int64AsDouble overwrites it whatever it returns.
        bool exact = isFloat || int64AsDouble(i, &d);
        std::memcpy(valuePtr, &d, sizeof d);
        return exact;
    }
    default: return false;
    }
}
