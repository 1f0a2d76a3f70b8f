// Heap copies of a string's UTF-8 text, for strings whose text the runtime cannot hand out.
#include <cstdlib>

#include "present/present.h"

namespace korvane {

char *_copyUTF8Chars(VylStringRef string) noexcept {
    const VylIndex size =
        VylStringGetMaximumSizeForEncoding(VylStringGetLength(string), kVylStringEncodingUTF8);
    if (size <= 0) return nullptr;  // an empty string has no text to copy
    char *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (!buffer) return nullptr;
    if (!VylStringGetCString(string, buffer, size, kVylStringEncodingUTF8)) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace korvane
