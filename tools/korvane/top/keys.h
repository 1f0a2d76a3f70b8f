// korvane top: what each key does to the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane_top {

// The process panel's orders.
enum class ProcessSort { Cpu, Memory, Io, Pid };

// A process as the selection follows it: its PID and the channel ID of its "cpu time" channel
// (PID and start time), so a reused PID is another process.
struct ProcessKey {
    int64_t pid = 0, channelID = 0;
    bool operator==(const ProcessKey &) const = default;
};

struct ProcessView {
    ProcessSort sort = ProcessSort::Cpu;
    std::string filter;    // a piece of the command name or line, any case
    bool editing = false;  // keys go into the filter
    bool tree = false;     // children under their parents
    bool details = false;  // the selected process's details instead of the panels
    std::optional<ProcessKey> selected;  // none: the first row
    std::size_t selectedRow = 0;         // where the selection was, for when its process is gone
    std::vector<ProcessKey> order;       // the rows as last drawn (noteScreen)
    int pageRows = 10;                   // rows PgUp and PgDn move by
};

// Playing a recording back (korvane top --at).
struct Playback {
    bool on = false;       // the view shows recorded intervals, not live ones
    bool playing = false;  // false: paused on the interval shown
    int speed = 1;         // times the recorded pace
    std::string status;    // a line for the foot of the screen (the reader's message, the end)
    bool jumping = false;  // keys go into the time to go to
    std::string jumpText;
};

// The playback speeds that + and - move through.
inline constexpr int PlaybackSpeeds[] = {1, 2, 4, 8, 16, 32, 64};

struct ViewState {
    int64_t intervalNanos = 1000000000;
    bool paused = false;
    bool perCpu = true;
    bool help = false;
    std::size_t focus = 0;       // index of the focused panel among those shown
    std::size_t panelCount = 0;  // panels shown
    ProcessView processes;
    Playback playback;
};

// The terminal's codes of the keys that are no characters (-1: none).
struct SpecialKeys {
    int backTab = -1, up = -1, down = -1, pageUp = -1, pageDown = -1, home = -1, end = -1, enter = -1,
        backspace = -1, left = -1, right = -1;
};

enum class KeyResult {
    Ignored,          // not a key of the view
    Redraw,           // the view changed: draw again from the readings in hand
    IntervalChanged,  // the next sample is due one new interval after the last one
    StepBack,         // playback: show the recorded interval before the one shown
    StepForward,      // playback: show the next recorded interval
    Jump,             // playback: go to the time in Playback::jumpText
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
// The process panel: C, M, I and N sort by CPU, memory, I/O and PID; t shows or hides the tree
// by parent; / edits the filter (Enter keeps it, Escape clears it; Escape also clears a kept
// one); up, down, PgUp, PgDn, Home and End move the selection over the rows as last drawn; Enter
// opens the selected process's details and Enter or Escape closes them.
// Playing a recording back: [ and Left step one interval back, ] and Right one forward (either
// pauses the playback); space or p plays and pauses; + and - play faster and slower (the
// interval is the recorded one); g edits a time to go to (Enter goes, Escape cancels).
KeyResult applyKey(ViewState &view, int key, const SpecialKeys &keys);
KeyResult applyKey(ViewState &view, int key, int backTab);

// The next longer (up) or shorter step from an interval that may lie between steps.
int64_t stepInterval(int64_t nanos, bool up);

}  // namespace korvane_top
