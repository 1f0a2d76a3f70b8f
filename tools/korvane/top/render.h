// korvane top: the panels as lines of coloured text for a screen of a given width. Pure: the
// terminal only copies these lines out, so tables of cases can test what a panel shows.
#pragma once

#include <cstddef>
#include <optional>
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
    bool reverse = false;  // the selected process's row
    bool operator==(const Segment &) const = default;
};
using Line = std::vector<Segment>;

struct Panel {
    std::string name;            // "CPU", "Memory", ...
    std::vector<Line> header;    // always shown unless the panel is folded
    std::vector<Line> body;
    int minimumBody = 0;         // body lines it cannot do without
    // A body line that must be in view when the panel has fewer rows than lines (the selected
    // process): the rows shown then end at it, or start at the first line when it fits there.
    std::size_t keepInView = std::size_t(-1);
};

struct Style {
    bool utf8 = true;
    bool colours = true;
    bool perCpu = true;
};

// The panels that have something to show, in screen order; the process panel (last: it gets
// the rows the others leave) with the view's order, filter and selection.
std::vector<Panel> renderPanels(const Model &model, std::size_t width, const Style &style,
                                const ProcessView &processes = {});

// The process panel's lines: a title line (counts, order, filter, tree), the column labels
// with the sort column marked, then a row per process (the selected one reversed, padded to
// the width). Columns give way to the command from the right (I/O, threads, memory, user)
// when the width is small; the command is cut at the last column.
// `selected` is the selected row's index (past the rows: none).
Panel processPanel(const std::vector<ProcessRow> &rows, std::size_t total, std::size_t selected, std::size_t width,
                   const Style &style, const ProcessView &view);

// The selected process's details: every field, the command line whole (wrapped to the width).
std::vector<Line> processDetails(const korvane::readings::ProcessActivity &process, std::size_t width);

// A screen of `rows` x `width` from the panels: a title line, then each panel in the rows
// allotAt gives it. A panel given fewer rows than it wants shows a note of how many lines it
// left out; one given less than its minimum folds into one note line.
// With `shownBody`, the body lines shown of each panel (0 for a folded one).
std::vector<Line> composeScreen(const std::vector<Panel> &panels, const std::string &title, int rows,
                                std::size_t width, std::size_t focus, std::vector<int> *shownBody = nullptr);

// What the view puts on a screen of `rows` x `columns`: the title line (the clock of the last
// sample, the interval, whether it is paused, the main keys; playing a recording back, the
// recorded time shown and whether it plays), then composeScreen's panels of the
// model in the view's focus, or a note while there is no model yet. The panel count is what Tab
// cycles through; a focus past it is taken as 0. The drawing copies exactly these lines, so a
// test can tell what the terminal must show. The playback's status, when there is one, is the
// last row.
struct ViewScreen {
    std::vector<Line> lines;
    std::size_t panelCount = 0;
    std::vector<ProcessKey> order;       // the process rows, in screen order
    std::optional<ProcessKey> selected;  // the selected row's process
    std::size_t selectedRow = 0;
    int pageRows = 10;                   // process rows shown
};
ViewScreen viewScreen(const Model *model, const ViewState &view, const std::string &clock, int rows,
                      std::size_t columns, bool utf8, bool colours);

// Keeps what the view drew that keys act on: the panel count, the process rows and the
// selection (on the row where it was when its process is gone).
void noteScreen(ViewState &view, const ViewScreen &screen);

// "1s", "250ms": an interval as the title shows it.
std::string intervalText(int64_t nanos);

// The key list the ? key shows (playing a recording back: its keys).
std::vector<std::string> helpLines(bool recorded = false);

// The text of a line (segments joined).
std::string lineText(const Line &line);

}  // namespace korvane_top
