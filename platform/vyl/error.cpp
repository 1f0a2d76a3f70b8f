// Error objects: a domain, a signed 64-bit code and user information.
#include <cinttypes>
#include <cstdio>

#include "vyl_internal.h"

namespace {

constexpr VylConstantStringStorage gDomainKernel = VYL_CONSTANT_STRING_INITIALIZER("VylErrorDomainKernel");
// The lookup in failureReason and the exported kVylErrorLocalizedFailureReasonKey use this one
// object, so a caller's key and the internal one are the same pointer.
constexpr VylConstantStringStorage gFailureReasonKey =
    VYL_CONSTANT_STRING_INITIALIZER("VylErrorLocalizedFailureReason");
constexpr VylConstantStringStorage gDescriptionKey =
    VYL_CONSTANT_STRING_INITIALIZER("VylErrorLocalizedDescription");

// Gives null for null or for a value of another kind; the public functions below rely on this to
// accept any reference.
const VylError *asError(const void *v) noexcept {
    return vyl::typeOf(v) == kVylTypeIDError ? static_cast<const VylError *>(v) : nullptr;
}

// The result is borrowed from the user information, so a caller that hands it out must retain it
// first. A reason stored as something other than a string counts as absent.
const VylString *failureReason(const VylError *e) noexcept {
    return vyl::asString(VylDictionaryGetValue(e->userInfo, reinterpret_cast<VylStringRef>(&gFailureReasonKey)));
}

}  // namespace

const VylStringRef kVylErrorDomainKernel = reinterpret_cast<VylStringRef>(&gDomainKernel);
const VylStringRef kVylErrorLocalizedFailureReasonKey = reinterpret_cast<VylStringRef>(&gFailureReasonKey);
const VylStringRef kVylErrorLocalizedDescriptionKey = reinterpret_cast<VylStringRef>(&gDescriptionKey);

namespace vyl {

// With code 2 and the reason "busy", the text ends in " error 2 - busy)"; without a reason it ends
// in " error 2)". Append failures are not checked here: the caller asks the buffer through
// failed().
void appendErrorDescription(TextBuffer &out, const VylError *e) noexcept {
    out.append("The operation couldn't be completed. (");
    appendDescription(out, e->domain);
    // The longest case is INT64_MIN: 7 characters of " error ", 20 of number and the NUL make 28,
    // so 32 bytes are enough.
    char code[32];
    int n = std::snprintf(code, sizeof code, " error %" PRId64, e->code);
    if (n > 0) out.append(code, static_cast<size_t>(n));
    if (const VylString *reason = failureReason(e)) {
        out.append(" - ", 3);
        out.append(reason->bytes, static_cast<size_t>(reason->length));
    }
    out.appendChar(')');
}

// Gives back the two references that VylErrorCreate stored. The error's own block is freed
// afterwards by destroy.
void finalizeError(VylError *e) noexcept {
    releaseValue(e->domain);
    releaseValue(e->userInfo);
}

}  // namespace vyl

VylTypeID VylErrorGetTypeID(void) noexcept { return kVylTypeIDError; }

// Returns null for a domain that is not a string, for user information that is not a dictionary,
// or when memory runs out. Each early return after the domain copy must release what has been
// acquired so far.
VylErrorRef VylErrorCreate(VylAllocatorRef, VylStringRef domain, int64_t code, VylDictionaryRef userInfo) noexcept {
    if (!vyl::asString(domain)) return nullptr;
    if (userInfo && vyl::typeOf(userInfo) != kVylTypeIDDictionary) return nullptr;
    // The error keeps what it was given: a mutable domain or user information is copied.
    VylStringRef ownDomain = VylStringCreateCopy(nullptr, domain);
    if (!ownDomain) return nullptr;
    VylDictionaryRef ownInfo = nullptr;
    if (userInfo) {
        if (vyl::isMutable(userInfo)) {
            VylIndex n = userInfo->count;
            // One block serves both lists: with n = 3, slots 0 to 2 hold the keys and slots 3 to 5
            // the values. An empty dictionary still asks for two slots, so that null can only mean
            // a failed allocation.
            const void **keys = static_cast<const void **>(vyl::allocate(static_cast<size_t>(n ? n : 1) * 2 * sizeof(void *)));
            if (!keys) {
                vyl::releaseValue(ownDomain);
                return nullptr;
            }
            VylDictionaryGetKeysAndValues(userInfo, keys, keys + n);
            ownInfo = VylDictionaryCreate(nullptr, keys, keys + n, n);
            vyl::deallocate(keys);
            if (!ownInfo) {
                vyl::releaseValue(ownDomain);
                return nullptr;
            }
        } else {
            vyl::retainValue(userInfo);
            ownInfo = userInfo;
        }
    }
    auto *e = static_cast<VylError *>(vyl::allocate(sizeof(VylError)));
    if (!e) {
        vyl::releaseValue(ownDomain);
        vyl::releaseValue(ownInfo);
        return nullptr;
    }
    vyl::initHeader(e, kVylTypeIDError, 0);
    // From here the error owns both references, so neither is released on the way out.
    e->domain = ownDomain;
    e->code = code;
    e->userInfo = ownInfo;
    return e;
}

VylErrorRef VylErrorCreateWithUserInfoKeysAndValues(VylAllocatorRef allocator, VylStringRef domain, int64_t code,
                                                    const void *const *userInfoKeys,
                                                    const void *const *userInfoValues, VylIndex count) noexcept {
    // The domain is checked before the dictionary is built, so a bad one costs no allocation. With
    // a count of 0 the two arrays are not read and the error gets no user information.
    if (!vyl::asString(domain) || count < 0) return nullptr;
    VylDictionaryRef info = nullptr;
    if (count > 0) {
        info = VylDictionaryCreate(allocator, userInfoKeys, userInfoValues, count);
        if (!info) return nullptr;
    }
    VylErrorRef e = VylErrorCreate(allocator, domain, code, info);
    // VylErrorCreate took its own reference or copy, so this one is dropped whether it succeeded
    // or not.
    vyl::releaseValue(info);
    return e;
}

// The domain is lent, not retained: it stays valid only while the error does, unless the caller
// retains it.
VylStringRef VylErrorGetDomain(VylErrorRef error) noexcept {
    const VylError *e = asError(error);
    return e ? e->domain : nullptr;
}

// A result of 0 is ambiguous: it is a possible code and also the answer for a value that is not an
// error.
int64_t VylErrorGetCode(VylErrorRef error) noexcept {
    const VylError *e = asError(error);
    return e ? e->code : 0;
}

VylDictionaryRef VylErrorCopyUserInfo(VylErrorRef error) noexcept {
    const VylError *e = asError(error);
    if (!e) return nullptr;
    if (e->userInfo) {
        vyl::retainValue(e->userInfo);
        return e->userInfo;
    }
    // An error without user information yields an empty dictionary, so the caller gets something
    // to release in both cases.
    return VylDictionaryCreate(nullptr, nullptr, nullptr, 0);
}

VylStringRef VylErrorCopyFailureReason(VylErrorRef error) noexcept {
    const VylError *e = asError(error);
    if (!e) return nullptr;
    const VylString *reason = failureReason(e);
    // The lookup only lends the reason; the caller of a Copy function expects a reference of its
    // own.
    vyl::retainValue(reason);
    return reason;
}

VylStringRef VylErrorCopyDescription(VylErrorRef error) noexcept {
    const VylError *e = asError(error);
    if (!e) return nullptr;
    vyl::TextBuffer out;
    vyl::appendErrorDescription(out, e);
    // A buffer that ran out of memory gives null rather than a shortened description.
    if (out.failed()) return nullptr;
    return vyl::makeString(out.data(), out.size());
}
