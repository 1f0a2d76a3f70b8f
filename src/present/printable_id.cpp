// Whether an ID has printable text, decided without making the text.
#include "present/present.h"

namespace korvane {

// The rule of copyPrintableIDString: zero bytes are skipped, every other byte is a printable
// character of the POSIX locale, and at least one byte is not zero. The renderers use it to tell
// an ID without text from a text that could not be made.
bool idHasPrintableText(uint64_t id) noexcept {
    bool any = false;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const unsigned byte = static_cast<unsigned>(id >> shift) & 0xFFu;
        if (byte == 0) continue;
        if (byte < 0x20 || byte > 0x7E) return false;
        any = true;
    }
    return any;
}

}  // namespace korvane
