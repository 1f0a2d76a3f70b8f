// Whether the test runs under valgrind, which slows everything tenfold and more: tests that wait
// for wall-clock deadlines widen them there.
#pragma once

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace korvane_test {

inline bool runningOnValgrind() {
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

}  // namespace korvane_test
