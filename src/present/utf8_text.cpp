// The UTF-8 text of a string for rendering, straight from the runtime: no copy is made.
#include "present/present.h"

namespace korvane {

const char *utf8Text(VylStringRef string) noexcept {
    if (const char *text = VylStringGetCStringPtr(string, kVylStringEncodingUTF8)) return text;
    // A mutable string's bytes; an empty one counts as having no text, as an empty copy would.
    VylIndex length = 0;
    const char *bytes = VylStringGetUTF8Bytes(string, &length);
    return length > 0 ? bytes : nullptr;
}

}  // namespace korvane
