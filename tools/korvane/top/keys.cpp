// korvane top: key handling.
#include "keys.h"

#include <algorithm>
#include <iterator>

namespace korvane_top {

// Turns one key press into a change of the ViewState and a KeyResult that tells the caller what to
// do next. The main applyKey tries its stages in a fixed order: the time being typed, the filter
// being typed, an open details view, the process panel, playback, and last the general keys. A key
// that an earlier stage takes never reaches a later one, which is how the same key can mean
// different things in different modes. Selection moves work on the rows as last drawn, so they
// depend on the screen having filled that list first.
int64_t stepInterval(int64_t nanos, bool up) {
    if (up) {
        // The steps ascend, so the first one above nanos is the nearest: 1.5 s gives 2 s. From 60
        // s up none is found and the input comes back unchanged.
        for (int64_t step : IntervalSteps)
            if (step > nanos) return step;
        return nanos;
    }
    int64_t found = nanos;
    // Each smaller step overwrites the one before, so the largest step below nanos wins: 1.5 s
    // gives 1 s. At 0.1 s nothing is smaller and the input comes back unchanged.
    for (int64_t step : IntervalSteps)
        if (step < nanos) found = step;
    return found;
}

namespace {

bool isEnter(int key, const SpecialKeys &keys) { return key == '\n' || key == '\r' || key == keys.enter; }

// Keys while the filter is edited: text, Backspace, Enter keeps, Escape clears.
KeyResult editFilter(ProcessView &p, int key, const SpecialKeys &keys) {
    if (key == 27) {
        p.filter.clear();
        p.editing = false;
    } else if (isEnter(key, keys)) {
        p.editing = false;
    } else if (key == keys.backspace || key == 127 || key == 8) {
        // One code point off the end.
        while (!p.filter.empty() && (static_cast<unsigned char>(p.filter.back()) & 0xC0) == 0x80) p.filter.pop_back();
        // The loop has dropped the continuation bytes, so this takes the lead byte or a plain
        // ASCII character. For "é" (C3 A9) the loop removes A9 and this line C3.
        if (!p.filter.empty()) p.filter.pop_back();
    } else if (key >= 32 && key < 256 && key != 127) {
        p.filter += char(key);  // UTF-8 arrives byte by byte
    } else {
        // applyKey returns this result as it is, so an arrow key pressed while typing does nothing
        // instead of moving the selection.
        return KeyResult::Ignored;
    }
    return KeyResult::Redraw;
}

// Keys while the time to go to is edited: text, Backspace, Enter goes, Escape cancels.
KeyResult editJump(Playback &play, int key, const SpecialKeys &keys) {
    if (key == 27) {
        play.jumping = false;
        play.jumpText.clear();
        return KeyResult::Redraw;
    }
    if (isEnter(key, keys)) {
        play.jumping = false;
        play.playing = false;
        // The text stays in jumpText for the caller to read after Jump; it is cleared when 'g'
        // opens the next edit. Enter on an empty text just closes the edit, with playback paused.
        return play.jumpText.empty() ? KeyResult::Redraw : KeyResult::Jump;
    }
    if (key == keys.backspace || key == 127 || key == 8) {
        if (!play.jumpText.empty()) play.jumpText.pop_back();  // a time is ASCII
        return KeyResult::Redraw;
    }
    if (key >= 32 && key < 127) {
        play.jumpText += char(key);
        return KeyResult::Redraw;
    }
    return KeyResult::Ignored;
}

// Moves the selection `by` rows (clamped to the rows drawn).
KeyResult moveSelection(ProcessView &p, long by) {
    if (p.order.empty()) return KeyResult::Ignored;
    // The list may have shrunk since the row was noted: row 7 with 5 rows left becomes row 4. The
    // empty check above keeps size() - 1 from wrapping around.
    long at = long(std::min(p.selectedRow, p.order.size() - 1));
    // A selected process that is still listed is followed to its present row, since sorting may
    // have moved it. If it is gone, the old row number stands.
    if (p.selected)
        for (std::size_t i = 0; i < p.order.size(); ++i)
            if (p.order[i] == *p.selected) at = long(i);
    // Home and End pass the whole row count as the distance and rely on this clamp: End from row 2
    // of 5 gives 7, cut to 4.
    const long to = std::clamp(at + by, 0L, long(p.order.size()) - 1);
    p.selectedRow = std::size_t(to);
    p.selected = p.order[std::size_t(to)];
    return KeyResult::Redraw;
}

KeyResult sortBy(ProcessView &p, ProcessSort sort) {
    p.sort = sort;
    return KeyResult::Redraw;
}

}  // namespace

KeyResult applyKey(ViewState &view, int key, int backTab) {
    SpecialKeys keys;
    // The other special keys stay at -1, so this overload knows no arrow, page, Home or End codes.
    keys.backTab = backTab;
    return applyKey(view, key, keys);
}

KeyResult applyKey(ViewState &view, int key, const SpecialKeys &keys) {
    ProcessView &p = view.processes;
    if (view.playback.jumping) return editJump(view.playback, key, keys);
    if (p.editing) return editFilter(p, key, keys);
    // This has to come before the general Enter case below, which would set details again instead
    // of closing them.
    if (p.details && (key == 27 || isEnter(key, keys))) {
        p.details = false;
        return KeyResult::Redraw;
    }
    if (isEnter(key, keys)) {
        if (p.order.empty()) return KeyResult::Ignored;
        p.details = true;
        return KeyResult::Redraw;
    }
    if (key == keys.up) return moveSelection(p, -1);
    if (key == keys.down) return moveSelection(p, 1);
    // At least one row, so the page keys still move when pageRows is zero or negative.
    if (key == keys.pageUp) return moveSelection(p, -std::max(p.pageRows, 1));
    if (key == keys.pageDown) return moveSelection(p, std::max(p.pageRows, 1));
    if (key == keys.home) return moveSelection(p, -long(p.order.size()));
    if (key == keys.end) return moveSelection(p, long(p.order.size()));
    switch (key) {
    case 'C':
        return sortBy(p, ProcessSort::Cpu);
    case 'M':
        return sortBy(p, ProcessSort::Memory);
    case 'I':
        return sortBy(p, ProcessSort::Io);
    case 'N':
        return sortBy(p, ProcessSort::Pid);
    case 't':
        p.tree = !p.tree;
        return KeyResult::Redraw;
    case '/':
        p.editing = true;
        return KeyResult::Redraw;
    }
    // Playback takes space, p, + and - before the live switch below can change paused or
    // intervalNanos. Keys it does not handle, such as q or Tab, go on to that switch.
    if (view.playback.on) {
        Playback &play = view.playback;
        if (key == '[' || key == ']' || key == keys.left || key == keys.right) {
            play.playing = false;
            return key == '[' || key == keys.left ? KeyResult::StepBack : KeyResult::StepForward;
        }
        switch (key) {
        case 'p':
        case 'P':
        case ' ':
            play.playing = !play.playing;
            return KeyResult::Redraw;
        case 'g':
            play.jumping = true;
            play.jumpText.clear();
            return KeyResult::Redraw;
        case '+':
        case '=':
        case '-':
        case '_': {
            const bool up = key == '+' || key == '=';
            const int *at = std::find(std::begin(PlaybackSpeeds), std::end(PlaybackSpeeds), play.speed);
            // Leaves the speed alone if it is not in the table or is already at the end in that
            // direction, which keeps at[1] and at[-1] inside the array.
            if (at == std::end(PlaybackSpeeds) || (up ? at + 1 == std::end(PlaybackSpeeds) : at == std::begin(PlaybackSpeeds)))
                return KeyResult::Ignored;
            play.speed = up ? at[1] : at[-1];
            return KeyResult::Redraw;
        }
        }
    }
    const int backTab = keys.backTab;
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
        // An unchanged value means there is no further step, so the caller is not told to
        // reschedule the sample.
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
        // Guards the modulo below against a division by zero.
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
    case 27:  // Escape: closes the key list, else clears the filter
        if (view.help) view.help = false;
        else if (!p.filter.empty()) p.filter.clear();
        else return KeyResult::Ignored;
        return KeyResult::Redraw;
    default:
        if (key == backTab && view.panelCount > 0) {
            // Adding panelCount before subtracting keeps the unsigned index from wrapping: focus 0
            // of 4 panels gives (0 + 4 - 1) % 4 = 3.
            view.focus = (view.focus + view.panelCount - 1) % view.panelCount;
            return KeyResult::Redraw;
        }
        return KeyResult::Ignored;
    }
}

}  // namespace korvane_top
