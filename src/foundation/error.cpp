// Error objects made from a status and a short message.
#include "foundation/foundation.h"

namespace korvane {

VylErrorRef createVylErr(int64_t status, const char *message) noexcept {
    if (message == nullptr) message = "createVylErr() passed a NULL string!";
    VylStringRef reason = VylStringCreateWithCString(nullptr, message, kVylStringEncodingASCII);
    if (reason == nullptr) return nullptr;
    const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
    const void *values[] = {reason};
    VylErrorRef error =
        VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, status, keys, values, 1);
    // The local reference is given up whether or not the error could be made.
    VylRelease(reason);
    return error;
}

// *error can end up null even on a failure, when the error object cannot be made, so callers
// should judge success by the function's own result.
void storeError(VylErrorRef *error, int64_t status, const char *message) noexcept {
    if (error != nullptr) *error = createVylErr(status, message);
}

}  // namespace korvane
