// korvane top: bars, sparklines and panel rows.
#include "layout.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvane_top {

// Gives each share its whole cells and hands the cells still missing to the largest remainders.
// Shares 0.55 and 0.27 over 10 cells fill 8: the whole parts are 5 and 2, and the last cell goes
// to the second share (0.7 against 0.5), giving 5 and 3.
std::vector<int> splitBar(const std::vector<double> &shares, int width) {
    std::vector<int> cells(shares.size(), 0);
    if (width <= 0 || shares.empty()) return cells;
    std::vector<double> clean(shares.size());
    double sum = 0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        const double s = shares[i];
        // Negative, infinite and NaN shares count as nothing, so one bad reading cannot spoil the
        // sum.
        clean[i] = std::isfinite(s) && s > 0 ? s : 0;
        sum += clean[i];
    }
    if (sum <= 0) return cells;
    // Shares adding up to more than 1 are scaled down to fill the bar exactly; smaller sums leave
    // the rest of it empty.
    const double scale = sum > 1 ? 1 / sum : 1;
    const int filled = int(std::lround(std::min(sum, 1.0) * width));
    std::vector<double> remainder(shares.size());
    int given = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const double exact = clean[i] * scale * width;
        cells[i] = int(std::floor(exact));
        remainder[i] = exact - cells[i];
        given += cells[i];
    }
    std::vector<std::size_t> order(clean.size());
    std::iota(order.begin(), order.end(), 0);
    // A stable sort gives ties to the earlier share, so equal inputs draw the same bar each time.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return remainder[a] > remainder[b]; });
    for (std::size_t k = 0; given < filled && k < order.size(); ++k) {
        // A share without a remainder, a zero share above all, must not gain a cell.
        if (remainder[order[k]] <= 0) break;
        ++cells[order[k]];
        ++given;
    }
    // Rounding the filled width up can ask for one cell more than the remainders hold.
    while (given > filled) {
        auto largest = std::max_element(cells.begin(), cells.end());
        --*largest;
        --given;
    }
    return cells;
}

std::string sparkline(const std::deque<double> &values, std::size_t width, bool utf8) {
    static const char *const blocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                          "\u2585", "\u2586", "\u2587", "\u2588"};
    static const char ascii[9] = "_.:-=+*#";
    // Only the newest values that fit are drawn, and the scale below comes from them alone, so an
    // old peak stops flattening the line once it leaves the window.
    const std::size_t first = values.size() > width ? values.size() - width : 0;
    double top = 0;
    for (std::size_t i = first; i < values.size(); ++i)
        if (std::isfinite(values[i])) top = std::max(top, values[i]);
    std::string out;
    for (std::size_t i = first; i < values.size(); ++i) {
        const double v = values[i];
        if (!std::isfinite(v)) {
            out += ' ';
            continue;
        }
        int level = 0;  // 0..7
        // Rounding up and subtracting one puts the peak at 7 and half of it at ceil(4) - 1 = 3.
        // Zero and negative values stay at the lowest mark, while values that are not finite leave
        // a gap.
        if (top > 0 && v > 0) level = std::clamp(int(std::ceil(v / top * 8)) - 1, 0, 7);
        if (utf8) out += blocks[level];
        else out += ascii[level];
    }
    return out;
}

// Two passes, focused panel first: minimums, then extra rows up to what is wanted. With 8 rows,
// minimums 3 and 3, wanted 6 and 4 and the focus on the second, both end with 4.
std::vector<int> allotRows(const std::vector<PanelRows> &panels, int rows, std::size_t focus) {
    std::vector<int> given(panels.size(), 0);
    std::vector<std::size_t> order;
    if (focus < panels.size()) order.push_back(focus);
    for (std::size_t i = 0; i < panels.size(); ++i)
        if (i != focus) order.push_back(i);
    int left = std::max(rows, 0);
    for (std::size_t i : order) {
        const int minimum = std::max(panels[i].minimum, 1);
        // A panel whose minimum does not fit is folded to one row, or gets none when no row is
        // left.
        if (minimum <= left) given[i] = minimum;
        else if (left > 0) given[i] = 1;
        left -= given[i];
    }
    for (std::size_t i : order) {
        if (given[i] < std::max(panels[i].minimum, 1)) continue;  // folded stays folded
        const int more = std::min(std::max(panels[i].wanted - given[i], 0), left);
        given[i] += more;
        left -= more;
    }
    return given;
}

// Counts the bytes that begin a UTF-8 character, taking each character as one column.
std::size_t textWidth(const std::string &text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string fitText(const std::string &text, std::size_t width) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            // Stopping only where a new character begins keeps the last one's continuation bytes,
            // so no character is cut in half.
            if (n == width) break;
            ++n;
        }
        out += text[i];
    }
    // n never exceeds width here, so the unsigned subtraction cannot wrap.
    out.append(width - n, ' ');
    return out;
}

}  // namespace korvane_top
