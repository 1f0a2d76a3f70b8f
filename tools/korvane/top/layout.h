// korvane top: the pure pieces of the screen layout (bars, sparklines, panel rows), free of the
// terminal so that tables of cases can test them.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace korvane_top {

// Cells of a bar `width` cells wide given to each part, for parts that are shares of a whole
// (each from 0 to 1; negative or NaN counts as 0; a sum above 1 is scaled down to 1). The cells
// add up to the rounded filled width, shared out by largest remainder, earlier parts first on
// ties, so a bar never overflows and a visible share is never rounded into its neighbour.
std::vector<int> splitBar(const std::vector<double> &shares, int width);

// The values as a sparkline of one character each (the last `width` values when there are more):
// eight block heights scaled to the largest value shown, or the marks "_.:-=+*#" when utf8 is false. A zero
// value is the lowest mark; a missing value (NaN) is a space. The result is at most width
// characters (code points) long.
std::string sparkline(const std::deque<double> &values, std::size_t width, bool utf8);

// The last 60 values of a series, oldest first.
class History {
public:
    static constexpr std::size_t Length = 60;
    void push(double value) {
        values_.push_back(value);
        if (values_.size() > Length) values_.pop_front();
    }
    const std::deque<double> &values() const { return values_; }

private:
    std::deque<double> values_;
};

// What a panel asks for, in rows: its header and the rows it cannot show less than, and all the
// rows it could fill.
struct PanelRows {
    int minimum = 1;
    int wanted = 1;
};

// Rows given to each panel on a screen of `rows` rows, in screen order. The focused panel is
// served first, then the others in order: each gets its minimum when that still fits, otherwise 1
// row for a fold note (0 when not even that fits); rows left over then go, in the same order, to
// panels that want more than their minimum.
std::vector<int> allotRows(const std::vector<PanelRows> &panels, int rows, std::size_t focus);

// The text cut or padded with spaces to exactly width code points.
std::string fitText(const std::string &text, std::size_t width);

// Code points in a UTF-8 text.
std::size_t textWidth(const std::string &text);

}  // namespace korvane_top
