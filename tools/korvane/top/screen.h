// korvane top: copying composed lines onto the terminal.
#pragma once

#include <string>
#include <vector>

#include "render.h"

namespace korvane_top {

// Sets up the colour pairs of the palette (when the terminal has colours).
void initPalette(bool colours);
// Draws the lines from the top row and clears the rest; with `help`, the key list over them.
// Rows equal to what the last call drew are left as they are (ncurses has them already);
// `full` draws every row again (after a resize); `recorded`: the key list of a recording's playback.
void drawScreen(const std::vector<Line> &lines, bool colours, bool help, bool full, bool recorded = false);
// The terminal's size now.
int screenRows();
int screenColumns();

}  // namespace korvane_top
