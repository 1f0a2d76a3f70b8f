// Text of runtime strings and error objects.
#include <vector>

#include "tool.h"

namespace korvane_tool {

// Turns runtime strings into std::string, straight from the string's own UTF-8 characters when it
// offers them and through a temporary buffer otherwise. A null string, or one that cannot be
// converted, gives an empty text. reasonOf() uses this to word an error.
std::string textOf(VylStringRef string) {
    if (string == nullptr) return "";
    if (const char *direct = VylStringGetCStringPtr(string, kVylStringEncodingUTF8)) return direct;
    VylIndex size = VylStringGetMaximumSizeForEncoding(VylStringGetLength(string), kVylStringEncodingUTF8);
    if (size <= 0) return "";
    std::vector<char> buffer(static_cast<size_t>(size));
    if (!VylStringGetCString(string, buffer.data(), size, kVylStringEncodingUTF8)) return "";
    return buffer.data();
}

std::string reasonOf(VylErrorRef error, const char *fallback) {
    if (error == nullptr) return fallback;
    VylStringRef reason = VylErrorCopyFailureReason(error);
    // The description is asked for only when the error carries no failure reason.
    if (reason == nullptr) reason = VylErrorCopyDescription(error);
    std::string text = reason ? textOf(reason) : std::string(fallback);
    VylRelease(reason);
    return text;
}

}  // namespace korvane_tool
