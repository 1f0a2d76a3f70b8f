// korvane top: key handling.
#include "keys.h"

namespace korvane_top {

// Relies on IntervalSteps being in ascending order: going up takes the first longer step, going
// down the last shorter one. From 700 ms, up gives 1 s and down gives 500 ms. At either end the
// interval comes back unchanged.
int64_t stepInterval(int64_t nanos, bool up) {
    if (up) {
        for (int64_t step : IntervalSteps)
            if (step > nanos) return step;
        return nanos;
    }
    int64_t found = nanos;
    for (int64_t step : IntervalSteps)
        if (step < nanos) found = step;
    return found;
}

KeyResult applyKey(ViewState &view, int key, int backTab) {
    switch (key) {
    case 'q':
    case 'Q':
        return KeyResult::Quit;
    case 'p':
    case 'P':
    case ' ':
        view.paused = !view.paused;
        return KeyResult::Redraw;
    case '+':
    case '=': {
        const int64_t next = stepInterval(view.intervalNanos, true);
        // An unchanged interval means the end of the steps was reached; Ignored then leaves the
        // caller with no new interval to apply.
        if (next == view.intervalNanos) return KeyResult::Ignored;
        view.intervalNanos = next;
        return KeyResult::IntervalChanged;
    }
    case '-':
    case '_': {
        const int64_t next = stepInterval(view.intervalNanos, false);
        if (next == view.intervalNanos) return KeyResult::Ignored;
        view.intervalNanos = next;
        return KeyResult::IntervalChanged;
    }
    case '\t':
        // Without panels the remainder below would divide by zero.
        if (view.panelCount == 0) return KeyResult::Ignored;
        view.focus = (view.focus + 1) % view.panelCount;
        return KeyResult::Redraw;
    case 'c':
    case '1':
        view.perCpu = !view.perCpu;
        return KeyResult::Redraw;
    case '?':
    case 'h':
        view.help = !view.help;
        return KeyResult::Redraw;
    case 27:  // Escape
        if (!view.help) return KeyResult::Ignored;
        view.help = false;
        return KeyResult::Redraw;
    default:
        // backTab is known only at run time, so it cannot be a case label.
        if (key == backTab && view.panelCount > 0) {
            // The focus is unsigned, so panelCount is added before subtracting: with four panels,
            // 0 moves to 3 instead of wrapping below zero.
            view.focus = (view.focus + view.panelCount - 1) % view.panelCount;
            return KeyResult::Redraw;
        }
        return KeyResult::Ignored;
    }
}

}  // namespace korvane_top
