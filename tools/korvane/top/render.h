// korvane top: the panels as lines of coloured text for a screen of a given width. Pure: the
// terminal only copies these lines out, so tables of cases can test what a panel shows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "keys.h"
#include "model.h"

namespace korvane_top {

// Palette entries; 0 is the terminal's default colour.
enum Colour { Plain = 0, Green, Blue, Red, Yellow, Magenta, Cyan, White, ColourCount };

struct Segment {
    std::string text;
    int colour = Plain;
    bool bold = false;
    bool operator==(const Segment &) const = default;
};
using Line = std::vector<Segment>;

struct Panel {
    std::string name;            // "CPU", "Memory", ...
    std::vector<Line> header;    // always shown unless the panel is folded
    std::vector<Line> body;
    int minimumBody = 0;         // body lines it cannot do without
};

struct Style {
    bool utf8 = true;
    bool colours = true;
    bool perCpu = true;
};

// The panels that have something to show, in screen order.
std::vector<Panel> renderPanels(const Model &model, std::size_t width, const Style &style);

// A screen of `rows` x `width` from the panels: a title line, then each panel in the rows
// allotAt gives it. A panel given fewer rows than it wants shows a note of how many lines it
// left out; one given less than its minimum folds into one note line.
std::vector<Line> composeScreen(const std::vector<Panel> &panels, const std::string &title, int rows,
                                std::size_t width, std::size_t focus);

// What the view puts on a screen of `rows` x `columns`: the title line (the clock of the last
// sample, the interval, whether it is paused, the main keys), then composeScreen's panels of the
// model in the view's focus, or a note while there is no model yet. The panel count is what Tab
// cycles through; a focus past it is taken as 0. The drawing copies exactly these lines, so a
// test can tell what the terminal must show.
struct ViewScreen {
    std::vector<Line> lines;
    std::size_t panelCount = 0;
};
ViewScreen viewScreen(const Model *model, const ViewState &view, const std::string &clock, int rows,
                      std::size_t columns, bool utf8, bool colours);

// "1s", "250ms": an interval as the title shows it.
std::string intervalText(int64_t nanos);

// The key list the ? key shows.
std::vector<std::string> helpLines();

// The text of a line (segments joined).
std::string lineText(const Line &line);

}  // namespace korvane_top
