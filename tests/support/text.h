// Test helpers over the runtime's strings: a string's text, and the reason the platform gives an
// error it makes without a string.
#pragma once

#include <string>

#include "vyl/Vyl.h"

namespace korvane_test {

// The UTF-8 text of a string (mutable or not), of any length; "" for null or for a string that
// cannot be converted.
inline std::string text(VylStringRef s) {
    if (s == nullptr) return "";
    if (const char *p = VylStringGetCStringPtr(s, kVylStringEncodingUTF8)) return p;
    const VylIndex size = VylStringGetMaximumSizeForEncoding(VylStringGetLength(s), kVylStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(size > 0 ? size : 1), '\0');
    if (!VylStringGetCString(s, out.data(), VylIndex(out.size()), kVylStringEncodingUTF8)) return "";
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// The failure reason of an error the platform makes from a null string (a failed allocation
// inside the platform, or a call it refuses without a message).
inline constexpr const char *kNullReason = "createVylErr() passed a NULL string!";

}  // namespace korvane_test
