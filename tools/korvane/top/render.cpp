// korvane top: panels as lines. Every number is formatted by readings' human units.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "layout.h"
#include "readings/format.h"

namespace korvane_top {

namespace fmt = korvane::readings::format;

namespace {

const int PartColours[CpuPartCount] = {Green, Blue, Red, Yellow, Magenta, Cyan, White};
const char PartLetters[CpuPartCount + 1] = "unswito";
const char *const PartLabels[CpuPartCount] = {"user", "nice", "system", "iowait", "irq+softirq", "steal", "other"};
const int StackColours[] = {Green, Cyan, Blue, Magenta, Yellow, Red, White};

std::string pad(const std::string &text, std::size_t width, bool right) {
    const std::size_t n = textWidth(text);
    if (n >= width) return text;
    return right ? std::string(width - n, ' ') + text : text + std::string(width - n, ' ');
}

std::string repeat(const std::string &glyph, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += glyph;
    return out;
}

// A bar of `width` cells: one run per part in its colour and glyph, the rest blank, in brackets.
void appendBar(Line &line, const std::vector<double> &shares, const std::vector<int> &colours,
               const std::vector<std::string> &glyphs, int width) {
    if (width < 1) return;
    const std::vector<int> cells = splitBar(shares, width);
    line.push_back({"[", Plain, false});
    int used = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i] == 0) continue;
        line.push_back({repeat(glyphs[i], cells[i]), colours[i], false});
        used += cells[i];
    }
    line.push_back({std::string(std::size_t(width - used), ' ') + "]", Plain, false});
}

std::string blockGlyph(const Style &style, char letter) {
    if (style.utf8 && style.colours) return "\u2588";
    return std::string(1, letter);
}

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
    const std::size_t name = 7, column = 8, columns = name + column * (CpuPartCount + 1);
    const bool wide = width >= columns + 12;
    std::string labels = pad("", name, false);
    if (wide)
        for (int p = 0; p < CpuPartCount; ++p) labels += pad(CpuPartNames[p], column, true);
    labels += pad("busy", column, true);
    panel.header.push_back({{labels, Plain, false}});
    for (const CpuRow &row : model.cpus) {
        const bool all = &row == &model.cpus.front() && row.name == "all";
        if (!all && !style.perCpu) continue;
        std::string text = pad(" " + row.name, name, false);
        auto share = [&row](double value) { return row.measured ? fmt::percent(value) : std::string("-"); };
        if (wide)
            for (int p = 0; p < CpuPartCount; ++p) text += pad(share(row.parts[p]), column, true);
        text += pad(share(row.busy), column, true) + "  ";
        Line line{{text, Plain, all}};
        const std::vector<double> parts = row.measured ? std::vector<double>(row.parts, row.parts + CpuPartCount)
                                                       : std::vector<double>(CpuPartCount, 0.0);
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
    StackRow mean{"all", std::vector<double>(stacks.legend.size(), 0), false};
    int measured = 0;
    for (const StackRow &row : stacks.rows) {
        if (!row.measured) continue;
        ++measured;
        for (std::size_t i = 0; i < row.shares.size() && i < mean.shares.size(); ++i) mean.shares[i] += row.shares[i];
    }
    mean.measured = measured > 0;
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
    panel.header = wrapUnits(header(title), legend, width, title.size());
    std::vector<StackRow> rows;
    if (style.perCpu) rows = stacks.rows;
    else rows.push_back(meanRow(stacks));
    for (const StackRow &row : rows) {
        const std::string name = pad(" " + row.name, 10, false) + " ";
        std::string shares;
        for (std::size_t i = 0; i < row.shares.size() && i < stacks.legend.size(); ++i)
            shares += "  " + stacks.legend[i] + " " + (row.measured ? fmt::percent(row.shares[i]) : std::string("-"));
        // The bar gives up cells (down to 10) so that the figures fit beside it.
        const int room = int(width) - int(textWidth(name)) - 2 - int(textWidth(shares));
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
    const int barWidth = std::clamp(int(width) / 5, 10, 40);
    if (m.total && *m.total > 0) {
        const double total = *m.total;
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
        for (Line &l : wrapUnits({{" pressure", Plain, false}}, resources, width, 9)) panel.body.push_back(std::move(l));
    }
    if (panel.minimumBody == 0) panel.minimumBody = int(std::min<std::size_t>(panel.body.size(), 1));
    out.push_back(std::move(panel));
}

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
        if (row.firstOps || row.secondOps) ops = row.firstOps.value_or(0) + row.secondOps.value_or(0);
        text += pad(storage ? fmt::rate(ops, "") : fmt::rate(ops, "packets"), column, true);
        if (storage) text += pad(fmt::percent(row.busy), 8, true);
        text += "  ";
        const std::size_t room = width > textWidth(text) ? width - textWidth(text) : 0;
        panel.body.push_back({{text, Plain, false},
                              {sparkline(row.history->values(), std::min(room, History::Length), style.utf8), Cyan, false}});
    }
    if (idle > 0)
        panel.body.push_back({{" " + std::to_string(idle) + (idle == 1 ? " idle device" : " idle devices") +
                                   " not shown",
                               Plain, false}});
    panel.minimumBody = 1;
    out.push_back(std::move(panel));
}

void energyPanel(const Model &model, std::size_t width, const Style &style, std::vector<Panel> &out) {
    if (model.energy.empty()) return;
    Panel panel{"Energy", {header("Energy")}, {}, 1};
    for (const EnergyRow &row : model.energy) {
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
        for (std::size_t i = 0; i < row.hits.size(); ++i)
            if (row.hits[i] > 0) first = std::min(first, i), last = i;
        if (first > last) continue;
        // Appended in place: gcc 12 at -O3 warns falsely (-Wrestrict) about a literal plus a temporary.
        std::string from(3, ' '), to(1, ' ');
        from += first == 0 ? std::string("0") : fmt::value(row.upperBounds[first - 1], row.baseUnit);
        from += ' ';
        to += fmt::value(row.upperBounds[last], row.baseUnit);
        const std::size_t room = width > textWidth(from) + textWidth(to) ? width - textWidth(from) - textWidth(to) : 0;
        std::deque<double> hits(row.hits.begin() + long(first), row.hits.begin() + long(last) + 1);
        while (hits.size() > room && room > 0) hits.pop_front();  // keep the slow end in view
        panel.body.push_back({{from, Plain, false}, {sparkline(hits, room, style.utf8), Magenta, false}, {to, Plain, false}});
    }
    out.push_back(std::move(panel));
}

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

}  // namespace

std::string lineText(const Line &line) {
    std::string out;
    for (const Segment &s : line) out += s.text;
    return out;
}

std::vector<Panel> renderPanels(const Model &model, std::size_t width, const Style &style) {
    std::vector<Panel> panels;
    cpuPanel(model, width, style, panels);
    stackPanel("CPU frequency", model.frequency, width, style, panels);
    stackPanel("CPU idle", model.idle, width, style, panels);
    memoryPanel(model, width, style, panels);
    ratePanel("Network", model.network, false, width, style, panels);
    ratePanel("Storage", model.storage, true, width, style, panels);
    energyPanel(model, width, style, panels);
    histogramPanel(model, width, style, panels);
    return panels;
}

std::vector<Line> composeScreen(const std::vector<Panel> &panels, const std::string &title, int rows,
                                std::size_t width, std::size_t focus) {
    std::vector<Line> screen;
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
    std::vector<int> given = allotRows(asks, rows - 1, focus);
    // Panels left without a row are named on the last row instead.
    std::string left;
    if (std::find(given.begin(), given.end(), 0) != given.end() && rows >= 2) {
        given = allotRows(asks, rows - 2, focus);
        for (std::size_t i = 0; i < panels.size(); ++i)
            if (given[i] == 0) left += (left.empty() ? "" : ", ") + panels[i].name;
    }
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const Panel &p = panels[i];
        const int rowsGiven = given[i];
        if (rowsGiven == 0) continue;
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
        for (int k = 0; k < bodyRows; ++k) {
            if (note && k == bodyRows - 1) {
                lines.push_back({{" ... " + std::to_string(hidden + 1) + " more lines (enlarge the terminal)", Plain, false}});
                break;
            }
            lines.push_back(p.body[std::size_t(k)]);
        }
        for (std::size_t k = 0; k < lines.size(); ++k) {
            Line fitted;
            Line line = lines[k];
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
    if (nanos % 1000000000 == 0) std::snprintf(text, sizeof text, "%llds", (long long)(nanos / 1000000000));
    else std::snprintf(text, sizeof text, "%lldms", (long long)(nanos / 1000000));
    return text;
}

ViewScreen viewScreen(const Model *model, const ViewState &view, const std::string &clock, int rows,
                      std::size_t columns, bool utf8, bool colours) {
    std::string title = "korvane top  " + clock + "  interval " + intervalText(view.intervalNanos);
    if (view.paused) title += "  PAUSED (p resumes)";
    title += "   Tab panel  ? keys  q quit";
    std::vector<Panel> panels;
    if (model) panels = renderPanels(*model, columns, Style{utf8, colours, view.perCpu});
    const std::size_t focus = view.focus < panels.size() ? view.focus : 0;
    ViewScreen screen{composeScreen(panels, title, rows, columns, focus), panels.size()};
    if (!model && rows >= 2) {
        Line note;
        appendFitted(note, {{" sampling: the first readings come after one interval", Plain, false}}, columns);
        screen.lines.push_back(note);
    }
    return screen;
}

std::vector<std::string> helpLines() {
    return {"Keys",
            "  q        quit",
            "  p        pause / resume",
            "  + / -    longer / shorter interval",
            "  Tab      next panel (it gets room first)",
            "  c or 1   show / hide the per-CPU lines",
            "  ?        show / hide this list"};
}

}  // namespace korvane_top
