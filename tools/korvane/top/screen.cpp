// korvane top: drawing with ncurses.
#include "screen.h"

#include <curses.h>

#include <algorithm>

namespace korvane_top {

namespace {

const short PaletteColours[ColourCount] = {-1, COLOR_GREEN, COLOR_BLUE, COLOR_RED, COLOR_YELLOW,
                                           COLOR_MAGENTA, COLOR_CYAN, COLOR_WHITE};

void drawLine(int row, const Line &line, bool colours) {
    move(row, 0);
    for (const Segment &s : line) {
        attr_t attributes = s.bold ? A_BOLD : A_NORMAL;
        if (colours && s.colour != Plain) attributes |= COLOR_PAIR(s.colour);
        attrset(attributes);
        addstr(s.text.c_str());
    }
    attrset(A_NORMAL);
    clrtoeol();
}

void drawHelp() {
    const std::vector<std::string> lines = helpLines();
    int width = 0;
    for (const std::string &l : lines) width = std::max(width, int(l.size()));
    width += 4;
    const int height = int(lines.size()) + 2;
    if (height > LINES || width > COLS) return;
    WINDOW *box = newwin(height, width, (LINES - height) / 2, (COLS - width) / 2);
    if (box == nullptr) return;
    werase(box);
    ::box(box, 0, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) mvwaddstr(box, int(i) + 1, 2, lines[i].c_str());
    wnoutrefresh(box);
    delwin(box);
}

}  // namespace

void initPalette(bool colours) {
    if (!colours) return;
    for (short c = 1; c < ColourCount; ++c) init_pair(c, PaletteColours[c], -1);
}

void drawScreen(const std::vector<Line> &lines, bool colours, bool help) {
    erase();
    for (std::size_t i = 0; i < lines.size() && int(i) < LINES; ++i) drawLine(int(i), lines[i], colours);
    wnoutrefresh(stdscr);
    if (help) drawHelp();
    doupdate();
}

int screenRows() { return LINES; }
int screenColumns() { return COLS; }

}  // namespace korvane_top
