// korvane top: the terminal, held for the life of the view and restored on every way out.
#pragma once

#include <string>

#include "keys.h"

namespace korvane_top {

// The message and exit status when there is no usable terminal.
inline constexpr const char *NeedsTerminal = "korvane top needs a terminal; use korvane sample";
inline constexpr int NeedsTerminalStatus = 2;

class Terminal {
public:
    // Takes the terminal (full screen, no echo, keys one by one, hidden cursor). ok() is false,
    // with nothing written to the terminal, when standard input or output is not a terminal or
    // TERM names no terminal that can address the cursor. The stop signals must be caught
    // before (ncurses then leaves them alone).
    Terminal();
    ~Terminal();  // restores the terminal
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool ok() const { return screen_ != nullptr; }
    bool utf8() const { return utf8_; }
    bool colours() const { return colours_; }

    // Readable when a key is waiting or the terminal was resized.
    int wakeFd() const { return wake_; }
    // The next key (ncurses code), or -1 when none is waiting.
    int nextKey();
    // True once after a resize, with the screen set to the new size.
    bool takeResize();

    // The codes nextKey gives for a resize and for Shift-Tab.
    static const int ResizeKey;
    static const int BackTabKey;
    // The codes of the keys that are no characters, for applyKey.
    static SpecialKeys specialKeys();

private:
    void *screen_ = nullptr;
    bool utf8_ = false;
    bool colours_ = false;
    int wake_ = -1;
};

}  // namespace korvane_top
