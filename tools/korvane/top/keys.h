// korvane top: what each key does to the view.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane_top {

struct ViewState {
    int64_t intervalNanos = 1000000000;
    bool paused = false;
    bool perCpu = true;
    bool help = false;
    std::size_t focus = 0;       // index of the focused panel among those shown
    std::size_t panelCount = 0;  // panels shown
};

enum class KeyResult {
    Ignored,          // not a key of the view
    Redraw,           // the view changed: draw again from the readings in hand
    IntervalChanged,  // the next sample is due one new interval after the last one
    Quit,
};

// The interval steps that + and - move through.
inline constexpr int64_t IntervalSteps[] = {100000000,   250000000,   500000000,  1000000000,
                                            2000000000,  5000000000,  10000000000, 30000000000,
                                            60000000000};

// Applies one key (a character, or the terminal's code for Tab) to the view.
// q quits; p pauses and resumes; + lengthens and - shortens the interval; Tab and Shift-Tab
// (backTab) move the focus between panels; c (or 1) shows or hides the per-CPU lines; ? shows
// or hides the key list; Escape closes the key list.
KeyResult applyKey(ViewState &view, int key, int backTab);

// The next longer (up) or shorter step from an interval that may lie between steps.
int64_t stepInterval(int64_t nanos, bool up);

}  // namespace korvane_top
