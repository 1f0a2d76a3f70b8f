// korvane top: panels as lines. Every number is formatted by readings' human units.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "latency_panel.h"
#include "layout.h"
#include "readings/format.h"

namespace korvane_top {

namespace fmt = korvane::readings::format;

namespace {

// Indexed by CpuPart, as are PartLetters and PartLabels below, so the entries of all three must
// stay in the enum's order. A part added to the enum needs an entry in each of them.
const int PartColours[CpuPartCount] = {Green, Blue, Red, Yellow, Magenta, Cyan, White};
const char PartLetters[CpuPartCount + 1] = "unswito";
const char *const PartLabels[CpuPartCount] = {"user", "nice", "system", "iowait", "irq+softirq", "steal", "other"};
// stackPanel picks from these by the state's index modulo 7, a number written out there, so a
// colour added here takes effect once that 7 changes too. The eighth state starts again at Green.
const int StackColours[] = {Green, Cyan, Blue, Magenta, Yellow, Red, White};

// Widths are counted in screen cells by textWidth, not in bytes. Text that is already wide enough
// comes back uncut and pushes later columns to the right; cell() is the variant that cuts.
std::string pad(const std::string &text, std::size_t width, bool right) {
    const std::size_t n = textWidth(text);
    if (n >= width) return text;
    return right ? std::string(width - n, ' ') + text : text + std::string(width - n, ' ');
}

// Takes a string because a block glyph is several bytes in UTF-8, which the repeating constructor
// of std::string cannot do. A count of zero or less gives an empty string.
std::string repeat(const std::string &glyph, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += glyph;
    return out;
}

// A bar of `width` cells: one run per part in its colour and glyph, the rest blank, in brackets.
void appendBar(Line &line, const std::vector<double> &shares, const std::vector<int> &colours,
               const std::vector<std::string> &glyphs, int width) {
    // `width` counts the cells between the brackets, so callers take two more cells off their
    // room. A narrow screen can make their sum zero or negative; the line then stays as it was,
    // without brackets.
    if (width < 1) return;
    // Whole cells per share, in the order of `shares`. `colours` and `glyphs` are read at the same
    // indexes, so both need an entry for each share that gets a cell.
    const std::vector<int> cells = splitBar(shares, width);
    line.push_back({"[", Plain, false});
    int used = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i] == 0) continue;
        line.push_back({repeat(glyphs[i], cells[i]), colours[i], false});
        used += cells[i];
    }
    // The rest is converted to an unsigned count, so this relies on the cells from splitBar adding
    // up to no more than `width`. It also relies on one-cell glyphs, since `used` counts
    // repetitions.
    line.push_back({std::string(std::size_t(width - used), ' ') + "]", Plain, false});
}

// The solid block looks the same for each part, so it serves only where colour tells the parts
// apart. Without colours, or without UTF-8, the part's letter draws the bar instead, and the
// legend shows that same glyph.
std::string blockGlyph(const Style &style, char letter) {
    if (style.utf8 && style.colours) return "\u2588";
    return std::string(1, letter);
}

// Index 0 gives '1', 8 gives '9', 9 gives 'a' and 34 gives 'z'; from 35 on the letters start again
// at 'a', so the result stays a printable character however many states there are.
char stackLetter(std::size_t i) { return char(i < 9 ? '1' + i : 'a' + (i - 9) % 26); }

Line header(const std::string &title) { return {{title, Plain, true}}; }

void cpuPanel(const Model &model, std::size_t width, const Style &style, std::vector<Panel> &out) {
    if (model.cpus.empty()) return;
    Panel panel{"CPU", {}, {}, 1};
    std::vector<int> colours(PartColours, PartColours + CpuPartCount);
    std::vector<std::string> glyphs;
    for (int p = 0; p < CpuPartCount; ++p) glyphs.push_back(blockGlyph(style, PartLetters[p]));
    Line legend = header("CPU");
    for (int p = 0; p < CpuPartCount; ++p)
        legend.push_back({"  " + glyphs[p] + " " + PartLabels[p], PartColours[p], false});
    panel.header.push_back(legend);
    // The columns take 7 + 8 * 8 = 71 cells: the name, seven parts and busy. The part columns
    // appear from 83 cells up. There the text is 73 cells with its two trailing spaces, which
    // leaves a bar of 83 - 73 - 2 = 8. On an 80-cell screen the parts are dropped, the text
    // shrinks to 17 and the bar grows to 61.
    const std::size_t name = 7, column = 8, columns = name + column * (CpuPartCount + 1);
    const bool wide = width >= columns + 12;
    std::string labels = pad("", name, false);
    if (wide)
        for (int p = 0; p < CpuPartCount; ++p) labels += pad(CpuPartNames[p], column, true);
    labels += pad("busy", column, true);
    panel.header.push_back({{labels, Plain, false}});
    for (const CpuRow &row : model.cpus) {
        // The total must be both the first row and named "all". It is drawn bold and is the one
        // row kept when the per-CPU lines are hidden; without it, hiding them leaves the panel
        // with its header alone.
        const bool all = &row == &model.cpus.front() && row.name == "all";
        if (!all && !style.perCpu) continue;
        std::string text = pad(" " + row.name, name, false);
        // A CPU that got no time in the interval shows "-" rather than 0%, which would read as
        // idle. Its bar is drawn from zeros below, so it comes out blank.
        auto share = [&row](double value) { return row.measured ? fmt::percent(value) : std::string("-"); };
        if (wide)
            for (int p = 0; p < CpuPartCount; ++p) text += pad(share(row.parts[p]), column, true);
        text += pad(share(row.busy), column, true) + "  ";
        Line line{{text, Plain, all}};
        const std::vector<double> parts = row.measured ? std::vector<double>(row.parts, row.parts + CpuPartCount)
                                                       : std::vector<double>(CpuPartCount, 0.0);
        // The difference is taken in signed integers because it can fall below zero on a very
        // narrow screen, where appendBar then draws nothing. In size_t it would wrap to a huge
        // width.
        appendBar(line, parts, colours, glyphs, int(width) - int(textWidth(text)) - 2);
        panel.body.push_back(line);
    }
    out.push_back(std::move(panel));
}

// Lines of `first` followed by the units, as many on a line as fit in `width`; each further line
// starts with `indent` spaces. A unit wider than a line has a line of its own (cut at the edge).
std::vector<Line> wrapUnits(Line first, const std::vector<Segment> &units, std::size_t width, std::size_t indent) {
    std::vector<Line> lines{std::move(first)};
    std::size_t used = textWidth(lineText(lines.back()));
    for (const Segment &unit : units) {
        const std::size_t n = textWidth(unit.text);
        // The second condition stops a unit that is wider than the screen from opening one empty
        // line after another: on a line that holds nothing but the indent, the unit goes in
        // whatever its width. It also keeps the first unit beside a heading that is exactly
        // `indent` cells wide, as the callers' title and " pressure" are.
        if (used + n > width && used > indent) {
            lines.push_back({{std::string(indent, ' '), Plain, false}});
            used = indent;
        }
        lines.back().push_back(unit);
        used += n;
    }
    return lines;
}

// The mean of the measured rows' shares: the "all" row shown when the per-CPU lines are hidden.
StackRow meanRow(const Stacks &stacks) {
    // Sized by the legend, not by a row, because a row can carry fewer shares than there are
    // states. A state that a row lacks adds nothing to the sum but still counts in the divisor.
    StackRow mean{"all", std::vector<double>(stacks.legend.size(), 0), false};
    int measured = 0;
    for (const StackRow &row : stacks.rows) {
        // Unmeasured rows are left out of the divisor as well as the sum. With shares of 0.8 and
        // 0.4 and a third row unmeasured, the mean is 1.2 / 2 = 0.6, not 1.2 / 3 = 0.4.
        if (!row.measured) continue;
        ++measured;
        for (std::size_t i = 0; i < row.shares.size() && i < mean.shares.size(); ++i) mean.shares[i] += row.shares[i];
    }
    mean.measured = measured > 0;
    // With no measured row the shares become 0 instead of 0 / 0, and `measured` stays false, so
    // stackPanel prints "-" for them.
    for (double &share : mean.shares) share = measured > 0 ? share / measured : 0;
    return mean;
}

// Frequency residency per policy or idle-state residency per CPU: a stacked bar of the states'
// shares and the shares in figures. The legend is the panel's title line (wrapped when long).
void stackPanel(const std::string &title, const Stacks &stacks, std::size_t width, const Style &style,
                std::vector<Panel> &out) {
    if (stacks.rows.empty()) return;
    Panel panel{title, {}, {}, 1};
    std::vector<int> colours;
    std::vector<std::string> glyphs;
    std::vector<Segment> legend;
    for (std::size_t i = 0; i < stacks.legend.size(); ++i) {
        colours.push_back(StackColours[i % 7]);
        glyphs.push_back(blockGlyph(style, stackLetter(i)));
        legend.push_back({"  " + glyphs.back() + " " + stacks.legend[i], colours.back(), false});
    }
    // The indent is the title's length, so wrapped legend lines begin under the first entry. Each
    // entry brings its own two leading spaces.
    panel.header = wrapUnits(header(title), legend, width, title.size());
    std::vector<StackRow> rows;
    // The rows are copied so that the real ones and the single mean row can go through the same
    // loop below.
    if (style.perCpu) rows = stacks.rows;
    else rows.push_back(meanRow(stacks));
    for (const StackRow &row : rows) {
        const std::string name = pad(" " + row.name, 10, false) + " ";
        std::string shares;
        for (std::size_t i = 0; i < row.shares.size() && i < stacks.legend.size(); ++i)
            shares += "  " + stacks.legend[i] + " " + (row.measured ? fmt::percent(row.shares[i]) : std::string("-"));
        // The bar gives up cells (down to 10) so that the figures fit beside it.
        const int room = int(width) - int(textWidth(name)) - 2 - int(textWidth(shares));
        // The figures come first and the bar takes what is left, at most a third of the screen and
        // 40 cells. With an 11-cell name at width 90 and figures of 50, room is 90 - 11 - 2 - 50 =
        // 27, under the limit of 30, so the bar gets 27. At width 80 with figures of 70, room is
        // -3 and the bar keeps 10. The inner clamp holds the upper limit at 10 or more, which
        // std::clamp needs, since its low bound must not exceed its high one.
        const int barWidth = std::clamp(room, 10, std::clamp(int(width) / 3, 10, 40));
        Line line{{name, Plain, false}};
        appendBar(line, row.measured ? row.shares : std::vector<double>(row.shares.size(), 0.0), colours, glyphs,
                  barWidth);
        line.push_back({shares, Plain, false});
        panel.body.push_back(line);
    }
    out.push_back(std::move(panel));
}

void memoryPanel(const Model &model, std::size_t width, const Style &style, std::vector<Panel> &out) {
    const MemoryModel &m = model.memory;
    if (!m.present) return;
    Panel panel{"Memory", {header("Memory")}, {}, 0};
    // A fifth of the width, shared by the memory and swap bars so that their figures start in the
    // same column: 16 cells on an 80-cell screen, and 10 from 50 cells down.
    const int barWidth = std::clamp(int(width) / 5, 10, 40);
    // The shares below are divided by the total, so a missing or zero total leaves out both the
    // line and its legend. The swap line has the same guard, which also hides it on a host without
    // swap.
    if (m.total && *m.total > 0) {
        const double total = *m.total;
        // A reading that is absent counts as zero here, so the rest of the line can still be
        // drawn. Only `available` is left out altogether when it is absent.
        const double used = m.used.value_or(0), cache = m.buffersCache.value_or(0), free = m.free.value_or(0);
        panel.header.front().push_back({"  " + blockGlyph(style, 'u') + " used", Red, false});
        panel.header.front().push_back({"  " + blockGlyph(style, 'c') + " buffers+cache", Yellow, false});
        panel.header.front().push_back({"  " + blockGlyph(style, 'f') + " free", Green, false});
        Line line{{" mem   ", Plain, false}};
        appendBar(line, {used / total, cache / total, free / total}, {Red, Yellow, Green},
                  {blockGlyph(style, 'u'), blockGlyph(style, 'c'), blockGlyph(style, 'f')}, barWidth);
        // The figures go on as many lines as the width needs; "of" stays with the free memory.
        std::vector<Segment> figures = {{"  used " + fmt::bytes(used), Plain, false},
                                        {"  buf+cache " + fmt::bytes(cache), Plain, false},
                                        {"  free " + fmt::bytes(free) + "  of " + fmt::bytes(total), Plain, false}};
        if (m.available) figures.push_back({"  available " + fmt::bytes(*m.available), Plain, false});
        for (Line &l : wrapUnits(line, figures, width, 5)) panel.body.push_back(std::move(l));
        panel.minimumBody = int(panel.body.size());  // the total is never left out
    }
    if (m.swapTotal && *m.swapTotal > 0) {
        const double total = *m.swapTotal, used = m.swapUsed.value_or(0);
        Line line{{" swap  ", Plain, false}};
        appendBar(line, {used / total}, {Red}, {blockGlyph(style, 'u')}, barWidth);
        line.push_back({"  used " + fmt::bytes(used) + "  of " + fmt::bytes(total), Plain, false});
        panel.body.push_back(line);
    }
    if (!m.pressure.empty()) {
        std::vector<Segment> resources;
        for (const Pressure &p : m.pressure)
            resources.push_back({"   " + p.resource + " some " + fmt::percent(p.some) + " full " + fmt::percent(p.full),
                                 Plain, false});
        // The indent of 9 is the width of " pressure", so further lines start under the first
        // resource. Each resource is one segment and therefore stays whole when the line wraps.
        for (Line &l : wrapUnits({{" pressure", Plain, false}}, resources, width, 9)) panel.body.push_back(std::move(l));
    }
    // Reached with 0 when there was no memory total to show. One row is then asked for, if swap or
    // pressure gave any, so the panel does not count as complete with its header alone.
    if (panel.minimumBody == 0) panel.minimumBody = int(std::min<std::size_t>(panel.body.size(), 1));
    out.push_back(std::move(panel));
}

// The history counts as well as the present readings, so a device that falls quiet keeps its line
// until its last non-zero value has left the history. Otherwise lines would come and go with each
// pause in traffic. The row's history pointer must be set, as it is followed without a check.
bool active(const RateRow &row) {
    for (double v : row.history->values())
        if (v > 0) return true;
    auto on = [](const Number &n) { return n && *n > 0; };
    return on(row.first) || on(row.second) || on(row.firstOps) || on(row.secondOps) || on(row.busy);
}

void ratePanel(const std::string &title, const std::vector<RateRow> &rows, bool storage, std::size_t width,
               const Style &style, std::vector<Panel> &out) {
    if (rows.empty()) return;
    Panel panel{title, {}, {}, 0};
    const std::size_t name = 12, column = 13;
    std::string labels = pad(title, name, false) + pad(storage ? "read/s" : "rx/s", column, true) +
                         pad(storage ? "write/s" : "tx/s", column, true);
    if (storage) labels += pad("ops/s", column, true) + pad("busy", 8, true);
    else labels += pad("pkt/s", column, true);
    labels += "  last 60 intervals";
    panel.header.push_back({{labels, Plain, true}});
    std::size_t idle = 0;
    for (const RateRow &row : rows) {
        if (!active(row)) {
            ++idle;
            continue;
        }
        std::string text = pad(" " + row.name, name, false) + pad(fmt::rate(row.first, "B"), column, true) +
                           pad(fmt::rate(row.second, "B"), column, true);
        Number ops;
        // The sum stays unset when neither direction has a reading, which keeps "no reading" apart
        // from a rate of zero. If one of them is present, the other counts as 0.
        if (row.firstOps || row.secondOps) ops = row.firstOps.value_or(0) + row.secondOps.value_or(0);
        text += pad(storage ? fmt::rate(ops, "") : fmt::rate(ops, "packets"), column, true);
        if (storage) text += pad(fmt::percent(row.busy), 8, true);
        text += "  ";
        // Both operands are unsigned, so the comparison comes first; a text wider than the screen
        // gives no room rather than a wrapped, huge one. energyPanel and histogramPanel do the
        // same.
        const std::size_t room = width > textWidth(text) ? width - textWidth(text) : 0;
        panel.body.push_back({{text, Plain, false},
                              {sparkline(row.history->values(), std::min(room, History::Length), style.utf8), Cyan, false}});
    }
    if (idle > 0)
        panel.body.push_back({{" " + std::to_string(idle) + (idle == 1 ? " idle device" : " idle devices") +
                                   " not shown",
                               Plain, false}});
    // One body line is certain by now: `rows` was not empty, and each row either added a line or
    // raised `idle`, which adds the closing line.
    panel.minimumBody = 1;
    out.push_back(std::move(panel));
}

void energyPanel(const Model &model, std::size_t width, const Style &style, std::vector<Panel> &out) {
    if (model.energy.empty()) return;
    Panel panel{"Energy", {header("Energy")}, {}, 1};
    for (const EnergyRow &row : model.energy) {
        // The name gets 28 cells here against 12 in ratePanel. Rows are listed whether or not they
        // drew power; there is no count of idle ones.
        const std::string text = pad(" " + row.name, 28, false) + pad(fmt::value(row.watts, "W"), 10, true) + "  ";
        const std::size_t room = width > textWidth(text) ? width - textWidth(text) : 0;
        panel.body.push_back({{text, Plain, false},
                              {sparkline(row.history->values(), std::min(room, History::Length), style.utf8), Yellow, false}});
    }
    out.push_back(std::move(panel));
}

void histogramPanel(const Model &model, std::size_t width, const Style &style, std::vector<Panel> &out) {
    if (model.histograms.empty()) return;
    Panel panel{"Histograms", {header("Histograms  (last interval: bucket distribution, p50, p99)")}, {}, 1};
    for (const HistogramRow &row : model.histograms) {
        std::string count = row.count ? std::to_string(std::llround(*row.count)) : std::string("-");
        panel.body.push_back({{" " + row.name + "   count " + count + "   p50 " + fmt::value(row.p50, row.baseUnit) +
                                   "   p99 " + fmt::value(row.p99, row.baseUnit),
                               Plain, false}});
        // The buckets from the first to the last that counted, one column each.
        std::size_t first = row.hits.size(), last = 0;
        // Finds the span of buckets with hits. For hits 0 0 3 5 0 it gives first 2 and last 3. For
        // 0 0 0, first keeps its starting value 3 and last stays 0, so the check below skips the
        // sparkline and only the line with count and percentiles remains. Empty buckets inside the
        // span are kept, so the columns stay in bucket order.
        for (std::size_t i = 0; i < row.hits.size(); ++i)
            if (row.hits[i] > 0) first = std::min(first, i), last = i;
        if (first > last) continue;
        // Appended in place: gcc 12 at -O3 warns falsely (-Wrestrict) about a literal plus a temporary.
        std::string from(3, ' '), to(1, ' ');
        // Bounds are stored as upper bounds, so a bucket's lower edge is the upper bound of the
        // one before it, and the first bucket starts at 0. `upperBounds` is read at the indexes of
        // `hits` and must run parallel to it.
        from += first == 0 ? std::string("0") : fmt::value(row.upperBounds[first - 1], row.baseUnit);
        from += ' ';
        to += fmt::value(row.upperBounds[last], row.baseUnit);
        const std::size_t room = width > textWidth(from) + textWidth(to) ? width - textWidth(from) - textWidth(to) : 0;
        // Copies first to last inclusive, hence the + 1 on the end. When there are more buckets
        // than cells, the loop after it drops the low ones. The label on the left still names the
        // start of the whole span.
        std::deque<double> hits(row.hits.begin() + long(first), row.hits.begin() + long(last) + 1);
        while (hits.size() > room && room > 0) hits.pop_front();  // keep the slow end in view
        panel.body.push_back({{from, Plain, false}, {sparkline(hits, room, style.utf8), Magenta, false}, {to, Plain, false}});
    }
    out.push_back(std::move(panel));
}

// `width` is the limit for what this call adds: the count starts at 0 and ignores segments already
// in `into`, so callers pass an empty line. The segment that crosses the edge is cut to the cells
// that are left and the rest are dropped, which keeps a screen line from running past the last
// column.
void appendFitted(Line &into, const Line &line, std::size_t width) {
    std::size_t used = 0;
    for (const Segment &s : line) {
        if (used >= width) break;
        const std::size_t n = textWidth(s.text);
        if (used + n <= width) {
            into.push_back(s);
            used += n;
        } else {
            into.push_back({fitText(s.text, width - used), s.colour, s.bold});
            used = width;
        }
    }
}

std::string wholeNumber(const Number &n) { return n ? std::to_string(std::llround(*n)) : std::string("-"); }

// A share of one CPU: "12.3%", "250%" from ten CPUs' worth up (six cells).
std::string cpuShare(const Number &share) {
    // A share of 1 is one whole CPU, so a process with many threads can pass 1. At 12.34 this
    // prints "1234%", which fits the six cells of the CPU% column where a decimal would not.
    if (share && *share >= 10) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f%%", *share * 100);
        return text;
    }
    return fmt::percent(share);
}

// Also used for rates: the cell leaves out "per second" because the column's label already says
// "/s".
std::string orNumber(const Number &n) { return n ? fmt::bytes(*n) : std::string("-"); }

// Text from /proc as the screen can show it: a control character (a newline in a command name)
// or a byte that is no part of UTF-8 becomes '?', so every code point takes one cell.
std::string printable(const std::string &text) {
    // Most command lines are plain ASCII, so they are returned after one scan without being
    // rebuilt. The test leaves out 0x7f (DEL) as well as everything below the space.
    bool plain = true;
    for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x7f;
    if (plain) return text;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the sequence. A continuation byte (0x80 to 0xBF) or a
        // byte from 0xF8 up cannot start one and gets 0, which makes it invalid in the next line.
        const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // The length is checked against the end of the text first, so the loop below does not read
        // past a sequence that was cut off. Lead bytes 0xC0 and 0xC1 are refused because they
        // could only begin an overlong form of an ASCII character, which would let a control
        // character through in two bytes.
        bool valid = length > 0 && i + length <= text.size() && (length == 1 || c >= 0xC2);
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) valid = false;  // C1 controls
        if (!valid) {
            out += '?';
            ++i;
            continue;
        }
        out += length == 1 && (c < 0x20 || c == 0x7f) ? std::string("?") : text.substr(i, length);
        i += length;
    }
    return out;
}

// A process without a command line, such as a kernel thread, shows its short name in brackets, as
// ps does. The text is made printable here, so callers can measure and cut the result directly.
std::string commandOf(const korvane::readings::ProcessActivity &p) {
    return printable(p.commandLine.empty() ? "[" + p.comm + "]" : p.commandLine);
}

std::string userOf(const korvane::readings::ProcessActivity &p) {
    if (!p.userName.empty()) return printable(p.userName);
    return wholeNumber(p.uid);
}

struct ProcessColumn {
    const char *label;
    std::size_t width;
    bool right;
    int gives;           // the order in which narrow screens drop it (0: never)
    int sort;            // the ProcessSort it shows, or -1
};
// The position in this table is the column number that processCell switches on, so moving or
// adding an entry means changing its cases too. READ/s and WRITE/s share a rank in `gives` and a
// sort, so they are dropped together and both are marked when sorting by I/O.
const ProcessColumn ProcessColumns[] = {
    {"PID", 7, true, 0, int(ProcessSort::Pid)},       {"USER", 8, false, 4, -1},
    {"CPU%", 6, true, 0, int(ProcessSort::Cpu)},      {"RES", 8, true, 3, int(ProcessSort::Memory)},
    {"READ/s", 9, true, 1, int(ProcessSort::Io)},     {"WRITE/s", 9, true, 1, int(ProcessSort::Io)},
    {"THR", 4, true, 2, -1},                          {"S", 1, false, 0, -1},
};
constexpr std::size_t ProcessColumnCount = std::size(ProcessColumns);
constexpr std::size_t CommandMinimum = 12;

std::string processCell(const korvane::readings::ProcessActivity &p, std::size_t column) {
    switch (column) {
    case 0: return std::to_string(p.pid);
    case 1: return userOf(p);
    case 2: return cpuShare(p.cpu);
    case 3: return orNumber(p.resident);
    case 4: return orNumber(p.readRate);
    case 5: return orNumber(p.writeRate);
    case 6: return wholeNumber(p.threads);
    default: return p.state ? std::string(1, p.state) : std::string("-");
    }
}

// Cut to `width` and padded on the left (right-aligned) or the right.
std::string cell(const std::string &text, std::size_t width, bool right) {
    // Unlike pad, this keeps a long value from shifting the columns after it, which is what holds
    // the process table in line.
    if (textWidth(text) >= width) return fitText(text, width);
    return pad(text, width, right);
}

std::string duration(double seconds) {
    // Rounding comes before the split into fields, so 59.6 seconds gives 00:01:00 and not a
    // seconds field of 60. With days, 90061 seconds gives "1d 01:01:01".
    const long long total = std::llround(seconds);
    char text[48];
    if (total >= 86400)
        std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", total / 86400, total / 3600 % 24, total / 60 % 60,
                      total % 60);
    else std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

}  // namespace

// `total` is the number of processes before filtering and serves the count in the title ("3 of 120
// processes"). `selected` is an index into `rows`; any value past the end means that no row is
// selected. The rows point at their processes, so the model behind them must still be alive.
Panel processPanel(const std::vector<ProcessRow> &rows, std::size_t total, std::size_t selected, std::size_t width,
                   const Style &style, const ProcessView &view) {
    Panel panel{"Processes", {}, {}, 1};
    std::string counts = rows.size() == total ? std::to_string(total) + (total == 1 ? " process" : " processes")
                                              : std::to_string(rows.size()) + " of " + std::to_string(total) + " processes";
    Line title = header("Processes");
    title.push_back({"  " + counts + "  by " + sortKey(view.sort) + (view.tree ? "  tree" : ""), Plain, false});
    if (view.editing) title.push_back({"  filter: " + view.filter + "_  (Enter keeps, Esc clears)", Yellow, true});
    else if (!view.filter.empty()) title.push_back({"  filter: " + view.filter + "  (Esc clears)", Yellow, false});
    else title.push_back({"   C M I N sort  t tree  / filter  Enter details", Plain, false});
    panel.header.push_back(title);

    // Columns give way, in their order, until the command has room.
    bool shown[ProcessColumnCount];
    std::size_t used = 0;
    for (std::size_t c = 0; c < ProcessColumnCount; ++c) {
        shown[c] = true;
        used += ProcessColumns[c].width + 1;
    }
    // All columns with their gaps take 60 cells, so from 72 cells up nothing is dropped. At 70 the
    // first rank goes, both I/O columns with 20 cells, and 40 + 12 fits. THR, RES and USER follow
    // in that order on narrower screens. PID, CPU% and S have rank 0, which the loop does not
    // visit, and together keep 17 cells.
    for (int gives = 1; gives <= 4 && used + CommandMinimum > width; ++gives)
        for (std::size_t c = 0; c < ProcessColumnCount; ++c)
            if (ProcessColumns[c].gives == gives && shown[c]) {
                shown[c] = false;
                used -= ProcessColumns[c].width + 1;
            }
    const std::string down = style.utf8 ? "\u25bc" : "*", up = style.utf8 ? "\u25b2" : "*";
    Line labels;
    for (std::size_t c = 0; c < ProcessColumnCount; ++c) {
        if (!shown[c]) continue;
        const ProcessColumn &column = ProcessColumns[c];
        const bool sorted = column.sort == int(view.sort);
        const std::string label = std::string(column.label) + (sorted ? (view.sort == ProcessSort::Pid ? up : down) : "");
        // The label goes through the same cell() with the same width and gap as the values below
        // it, so heading and column line up even with the sort mark added.
        labels.push_back({cell(label, column.width, column.right) + " ", sorted ? Cyan : Plain, true});
    }
    labels.push_back({"COMMAND", Plain, true});
    panel.header.push_back(labels);

    const std::size_t room = width > used ? width - used : 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const korvane::readings::ProcessActivity &p = *rows[r].process;
        std::string text;
        for (std::size_t c = 0; c < ProcessColumnCount; ++c)
            if (shown[c]) text += cell(processCell(p, c), ProcessColumns[c].width, ProcessColumns[c].right) + " ";
        const std::string command = rows[r].branch + commandOf(p);
        if (r == selected) {
            text += fitText(command, room);
            panel.body.push_back({{text, Plain, false, true}});
        } else {
            // Cut at the last column, with no padding after.
            text += textWidth(command) > room ? fitText(command, room) : command;
            panel.body.push_back({{text, Plain, false}});
        }
    }
    // composeScreen scrolls the body by this index. It is left at its default when nothing is
    // selected, so the list then starts at its first row.
    if (selected < rows.size()) panel.keepInView = selected;
    panel.minimumBody = rows.empty() ? 0 : 1;
    return panel;
}

std::vector<Line> processDetails(const korvane::readings::ProcessActivity &p, std::size_t width) {
    std::vector<Line> lines;
    lines.push_back({{"Process " + std::to_string(p.pid) + "  " + printable(p.comm), Plain, true},
                     {"   (Enter or Esc closes)", Plain, false}});
    const std::size_t label = 16;
    auto field = [&](const std::string &name, const std::string &value) {
        // Long values (the command line) go on as many lines as they need.
        const std::size_t room = width > label + 2 ? width - label - 1 : 1;
        std::vector<std::size_t> starts;  // the byte where each code point starts
        // Bytes of the form 10xxxxxx continue a code point and are skipped. Cutting at the
        // recorded starts means that a character of several bytes is not split between two lines.
        for (std::size_t i = 0; i < value.size(); ++i)
            if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) starts.push_back(i);
        std::size_t at = 0;
        // The body runs before the test so that an empty value still gets its labelled line. Later
        // lines of a long value have a blank label, which keeps them aligned under the first.
        do {
            const std::size_t from = at < starts.size() ? starts[at] : value.size();
            const std::size_t to = at + room < starts.size() ? starts[at + room] : value.size();
            lines.push_back({{pad(at == 0 ? " " + name : std::string(), label, false) + " " + value.substr(from, to - from),
                              Plain, false}});
            at += room;
        } while (at < starts.size());
    };
    field("command line", commandOf(p));
    field("user", userOf(p) + (p.uid ? " (uid " + wholeNumber(p.uid) + ")" : std::string()));
    field("state", std::string(p.state ? std::string(1, p.state) : "-") + "    parent " + wholeNumber(p.parent) +
                       "    threads " + wholeNumber(p.threads) + "    descriptors " + wholeNumber(p.descriptors));
    field("started", p.startTime ? duration(*p.startTime) + " after boot" : std::string("-"));
    field("cpu", cpuShare(p.cpu) + " of one CPU (user " + cpuShare(p.user) + ", system " + cpuShare(p.system) + "); " +
                     fmt::value(p.cpuSeconds, "s") + " in all");
    field("memory", "resident " + orNumber(p.resident) + ", virtual " + orNumber(p.virtualSize) + ", swap " +
                        orNumber(p.swap));
    field("io", "read " + fmt::rate(p.readRate, "B") + ", write " + fmt::rate(p.writeRate, "B") + "; " +
                    orNumber(p.bytesRead) + " read, " + orNumber(p.bytesWritten) + " written in all");
    field("events", "faults " + fmt::fixed(p.minorFaultRate, 1) + "/s minor, " + fmt::fixed(p.majorFaultRate, 1) +
                        "/s major; context switches " + fmt::fixed(p.switchRate, 1) + "/s");
    field("cgroup", p.cgroup.empty() ? std::string("-") : printable(p.cgroup));
    return lines;
}

std::string lineText(const Line &line) {
    std::string out;
    for (const Segment &s : line) out += s.text;
    return out;
}

namespace {

// The process panel of the rows, with the selection resolved: the selected process's row, else
// the row where the selection was; none without rows.
struct ProcessRows {
    // The default of `selected` is the largest size_t. It fails any "selected < rows.size()" test,
    // so an empty list needs no flag of its own.
    std::vector<ProcessRow> rows;
    std::size_t selected = std::size_t(-1);
};
ProcessRows resolveRows(const Model &model, const ProcessView &view, bool utf8) {
    ProcessRows out;
    out.rows = processRows(model.processes, view.sort, view.filter, view.tree, utf8);
    if (out.rows.empty()) return out;
    // The old row number is the fallback when the selected process has ended or is filtered out:
    // the selection moves to whatever now stands there, or to the last row when the list got
    // shorter.
    out.selected = std::min(view.selectedRow, out.rows.size() - 1);
    // The process is looked up again on each call because the sort can move it between intervals.
    // The channel is compared along with the pid, since the system can give a pid to a new process
    // after the old one ends.
    if (view.selected)
        for (std::size_t i = 0; i < out.rows.size(); ++i)
            if (out.rows[i].process->pid == view.selected->pid && out.rows[i].process->channelID == view.selected->channelID)
                out.selected = i;
    return out;
}

// Every panel but the process panel.
std::vector<Panel> hostPanels(const Model &model, std::size_t width, const Style &style) {
    // The order here is the order on the screen and the meaning of the focus index. A panel
    // without data adds nothing, so the same index can mean another panel after the next interval.
    std::vector<Panel> panels;
    cpuPanel(model, width, style, panels);
    stackPanel("CPU frequency", model.frequency, width, style, panels);
    stackPanel("CPU idle", model.idle, width, style, panels);
    memoryPanel(model, width, style, panels);
    ratePanel("Network", model.network, false, width, style, panels);
    ratePanel("Storage", model.storage, true, width, style, panels);
    latencyPanel(model, width, style, panels);
    energyPanel(model, width, style, panels);
    histogramPanel(model, width, style, panels);
    return panels;
}

}  // namespace

std::vector<Panel> renderPanels(const Model &model, std::size_t width, const Style &style, const ProcessView &processes) {
    std::vector<Panel> panels = hostPanels(model, width, style);
    // Tests the model's processes, not the filtered rows. A filter that matches nothing therefore
    // keeps the panel, whose title is where the filter is shown.
    if (!model.processes.empty()) {
        const ProcessRows rows = resolveRows(model, processes, style.utf8);
        panels.push_back(processPanel(rows.rows, model.processes.size(), rows.selected, width, style, processes));
    }
    return panels;
}

std::vector<Line> composeScreen(const std::vector<Panel> &panels, const std::string &title, int rows,
                                std::size_t width, std::size_t focus, std::vector<int> *shownBody) {
    std::vector<Line> screen;
    // Done before the early return, so the caller gets one entry per panel even when nothing can
    // be drawn. Folded panels keep their 0.
    if (shownBody != nullptr) shownBody->assign(panels.size(), 0);
    if (rows <= 0 || width == 0) return screen;
    Line first;
    appendFitted(first, {{title, Plain, true}}, width);
    screen.push_back(first);
    std::vector<PanelRows> asks;
    for (const Panel &p : panels) {
        const int head = int(p.header.size());
        // A blank line separates panels.
        asks.push_back({1 + head + p.minimumBody, 1 + head + int(p.body.size())});
    }
    // One row is already taken by the title. `asks` and `given` run parallel to `panels`.
    std::vector<int> given = allotRows(asks, rows - 1, focus);
    // Panels left without a row are named on the last row instead.
    std::string left;
    // The closing note needs a row of its own, so the rows are shared out again with one fewer.
    // The names are collected from this second result, because the lost row can push out a further
    // panel.
    if (std::find(given.begin(), given.end(), 0) != given.end() && rows >= 2) {
        given = allotRows(asks, rows - 2, focus);
        for (std::size_t i = 0; i < panels.size(); ++i)
            if (given[i] == 0) left += (left.empty() ? "" : ", ") + panels[i].name;
    }
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const Panel &p = panels[i];
        const int rowsGiven = given[i];
        if (rowsGiven == 0) continue;
        // A panel given rows, but fewer than its minimum, shrinks to one line that says how many
        // it needs. From here on, rowsGiven covers the blank line, the whole header and
        // minimumBody, so bodyRows cannot be negative.
        if (rowsGiven < asks[i].minimum) {
            Line note;
            appendFitted(note,
                         {{"[" + p.name + "] folded: needs " + std::to_string(asks[i].minimum) +
                               " rows; enlarge or press Tab",
                           Plain, i == focus}},
                         width);
            screen.push_back(note);
            continue;
        }
        screen.push_back({});
        std::vector<Line> lines(p.header);
        const int bodyRows = rowsGiven - 1 - int(p.header.size());
        const int hidden = int(p.body.size()) - bodyRows;
        // The last row notes what is left out, unless it is one the panel cannot do without.
        const bool note = hidden > 0 && bodyRows > p.minimumBody;
        // The note takes the place of a body line. With 20 body lines and bodyRows 7, hidden is
        // 13, 6 lines are shown, and the note reports 13 + 1 = 14, which adds up to 20 again.
        const std::size_t shown = std::size_t(std::max(note ? bodyRows - 1 : bodyRows, 0));
        // The rows end at the line to keep in view when it is below them.
        const std::size_t start = p.keepInView < p.body.size() && p.keepInView >= shown && shown > 0
                                      ? p.keepInView - shown + 1
                                      : 0;
        for (std::size_t k = 0; k < shown && start + k < p.body.size(); ++k) lines.push_back(p.body[start + k]);
        if (note) lines.push_back({{" ... " + std::to_string(hidden + 1) + " more lines (enlarge the terminal)", Plain, false}});
        if (shownBody != nullptr) (*shownBody)[i] = int(shown);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            Line fitted;
            Line line = lines[k];
            // The focus mark goes in before the line is fitted, so a full header line loses two
            // cells at its right end instead of running over the edge.
            if (k == 0 && i == focus) line.insert(line.begin(), Segment{"> ", Plain, true});
            appendFitted(fitted, line, width);
            screen.push_back(fitted);
        }
    }
    if (!left.empty()) {
        Line note;
        appendFitted(note, {{"[" + left + "] folded: no room; enlarge the terminal or press Tab", Plain, false}}, width);
        screen.push_back(note);
    }
    return screen;
}

std::string intervalText(int64_t nanos) {
    char text[32];
    // Whole seconds print as "1s" or "10s", anything else in milliseconds: 1500000000 gives
    // "1500ms". What lies below a millisecond is cut off.
    if (nanos % 1000000000 == 0) std::snprintf(text, sizeof text, "%llds", (long long)(nanos / 1000000000));
    else std::snprintf(text, sizeof text, "%lldms", (long long)(nanos / 1000000));
    return text;
}

ViewScreen viewScreen(const Model *model, const ViewState &view, const std::string &clock, int rows,
                      std::size_t columns, bool utf8, bool colours) {
    const Playback &play = view.playback;
    std::string title;
    if (play.on) {
        // "korvane top  at 2027-01-01 03:00:05 UTC, recorded, paused  interval 1s ..."
        title = "korvane top  at " + clock + ", recorded, " +
                (play.playing ? "playing" + (play.speed == 1 ? std::string() : " " + std::to_string(play.speed) + "x")
                              : std::string("paused")) +
                "  interval " + intervalText(view.intervalNanos) + "   [ ] step  space play  g go to  ? keys  q quit";
    } else {
        title = "korvane top  " + clock + "  interval " + intervalText(view.intervalNanos);
        if (view.paused) title += "  PAUSED (p resumes)";
        title += "   Tab panel  ? keys  q quit";
    }
    // The playback's status, or the time to go to being typed, takes the last row.
    if (play.on && (!play.status.empty() || play.jumping) && rows >= 2) {
        // The screen is drawn by calling this function again with one row fewer. Both triggers are
        // cleared in the copy, so the condition above is false in the inner call and the recursion
        // goes one level deep.
        ViewState rest = view;
        rest.playback.status.clear();
        rest.playback.jumping = false;
        ViewScreen screen = viewScreen(model, rest, clock, rows - 1, columns, utf8, colours);
        Line status;
        if (play.jumping)
            appendFitted(status, {{"go to: " + play.jumpText + "_  (as --at: 3m ago, 03:00, 2027-01-01 03:00; Enter goes, Esc cancels)", Yellow, true}}, columns);
        else appendFitted(status, {{play.status, Yellow, true}}, columns);
        // The inner screen can be shorter than its rows. Filling it up with empty lines puts the
        // status on the last row of the terminal instead of right below the content.
        screen.lines.resize(std::size_t(rows - 1));
        screen.lines.push_back(status);
        return screen;
    }
    const ProcessView &pv = view.processes;
    ViewScreen screen;
    std::vector<Panel> panels;
    ProcessRows processes;
    const Style style{utf8, colours, view.perCpu};
    if (model) {
        // Resolved here and not through renderPanels because the rows are needed twice: for the
        // panel, and for the order and selection that noteScreen carries over to the next key
        // press.
        processes = resolveRows(*model, pv, utf8);
        for (const ProcessRow &row : processes.rows)
            screen.order.push_back(ProcessKey{row.process->pid, row.process->channelID});
        if (processes.selected < processes.rows.size()) {
            screen.selected = screen.order[processes.selected];
            screen.selectedRow = processes.selected;
        }
    }
    if (model && pv.details && screen.selected) {
        // The details take the screen below the title while they are open. The process is the
        // one selected; when it has ended, a note says so.
        const korvane::readings::ProcessActivity *shown = nullptr;
        // The process asked for comes before the resolved one. When it has ended, screen.selected
        // already names a neighbouring row, and using that would silently switch the details to
        // another process.
        const ProcessKey key = pv.selected.value_or(*screen.selected);
        for (const auto &p : model->processes)
            if (p.pid == key.pid && p.channelID == key.channelID) shown = &p;
        std::vector<Line> lines;
        if (shown != nullptr) lines = processDetails(*shown, columns);
        else lines.push_back({{"Process " + std::to_string(key.pid) + " has ended   (Enter or Esc closes)", Plain, true}});
        // With no panels, composeScreen returns just the fitted title, or nothing when there are
        // no rows or columns. The loop below then adds detail lines until the rows run out.
        screen.lines = composeScreen({}, title, rows, columns, 0);
        for (const Line &line : lines) {
            if (int(screen.lines.size()) >= rows) break;
            Line fitted;
            appendFitted(fitted, line, columns);
            screen.lines.push_back(fitted);
        }
        // The selection stays on the process whose details these are.
        screen.selected = key;
        return screen;
    }
    if (model) {
        panels = hostPanels(*model, columns, style);
        if (!model->processes.empty())
            panels.push_back(processPanel(processes.rows, model->processes.size(), processes.selected, columns, style, pv));
    }
    // The number of panels can drop from one interval to the next, so a focus past the end falls
    // back to the first panel.
    const std::size_t focus = view.focus < panels.size() ? view.focus : 0;
    std::vector<int> shownBody;
    screen.lines = composeScreen(panels, title, rows, columns, focus, &shownBody);
    screen.panelCount = panels.size();
    // The process panel is pushed last, so the last entry of shownBody is its own. At least 1 is
    // reported even when the panel is folded, so that paging still moves the selection.
    if (!panels.empty() && panels.back().name == "Processes") screen.pageRows = std::max(shownBody.back(), 1);
    if (!model && rows >= 2) {
        Line note;
        appendFitted(note, {{" sampling: the first readings come after one interval", Plain, false}}, columns);
        screen.lines.push_back(note);
    }
    return screen;
}

// viewScreen leaves the view untouched and reports what it resolved; this writes it back and is to
// be called after drawing, so that the next key acts on the rows the user sees.
void noteScreen(ViewState &view, const ViewScreen &screen) {
    view.panelCount = screen.panelCount;
    if (view.focus >= screen.panelCount) view.focus = 0;
    ProcessView &p = view.processes;
    p.order = screen.order;
    p.pageRows = screen.pageRows;
    // With no row to select, as when a filter matches nothing, the old selection is kept, so the
    // same process is found again once the filter is cleared.
    if (screen.selected) {
        p.selected = screen.selected;
        p.selectedRow = screen.selectedRow;
    }
}

// Two full lists, because some keys differ in meaning: + and - change the playback speed in a
// recording but the interval in a live view, and stepping and going to a time exist only for a
// recording.
std::vector<std::string> helpLines(bool recorded) {
    if (recorded)
        return {"Keys (a recording)",
                "  q        quit",
                "  [ Left   one interval back",
                "  ] Right  one interval forward",
                "  space p  play / pause",
                "  + / -    play faster / slower",
                "  g        go to a time (as --at)",
                "  Tab      next panel (it gets room first)",
                "  c or 1   show / hide the per-CPU lines",
                "  C M I N  sort processes by CPU, memory, I/O, PID",
                "  t        process tree by parent",
                "  /        filter by name (Enter keeps, Esc clears)",
                "  Up Down  select a process (PgUp PgDn Home End)",
                "  Enter    the selected process's details",
                "  ?        show / hide this list"};
    return {"Keys",
            "  q        quit",
            "  p        pause / resume",
            "  + / -    longer / shorter interval",
            "  Tab      next panel (it gets room first)",
            "  c or 1   show / hide the per-CPU lines",
            "  C M I N  sort processes by CPU, memory, I/O, PID",
            "  t        process tree by parent",
            "  /        filter by name (Enter keeps, Esc clears)",
            "  Up Down  select a process (PgUp PgDn Home End)",
            "  Enter    the selected process's details",
            "  ?        show / hide this list"};
}

}  // namespace korvane_top
