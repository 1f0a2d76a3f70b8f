// Status codes, walk results, error objects and the diagnostic line.
#pragma once

#include <cstdint>

#include "korvane/Korvane.h"

namespace korvane {

inline constexpr int32_t StatusOK = KorvaneStatusOK;
inline constexpr int32_t StatusError = KorvaneStatusError;
inline constexpr int32_t StatusNoMemory = KorvaneStatusNoMemory;
inline constexpr int32_t StatusBadArgument = KorvaneStatusBadArgument;
inline constexpr int32_t StatusBadLegend = KorvaneStatusBadLegend;
inline constexpr int32_t StatusWriteFailed = KorvaneStatusWriteFailed;
inline constexpr int32_t StatusUnknownFormat = KorvaneStatusUnknownFormat;
inline constexpr int32_t StatusShortWrite = KorvaneStatusShortWrite;
inline constexpr int32_t StatusRegistryChanged = KorvaneStatusRegistryChanged;
inline constexpr int32_t StatusNotFound = KorvaneStatusNotFound;

inline constexpr int64_t NoValue = KorvaneNoValue;

inline constexpr int32_t IterResultContinue = KorvaneIterResultContinue;
inline constexpr int32_t IterResultStop = KorvaneIterResultStop;
inline constexpr int32_t IterResultDrop = KorvaneIterResultDrop;
inline constexpr int32_t IterResultAbort = KorvaneIterResultAbort;

inline constexpr int32_t QueryOptByDriver = KorvaneQueryOptByDriver;
inline constexpr int32_t QueryOptByGroup = KorvaneQueryOptByGroup;
inline constexpr int32_t QueryOptLogErrors = KorvaneQueryOptLogErrors;

// The failure reason of the error given when an error object cannot be made.
inline constexpr const char *NoMemoryReason = "out of memory";

// The one preallocated error (StatusNoMemory, NoMemoryReason): immortal, made when the library is
// loaded; retaining and releasing it does nothing.
VylErrorRef noMemoryError() noexcept;

// A new error of the kernel domain with `status` as its code and `message` (ASCII, or null for
// the fallback text) as its failure reason. When it cannot be made, the preallocated
// noMemoryError() is returned instead, so a failure always reaches the caller with an error.
VylErrorRef createVylErr(int64_t status, const char *message) noexcept;

// Stores createVylErr(status, message) in *error when error is not null. An earlier value there
// is overwritten, not released: it is the caller's.
void storeError(VylErrorRef *error, int64_t status, const char *message) noexcept;

// For a failure that a step may have reported into `stepError` (a location the caller gave that
// step) or not (a failed registry call, a changed registry): *error receives the step's error,
// or, when there is none, createVylErr(status, nullptr). Without a location the error is released.
void passError(VylErrorRef *error, VylErrorRef stepError, int64_t status) noexcept;

// Prints "<name>: <reason>" to standard error, only when bit 31 of options is set.
void korvaneErrLog(int32_t options, VylStringRef name, VylErrorRef error) noexcept;

}  // namespace korvane
