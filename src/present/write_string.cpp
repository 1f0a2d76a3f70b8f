// Writing a string's UTF-8 text to a file descriptor with one write call.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "present/present.h"

using namespace korvane;

extern "C" KorvaneStatus KorvaneWriteStringUTF8(int32_t fd, VylStringRef string) noexcept {
    if (!string) return StatusBadArgument;

    const char *text = VylStringGetCStringPtr(string, kVylStringEncodingUTF8);
    char *copy = nullptr;
    if (!text) {
        copy = _copyUTF8Chars(string);
        if (!copy) return StatusNoMemory;
        text = copy;
    }

    // One write, no retry: a partial write is reported, not completed.
    const size_t length = std::strlen(text);
    const ssize_t written = ::write(fd, text, length);
    KorvaneStatus status = StatusOK;
    if (written < 0)
        status = StatusWriteFailed;
    else if (static_cast<size_t>(written) < length)
        status = StatusShortWrite;

    std::free(copy);
    return status;
}
