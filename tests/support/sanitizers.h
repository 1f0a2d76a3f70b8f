// KORVANE_SANITIZED_BUILD is defined when the tests are built with AddressSanitizer or
// ThreadSanitizer (gcc says so with __SANITIZE_*__, clang with __has_feature), and
// KORVANE_TSAN_BUILD for ThreadSanitizer alone: tests whose subject the sanitizer's own runtime
// would change (resource limits, preloaded libraries, start-up and exit times) adapt or step
// aside there.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KORVANE_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_TSAN_BUILD 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(KORVANE_TSAN_BUILD)
#define KORVANE_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_SANITIZED_BUILD 1
#endif
#endif
