// korvane top: bars, sparklines, panel rows and text fitting, on tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "top/keys.h"
#include "top/layout.h"

namespace korvane_top {
namespace {

// One input of splitBar and the cells expected for each share, in the same order.
struct BarCase {
    std::vector<double> shares;
    int width;
    std::vector<int> cells;
};

TEST(SplitBar, SharesBecomeCellsThatNeverOverflow) {
    const double nan = std::nan("");
    // In the second case the exact cells are 7.5, 2.5, 1.25 and 1.25. Rounded down they fill 11 of
    // the 13 cells, and the two left over go to the largest remainders, the two halves, which
    // gives 8, 3, 1, 1.
    const BarCase cases[] = {
        {{0.5, 0.25}, 20, {10, 5}},
        {{0.3, 0.1, 0.05, 0.05}, 25, {8, 3, 1, 1}},          // 12.5 filled rounds to 13, by largest remainder
        {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 10, {4, 3, 3}},        // ties go to the earlier part
        {{0.6, 0.6}, 10, {5, 5}},                            // a sum above 1 is scaled to the whole bar
        {{-0.2, nan, 0.5}, 10, {0, 0, 5}},                   // negative and missing shares are 0
        {{0.0, 0.0}, 10, {0, 0}},
        {{0.5}, 0, {0}},
        {{}, 10, {}},
        {{0.001, 0.001}, 10, {0, 0}},                        // too small to fill a cell
        {{0.04, 0.04, 0.04}, 10, {1, 0, 0}},                 // 1.2 cells: one cell, to the first
        {{0.999}, 40, {40}},
    };
    for (const BarCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.shares) + " width " + std::to_string(c.width));
        const std::vector<int> cells = splitBar(c.shares, c.width);
        EXPECT_EQ(cells, c.cells);
        int sum = 0;
        for (int n : cells) sum += n;
        // Checked apart from the exact cells because a bar longer than its width would push the
        // rest of the line aside; std::max keeps the bound at zero or more.
        EXPECT_LE(sum, std::max(c.width, 0));
    }
}

struct SparkCase {
    std::deque<double> values;
    std::size_t width;
    bool utf8;
    std::string line;
};

TEST(Sparkline, ScalesToTheLargestValueShown) {
    const double nan = std::nan("");
    // Values are scaled to eight marks, with the largest value shown as the full one. In the 0 to
    // 8 series both 0 and 1 get the lowest mark. With {100, 1, 2} and width 2 the 100 is dropped
    // before scaling, so 1 is half of 2 and gets the fourth mark. A nan leaves a blank, and a
    // series of zeros stays at the lowest mark.
    const SparkCase cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, true, "▁▁▂▃▄▅▆▇█"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, false, "__.:-=+*#"},
        {{5, 5, 5}, 3, true, "███"},
        {{0, 0, 0}, 3, true, "▁▁▁"},
        {{0, 0, 0}, 3, false, "___"},
        {{1, nan, 1}, 3, false, "# #"},
        {{100, 1, 2}, 2, true, "▄█"},  // only the last two are shown and scaled
        {{}, 5, true, ""},
        {{3, 4}, 0, true, ""},
    };
    for (const SparkCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        EXPECT_EQ(sparkline(c.values, c.width, c.utf8), c.line);
        // The width is counted in characters: a block takes three bytes in UTF-8, so the string's
        // size would be too large.
        EXPECT_LE(textWidth(sparkline(c.values, c.width, c.utf8)), c.width);
    }
}

TEST(History, KeepsTheLastSixtyValues) {
    History h;
    // Pushes 0 to 74; the oldest 15 fall out, which leaves 15 at the front.
    for (int i = 0; i < 75; ++i) h.push(i);
    ASSERT_EQ(h.values().size(), 60u);
    EXPECT_EQ(h.values().front(), 15);
    EXPECT_EQ(h.values().back(), 74);
}

// Each panel gives the fewest rows it can be drawn in and the rows it would like; given holds what
// each one gets, in the panels' order.
struct RowsCase {
    std::vector<PanelRows> panels;
    int rows;
    std::size_t focus;
    std::vector<int> given;
};

TEST(AllotRows, FocusFirstThenOrderFoldsWhatDoesNotFit) {
    // With 8 rows the minimums 3 and 2 leave 3 over. With focus 0 the first panel takes all three
    // and gets 6 and 2. With focus 1 the second takes the 2 it still wants and the first gets the
    // last one, 4 and 4. A panel whose minimum does not fit gets a single row, even when it has
    // the focus.
    const RowsCase cases[] = {
        {{{3, 10}, {2, 4}}, 30, 0, {10, 4}},    // room for everything
        {{{3, 10}, {2, 4}}, 8, 0, {6, 2}},      // minimums, then the rest in order
        {{{3, 10}, {2, 4}}, 8, 1, {4, 4}},      // the focused panel is served first
        {{{3, 10}, {2, 4}}, 4, 0, {3, 1}},      // the second folds into a note
        {{{3, 10}, {2, 4}, {2, 2}}, 4, 0, {3, 1, 0}},  // no row left at all
        {{{5, 5}}, 2, 0, {1}},
        {{{3, 10}}, 0, 0, {0}},
        {{}, 10, 0, {}},
    };
    for (const RowsCase &c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " focus " + std::to_string(c.focus));
        EXPECT_EQ(allotRows(c.panels, c.rows, c.focus), c.given);
    }
}

TEST(FitText, CutsOrPadsByCodePoints) {
    EXPECT_EQ(fitText("abc", 5), "abc  ");
    EXPECT_EQ(fitText("abcdef", 3), "abc");
    // Cutting by bytes would split the first block, which alone is three bytes long.
    EXPECT_EQ(fitText("█▁x", 2), "█▁");
    EXPECT_EQ(fitText("", 0), "");
    EXPECT_EQ(textWidth("█ user"), 6u);
}

// A key and the whole state expected after it, so that a key which also changes something else
// fails.
struct KeyCase {
    int key;
    KeyResult result;
    int64_t interval;
    bool paused, perCpu, help;
    std::size_t focus;
};

TEST(Keys, EachKeyChangesTheView) {
    // The code curses uses for Shift-Tab. It is above 255, so it cannot be mistaken for a typed
    // byte.
    constexpr int BackTab = 0541;
    // The expected values are changes from a fresh view with 3 panels and focus on the middle one,
    // so that Tab and BackTab both move without wrapping. A fresh view has a 1 s interval and
    // shows each CPU, which is why 'c' and '1' turn perCpu off.
    const KeyCase cases[] = {
        {'q', KeyResult::Quit, 1000000000, false, true, false, 1},
        {'p', KeyResult::Redraw, 1000000000, true, true, false, 1},
        {'+', KeyResult::IntervalChanged, 2000000000, false, true, false, 1},
        {'-', KeyResult::IntervalChanged, 500000000, false, true, false, 1},
        {'\t', KeyResult::Redraw, 1000000000, false, true, false, 2},
        {BackTab, KeyResult::Redraw, 1000000000, false, true, false, 0},
        {'c', KeyResult::Redraw, 1000000000, false, false, false, 1},
        {'1', KeyResult::Redraw, 1000000000, false, false, false, 1},
        {'?', KeyResult::Redraw, 1000000000, false, true, true, 1},
        {27, KeyResult::Ignored, 1000000000, false, true, false, 1},  // Escape without the key list
        {'x', KeyResult::Ignored, 1000000000, false, true, false, 1},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.key);
        ViewState view;
        view.panelCount = 3;
        view.focus = 1;
        EXPECT_EQ(applyKey(view, c.key, BackTab), c.result);
        EXPECT_EQ(view.intervalNanos, c.interval);
        EXPECT_EQ(view.paused, c.paused);
        EXPECT_EQ(view.perCpu, c.perCpu);
        EXPECT_EQ(view.help, c.help);
        EXPECT_EQ(view.focus, c.focus);
    }
}

TEST(Keys, TabWrapsAndIntervalStopsAtTheEnds) {
    ViewState view;
    view.panelCount = 2;
    view.focus = 1;
    EXPECT_EQ(applyKey(view, '\t', 0541), KeyResult::Redraw);
    EXPECT_EQ(view.focus, 0u);
    // 60 s and 100 ms are the ends of the interval steps. A key that would go past them is ignored
    // and leaves the interval as it is.
    view.intervalNanos = 60000000000;
    EXPECT_EQ(applyKey(view, '+', 0541), KeyResult::Ignored);
    view.intervalNanos = 100000000;
    EXPECT_EQ(applyKey(view, '-', 0541), KeyResult::Ignored);
    view.intervalNanos = 300000000;  // between steps (from --interval)
    EXPECT_EQ(applyKey(view, '+', 0541), KeyResult::IntervalChanged);
    EXPECT_EQ(view.intervalNanos, 500000000);
    // With no panels there is nothing for the focus to wrap around.
    view.panelCount = 0;
    EXPECT_EQ(applyKey(view, '\t', 0541), KeyResult::Ignored);
    // Escape counts only when it has something to close: here it closes the key list, while in the
    // table above it is ignored.
    view.help = true;
    EXPECT_EQ(applyKey(view, 27, 0541), KeyResult::Redraw);
    EXPECT_FALSE(view.help);
}

TEST(Keys, ProcessKeysSortFilterTreeAndDetails) {
    struct Case {
        // The keys are applied in turn to one view; last is the result of the final key alone, the
        // other fields the state after all of them.
        std::vector<int> keys;
        ProcessSort sort;
        std::string filter;
        bool editing, tree, details;
        KeyResult last;
    };
    const SpecialKeys special;  // none: Enter is '\n'
    const Case cases[] = {
        {{'M'}, ProcessSort::Memory, "", false, false, false, KeyResult::Redraw},
        {{'I'}, ProcessSort::Io, "", false, false, false, KeyResult::Redraw},
        {{'N'}, ProcessSort::Pid, "", false, false, false, KeyResult::Redraw},
        {{'M', 'C'}, ProcessSort::Cpu, "", false, false, false, KeyResult::Redraw},
        {{'t'}, ProcessSort::Cpu, "", false, true, false, KeyResult::Redraw},
        {{'t', 't'}, ProcessSort::Cpu, "", false, false, false, KeyResult::Redraw},
        // While the filter is edited, every character is text (q, t, C too).
        {{'/', 'q', 't', 'C'}, ProcessSort::Cpu, "qtC", true, false, false, KeyResult::Redraw},
        {{'/', 'a', 'b', 127}, ProcessSort::Cpu, "a", true, false, false, KeyResult::Redraw},
        {{'/', 'a', 'b', '\n'}, ProcessSort::Cpu, "ab", false, false, false, KeyResult::Redraw},
        {{'/', 'a', 27}, ProcessSort::Cpu, "", false, false, false, KeyResult::Redraw},
        {{'/', 'a', '\n', 27}, ProcessSort::Cpu, "", false, false, false, KeyResult::Redraw},  // Escape clears a kept one
        {{'/', 0xC3, 0xA9, 127}, ProcessSort::Cpu, "", true, false, false, KeyResult::Redraw},  // é, one code point
        {{'\n'}, ProcessSort::Cpu, "", false, false, true, KeyResult::Redraw},
        {{'\n', 27}, ProcessSort::Cpu, "", false, false, false, KeyResult::Redraw},
        {{'\n', '\r'}, ProcessSort::Cpu, "", false, false, false, KeyResult::Redraw},
        {{27}, ProcessSort::Cpu, "", false, false, false, KeyResult::Ignored},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.keys));
        ViewState view;
        // Two rows, so that Enter has a process to show details of. The numbers themselves are not
        // checked.
        view.processes.order = {{1, 1 << 8}, {2, 2 << 8}};
        KeyResult last = KeyResult::Ignored;
        for (int key : c.keys) last = applyKey(view, key, special);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(view.processes.sort, c.sort);
        EXPECT_EQ(view.processes.filter, c.filter);
        EXPECT_EQ(view.processes.editing, c.editing);
        EXPECT_EQ(view.processes.tree, c.tree);
        EXPECT_EQ(view.processes.details, c.details);
        // None of the sequences holds the pause key, so pausing here would mean that a key was
        // taken for another one.
        EXPECT_FALSE(view.paused);
    }
    // Without rows there are no details to open.
    ViewState empty;
    EXPECT_EQ(applyKey(empty, '\n', special), KeyResult::Ignored);
    EXPECT_FALSE(empty.processes.details);
}

TEST(Keys, TheSelectionMovesOverTheRowsAsDrawnAndFollowsItsProcess) {
    SpecialKeys keys;
    // These are curses key codes, all above 255 and so apart from the bytes that can be typed.
    keys.up = 0403;
    keys.down = 0402;
    keys.pageUp = 0523;
    keys.pageDown = 0522;
    keys.home = 0406;
    keys.end = 0550;
    ViewState view;
    ProcessView &p = view.processes;
    // Twenty rows, with row i holding PID 10 + i. The second number is the channel ID, which
    // together with the PID identifies a process.
    for (int64_t pid = 10; pid < 30; ++pid) p.order.push_back({pid, pid << 40});
    p.pageRows = 5;
    struct Step {
        int key;
        int64_t pid;
    };
    // With nothing selected yet, the first Down lands on row 1, PID 11, as if row 0 had been
    // selected. A page is pageRows, so 11 goes to 16. At either end the selection stays put, and
    // the key still asks for a redraw.
    const Step steps[] = {{keys.down, 11}, {keys.down, 12}, {keys.up, 11}, {keys.pageDown, 16}, {keys.pageDown, 21},
                          {keys.end, 29},  {keys.down, 29}, {keys.pageUp, 24}, {keys.home, 10}, {keys.up, 10}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.key);
        EXPECT_EQ(applyKey(view, step.key, keys), KeyResult::Redraw);
        ASSERT_TRUE(p.selected);
        EXPECT_EQ(p.selected->pid, step.pid);
        EXPECT_EQ(p.selected->channelID, step.pid << 40);
    }
    // The rows are drawn again in another order: the selection moves from where its process is.
    p.selected = ProcessKey{20, int64_t(20) << 40};
    // Row 0 is now PID 29 and PID 20 is in row 9, so Down reaches row 10, PID 19.
    std::reverse(p.order.begin(), p.order.end());
    EXPECT_EQ(applyKey(view, keys.down, keys), KeyResult::Redraw);
    EXPECT_EQ(p.selected->pid, 19);
    // Its process gone, the selection moves from the row where it was.
    p.selected = ProcessKey{19, 1};  // same PID, another start: another process
    // Used only when the selected process is not found in the order: Down then goes from row 3 to
    // row 4, and 29 - 4 is PID 25.
    p.selectedRow = 3;
    EXPECT_EQ(applyKey(view, keys.down, keys), KeyResult::Redraw);
    EXPECT_EQ(p.selected->pid, 25);  // row 4 of 29..10
    // Without rows there is nowhere to move, so the key is ignored.
    p.order.clear();
    EXPECT_EQ(applyKey(view, keys.down, keys), KeyResult::Ignored);
}

}  // namespace
}  // namespace korvane_top
