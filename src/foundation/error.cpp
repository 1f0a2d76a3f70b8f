// Error objects made from a status and a short message.
#include "foundation/foundation.h"

namespace korvane {

namespace {

// The error given when the real one cannot be made: made once, when the library is loaded, and
// marked immortal, so that retaining and releasing it does nothing and it is never freed. Under
// allocation failure a caller is then still told that something failed, and why.
VylErrorRef makeNoMemoryError() noexcept {
    VylStringRef reason = VylStringCreateWithCString(nullptr, NoMemoryReason, kVylStringEncodingASCII);
    if (reason == nullptr) return nullptr;
    const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
    const void *values[] = {reason};
    VylErrorRef error = VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, StatusNoMemory,
                                                                keys, values, 1);
    VylRelease(reason);
    if (error != nullptr) {
        // No one else holds it yet: the flag is set before the error is ever shared.
        const_cast<VylObjectHeader *>(reinterpret_cast<const VylObjectHeader *>(error))->flags |=
            kVylObjectFlagImmortal;
    }
    return error;
}

// Made during the library's load, before any caller can arm an allocation failure.
[[maybe_unused]] const VylErrorRef preallocatedNoMemory = noMemoryError();

}  // namespace

VylErrorRef noMemoryError() noexcept {
    static const VylErrorRef error = makeNoMemoryError();
    return error;
}

VylErrorRef createVylErr(int64_t status, const char *message) noexcept {
    if (message == nullptr) message = "createVylErr() passed a NULL string!";
    VylStringRef reason = VylStringCreateWithCString(nullptr, message, kVylStringEncodingASCII);
    if (reason == nullptr) return noMemoryError();
    const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
    const void *values[] = {reason};
    VylErrorRef error =
        VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, status, keys, values, 1);
    VylRelease(reason);
    return error != nullptr ? error : noMemoryError();
}

// *error can end up null even on a failure, when the error object cannot be made, so callers
// should judge success by the function's own result.
void storeError(VylErrorRef *error, int64_t status, const char *message) noexcept {
    if (error != nullptr) *error = createVylErr(status, message);
}

void passError(VylErrorRef *error, VylErrorRef stepError, int64_t status) noexcept {
    if (stepError == nullptr) stepError = createVylErr(status, nullptr);
    if (error != nullptr) {
        *error = stepError;
    } else {
        VylRelease(stepError);
    }
}

}  // namespace korvane
