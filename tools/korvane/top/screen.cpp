// korvane top: drawing with ncurses.
#include "screen.h"

#include <curses.h>

#include <algorithm>
#include <cstdlib>

#include "layout.h"

namespace korvane_top {

namespace {

const short PaletteColours[ColourCount] = {-1, COLOR_GREEN, COLOR_BLUE, COLOR_RED, COLOR_YELLOW,
                                           COLOR_MAGENTA, COLOR_CYAN, COLOR_WHITE};

// The code point a text repeats, with the count, when it is one code point over and over.
bool repeated(const std::string &text, std::size_t &glyphLength, int &count) {
    if (text.empty()) return false;
    glyphLength = 1;
    while (glyphLength < text.size() && (static_cast<unsigned char>(text[glyphLength]) & 0xC0) == 0x80) ++glyphLength;
    if (text.size() % glyphLength != 0 || text.size() / glyphLength < 4) return false;
    for (std::size_t i = glyphLength; i < text.size(); i += glyphLength)
        if (text.compare(i, glyphLength, text, 0, glyphLength) != 0) return false;
    count = int(text.size() / glyphLength);
    return true;
}

// The bytes of the first `cells` code points of a text (every glyph the view draws is one cell).
std::size_t prefixBytes(const std::string &text, int cells) {
    std::size_t i = 0;
    for (int n = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == cells) break;
    }
    return i;
}

void drawLine(int row, const Line &line, bool colours) {
    // Each segment is placed at its own column, and nothing is written past the last one: a
    // write into the last cell moves the cursor to the next row, where a clear would erase a row
    // that, unchanged, is not drawn again.
    const int width = COLS;
    int column = 0;
    for (const Segment &s : line) {
        if (column >= width) break;
        const int cells = std::min(int(textWidth(s.text)), width - column);
        if (cells <= 0) continue;
        move(row, column);
        attr_t attributes = (s.bold ? A_BOLD : A_NORMAL) | (s.reverse ? A_REVERSE : A_NORMAL);
        const short pair = colours && s.colour != Plain ? short(s.colour) : 0;
        std::size_t glyphLength = 0;
        int count = 0;
        wchar_t glyph[2] = {0, 0};
        // A run of one glyph (a bar) is drawn as a line: one conversion instead of one per cell.
        if (repeated(s.text, glyphLength, count) &&
            std::mbtowc(glyph, s.text.data(), glyphLength) == int(glyphLength)) {
            cchar_t cell;
            setcchar(&cell, glyph, attributes, pair, nullptr);
            hline_set(&cell, cells);
        } else {
            attrset(attributes | (pair ? COLOR_PAIR(pair) : 0));
            addnstr(s.text.c_str(), int(prefixBytes(s.text, cells)));
        }
        column += cells;
    }
    attrset(A_NORMAL);
    if (column < width) {
        move(row, column);
        clrtoeol();
    }
}

void drawHelp(bool recorded) {
    const std::vector<std::string> lines = helpLines(recorded);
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

void drawScreen(const std::vector<Line> &lines, bool colours, bool help, bool full, bool recorded) {
    // What the screen holds: the last lines drawn, and whether the key list covers them.
    static std::vector<Line> shown;
    static bool helpShown = false;
    if (full) {
        shown.clear();
        erase();
    }
    const std::size_t rows = std::size_t(std::max(LINES, 0));
    for (std::size_t i = 0; i < rows; ++i) {
        const bool had = i < shown.size(), has = i < lines.size();
        if (has && had && lines[i] == shown[i]) continue;
        if (has) drawLine(int(i), lines[i], colours);
        else if (had) {
            move(int(i), 0);
            clrtoeol();
        }
    }
    shown.assign(lines.begin(), lines.begin() + long(std::min(lines.size(), rows)));
    // Closing the key list shows the rows under it again from ncurses' own copy.
    if (helpShown && !help) touchwin(stdscr);
    helpShown = help;
    wnoutrefresh(stdscr);
    if (help) drawHelp(recorded);
    doupdate();
}

int screenRows() { return LINES; }
int screenColumns() { return COLS; }

}  // namespace korvane_top
