// korvane top: what the panels show for a known model, and how a small screen folds them.
#include <gtest/gtest.h>

#include "top/render.h"

namespace korvane_top {
namespace {

Model cpuModel(int cpus) {
    Model model;
    CpuRow all{"all", {0.2, 0.025, 0.075, 0.025, 0.025, 0.05, 0}, 0.4, true};
    model.cpus.push_back(all);
    for (int i = 0; i < cpus; ++i) model.cpus.push_back(CpuRow{"cpu" + std::to_string(i), {0.3, 0, 0.1, 0.05, 0.05, 0, 0}, 0.5, true});
    return model;
}

std::vector<std::string> texts(const std::vector<Line> &lines) {
    std::vector<std::string> out;
    for (const Line &l : lines) out.push_back(lineText(l));
    return out;
}

TEST(RenderPanels, CpuLinesShowEachStateShareAndABarThatFitsTheWidth) {
    const std::vector<Panel> panels = renderPanels(cpuModel(1), 100, Style{false, false, true});
    ASSERT_EQ(panels.size(), 1u);
    const Panel &cpu = panels[0];
    EXPECT_EQ(cpu.name, "CPU");
    ASSERT_EQ(cpu.body.size(), 2u);
    const std::string all = lineText(cpu.body[0]);
    EXPECT_EQ(all.substr(0, 73), " all      20.0%    2.5%    7.5%    2.5%    2.5%    5.0%    0.0%   40.0%  ");
    // ASCII without colours: each state's letter; 40% of the 25 cells left.
    EXPECT_EQ(all.substr(73), "[uuuuunsswt               ]");
    EXPECT_EQ(textWidth(all), 100u);
    EXPECT_EQ(lineText(cpu.header[0]), "CPU  u user  n nice  s system  w iowait  i irq+softirq  t steal  o other");
}

TEST(RenderPanels, ACpuWithoutTimeThisIntervalKeepsItsLineWithDashes) {
    Model model = cpuModel(1);
    model.cpus[1].measured = false;
    const auto panels = renderPanels(model, 100, Style{false, false, true});
    EXPECT_EQ(lineText(panels[0].body[1]),
              " cpu0         -       -       -       -       -       -       -       -  [                         ]");
}

TEST(RenderPanels, PerCpuLinesHideAndNarrowScreensDropTheStateColumns) {
    auto hidden = renderPanels(cpuModel(4), 100, Style{true, true, false});
    ASSERT_EQ(hidden[0].body.size(), 1u);
    auto narrow = renderPanels(cpuModel(1), 40, Style{true, true, true});
    EXPECT_EQ(lineText(narrow[0].body[0]).substr(0, 17), " all      40.0%  ");
    EXPECT_EQ(textWidth(lineText(narrow[0].body[0])), 40u);
}

TEST(RenderPanels, OnlyPanelsWithChannelsAreShown) {
    Model model;
    EXPECT_TRUE(renderPanels(model, 80, Style{}).empty());
    model.energy.push_back(EnergyRow{"package-0", 12.5, nullptr});
    History h;
    h.push(10);
    h.push(12.5);
    model.energy.back().history = &h;
    auto panels = renderPanels(model, 80, Style{true, true, true});
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].name, "Energy");
    EXPECT_EQ(lineText(panels[0].body[0]), " package-0                      12.5 W  ▇█");
}

TEST(RenderPanels, MemoryFiguresWrapToTheWidthKeepingTheTotalWithTheFreeMemory) {
    Model model;
    MemoryModel &m = model.memory;
    m.present = true;
    const double GiB = 1 << 30;
    m.total = 23.5 * GiB;
    m.used = 1.43 * GiB;
    m.buffersCache = 4.74 * GiB;
    m.free = 17.33 * GiB;
    m.available = 21.8 * GiB;
    m.pressure = {{"cpu", 0.003, 0}, {"memory", 0, 0}, {"io", 0.002, 0.002}};
    struct Case {
        std::size_t width;
        std::vector<std::string> body;
        int minimumBody;  // the memory lines: never cut
    };
    const Case cases[] = {
        {80,
         {" mem   [ucccffffffffffff]  used 1.43 GiB  buf+cache 4.74 GiB",
          "       free 17.3 GiB  of 23.5 GiB  available 21.8 GiB",
          " pressure   cpu some 0.3% full 0.0%   memory some 0.0% full 0.0%",
          "            io some 0.2% full 0.2%"},
         2},
        {200,
         {" mem   [uuccccccccffffffffffffffffffffffffffffff]  used 1.43 GiB  buf+cache 4.74 GiB  free 17.3 GiB  of 23.5 GiB  "
          "available 21.8 GiB",
          " pressure   cpu some 0.3% full 0.0%   memory some 0.0% full 0.0%   io some 0.2% full 0.2%"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        const auto panels = renderPanels(model, c.width, Style{false, false, true});
        ASSERT_EQ(panels.size(), 1u);
        EXPECT_EQ(texts(panels[0].body), c.body);
        EXPECT_EQ(panels[0].minimumBody, c.minimumBody);
    }
}

TEST(RenderPanels, IdleStatesAreAPanelWithItsLegendAsTitleAndKeepEveryCpusRow) {
    Model model;
    model.idle.legend = {"POLL", "haltpoll"};
    model.idle.rows = {{"cpu0", {0.1, 0.9}, true}, {"cpu1", {0, 0}, false}, {"cpu2", {0.3, 0.7}, true}};
    const auto shown = renderPanels(model, 80, Style{false, false, true});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].name, "CPU idle");
    EXPECT_EQ(texts(shown[0].header), std::vector<std::string>{"CPU idle  1 POLL  2 haltpoll"});
    EXPECT_EQ(texts(shown[0].body), (std::vector<std::string>{
                                        " cpu0      [11122222222222222222222222]  POLL 10.0%  haltpoll 90.0%",
                                        " cpu1      [                          ]  POLL -  haltpoll -",
                                        " cpu2      [11111111222222222222222222]  POLL 30.0%  haltpoll 70.0%"}));
    // Without the per-CPU lines: one line, the mean of the CPUs that had residency.
    const auto hidden = renderPanels(model, 80, Style{false, false, false});
    EXPECT_EQ(texts(hidden[0].body), std::vector<std::string>{" all       [11111222222222222222222222]  POLL 20.0%  haltpoll 80.0%"});
}

TEST(ComposeScreen, ASmallScreenFoldsPanelsWithANoteAndNeverOverflows) {
    Model model = cpuModel(8);
    model.memory.present = true;
    model.memory.total = 16e9;
    model.memory.free = 4e9;
    model.memory.buffersCache = 4e9;
    model.memory.used = 8e9;
    const auto panels = renderPanels(model, 60, Style{false, false, true});
    ASSERT_EQ(panels.size(), 2u);

    // Room for everything: title, then each panel after a blank line.
    auto big = texts(composeScreen(panels, "title", 40, 60, 0));
    EXPECT_EQ(big[0], "title");
    EXPECT_EQ(big[2].substr(0, 5), "> CPU");
    EXPECT_EQ(big.size(), 1u + 1 + 2 + 9 + 1 + 1 + 2);  // the memory figures take two lines at 60

    // 7 rows: the CPU panel keeps what fits and notes the rest; Memory folds into a note.
    auto small = texts(composeScreen(panels, "title", 7, 60, 0));
    ASSERT_EQ(small.size(), 7u);
    EXPECT_EQ(small[4].substr(0, 5), " all ");
    EXPECT_EQ(small[5], " ... 8 more lines (enlarge the terminal)");
    EXPECT_EQ(small[6], "[Memory] folded: needs 4 rows; enlarge or press Tab");
    for (const std::string &line : small) EXPECT_LE(textWidth(line), 60u) << line;

    // The focused panel is served first: now the CPU panel folds.
    auto focused = texts(composeScreen(panels, "title", 7, 60, 1));
    ASSERT_EQ(focused.size(), 6u);
    EXPECT_EQ(focused[1], "[CPU] folded: needs 4 rows; enlarge or press Tab");
    EXPECT_EQ(focused[3].substr(0, 8), "> Memory");

    // Panels without even a row for their note are named on the last one.
    auto tiny = texts(composeScreen(panels, "title", 5, 60, 0));
    ASSERT_EQ(tiny.size(), 3u);
    EXPECT_EQ(tiny[1], "[CPU] folded: needs 4 rows; enlarge or press Tab");
    EXPECT_EQ(tiny[2], "[Memory] folded: needs 4 rows; enlarge or press Tab");
    auto two = texts(composeScreen(panels, "title", 2, 60, 0));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], "[CPU, Memory] folded: no room; enlarge the terminal or press");
    EXPECT_TRUE(composeScreen(panels, "title", 0, 60, 0).empty());
}

}  // namespace
}  // namespace korvane_top
