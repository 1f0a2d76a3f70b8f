// korvane top: what the panels show for a known model, and how a small screen folds them.
#include <gtest/gtest.h>

#include "top/render.h"

namespace korvane_top {
namespace {

// The shares follow the order of the legend: user, nice, system, iowait, irq+softirq, steal,
// other. In each row they add up to the busy share after them, 0.4 for "all" and 0.5 for a CPU.
// Row 0 is "all", so cpu0 is at index 1. The "all" row is fixed and is not the mean of the others.
Model cpuModel(int cpus) {
    Model model;
    CpuRow all{"all", {0.2, 0.025, 0.075, 0.025, 0.025, 0.05, 0}, 0.4, true};
    model.cpus.push_back(all);
    for (int i = 0; i < cpus; ++i) model.cpus.push_back(CpuRow{"cpu" + std::to_string(i), {0.3, 0, 0.1, 0.05, 0.05, 0, 0}, 0.5, true});
    return model;
}

// Keeps only the text of each line. The styling is lost here, so a test of reversed rows has to
// look at the spans themselves.
std::vector<std::string> texts(const std::vector<Line> &lines) {
    std::vector<std::string> out;
    for (const Line &l : lines) out.push_back(lineText(l));
    return out;
}

// Style's third value turns the per-CPU lines on, so the body has two lines here: "all" and cpu0.
TEST(RenderPanels, CpuLinesShowEachStateShareAndABarThatFitsTheWidth) {
    const std::vector<Panel> panels = renderPanels(cpuModel(1), 100, Style{false, false, true});
    ASSERT_EQ(panels.size(), 1u);
    const Panel &cpu = panels[0];
    EXPECT_EQ(cpu.name, "CPU");
    ASSERT_EQ(cpu.body.size(), 2u);
    const std::string all = lineText(cpu.body[0]);
    // The label and eight figures take 73 of the 100 columns, and the brackets two more, which
    // leaves 25 cells for the bar. The 40% that is busy fills 10 of them. The states' exact parts
    // are 5, 0.625, 1.875, 0.625, 0.625 and 1.25 cells; irq+softirq gets no cell, so that the
    // letters still add up to 10.
    EXPECT_EQ(all.substr(0, 73), " all      20.0%    2.5%    7.5%    2.5%    2.5%    5.0%    0.0%   40.0%  ");
    // ASCII without colours: each state's letter; 40% of the 25 cells left.
    EXPECT_EQ(all.substr(73), "[uuuuunsswt               ]");
    EXPECT_EQ(textWidth(all), 100u);
    EXPECT_EQ(lineText(cpu.header[0]), "CPU  u user  n nice  s system  w iowait  i irq+softirq  t steal  o other");
}

// An unmeasured CPU is not an idle one: its figures are dashes, not 0.0%, although the model still
// holds shares for it. The bar keeps its brackets and width, so the lines below and above stay
// aligned.
TEST(RenderPanels, ACpuWithoutTimeThisIntervalKeepsItsLineWithDashes) {
    Model model = cpuModel(1);
    model.cpus[1].measured = false;
    const auto panels = renderPanels(model, 100, Style{false, false, true});
    EXPECT_EQ(lineText(panels[0].body[1]),
              " cpu0         -       -       -       -       -       -       -       -  [                         ]");
}

// With the per-CPU lines off, four CPUs still give one body line, "all". At 40 columns the seven
// state figures go and the busy share stays; label and share take 17 columns, and the line still
// fills the whole width.
TEST(RenderPanels, PerCpuLinesHideAndNarrowScreensDropTheStateColumns) {
    auto hidden = renderPanels(cpuModel(4), 100, Style{true, true, false});
    ASSERT_EQ(hidden[0].body.size(), 1u);
    auto narrow = renderPanels(cpuModel(1), 40, Style{true, true, true});
    EXPECT_EQ(lineText(narrow[0].body[0]).substr(0, 17), " all      40.0%  ");
    EXPECT_EQ(textWidth(lineText(narrow[0].body[0])), 40u);
}

// An empty model gives no panels at all, not panels with empty bodies.
TEST(RenderPanels, OnlyPanelsWithChannelsAreShown) {
    Model model;
    EXPECT_TRUE(renderPanels(model, 80, Style{}).empty());
    // The row is made without a history and gets the address of h afterwards. The model does not
    // own h, so h has to outlive the rendering.
    model.energy.push_back(EnergyRow{"package-0", 12.5, nullptr});
    History h;
    h.push(10);
    h.push(12.5);
    model.energy.back().history = &h;
    auto panels = renderPanels(model, 80, Style{true, true, true});
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].name, "Energy");
    // The blocks are scaled from zero to the largest value: 12.5 is the full block, and 10, which
    // is 0.8 of it, the seventh of eight. Scaled from the smallest value, 10 would have the lowest
    // block.
    EXPECT_EQ(lineText(panels[0].body[0]), " package-0                      12.5 W  ▇█");
}

// Used, buffers+cache and free add up to the total (1.43 + 4.74 + 17.33 = 23.5 GiB) and share the
// bar between them. Available memory overlaps them, so it is shown as a figure only and has no
// part in the bar.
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
    // At 80 columns the bar has 16 cells: 0.97, 3.23 and 11.80 cells become 1, 3 and 12. The
    // figures wrap between items, never between the free memory and its "of" total. The minimum
    // body counts the memory lines alone, two at 80 columns and one at 200; the pressure lines
    // after them may be cut.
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

// The digits in the legend are the characters that fill the bars, and the shares of a row stand in
// the order of the legend.
TEST(RenderPanels, IdleStatesAreAPanelWithItsLegendAsTitleAndKeepEveryCpusRow) {
    Model model;
    model.idle.legend = {"POLL", "haltpoll"};
    // cpu1 has no residency in the interval, so its row stays, with an empty bar and dashes. In
    // the bars of 26 cells, POLL's 0.1 is 2.6 cells, shown as 3, and 0.3 is 7.8 cells, shown as 8.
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
    // The mean is over cpu0 and cpu2: (10% + 30%) / 2 = 20%, or 5.2 of 26 cells, shown as 5.
    // Counting cpu1 as zero would give 13.3%.
    EXPECT_EQ(texts(hidden[0].body), std::vector<std::string>{" all       [11111222222222222222222222]  POLL 20.0%  haltpoll 80.0%"});
}

// The last argument of composeScreen is the index of the focused panel, which is marked with "> "
// and served first. The panels are CPU (two header lines, nine body lines) and Memory (one header
// line, two body lines).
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
    // The rows are the title, a blank line, two header lines, "all", the note for the other 8 of 9
    // body lines, and Memory's fold note. Memory needs 4 rows: a blank line, its header and the
    // two memory lines that are never cut.
    ASSERT_EQ(small.size(), 7u);
    EXPECT_EQ(small[4].substr(0, 5), " all ");
    EXPECT_EQ(small[5], " ... 8 more lines (enlarge the terminal)");
    EXPECT_EQ(small[6], "[Memory] folded: needs 4 rows; enlarge or press Tab");
    for (const std::string &line : small) EXPECT_LE(textWidth(line), 60u) << line;

    // The focused panel is served first: now the CPU panel folds.
    auto focused = texts(composeScreen(panels, "title", 7, 60, 1));
    // Memory takes its 4 rows first, which leaves 2 of the 7 after the title. That is too few for
    // the CPU panel's 4 (blank line, two header lines, one body line), so it gets a note. The
    // notes and panels keep the panels' order on the screen, whichever was served first.
    ASSERT_EQ(focused.size(), 6u);
    EXPECT_EQ(focused[1], "[CPU] folded: needs 4 rows; enlarge or press Tab");
    EXPECT_EQ(focused[3].substr(0, 8), "> Memory");

    // Panels without even a row for their note are named on the last one.
    auto tiny = texts(composeScreen(panels, "title", 5, 60, 0));
    // Four rows are left after the title, but one is held back for Memory's note, so the CPU panel
    // does not open. Its own note then leaves 3 rows, one too few for Memory.
    ASSERT_EQ(tiny.size(), 3u);
    EXPECT_EQ(tiny[1], "[CPU] folded: needs 4 rows; enlarge or press Tab");
    EXPECT_EQ(tiny[2], "[Memory] folded: needs 4 rows; enlarge or press Tab");
    auto two = texts(composeScreen(panels, "title", 2, 60, 0));
    ASSERT_EQ(two.size(), 2u);
    // The note is cut at 60 columns, after "press".
    EXPECT_EQ(two[1], "[CPU, Memory] folded: no room; enlarge the terminal or press");
    // Without any rows not even the title is returned.
    EXPECT_TRUE(composeScreen(panels, "title", 0, 60, 0).empty());
}

}  // namespace
}  // namespace korvane_top

namespace korvane_top {
namespace {

using korvane::readings::ProcessActivity;

// The processes are added in an order that no sort gives, so a test sees whether the rows were
// sorted. Parent 2 of kworker/0:1 is not in the model, which makes that process a root in the tree
// view.
Model processModel() {
    Model model;
    const double MiB = 1 << 20;
    auto add = [&](int64_t pid, int64_t parent, const char *comm, const char *line, const char *user, Number cpu,
                   Number resident, Number read, Number write, int threads, char state) {
        ProcessActivity p;
        p.pid = pid;
        // The shift binds tighter than the "or". A selection is a pid with this channel ID, so the
        // tests that select a process have to build the same value.
        p.channelID = pid << 40 | 0x100;
        p.parent = double(parent);
        p.comm = comm;
        p.commandLine = line;
        p.userName = user;
        p.uid = 1000;
        p.cpu = cpu;
        p.resident = resident;
        p.readRate = read;
        p.writeRate = write;
        // The total exists only when both rates are known. This asks whether there is a value, not
        // whether it is zero: systemd with rates of 0 has a total of 0, the kernel thread without
        // rates has none.
        if (read && write) p.io = *read + *write;
        p.threads = threads;
        p.state = state;
        model.processes.push_back(p);
    };
    add(1, 0, "systemd", "/sbin/init splash", "root", 0.004, 12 * MiB, 0, 0, 1, 'S');
    add(812, 1, "postgres", "postgres: checkpointer process for the main cluster", "postgres", 0.153, 512 * MiB,
        2 * MiB, 40 * MiB, 1, 'D');
    add(1377, 1, "cc1plus", "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus -quiet -O2 main.cpp", "builder", 1.0, 300 * MiB,
        0, 1024, 1, 'R');
    add(20, 2, "kworker/0:1", "", "", 0.25, 0, Number(), Number(), 1, 'I');
    model.processes.back().uid = 0;
    model.processes.back().userName = "";
    return model;
}

// By CPU the order is 1377, 20, 812, 1. The fixed columns take 60 of the 100 columns and the
// command is cut at the 40 left. A process without a command line shows its name in brackets, one
// without a user name its uid, and an unknown rate is a dash where a known zero is "0 B".
TEST(ProcessPanel, RowsShowEachColumnAndTheCommandCutAtTheWidth) {
    const Model model = processModel();
    ProcessView view;
    const std::vector<Panel> panels = renderPanels(model, 100, Style{true, true, true}, view);
    ASSERT_EQ(panels.size(), 1u);
    const Panel &p = panels[0];
    EXPECT_EQ(p.name, "Processes");
    EXPECT_EQ(texts(p.header), (std::vector<std::string>{
                                   "Processes  4 processes  by cpu   C M I N sort  t tree  / filter  Enter details",
                                   "    PID USER      CPU%▼      RES    READ/s   WRITE/s  THR S COMMAND"}));
    EXPECT_EQ(texts(p.body), (std::vector<std::string>{
        "   1377 builder  100.0%  300 MiB       0 B  1.00 KiB    1 R /usr/lib/gcc/x86_64-linux-gnu/12/cc1plus",
        "     20 0         25.0%      0 B         -         -    1 I [kworker/0:1]",
        "    812 postgres  15.3%  512 MiB  2.00 MiB  40.0 MiB    1 D postgres: checkpointer process for the m",
        "      1 root       0.4% 12.0 MiB       0 B       0 B    1 S /sbin/init splash"}));
    // The selection (the first row without one) is reversed and fills the width.
    ASSERT_EQ(p.body[0].size(), 1u);
    EXPECT_TRUE(p.body[0][0].reverse);
    EXPECT_FALSE(p.body[1][0].reverse);
    // This is the body index of the selected row, the one that has to stay visible when the panel
    // is cut.
    EXPECT_EQ(p.keepInView, 0u);
    for (const Line &line : p.body) EXPECT_LE(textWidth(lineText(line)), 100u);
    EXPECT_EQ(textWidth(lineText(p.body[0])), 100u);
    // Without UTF-8 the sort mark is ASCII.
    EXPECT_EQ(lineText(renderPanels(model, 100, Style{false, false, true}, view)[0].header[1]),
              "    PID USER      CPU%*      RES    READ/s   WRITE/s  THR S COMMAND");
}

TEST(ProcessPanel, NarrowScreensDropColumnsTheTreeAndTheFilterShowInTheTitle) {
    const Model model = processModel();
    struct Case {
        std::size_t width;
        ProcessView view;
        std::vector<std::string> lines;  // header and body
    };
    ProcessView tree;
    tree.tree = true;
    tree.sort = ProcessSort::Pid;
    // The cast comes before the shift, as shifting a 32-bit 812 by 40 bits would be undefined.
    tree.selected = ProcessKey{812, int64_t(812) << 40 | 0x100};
    ProcessView filtered;
    filtered.filter = "GCC";
    filtered.sort = ProcessSort::Memory;
    ProcessView editing;
    editing.filter = "po";
    editing.editing = true;
    editing.sort = ProcessSort::Io;
    // In the tree, 812 and 1377 follow their parent 1, and 20 comes last as a root of its own. The
    // filter ignores case and searches the command line: "GCC" finds only the path of cc1plus.
    // While the filter is edited an underscore marks the cursor. Sorting by io marks both rate
    // columns. As the width shrinks the rates go first, then memory and threads, then the user.
    const Case cases[] = {
        {40, tree,
         {"Processes  4 processes  by pid  tree   C",
          "   PID▲ USER       CPU% S COMMAND",
          "      1 root       0.4% S /sbin/init spl",
          "    812 postgres  15.3% D ├─ postgres: c",
          "   1377 builder  100.0% R └─ /usr/lib/gc",
          "     20 0         25.0% I [kworker/0:1]"}},
        {60, filtered,
         {"Processes  1 of 4 processes  by memory  filter: GCC  (Esc cl",
          "    PID USER       CPU%     RES▼  THR S COMMAND",
          "   1377 builder  100.0%  300 MiB    1 R /usr/lib/gcc/x86_64-"}},
        {80, editing,
         {"Processes  1 of 4 processes  by io  filter: po_  (Enter keeps, Esc clears)",
          "    PID USER       CPU%      RES   READ/s▼  WRITE/s▼  THR S COMMAND",
          "    812 postgres  15.3%  512 MiB  2.00 MiB  40.0 MiB    1 D postgres: checkpoint"}},
        {30, ProcessView{},
         {"Processes  4 processes  by cpu", "    PID  CPU%▼ S COMMAND", "   1377 100.0% R /usr/lib/gcc/",
          "     20  25.0% I [kworker/0:1]", "    812  15.3% D postgres: che", "      1   0.4% S /sbin/init sp"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        const std::vector<Panel> panels = renderPanels(model, c.width, Style{true, true, true}, c.view);
        ASSERT_EQ(panels.size(), 1u);
        // As composeScreen cuts them: every line within the width.
        std::vector<std::string> lines;
        // There is only panel 0, so focus 1 marks none and the title line has no "> " before it.
        for (const Line &line : composeScreen(panels, "t", 20, c.width, 1)) {
            lines.push_back(lineText(line));
            EXPECT_LE(textWidth(lines.back()), c.width);
        }
        lines.erase(lines.begin(), lines.begin() + 2);  // the title and the blank line
        // For a line of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
        // whole line is erased.
        for (std::string &line : lines) line.erase(line.find_last_not_of(' ') + 1);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(ProcessPanel, ControlCharactersAndBytesThatAreNoUtf8ShowAsQuestionMarks) {
    Model model;
    ProcessActivity p;
    p.pid = 42;
    p.comm = "a b) (c\n\xff";
    p.userName = "ana\x1b[2J";
    model.processes.push_back(p);
    p.pid = 43;
    p.comm = "x";
    p.userName.clear();
    p.commandLine = "caf\xc3\xa9 \xc2\x85 \xe2\x82 --x\t\x7f";  // é, a C1 control, a cut sequence
    model.processes.push_back(p);
    const std::vector<Panel> panels = renderPanels(model, 80, Style{true, true, true}, ProcessView{});
    ASSERT_EQ(panels.size(), 1u);
    std::vector<std::string> rows = texts(panels[0].body);
    for (std::string &row : rows) row.erase(row.find_last_not_of(' ') + 1);  // the selected row fills the width
    EXPECT_EQ(rows, (std::vector<std::string>{"     42 ana?[2J       -        -         -         -    - - [a b) (c??]",
                                              "     43 -             -        -         -         -    - - café ?? ?? --x??"}));
}

// The window starts at the first row until the selection passes the fifth, then ends at the
// selection: selecting 6 shows 2 to 6, selecting 30 shows 26 to 30.
TEST(ProcessPanel, TheRowsShownEndAtTheSelectionWhenItIsBelowThem) {
    Model model;
    for (int64_t pid = 1; pid <= 30; ++pid) {
        ProcessActivity p;
        p.pid = pid;
        p.channelID = pid << 40;
        p.comm = "p" + std::to_string(pid);
        p.commandLine = p.comm;
        model.processes.push_back(p);
    }
    ViewState view;
    view.processes.sort = ProcessSort::Pid;
    auto shown = [&](int64_t selected) {
        view.processes.selected = ProcessKey{selected, selected << 40};
        const ViewScreen screen = viewScreen(&model, view, "HH:MM:SS", 10, 60, false, false);
        std::vector<std::string> commands;
        // The first four lines are the title, the blank line and the panel's two header lines.
        for (std::size_t i = 4; i < screen.lines.size(); ++i) {
            std::string text = lineText(screen.lines[i]);
            text.erase(text.find_last_not_of(' ') + 1);  // the selected row fills the width
            // Takes the last word of the line. The commands here have no spaces, so that is the
            // whole command; for the note about the hidden rows it is "terminal)".
            commands.push_back(text.substr(text.rfind(' ') + 1));
        }
        EXPECT_EQ(screen.pageRows, 5);  // 10 rows: title, blank, two header lines, five rows and the note
        EXPECT_EQ(screen.order.size(), 30u);
        // The selected row is an index into the whole order, not into the five rows on the screen.
        EXPECT_EQ(screen.selectedRow, std::size_t(selected - 1));
        return commands;
    };
    EXPECT_EQ(shown(3), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "terminal)"}));
    EXPECT_EQ(shown(5), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "terminal)"}));
    EXPECT_EQ(shown(6), (std::vector<std::string>{"p2", "p3", "p4", "p5", "p6", "terminal)"}));
    EXPECT_EQ(shown(30), (std::vector<std::string>{"p26", "p27", "p28", "p29", "p30", "terminal)"}));
}

// The labels take 17 of the 50 columns, so values wrap every 33, in the middle of a word if need
// be, and nothing is cut off. The start time of 3725.4 s is 1 h, 2 min and 5 s, with the fraction
// dropped.
TEST(ProcessPanel, DetailsShowEveryFieldAndTheWholeCommandLine) {
    Model model = processModel();
    ProcessActivity &p = model.processes[1];  // 812
    p.user = 0.05;
    p.system = 0.103;
    p.cpuSeconds = 12.5;
    p.virtualSize = 2048.0 * (1 << 20);
    p.swap = 0;
    p.bytesRead = 3.0 * (1 << 30);
    p.bytesWritten = 1.5 * (1 << 30);
    p.minorFaultRate = 12;
    p.majorFaultRate = 0.5;
    p.switchRate = 340;
    p.descriptors = 17;
    p.startTime = 3725.4;
    p.cgroup = "/system.slice/postgresql@15-main.service";
    ViewState view;
    view.processes.details = true;
    view.processes.selected = ProcessKey{812, int64_t(812) << 40 | 0x100};
    const ViewScreen screen = viewScreen(&model, view, "HH:MM:SS", 30, 50, true, true);
    std::vector<std::string> lines = texts(screen.lines);
    for (std::string &line : lines) line.erase(line.find_last_not_of(' ') + 1);
    EXPECT_EQ(lines, (std::vector<std::string>{
        "korvane top  HH:MM:SS  interval 1s   Tab panel  ?",
        "Process 812  postgres   (Enter or Esc closes)",
        " command line    postgres: checkpointer process fo",
        "                 r the main cluster",
        " user            postgres (uid 1000)",
        " state           D    parent 1    threads 1    des",
        "                 criptors 17",
        " started         01:02:05 after boot",
        " cpu             15.3% of one CPU (user 5.0%, syst",
        "                 em 10.3%); 12.5 s in all",
        " memory          resident 512 MiB, virtual 2.00 Gi",
        "                 B, swap 0 B",
        " io              read 2.00 MiB/s, write 40.0 MiB/s",
        "                 ; 3.00 GiB read, 1.50 GiB written",
        "                  in all",
        " events          faults 12.0/s minor, 0.5/s major;",
        "                  context switches 340.0/s",
        " cgroup          /system.slice/postgresql@15-main.",
        "                 service"}));
    // Its process gone, the details say so.
    model.processes.erase(model.processes.begin() + 1);
    // The view still holds the key of 812, which no longer matches a process, so only the title
    // and the notice are left. The erase invalidated the reference p, which must not be used from
    // here on.
    const ViewScreen gone = viewScreen(&model, view, "HH:MM:SS", 30, 80, true, true);
    ASSERT_EQ(gone.lines.size(), 2u);
    EXPECT_EQ(lineText(gone.lines[1]), "Process 812 has ended   (Enter or Esc closes)");
}

}  // namespace
}  // namespace korvane_top
