// Text rendering of samples and processed samples.
#pragma once

#include "values/sample_values.h"

namespace korvane {

// A malloc'ed copy of the string's UTF-8 text and NUL (freed with free), or null.
char *_copyUTF8Chars(VylStringRef string) noexcept;

}  // namespace korvane
