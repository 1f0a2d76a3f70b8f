/*
 * Vyl: the reference-counted property-value runtime.
 *
 * Values: dictionaries, arrays, strings, numbers, byte buffers, booleans, errors and instances of
 * registered runtime classes. Every value starts with a VylObjectHeader. Ownership follows the
 * naming rule: functions whose names contain Create or Copy return a new reference that the
 * caller releases with VylRelease; Get functions return values owned by their argument.
 *
 * Bad input (null where a value is required, an index out of range, a value of the wrong kind)
 * gives the operation's null/false/zero result or does nothing; it never reads or writes out of
 * bounds. Mutating operations that may need memory return false when the allocation failed and
 * leave the container as it was.
 *
 * Every allocation goes through one function that counts live allocations and that tests can
 * tell to fail (VylRuntimeSetAllocationFailure).
 */
#ifndef VYL_VYL_H
#define VYL_VYL_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VYL_NOEXCEPT noexcept
#else
#define VYL_NOEXCEPT
#endif

typedef intptr_t VylIndex;
typedef uint32_t VylTypeID;
typedef uint64_t VylHashCode;

#define kVylNotFound ((VylIndex)-1)

typedef const void *VylTypeRef;
typedef const struct VylAllocator *VylAllocatorRef; /* null: the default allocator */
typedef const struct VylString *VylStringRef;
typedef struct VylString *VylMutableStringRef;
typedef const struct VylDictionary *VylDictionaryRef;
typedef struct VylDictionary *VylMutableDictionaryRef;
typedef const struct VylArray *VylArrayRef;
typedef struct VylArray *VylMutableArrayRef;
typedef const struct VylNumber *VylNumberRef;
typedef const struct VylData *VylDataRef;
typedef struct VylData *VylMutableDataRef;
typedef const struct VylBoolean *VylBooleanRef;
typedef const struct VylError *VylErrorRef;

/* ---- Object header ---------------------------------------------------------------------- */

/* Fixed type identities of the built-in kinds; registered classes get identities from 64 up. */
enum {
    kVylTypeIDNone = 0,
    kVylTypeIDString = 1,
    kVylTypeIDDictionary = 2,
    kVylTypeIDArray = 3,
    kVylTypeIDNumber = 4,
    kVylTypeIDData = 5,
    kVylTypeIDBoolean = 6,
    kVylTypeIDError = 7,
    kVylTypeIDFirstClass = 64
};

enum {
    kVylObjectFlagImmortal = 1u << 0, /* retain and release do nothing; never freed */
    kVylObjectFlagMutable = 1u << 1
};

/* The header at the start of every value, and of every runtime class instance. The reference
 * count is changed atomically by the runtime. */
typedef struct VylObjectHeader {
    VylTypeID typeID;
    uint32_t flags;
    uint32_t refCount;
    uint32_t reserved;
} VylObjectHeader;

typedef VylObjectHeader VylRuntimeBase;

/* Storage of a constant string; laid out like every runtime string. */
typedef struct VylConstantStringStorage {
    VylObjectHeader header;
    VylHashCode hash;   /* 0: not computed */
    VylIndex length;    /* bytes of UTF-8 text, without the NUL */
    const char *bytes;  /* NUL-terminated UTF-8 */
} VylConstantStringStorage;

/* Constant strings. VYL_CONSTANT_STRING_INITIALIZER("text") initialises a
 * VylConstantStringStorage of static storage duration (in C++ a constant expression, hash
 * included; C leaves the hash to the runtime); a pointer to that storage is a VylStringRef.
 * VYLSTR("text") gives such a string in an expression; in C++, VYL_CONSTANT_STRING(name, "text")
 * declares a named one at namespace scope, one object for the whole program. None of them costs
 * an allocation; retain and release do nothing to them. */
#ifdef __cplusplus
} /* extern "C" */
/* Hash used for every string; constant strings get it at compile time in C++. */
constexpr VylHashCode vylHashBytes(const char *s, VylIndex n) noexcept {
    VylHashCode h = 1469598103934665603ull;
    for (VylIndex i = 0; i < n; ++i) {
        h ^= (unsigned char)s[i];
        h *= 1099511628211ull;
    }
    return h ? h : 1;
}
template <size_t N>
constexpr VylConstantStringStorage vylConstantString(const char (&text)[N]) noexcept {
    return {{kVylTypeIDString, kVylObjectFlagImmortal, 1u, 0u},
            vylHashBytes(text, (VylIndex)(N - 1)),
            (VylIndex)(N - 1),
            text};
}
#define VYL_CONSTANT_STRING_INITIALIZER(s) vylConstantString("" s)
#define VYLSTR(s)                                                                                  \
    ([]() noexcept -> VylStringRef {                                                               \
        static constexpr VylConstantStringStorage vylConstantString_ =                             \
            VYL_CONSTANT_STRING_INITIALIZER(s);                                                    \
        return (VylStringRef)&vylConstantString_;                                                  \
    }())
#define VYL_CONSTANT_STRING(name, s)                                                               \
    inline constexpr VylConstantStringStorage name##ConstantStorage_ =                             \
        VYL_CONSTANT_STRING_INITIALIZER(s);                                                        \
    inline const VylStringRef name = reinterpret_cast<VylStringRef>(&name##ConstantStorage_);
extern "C" {
#else
#define VYL_CONSTANT_STRING_INITIALIZER(s)                                                         \
    {{kVylTypeIDString, kVylObjectFlagImmortal, 1u, 0u}, 0, (VylIndex)(sizeof(s) - 1), "" s}
#define VYLSTR(s)                                                                                  \
    (__extension__({                                                                               \
        static const VylConstantStringStorage vylConstantString_ =                                 \
            VYL_CONSTANT_STRING_INITIALIZER(s);                                                    \
        (VylStringRef) & vylConstantString_;                                                       \
    }))
#endif

/* ---- Any value -------------------------------------------------------------------------- */

VylTypeRef VylRetain(VylTypeRef value) VYL_NOEXCEPT;   /* returns value; null is ignored */
void VylRelease(VylTypeRef value) VYL_NOEXCEPT;        /* null is ignored */
VylIndex VylGetRetainCount(VylTypeRef value) VYL_NOEXCEPT;
VylTypeID VylGetTypeID(VylTypeRef value) VYL_NOEXCEPT; /* kVylTypeIDNone for null */
/* Equality by content for strings, numbers, booleans, data, arrays and dictionaries; by
 * identity for errors and class instances. Two nulls are equal. */
bool VylEqual(VylTypeRef a, VylTypeRef b) VYL_NOEXCEPT;
VylHashCode VylHash(VylTypeRef value) VYL_NOEXCEPT;
/* The value's text: a string's text is itself; null prints as "(null)". */
VylStringRef VylCopyDescription(VylTypeRef value) VYL_NOEXCEPT;
/* Writes the value's text and a line end to standard error. */
void VylShow(VylTypeRef value) VYL_NOEXCEPT;

/* ---- Allocation -------------------------------------------------------------------------- */

void *VylAllocatorAllocate(VylAllocatorRef allocator, size_t size) VYL_NOEXCEPT; /* null on failure */
void VylAllocatorDeallocate(VylAllocatorRef allocator, void *block) VYL_NOEXCEPT;

/* Test controls. Live allocations are every block from VylAllocatorAllocate (all values
 * included) not yet freed. */
int64_t VylRuntimeGetLiveAllocationCount(void) VYL_NOEXCEPT;
/* n >= 1: the nth allocation from now fails (once). 0 cancels a pending failure, and the
 * persistent one too. */
void VylRuntimeSetAllocationFailure(long n) VYL_NOEXCEPT;
/* n >= 1: the nth allocation from now and every allocation after it fail, until either call
 * sets 0. */
void VylRuntimeSetAllocationFailurePersistent(long n) VYL_NOEXCEPT;
/* True when the failure armed by the last of the two calls has happened (its first failure). */
bool VylRuntimeAllocationFailureFired(void) VYL_NOEXCEPT;

/* ---- Runtime classes --------------------------------------------------------------------- */

typedef struct VylRuntimeClass {
    VylIndex version; /* 0 */
    const char *className;
    void (*finalize)(VylTypeRef instance); /* may be null */
} VylRuntimeClass;

/* Registers a class (the descriptor must outlive the process); kVylTypeIDNone on failure. */
VylTypeID VylRuntimeRegisterClass(const VylRuntimeClass *cls) VYL_NOEXCEPT;
/* A new instance: a VylRuntimeBase followed by extraBytes zeroed bytes; null on failure. */
VylTypeRef VylRuntimeCreateInstance(VylAllocatorRef allocator, VylTypeID typeID,
                                    VylIndex extraBytes, void *reserved) VYL_NOEXCEPT;
const char *VylRuntimeGetClassName(VylTypeID typeID) VYL_NOEXCEPT;

/* ---- Booleans ---------------------------------------------------------------------------- */

extern const VylBooleanRef kVylBooleanTrue;
extern const VylBooleanRef kVylBooleanFalse;
VylTypeID VylBooleanGetTypeID(void) VYL_NOEXCEPT;
bool VylBooleanGetValue(VylBooleanRef boolean) VYL_NOEXCEPT;

/* ---- Numbers ----------------------------------------------------------------------------- */

typedef enum VylNumberType {
    kVylNumberSInt32Type = 3,
    kVylNumberSInt64Type = 4,
    kVylNumberDoubleType = 13
} VylNumberType;

VylTypeID VylNumberGetTypeID(void) VYL_NOEXCEPT;
VylNumberRef VylNumberCreate(VylAllocatorRef allocator, VylNumberType type,
                             const void *valuePtr) VYL_NOEXCEPT;
VylNumberType VylNumberGetType(VylNumberRef number) VYL_NOEXCEPT;
bool VylNumberIsFloatType(VylNumberRef number) VYL_NOEXCEPT;
/* Writes the value converted to type; returns true only when the conversion is exact
 * (2.5 is not an exact integer; 2^31 is not an exact signed 32-bit value). */
bool VylNumberGetValue(VylNumberRef number, VylNumberType type, void *valuePtr) VYL_NOEXCEPT;

/* ---- Strings ----------------------------------------------------------------------------- */

typedef uint32_t VylStringEncoding;
#define kVylStringEncodingASCII ((VylStringEncoding)0x0600)
#define kVylStringEncodingUTF8 ((VylStringEncoding)0x08000100)

VylTypeID VylStringGetTypeID(void) VYL_NOEXCEPT;
/* Null when cStr is null, not valid in the encoding (ASCII: bytes above 0x7F), or on failure. */
VylStringRef VylStringCreateWithCString(VylAllocatorRef allocator, const char *cStr,
                                        VylStringEncoding encoding) VYL_NOEXCEPT;
/* The length (1 to 4) of the well-formed UTF-8 sequence that starts at bytes, of at most length
 * bytes, or 0 when the bytes there are not one: no overlong forms, no surrogates, nothing above
 * U+10FFFF: the rule strings of kVylStringEncodingUTF8 are checked against. */
VylIndex VylUTF8SequenceLength(const void *bytes, VylIndex length) VYL_NOEXCEPT;
VylStringRef VylStringCreateWithBytes(VylAllocatorRef allocator, const void *bytes,
                                      VylIndex length, VylStringEncoding encoding) VYL_NOEXCEPT;
/* printf conversions (flags, width, precision incl. '*', length modifiers hh h l ll z j t L,
 * d i u o x X c s p e E f F g G a A %%) plus %@, the text of a property value argument. */
VylStringRef VylStringCreateWithFormat(VylAllocatorRef allocator, VylStringRef format,
                                       ...) VYL_NOEXCEPT;
VylStringRef VylStringCreateWithFormatAndArguments(VylAllocatorRef allocator, VylStringRef format,
                                                   va_list arguments) VYL_NOEXCEPT;
VylStringRef VylStringCreateCopy(VylAllocatorRef allocator, VylStringRef string) VYL_NOEXCEPT;
VylMutableStringRef VylStringCreateMutable(VylAllocatorRef allocator,
                                           VylIndex maxLength) VYL_NOEXCEPT; /* 0: no limit */
VylMutableStringRef VylStringCreateMutableCopy(VylAllocatorRef allocator, VylIndex maxLength,
                                               VylStringRef string) VYL_NOEXCEPT;
bool VylStringAppend(VylMutableStringRef string, VylStringRef appended) VYL_NOEXCEPT;
bool VylStringAppendCString(VylMutableStringRef string, const char *cStr,
                            VylStringEncoding encoding) VYL_NOEXCEPT;
/* The length in UTF-16 code units. */
VylIndex VylStringGetLength(VylStringRef string) VYL_NOEXCEPT;
/* Bytes needed for length UTF-16 units in the encoding, the NUL included; 0 for length 0. */
VylIndex VylStringGetMaximumSizeForEncoding(VylIndex length, VylStringEncoding encoding) VYL_NOEXCEPT;
/* The text, NUL-terminated, owned by the string; null for mutable strings, and for ASCII when
 * the text is not ASCII. */
const char *VylStringGetCStringPtr(VylStringRef string, VylStringEncoding encoding) VYL_NOEXCEPT;
/* Copies the text and a NUL into buffer; false (buffer untouched) when it does not fit. */
bool VylStringGetCString(VylStringRef string, char *buffer, VylIndex bufferSize,
                         VylStringEncoding encoding) VYL_NOEXCEPT;
/* The UTF-8 text of any string, mutable ones included: NUL-terminated, owned by the string and
 * valid until the string is changed or released; its length in bytes is stored through length
 * (which may be null). Null, and length 0, for null or a value that is not a string. */
const char *VylStringGetUTF8Bytes(VylStringRef string, VylIndex *length) VYL_NOEXCEPT;
/* Appends the text that VylStringCreateWithFormat makes of format and the arguments, without
 * making a string of it first; false, with the string unchanged, for a null or immutable string,
 * a bad format, a length limit or memory running out. */
bool VylStringAppendFormat(VylMutableStringRef string, VylStringRef format, ...) VYL_NOEXCEPT;
bool VylStringAppendFormatAndArguments(VylMutableStringRef string, VylStringRef format,
                                       va_list arguments) VYL_NOEXCEPT;

/* ---- Byte buffers ------------------------------------------------------------------------ */

VylTypeID VylDataGetTypeID(void) VYL_NOEXCEPT;
VylDataRef VylDataCreate(VylAllocatorRef allocator, const uint8_t *bytes, VylIndex length) VYL_NOEXCEPT;
/* Wraps memory that stays its owner's: never copied, never freed by the runtime. */
VylDataRef VylDataCreateWithBytesNoCopy(VylAllocatorRef allocator, const uint8_t *bytes,
                                        VylIndex length) VYL_NOEXCEPT;
VylMutableDataRef VylDataCreateMutable(VylAllocatorRef allocator, VylIndex capacity) VYL_NOEXCEPT;
VylMutableDataRef VylDataCreateMutableCopy(VylAllocatorRef allocator, VylIndex capacity,
                                           VylDataRef data) VYL_NOEXCEPT;
VylIndex VylDataGetLength(VylDataRef data) VYL_NOEXCEPT;
const uint8_t *VylDataGetBytePtr(VylDataRef data) VYL_NOEXCEPT;
uint8_t *VylDataGetMutableBytePtr(VylMutableDataRef data) VYL_NOEXCEPT; /* null if immutable */
bool VylDataSetLength(VylMutableDataRef data, VylIndex length) VYL_NOEXCEPT; /* new bytes zero */
bool VylDataAppendBytes(VylMutableDataRef data, const uint8_t *bytes, VylIndex length) VYL_NOEXCEPT;

/* ---- Arrays ------------------------------------------------------------------------------ */

VylTypeID VylArrayGetTypeID(void) VYL_NOEXCEPT;
VylArrayRef VylArrayCreate(VylAllocatorRef allocator, const void *const *values,
                           VylIndex count) VYL_NOEXCEPT;
VylMutableArrayRef VylArrayCreateMutable(VylAllocatorRef allocator, VylIndex capacity) VYL_NOEXCEPT;
VylMutableArrayRef VylArrayCreateMutableCopy(VylAllocatorRef allocator, VylIndex capacity,
                                             VylArrayRef array) VYL_NOEXCEPT;
VylIndex VylArrayGetCount(VylArrayRef array) VYL_NOEXCEPT;
const void *VylArrayGetValueAtIndex(VylArrayRef array, VylIndex index) VYL_NOEXCEPT;
/* Copies up to `count` values from index `start` on into `values` (not retained) and returns how
 * many it copied: fewer when the array ends first, 0 for a bad array or range. */
VylIndex VylArrayGetValues(VylArrayRef array, VylIndex start, VylIndex count,
                           const void **values) VYL_NOEXCEPT;
bool VylArrayAppendValue(VylMutableArrayRef array, const void *value) VYL_NOEXCEPT;
/* Appends a value and hands the array the caller's reference to it: no retain, and nothing for
 * the caller to release. False, and the caller keeps its reference, when it cannot be appended. */
bool VylArrayAppendTakenValue(VylMutableArrayRef array, const void *value) VYL_NOEXCEPT;
/* Appends `count` values, taking the caller's reference to each, all or none: false (nothing
 * appended, every reference still the caller's) when a value is null or room cannot be made. */
bool VylArrayAppendTakenValues(VylMutableArrayRef array, const void *const *values,
                               VylIndex count) VYL_NOEXCEPT;
/* Replaces the value at index; an index equal to the count appends. */
bool VylArraySetValueAtIndex(VylMutableArrayRef array, VylIndex index, const void *value) VYL_NOEXCEPT;
bool VylArrayInsertValueAtIndex(VylMutableArrayRef array, VylIndex index, const void *value) VYL_NOEXCEPT;
void VylArrayRemoveValueAtIndex(VylMutableArrayRef array, VylIndex index) VYL_NOEXCEPT;
void VylArrayRemoveAllValues(VylMutableArrayRef array) VYL_NOEXCEPT;

/* ---- Dictionaries ------------------------------------------------------------------------ */

typedef void (*VylDictionaryApplierFunction)(const void *key, const void *value, void *context);

VylTypeID VylDictionaryGetTypeID(void) VYL_NOEXCEPT;
VylDictionaryRef VylDictionaryCreate(VylAllocatorRef allocator, const void *const *keys,
                                     const void *const *values, VylIndex count) VYL_NOEXCEPT;
VylMutableDictionaryRef VylDictionaryCreateMutable(VylAllocatorRef allocator,
                                                   VylIndex capacity) VYL_NOEXCEPT;
/* Shallow: the copy holds the same keys and values. A copy of a small dictionary borrows them
 * (it holds the source instead of each key and value); the source keeps what it drops while
 * such copies may still hold it. */
VylMutableDictionaryRef VylDictionaryCreateMutableCopy(VylAllocatorRef allocator, VylIndex capacity,
                                                       VylDictionaryRef dictionary) VYL_NOEXCEPT;
/* The same copy, in which `key` holds a new mutable copy of `data`'s bytes (VylDataCreateMutableCopy),
 * made together in one allocation. The two stay separate values (either may outlive the other);
 * their memory is freed once both are gone. Null when memory runs out or an argument is null. */
VylMutableDictionaryRef VylDictionaryCreateMutableCopyWithData(VylAllocatorRef allocator,
                                                               VylIndex capacity,
                                                               VylDictionaryRef dictionary,
                                                               const void *key,
                                                               VylDataRef data) VYL_NOEXCEPT;
/* The same copy, in which `key` holds a new immutable data value of `length` bytes copied from
 * `bytes` (VylDataCreate), made together in one allocation as above. */
VylMutableDictionaryRef VylDictionaryCreateMutableCopyWithBytes(VylAllocatorRef allocator,
                                                                VylIndex capacity,
                                                                VylDictionaryRef dictionary,
                                                                const void *key,
                                                                const uint8_t *bytes,
                                                                VylIndex length) VYL_NOEXCEPT;
/* The same copy, in which `key` holds a new mutable data value of `length` bytes copied from
 * `bytes`, made together in one allocation as above. When `data` is not null it receives that
 * value (held by the copy, not retained). */
VylMutableDictionaryRef VylDictionaryCreateMutableCopyWithMutableBytes(VylAllocatorRef allocator,
                                                                       VylIndex capacity,
                                                                       VylDictionaryRef dictionary,
                                                                       const void *key,
                                                                       const uint8_t *bytes,
                                                                       VylIndex length,
                                                                       VylMutableDataRef *data) VYL_NOEXCEPT;
VylIndex VylDictionaryGetCount(VylDictionaryRef dictionary) VYL_NOEXCEPT;
/* The held value (not retained), or null. Keys compare by identity, then hash, then content. */
const void *VylDictionaryGetValue(VylDictionaryRef dictionary, const void *key) VYL_NOEXCEPT;
/* VylDictionaryGetValue with a hint for a run of lookups of one key in dictionaries built alike
 * (the records of one array): `*hint` is tried first (the key object itself must be stored
 * there for it to count) and receives where the key was found, or -1. Any hint is safe; start
 * with -1. */
const void *VylDictionaryGetValueWithHint(VylDictionaryRef dictionary, const void *key,
                                          VylIndex *hint) VYL_NOEXCEPT;
bool VylDictionaryContainsKey(VylDictionaryRef dictionary, const void *key) VYL_NOEXCEPT;
/* Insert or replace. */
bool VylDictionarySetValue(VylMutableDictionaryRef dictionary, const void *key,
                           const void *value) VYL_NOEXCEPT;
/* Insert or replace, handing the dictionary the caller's reference to the value: no retain,
 * and nothing for the caller to release. False, and the caller keeps its reference, when the
 * value cannot be stored. */
bool VylDictionarySetTakenValue(VylMutableDictionaryRef dictionary, const void *key,
                                const void *value) VYL_NOEXCEPT;
/* Insert only when the key is absent (an existing value stays; returns true then too). */
bool VylDictionaryAddValue(VylMutableDictionaryRef dictionary, const void *key,
                           const void *value) VYL_NOEXCEPT;
/* All three leave the dictionary unchanged when it must keep what it drops for a copy and
 * memory runs out. */
void VylDictionaryRemoveValue(VylMutableDictionaryRef dictionary, const void *key) VYL_NOEXCEPT;
void VylDictionaryRemoveAllValues(VylMutableDictionaryRef dictionary) VYL_NOEXCEPT;
/* Calls applier with each key, value and context; the order is not defined. The dictionary
 * must not be changed during the call. */
void VylDictionaryApplyFunction(VylDictionaryRef dictionary, VylDictionaryApplierFunction applier,
                                void *context) VYL_NOEXCEPT;
/* Fills keys and values (either may be null), each with room for the count. */
void VylDictionaryGetKeysAndValues(VylDictionaryRef dictionary, const void **keys,
                                   const void **values) VYL_NOEXCEPT;

/* ---- Errors ------------------------------------------------------------------------------ */

extern const VylStringRef kVylErrorDomainKernel;
extern const VylStringRef kVylErrorLocalizedFailureReasonKey;
extern const VylStringRef kVylErrorLocalizedDescriptionKey;

VylTypeID VylErrorGetTypeID(void) VYL_NOEXCEPT;
VylErrorRef VylErrorCreate(VylAllocatorRef allocator, VylStringRef domain, int64_t code,
                           VylDictionaryRef userInfo) VYL_NOEXCEPT;
VylErrorRef VylErrorCreateWithUserInfoKeysAndValues(VylAllocatorRef allocator, VylStringRef domain,
                                                    int64_t code, const void *const *userInfoKeys,
                                                    const void *const *userInfoValues,
                                                    VylIndex count) VYL_NOEXCEPT;
VylStringRef VylErrorGetDomain(VylErrorRef error) VYL_NOEXCEPT;
int64_t VylErrorGetCode(VylErrorRef error) VYL_NOEXCEPT;
VylDictionaryRef VylErrorCopyUserInfo(VylErrorRef error) VYL_NOEXCEPT;
/* The failure-reason entry of the user information, or null. */
VylStringRef VylErrorCopyFailureReason(VylErrorRef error) VYL_NOEXCEPT;
/* "The operation couldn't be completed. (<domain> error <code> - <reason>)" or without the
 * reason part when there is none. */
VylStringRef VylErrorCopyDescription(VylErrorRef error) VYL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

namespace vyl {

/* Owns one reference to a runtime value (any Vyl*Ref type) and releases it on every exit of the
 * scope that holds it. Moves, never copies. */
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(T value) noexcept : value_(value) {} /* adopts a +1 reference */
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Ref() { reset(); }

    /* Takes a new reference of its own to a value that someone else owns. */
    static Ref retain(T value) noexcept {
        if (value) VylRetain(value);
        return Ref(value);
    }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    /* Gives up ownership: the caller now holds the reference. */
    T release() noexcept {
        T value = value_;
        value_ = nullptr;
        return value;
    }
    void reset(T value = nullptr) noexcept {
        T old = value_;
        value_ = value;
        if (old) VylRelease(old);
    }
    /* The location for a call that returns a new reference through an out-parameter (an error,
     * for instance); what was held before is released first. */
    T *out() noexcept {
        reset();
        return &value_;
    }

private:
    T value_ = nullptr;
};

} /* namespace vyl */
#endif

#endif /* VYL_VYL_H */
