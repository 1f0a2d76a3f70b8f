// Writing a string's UTF-8 text to a file descriptor with one write call.
#include <unistd.h>

#include <cstring>

#include "present/present.h"

using namespace korvane;

extern "C" KorvaneStatus KorvaneWriteStringUTF8(int32_t fd, VylStringRef string) noexcept {
    if (!string) return StatusBadArgument;

    const char *text = utf8Text(string);
    if (!text) return StatusNoMemory;  // a mutable string without text: nothing to write from

    // One write, no retry: a partial write is reported, not completed.
    const size_t length = std::strlen(text);
    const ssize_t written = ::write(fd, text, length);
    KorvaneStatus status = StatusOK;
    if (written < 0)
        status = StatusWriteFailed;
    else if (static_cast<size_t>(written) < length)
        status = StatusShortWrite;
    return status;
}
