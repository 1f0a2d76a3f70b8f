// korvane top under a real tmux: the screen over the fixture registry, the keys, a resize, the
// signals, and the refusal without a terminal. Each test runs its own tmux server on a private
// socket in its own temporary directory, and kills it and removes the directory at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qel/QelHost.h"
#include "qel/QelProvider.h"
#include "readings/format.h"
#include "readings/sampler.h"
#include "readings/selection.h"
#include "top/keys.h"
#include "store/reader.h"
#include "store/writer.h"
#include "top/model.h"
#include "top/player.h"
#include "top/render.h"
#include "top/terminal.h"

namespace {

using namespace std::chrono_literals;

// Drives the real tool inside a detached tmux session and judges it by what the pane shows, by its
// raw output and by files its wrapper script leaves behind. A Session writes the script and starts
// the pane, go() starts recording and releases the tool, the test sends keys or signals, and
// status() then waits for the end. Only after that can expectRestored() compare the terminal's
// settings. Screens change asynchronously, so tests poll for a text or condition and then assert
// on the last capture. The final test uses pipes and fork instead of tmux.
std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    // A pipe that cannot be opened gives the same empty text as a command that prints nothing.
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Appending by count keeps NUL bytes, and the loop ends when fread returns 0.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string readFile(const std::string &path) {
    // A file that does not exist yet reads as empty, which the polling in status() and pid()
    // relies on.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Zero means that the shell found tmux and that it ran; the tests here skip themselves otherwise.
bool haveTmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// The words of a line, so column widths do not matter.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A detached tmux session of a fixed size running one command, which starts when go() is
// called (so the pane's raw output can be recorded from its first byte).
class Session {
public:
    Session(int width, int height, const std::string &environment, const std::string &arguments,
            const std::string &program = KORVANE_TOOL_PATH) {
        char pattern[] = "/tmp/korvane-top-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        socket_ = dir_ + "/tmux";  // a private server whose socket goes with the directory
        // The shell records the terminal's settings before and after, and the exit status; the
        // inner shell writes its pid and becomes korvane top.
        const std::string script = dir_ + "/run.sh";
        std::ofstream(script) << "while [ ! -e '" << dir_ << "/go' ]; do sleep 0.02; done\n"
                              << "stty -g > '" << dir_ << "/before'\n"
                              << "sh -c 'echo $$ > \"" << dir_ << "/pid\"; exec env " << environment << " "
                              << program << " top " << arguments << "'\n"
                              << "echo $? > '" << dir_ << "/status.tmp'\n"
                              << "stty -g > '" << dir_ << "/after'\n"
                              << "mv '" << dir_ << "/status.tmp' '" << dir_ << "/status'\n"
                              << "sleep 60\n";
        tmux("new-session -d -s top -x " + std::to_string(width) + " -y " + std::to_string(height) + " 'sh " +
             script + "'");
    }
    ~Session() {
        tmux("kill-server");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string tmux(const std::string &command) const {
        // The empty configuration keeps the user's own tmux settings out of the test. Errors are
        // dropped, so a failed command returns empty text.
        return run("tmux -S " + socket_ + " -f /dev/null " + command + " 2>/dev/null");
    }
    void go() {
        // Recording must start before the go file appears, or the first bytes of output would be
        // lost. The script only tests that the file exists, so it stays empty.
        tmux("pipe-pane -t top -o 'cat >> " + dir_ + "/raw'");
        std::ofstream(dir_ + "/go") << "";
    }
    // Gives the visible screen as plain text, without colour codes.
    std::string capture() const { return tmux("capture-pane -p -t top"); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(capture());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Waits up to 10 s for the screen to satisfy `ready`; the last capture.
    std::string waitFor(const std::function<bool(const std::string &)> &ready) const {
        std::string screen;
        // On a timeout the last capture is still returned, so callers must check it again; their
        // assertion then prints the screen that never became right.
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            screen = capture();
            if (ready(screen)) break;
            std::this_thread::sleep_for(50ms);
        }
        return screen;
    }
    std::string waitForText(const std::string &text) const {
        return waitFor([&](const std::string &s) { return s.find(text) != std::string::npos; });
    }
    // The exit status korvane top ended with, or -1 when it did not end within 10 s.
    int status() const {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            const std::string s = readFile(dir_ + "/status");
            // The file arrives by rename, so text that is not empty is the whole number.
            if (!s.empty()) return std::stoi(s);
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    pid_t pid() const {
        std::string s;
        // Up to 500 tries 20 ms apart, about 10 s, since the file is written only after go().
        for (int i = 0; i < 500 && (s = readFile(dir_ + "/pid")).empty(); ++i) std::this_thread::sleep_for(20ms);
        return s.empty() ? -1 : pid_t(std::stol(s));
    }
    // The terminal is as it was: same settings, normal screen, cursor shown.
    void expectRestored() const {
        EXPECT_EQ(readFile(dir_ + "/before"), readFile(dir_ + "/after"));
        // Two missing files would also compare equal, so one of them must have content.
        EXPECT_FALSE(readFile(dir_ + "/before").empty());
        // 0 means the alternate screen is off, 1 that the cursor is visible.
        EXPECT_EQ(tmux("display -p -t top '#{alternate_on} #{cursor_flag}'"), "0 1\n");
        EXPECT_EQ(capture().find("korvane top "), std::string::npos) << capture();
    }
    std::string raw() const { return readFile(dir_ + "/raw"); }

private:
    std::string dir_, socket_;
};

// The line of a captured screen whose first word is `first`, as words.
std::vector<std::string> row(const std::string &screen, const std::string &first) {
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        auto w = words(line);
        // Compares the whole first word, so cpu1 does not match the line of cpu10. An absent line
        // gives an empty vector.
        if (!w.empty() && w[0] == first) return w;
    }
    return {};
}

// korvane_at_root with the synthetic fixture (top/fixture.h) in place of the host's drivers.
const char *const Fixture = "LANG=C.UTF-8 LC_ALL=C.UTF-8 KORVANE_TEST_FIXTURE=top";
const char *const AtRoot = KORVANE_AT_ROOT_PATH;

TEST(TopUnderTmux, ShowsTheFixturesPanelsAndExactCpuSharesThenQuits) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(120, 50, Fixture, "--interval 200ms", AtRoot);
    session.go();
    session.waitForText("Histograms");
    std::this_thread::sleep_for(450ms);  // two intervals more: every interval shows the same shares
    const std::string screen = session.capture();

    // One update of the fixture: cpu0 user 30, system 10, idle 50, iowait 5, irq 2 + softirq 3 of
    // 100 ticks; cpu1 user 10, nice 5, system 5, idle 70, steal 10; all CPUs the sum of both.
    const std::vector<std::string> head = {"user", "nice", "system", "iowait", "irq", "steal", "other", "busy"};
    EXPECT_EQ(row(screen, "user"), head) << screen;
    std::vector<std::string> all = {"all", "20.0%", "2.5%", "7.5%", "2.5%", "2.5%", "5.0%", "0.0%", "40.0%"};
    std::vector<std::string> cpu0 = {"cpu0", "30.0%", "0.0%", "10.0%", "5.0%", "5.0%", "0.0%", "0.0%", "50.0%"};
    std::vector<std::string> cpu1 = {"cpu1", "10.0%", "5.0%", "5.0%", "0.0%", "0.0%", "10.0%", "0.0%", "30.0%"};
    auto leading = [](std::vector<std::string> w) {
        if (w.size() > 9) w.resize(9);
        return w;
    };
    EXPECT_EQ(leading(row(screen, "all")), all) << screen;
    EXPECT_EQ(leading(row(screen, "cpu0")), cpu0) << screen;
    EXPECT_EQ(leading(row(screen, "cpu1")), cpu1) << screen;

    for (const char *text : {"> CPU  █ user  █ nice  █ system  █ iowait  █ irq+softirq  █ steal  █ other",
                             "CPU frequency  █ 800MHz  █ 2400MHz", "800MHz 25.0%  2400MHz 75.0%",
                             "CPU idle  █ POLL  █ C1  █ C6", "POLL 10.0%  C1 30.0%  C6 60.0%",
                             "Memory", "used 8.00 GiB  buf+cache 4.00 GiB  free 4.00 GiB  of 16.0 GiB  available 8.00 GiB", "used 512 MiB  of 2.00 GiB", "Network", "eth0", "Storage", "vda",
                             "Energy", "package-0 (intel-rapl:0)", "Histograms",
                             "Fixture/Latency request latency   count 20   p50 250 ns   p99 480 ns", "   0 ▁▄█▄▁ 500 ns",
                             "interval 200ms"})
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;

    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

TEST(TopUnderTmux, OverTheHostsChannelsCpusAndMemoryMatchTheKernel) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::ifstream stat("/proc/stat"), meminfo("/proc/meminfo");
    if (!stat || !meminfo) GTEST_SKIP() << "no /proc/stat or /proc/meminfo here";
    std::vector<std::string> cpus;
    for (std::string line; std::getline(stat, line);)
        if (line.rfind("cpu", 0) == 0 && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3])))
            cpus.push_back(line.substr(0, line.find(' ')));
    double totalKiB = 0;
    for (std::string key; meminfo >> key;) {
        if (key == "MemTotal:") {
            meminfo >> totalKiB;
            break;
        }
        meminfo.ignore(1 << 20, '\n');
    }
    ASSERT_GT(totalKiB, 0);
    // The shipped command has no test switch: the variables that once selected a fixture change nothing.
    Session session(160, int(cpus.size()) + 40,
                    "LANG=C.UTF-8 LC_ALL=C.UTF-8 KORVANE_TOP_TEST_FIXTURE=1 KORVANE_TEST_FIXTURE=top", "--interval 300ms");
    session.go();
    const std::string total = "of " + korvane::readings::format::bytes(totalKiB * 1024);
    // Each CPU of the kernel has its line: its name, eight shares and the bar. The screen is read
    // again while a redraw is under way (the shares change every interval).
    auto whole = [&](const std::string &screen) {
        if (screen.find(total) == std::string::npos || row(screen, "all").empty()) return false;
        for (const std::string &cpu : cpus) {
            const auto w = row(screen, cpu);
            if (w.size() < 10) return false;
            for (int i = 1; i <= 8; ++i)
                if (w[i].back() != '%') return false;
        }
        return true;
    };
    const std::string screen = session.waitFor(whole);
    EXPECT_TRUE(whole(screen)) << screen;
    EXPECT_NE(screen.find(total), std::string::npos) << total << "\n" << screen;
    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

// Where the latency programs load (root, BPF), the host's screen has the latency strip: its
// column labels and the host's run-queue line (the disks may all be idle).
TEST(TopUnderTmux, OverTheHostTheLatencyStripShowsWhereTheProgramsLoad) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    std::string notes;
    if (FILE *list = ::popen((std::string(KORVANE_TOOL_PATH) + " list --verbose 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, list)) notes += buffer;
        ::pclose(list);
    }
    if (notes.find("KorvaneRunQueueLatency absent") != std::string::npos)
        GTEST_SKIP() << "the latency programs do not load here";
    std::size_t cpus = 0;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);)
        if (line.rfind("cpu", 0) == 0 && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3]))) ++cpus;
    Session session(120, int(cpus) + 60, "LANG=C LC_ALL=C", "--interval 300ms");
    session.go();
    const std::string screen = session.waitForText(" run queue (host)  ");
    EXPECT_NE(screen.find("Latency   read p50     p99     max  reads/s write p50     p99     max writes/s"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find(" run queue (host)  "), std::string::npos) << screen;
    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

TEST(TopUnderTmux, KeysTogglePerCpuLinesHelpPauseAndInterval) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(120, 50, Fixture, "--interval 200ms", AtRoot);
    session.go();
    session.waitForText("cpu1");
    session.tmux("send-keys -t top c");
    std::string screen = session.waitFor([](const std::string &s) { return s.find("cpu1") == std::string::npos; });
    EXPECT_EQ(screen.find("cpu1"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" all "), std::string::npos) << screen;

    session.tmux("send-keys -t top '?'");
    EXPECT_NE(session.waitForText("show / hide the per-CPU lines").find("q        quit"), std::string::npos);
    session.tmux("send-keys -t top '?' p");
    EXPECT_NE(session.waitForText("PAUSED").find("PAUSED (p resumes)"), std::string::npos);
    session.tmux("send-keys -t top p +");
    screen = session.waitForText("interval 250ms");
    EXPECT_EQ(screen.find("PAUSED"), std::string::npos) << screen;
    session.tmux("send-keys -t top Tab");
    EXPECT_NE(session.waitForText("> CPU frequency").find("> CPU frequency"), std::string::npos);

    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

TEST(TopUnderTmux, AResizeRedrawsAtTheNewSizeAndFoldsWhatDoesNotFit) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(120, 50, Fixture, "--interval 1s", AtRoot);
    session.go();
    session.waitForText("Histograms");
    session.tmux("resize-window -t top -x 60 -y 14");
    std::string screen = session.waitForText("Histograms] folded");
    const auto small = session.lines();
    EXPECT_LE(small.size(), 14u) << screen;
    EXPECT_NE(screen.find("korvane top"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[Memory] folded: needs 4 rows; enlarge or press Tab"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[Network] folded: needs 3 rows; enlarge or press Tab"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[Storage, Energy, Histograms] folded: no room"), std::string::npos) << screen;
    EXPECT_FALSE(row(screen, "all").empty()) << screen;

    session.tmux("resize-window -t top -x 120 -y 50");
    // (A capture may fall between the writes of one redraw: wait for its end, not its start.)
    screen = session.waitFor([](const std::string &s) {
        return s.find("folded") == std::string::npos && s.find("p50 250 ns") != std::string::npos;
    });
    EXPECT_EQ(screen.find("folded"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Histograms"), std::string::npos) << screen;

    kill(session.pid(), SIGINT);
    EXPECT_EQ(session.status(), 130);
    session.expectRestored();
}

TEST(TopUnderTmux, SigtermEndsItWithTheTerminalRestored) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(100, 40, Fixture, "--interval 10s", AtRoot);
    session.go();
    session.waitForText("sampling");
    const auto start = std::chrono::steady_clock::now();
    kill(session.pid(), SIGTERM);
    EXPECT_EQ(session.status(), 143);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not at the end of the interval
    session.expectRestored();
}

TEST(TopUnderTmux, AFailureEndsItWithTheTerminalRestoredAndTheReasonShown) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(100, 30, Fixture, "--group NoSuchGroup", AtRoot);
    session.go();
    EXPECT_EQ(session.status(), 1);
    session.expectRestored();
    // The reason is written after the normal screen is back (the alternate screen left).
    const std::string raw = session.raw();
    const size_t reason = raw.find("korvane: no channels match --group NoSuchGroup\r\n");
    ASSERT_NE(reason, std::string::npos) << raw;
    EXPECT_LT(raw.rfind("\x1b[?1049l"), reason) << raw;
    EXPECT_NE(session.capture().find("korvane: no channels match --group NoSuchGroup"), std::string::npos);
}

TEST(TopUnderTmux, WithoutAUtf8LocaleBarsAndSparklinesAreAscii) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(120, 50, "LANG=C LC_ALL=C KORVANE_TEST_FIXTURE=top", "--interval 200ms", AtRoot);
    session.go();
    const std::string screen = session.waitForText(" 500 ns");
    EXPECT_NE(screen.find("CPU  u user  n nice  s system  w iowait  i irq+softirq  t steal  o other"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("40.0%  [uuuuuuuuunsssswitt                           ]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("   0 _-#-_ 500 ns"), std::string::npos) << screen;
    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    for (unsigned char c : session.raw()) ASSERT_LT(c, 0x80) << "a byte outside ASCII was written";
    session.expectRestored();
}

TEST(TopUnderTmux, AnUnusableTermIsRefusedWithoutEscapeCodes) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    for (const char *term : {"TERM=no-such-terminal", "TERM=dumb"}) {
        SCOPED_TRACE(term);
        Session session(100, 40, std::string("LANG=C.UTF-8 LC_ALL=C.UTF-8 ") + term, "");
        session.go();
        EXPECT_EQ(session.status(), 2);
        EXPECT_EQ(session.raw(), "korvane top needs a terminal; use korvane sample\r\n");
    }
}

// ---- Every row over the host shapes ------------------------------------------------------------
//
// korvane_at_root runs korvane top over a copy of a host-shape tree, and this process computes,
// from another copy with the same model and render code, every screen the view may show: one per
// number of intervals (the sparklines grow by one value each), with the CPU time standing still
// or moving. The files are constant but for /proc/stat, where the test adds one step of CPU time
// to the even-numbered CPUs after each still screen; the next interval then changes those rows
// and not their odd neighbours, which is what a redraw that loses unchanged rows gets wrong.
// Every row of each capture is compared at 80x24, 110x44, 200x50 and 40x10, with the per-CPU
// lines shown and hidden. Each copy also holds the process fixture's /proc/PID directories and
// /etc/passwd (tests/linux/data/processes), so the process panel's rows are compared too.

namespace fs = std::filesystem;

// All but the hub's own channels, whose latency differs from one interval to the next.
constexpr uint16_t ShownCategories = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20;
const char *const ShownCategoryNames = "cpu,memory,network,storage,energy,pressure";
constexpr int64_t ShapeInterval = 100000000;  // 100 ms
const char *const ClockMark = "HH:MM:SS";

struct Size {
    int columns, rows;
};
const Size Sizes[] = {{80, 24}, {110, 44}, {200, 50}, {40, 10}};

// One step of CPU time (user, nice, system, idle, iowait, irq, softirq, steal) for each
// even-numbered CPU; the all-CPU line gets the sum.
const int64_t CpuStep[] = {30, 0, 10, 50, 5, 2, 3, 0};

int cpuNumber(const std::string &name) {
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(name[3])))
        return -1;
    return std::stoi(name.substr(3));
}

// Adds one step of CPU time to the tree's /proc/stat. Written in place, as the kernel does (the
// drivers keep the file open), keeping every separator: the numbers only grow, so a read never
// finds the file shorter than its content.
void stepCpuTime(const fs::path &root) {
    const fs::path path = root / "proc/stat";
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    int even = 0;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        const int n = cpuNumber(line.substr(0, line.find(' ')));
        if (n >= 0 && n % 2 == 0) ++even;
    }
    std::string out;
    for (const std::string &line : lines) {
        const std::string name = line.substr(0, line.find(' '));
        const int n = cpuNumber(name);
        const int64_t times = name == "cpu" ? even : n >= 0 && n % 2 == 0 ? 1 : 0;
        std::size_t at = name.size(), field = 0;
        out += name;
        while (at < line.size()) {
            const std::size_t start = line.find_first_not_of(' ', at);
            out += line.substr(at, start == std::string::npos ? std::string::npos : start - at);
            if (start == std::string::npos) break;
            const std::size_t end = std::min(line.find(' ', start), line.size());
            const std::string word = line.substr(start, end - start);
            if (times > 0 && field < std::size(CpuStep) && std::isdigit(static_cast<unsigned char>(word[0])))
                out += std::to_string(std::stoll(word) + CpuStep[field] * times);
            else out += word;
            ++field;
            at = end;
        }
        out += '\n';
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const ssize_t written = pwrite(fd, out.data(), out.size(), 0);
    close(fd);
    ASSERT_EQ(written, ssize_t(out.size())) << path;
}

// The title's clock ("korvane top  16:52:33  ...") replaced by ClockMark.
std::string maskClock(std::string title) {
    const std::size_t at = std::string("korvane top  ").size();
    if (title.size() < at + 8) return title;
    for (std::size_t i = 0; i < 8; ++i)
        if (i % 3 == 2 ? title[at + i] != ':' : !std::isdigit(static_cast<unsigned char>(title[at + i]))) return title;
    return title.replace(at, 8, ClockMark);
}

// A screen's text as the comparison sees it: trailing spaces and empty last rows left out.
std::vector<std::string> trimmed(std::vector<std::string> lines) {
    for (std::string &line : lines) line.erase(line.find_last_not_of(' ') + 1);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The process fixture copied into a tree.
void addProcesses(const fs::path &tree) {
    const fs::path processes = fs::path(KORVANE_HOSTS_DIR).parent_path() / "processes";
    fs::copy(processes / "proc", tree / "proc", fs::copy_options::recursive | fs::copy_options::skip_existing);
    fs::create_directories(tree / "etc");
    fs::copy(processes / "etc", tree / "etc", fs::copy_options::recursive | fs::copy_options::skip_existing);
}

// The keys pressed before a screen, one variant of the view each. The view applies them to its
// state between the redraws; the candidates apply them the same way, each after a screen drawn
// with the state so far (the selection keys move over the rows last drawn).
using Keys = std::vector<int>;
korvane_top::ViewState afterKeys(const korvane_top::Model &model, const Keys &keys, const Size &size) {
    korvane_top::ViewState view;
    view.intervalNanos = ShapeInterval;
    const korvane_top::SpecialKeys special = korvane_top::Terminal::specialKeys();
    for (int key : keys) {
        korvane_top::noteScreen(view, korvane_top::viewScreen(&model, view, ClockMark, size.rows,
                                                              std::size_t(size.columns), true, true));
        korvane_top::applyKey(view, key, special);
    }
    return view;
}

struct Candidate {
    std::vector<std::string> lines;
    bool moving;      // CPU time moved between the interval's two samples
    uint64_t interval;  // the number of intervals the view has had
};
// Per size and variant of keys: the screens the view may show.
using Candidates = std::map<std::tuple<int, int, Keys>, std::vector<Candidate>>;

// Samples the tree in-process for a history's length of intervals and adds, for each, the
// screens at every size after each variant of keys. With `moving`, the tree gets a step of CPU
// time after each interval: from the second one on, CPU time moves.
void addScreens(const fs::path &tree, bool moving, const std::vector<Keys> &variants, Candidates &out) {
    namespace rd = korvane::readings;
    QelProviderResetRegistry();
    ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
    ASSERT_EQ(QelProviderInstallHostDrivers(tree.c_str()), kQelReturnSuccess);
    rd::SamplerOptions options;
    options.intervalNanos = 10000000;
    options.count = korvane_top::History::Length;
    // As korvane top selects: the channels asked for and the process table.
    options.select = [](std::string &) -> VylMutableDictionaryRef {
        vyl::Ref<VylMutableDictionaryRef> channels(KorvaneCopyChannelsInCategories(ShownCategories, 0, nullptr));
        korvane::readings::Selection table;
        table.group = korvane::readings::ProcessGroupName;
        korvane::readings::Selected processes = korvane::readings::selectChannels(table);
        if (!channels || !processes.channels ||
            (KorvaneMergeChannels(channels.get(), processes.channels.get(), nullptr) & KorvaneIterResultStop))
            return nullptr;
        return channels.release();
    };
    korvane_top::ModelBuilder builder;
    rd::Sampler sampler(std::move(options));
    const rd::Outcome outcome = sampler.run([&](const rd::Tick &tick) {
        const korvane_top::Model model = builder.build(*tick.table, tick.seconds);
        if (!moving || tick.index >= 2) {
            for (const Size &size : Sizes)
                for (const Keys &keys : variants) {
                    const korvane_top::ViewState view = afterKeys(model, keys, size);
                    const auto screen = korvane_top::viewScreen(&model, view, ClockMark, size.rows,
                                                                std::size_t(size.columns), true, true);
                    std::vector<std::string> text;
                    for (const korvane_top::Line &line : screen.lines) text.push_back(korvane_top::lineText(line));
                    out[{size.columns, size.rows, keys}].push_back({trimmed(text), moving, tick.index});
                }
        }
        if (moving) stepCpuTime(tree);
        return true;
    });
    QelProviderRemoveHostDrivers();
    QelProviderSetHostProcessTable(0);
    QelProviderResetRegistry();
    ASSERT_EQ(outcome.end, rd::End::Done) << outcome.problem;
}

// The rows of the nearest candidate that differ from the screen.
std::string difference(const std::vector<std::string> &screen, const std::vector<Candidate> &candidates) {
    const Candidate *nearest = nullptr;
    std::size_t best = 0;
    for (const Candidate &c : candidates) {
        std::size_t same = 0;
        for (std::size_t i = 0; i < std::min(c.lines.size(), screen.size()); ++i) same += c.lines[i] == screen[i];
        if (nearest == nullptr || same > best) nearest = &c, best = same;
    }
    std::string text;
    if (nearest == nullptr) return "no candidate screens";
    text = std::string("nearest screen (CPU time ") + (nearest->moving ? "moving" : "still") + "), rows that differ:\n";
    for (std::size_t i = 0; i < std::max(nearest->lines.size(), screen.size()); ++i) {
        const std::string want = i < nearest->lines.size() ? nearest->lines[i] : "", got = i < screen.size() ? screen[i] : "";
        if (want != got) text += "row " + std::to_string(i) + "\n  expected '" + want + "'\n  shown    '" + got + "'\n";
    }
    return text;
}

// Copies of fixture trees (removed at the end) and the watch of a session over one.
class ShapeScreens : public testing::Test {
protected:
    void TearDown() override {
        for (const fs::path &dir : dirs_) fs::remove_all(dir);
    }
    fs::path copyOf(const fs::path &tree, const std::string &use) {
        const fs::path dir = fs::temp_directory_path() / ("korvane-top-rows-" + std::to_string(getpid()) + "-" +
                                                          tree.filename().string() + "-" + use);
        fs::remove_all(dir);
        fs::copy(tree, dir, fs::copy_options::recursive);
        dirs_.push_back(dir);
        addProcesses(dir);
        return dir;
    }

    // Captures until the screen has changed `changes` times, `transitions` of them between CPU
    // time still and moving, each changed screen matching a candidate in every row; with `step`,
    // steps the CPU time of the command's tree after each still screen. A capture taken while a
    // redraw is being written may match none: a screen that matches none for 10 s fails.
    void watch(const Session &session, const std::vector<Candidate> &candidates, const fs::path &tree, int changes,
               int transitions, bool step = true) {
        std::vector<std::string> last;
        std::optional<bool> lastMoving;
        bool stepped = false;  // a step is in the tree that no screen has shown yet
        int changed = 0, moved = 0;
        // Where no row of moving CPU time has room, still and moving screens are the same.
        bool distinct = false;
        for (const Candidate &a : candidates)
            for (const Candidate &b : candidates)
                distinct = distinct || (a.interval == b.interval && a.moving != b.moving && a.lines != b.lines);
        if (!distinct || !step) transitions = 0;
        auto matched = std::chrono::steady_clock::now();
        const auto deadline = matched + 120s;
        while (changed < changes || moved < transitions) {
            std::vector<std::string> screen = session.lines();
            if (!screen.empty()) screen[0] = maskClock(screen[0]);
            screen = trimmed(screen);
            const Candidate *match = nullptr;
            for (const Candidate &c : candidates)
                if (c.lines == screen) match = &c;
            const auto now = std::chrono::steady_clock::now();
            if (match == nullptr) {
                if (now - matched > 10s || now > deadline) {
                    std::string shown;
                    for (const std::string &line : screen) shown += line + "\n";
                    FAIL() << "after " << changed << " matching redraws the screen matches no model screen:\n"
                           << shown << difference(screen, candidates);
                }
                std::this_thread::sleep_for(20ms);
                continue;
            }
            matched = now;
            if (screen != last) {
                ++changed;
                if (lastMoving && *lastMoving != match->moving) ++moved;
                last = screen;
                lastMoving = match->moving;
            }
            if (match->moving) stepped = false;
            else if (step && !stepped) {
                stepCpuTime(tree);
                stepped = true;
            }
            ASSERT_LT(now, deadline) << changed << " redraws, " << moved << " of them between still and moving";
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    std::vector<fs::path> dirs_;
};

class TopRows : public ShapeScreens, public testing::WithParamInterface<const char *> {};

TEST_P(TopRows, EveryRowOfEachRedrawIsTheModelsAtEachSize) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    const std::string name = GetParam();
    const fs::path tree = name == "host" ? fs::path(KORVANE_HOSTS_DIR).parent_path() / "host" : fs::path(KORVANE_HOSTS_DIR) / name;
    if (!fs::is_directory(tree)) GTEST_SKIP() << "no host-shape tree " << tree;

    Candidates candidates;
    const std::vector<Keys> variants = {{}, {'c'}};  // c hides the per-CPU lines
    ASSERT_NO_FATAL_FAILURE(addScreens(copyOf(tree, "still"), false, variants, candidates));
    ASSERT_NO_FATAL_FAILURE(addScreens(copyOf(tree, "moving"), true, variants, candidates));

    const fs::path shown = copyOf(tree, "shown");
    Session session(Sizes[0].columns, Sizes[0].rows,
                    "LANG=C.UTF-8 LC_ALL=C.UTF-8 KORVANE_TEST_ROOT='" + shown.string() + "'",
                    "--interval 100ms --categories " + std::string(ShownCategoryNames), AtRoot);
    session.go();
    for (const Size &size : Sizes) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        session.tmux("resize-window -t top -x " + std::to_string(size.columns) + " -y " + std::to_string(size.rows));
        ASSERT_NO_FATAL_FAILURE(watch(session, candidates[{size.columns, size.rows, variants[0]}], shown, 10, 4));
        // c hides the per-CPU lines of every CPU panel, and shows them again.
        session.tmux("send-keys -t top c");
        ASSERT_NO_FATAL_FAILURE(watch(session, candidates[{size.columns, size.rows, variants[1]}], shown, 3, 2));
        session.tmux("send-keys -t top c");
    }
    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

// The process panel's keys under tmux, over the host tree with the process fixture: after each
// key every row is the model's screen after the same keys, CPU time standing still.
TEST_F(ShapeScreens, ProcessKeysSortFilterTreeSelectAndOpenDetails) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    const fs::path tree = fs::path(KORVANE_HOSTS_DIR).parent_path() / "host";
    const korvane_top::SpecialKeys special = korvane_top::Terminal::specialKeys();
    // What tmux sends, and the key codes the view reads.
    struct Step {
        const char *send;
        Keys keys;
        std::vector<std::string> shows;  // besides every row matching, lines of the screen
    };
    const Step steps[] = {
        {"M", {'M'},
         {"    PID USER       CPU%     RES▼    READ/s   WRITE/s  THR S COMMAND",
          "      1 root       0.0% 11.7 MiB       0 B       0 B    1 S /sbin/init splash",
          "    100 root       0.0% 40.0 KiB       0 B       0 B    1 S old"}},
        {"N", {'N'}, {"   PID▲ USER       CPU%      RES    READ/s   WRITE/s  THR S COMMAND"}},
        {"t", {'t'},
         {"Processes  4 processes  by pid  tree   C M I N sort  t tree  / filter  Enter details",
          "     77 ana        0.0%      0 B         -         -    1 Z │  └─ [defunct]",
          "    100 root       0.0% 40.0 KiB       0 B       0 B    1 S └─ old"}},
        {"/ s Y", {'/', 's', 'Y'}, {"Processes  1 of 4 processes  by pid  tree  filter: sY_  (Enter keeps, Esc clears)"}},
        {"Enter", {'\n'}, {"Processes  1 of 4 processes  by pid  tree  filter: sY  (Esc clears)"}},
        {"Escape", {27}, {"Processes  4 processes  by pid  tree   C M I N sort  t tree  / filter  Enter details"}},
        {"Down Down", {special.down, special.down}, {}},  // the selected row differs in its colours only
        {"Enter", {'\n'},
         {"Process 77  defunct   (Enter or Esc closes)", " state           Z    parent 42    threads 1    descriptors -"}},
        {"Escape", {27}, {}},
        {"End", {special.end}, {}},
        {"Enter", {'\n'}, {"Process 100  old   (Enter or Esc closes)", " user            root (uid 0)"}},
        {"Enter", {'\n'}, {}},
        {"I", {'I'}, {"Processes  4 processes  by io  tree   C M I N sort  t tree  / filter  Enter details"}},
    };
    std::vector<Keys> variants;
    Keys pressed;
    for (const Step &step : steps) {
        pressed.insert(pressed.end(), step.keys.begin(), step.keys.end());
        variants.push_back(pressed);
    }
    Candidates candidates;
    ASSERT_NO_FATAL_FAILURE(addScreens(copyOf(tree, "still"), false, variants, candidates));
    const Size size{110, 44};
    const fs::path shown = copyOf(tree, "shown");
    Session session(size.columns, size.rows, "LANG=C.UTF-8 LC_ALL=C.UTF-8 KORVANE_TEST_ROOT='" + shown.string() + "'",
                    "--interval 100ms --categories " + std::string(ShownCategoryNames), AtRoot);
    session.go();
    session.waitForText("Processes");
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(std::string("after ") + steps[i].send);
        session.tmux(std::string("send-keys -t top ") + steps[i].send);
        ASSERT_NO_FATAL_FAILURE(watch(session, candidates[{size.columns, size.rows, variants[i]}], shown, 1, 0, false));
        const std::vector<std::string> lines = trimmed(session.lines());
        for (const std::string &line : steps[i].shows)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        if (std::string(steps[i].send) == "Down Down") {
            // The third row (77) is the selection: drawn in reverse video.
            std::istringstream in(session.tmux("capture-pane -e -p -t top"));
            std::string selected;
            for (std::string line; std::getline(in, line);)
                if (line.find("[defunct]") != std::string::npos) selected = line;
            EXPECT_NE(selected.find("\x1b[7m"), std::string::npos) << selected;
        }
    }
    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

INSTANTIATE_TEST_SUITE_P(HostShapes, TopRows, testing::Values("host", "vm2", "vm15", "server64"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// ---- top --at over a recording -------------------------------------------------------------
//
// korvane_at_root records the vm2 host shape; korvane top --at plays the recording back under
// tmux, and after each step every row is what the view renders of the same recorded frames,
// computed here by the player and the model and render code.

class RecordedScreens : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        dir_ = fs::temp_directory_path() / ("korvane-top-at-" + std::to_string(getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string environment() const {
        return "LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC KORVANE_TEST_ROOT='" + std::string(KORVANE_HOSTS_DIR) + "/vm2'";
    }
    void record(int intervals) {
        const std::string command = "env " + environment() + " '" + AtRoot + "' record --dir '" + dir_.string() +
                                    "' --count " + std::to_string(intervals) + " --interval 100ms";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        korvane::store::Reader reader(dir_.string());
        for (korvane::store::Frame frame; reader.next(frame);) walls_.push_back(frame.times.wallNanos);
        ASSERT_EQ(walls_.size(), std::size_t(intervals) + 1);
    }

    // The screen of the interval that ends at frame `shown`, as korvane top --at renders it.
    std::vector<std::string> screenAt(std::size_t shown, const Size &size, const std::string &status = "") const {
        korvane_top::Player player(dir_.string());
        korvane_top::ModelBuilder builder;
        std::optional<korvane_top::Model> model;
        korvane_top::ViewState view;
        view.playback.on = true;
        view.playback.status = status;
        std::string clock;
        std::string problem;
        const bool started = player.start(walls_[shown], [&](const korvane::readings::Tick &tick, bool fresh, bool last) {
            if (fresh) builder = korvane_top::ModelBuilder();
            korvane_top::Model built = builder.build(*tick.table, tick.seconds);
            if (!last) return;
            model = std::move(built);
            clock = korvane_top::recordedTime(tick.wallNanos, tick.seconds < 1);
            view.intervalNanos = std::max<int64_t>(std::llround(tick.seconds * 1e3), 1) * 1000000;
        }, problem);
        EXPECT_TRUE(started) << problem;
        if (!model) return {};
        std::vector<std::string> text;
        for (const auto &line : korvane_top::viewScreen(&*model, view, clock, size.rows, std::size_t(size.columns),
                                                        true, true).lines)
            text.push_back(korvane_top::lineText(line));
        return trimmed(text);
    }

    // Waits for the session's screen to be `expected` in every row.
    static void expectScreen(const Session &session, const std::vector<std::string> &expected) {
        ASSERT_FALSE(expected.empty());
        std::vector<std::string> shown;
        session.waitFor([&](const std::string &) {
            shown = trimmed(session.lines());
            return shown == expected;
        });
        std::string text;
        for (std::size_t i = 0; i < std::max(shown.size(), expected.size()); ++i) {
            const std::string want = i < expected.size() ? expected[i] : "", got = i < shown.size() ? shown[i] : "";
            if (want != got) text += "row " + std::to_string(i) + "\n  expected '" + want + "'\n  shown    '" + got + "'\n";
        }
        EXPECT_EQ(shown, expected) << text;
    }

    fs::path dir_;
    std::vector<int64_t> walls_;
};

TEST_F(RecordedScreens, StepsBackAndForthAndEveryRowIsTheViewsRenderOfTheSameFrames) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_NO_FATAL_FAILURE(record(4));
    const Size size{120, 40};
    // A time between the first and second frames: the interval that ends at the second.
    char at[64];
    std::snprintf(at, sizeof at, "@%.6f", double(walls_[0] + walls_[1]) / 2e9);
    Session session(size.columns, size.rows, environment(), "--at " + std::string(at) + " --dir " + dir_.string(),
                    AtRoot);
    session.go();
    ASSERT_NO_FATAL_FAILURE(expectScreen(session, screenAt(1, size)));
    const std::string title = session.lines()[0];
    EXPECT_EQ(title.rfind("korvane top  at " + korvane_top::recordedTime(walls_[1], true) + ", recorded, paused  interval ", 0), 0u)
        << title;
    const std::string end = "the end of the recording (" + korvane_top::recordedTime(walls_[4]) + ")";
    // g and a time between the second and third frames: the interval that ends at the third.
    char between[64];
    std::snprintf(between, sizeof between, "@%.6f", double(walls_[1] + walls_[2]) / 2e9);
    const std::string farOff = "nothing recorded in " + dir_.string() + " at or after 2099-01-01 00:00:00 UTC";
    const struct {
        std::string send;
        std::size_t shown;
        std::string status;
    } steps[] = {
        {"]", 2, ""},       {"Right", 3, ""}, {"[", 2, ""}, {"Left", 1, ""},
        {"[", 1, ""},       // at the start: nothing changes
        {"] ] ]", 4, ""},   {"]", 4, end},    // past the end: paused on the last, and said so
        {"Space", 4, end},  // playing from the end pauses again at once
        {"[", 3, ""},
        {"g " + std::string(between) + " Enter", 2, ""},
        {"g soon Enter", 2, "not a time: soon"},
        {"g 2099-01-01 Enter", 2, farOff},
        {"g 1 Escape", 2, farOff},  // cancelled: the status stays until the next move
        {"]", 3, ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.send);
        session.tmux("send-keys -t top " + step.send);
        ASSERT_NO_FATAL_FAILURE(expectScreen(session, screenAt(step.shown, size, step.status)));
    }
    // While a time is typed, the last row shows it.
    session.tmux("send-keys -t top g 03:0");
    session.waitForText("go to: 03:0_");
    EXPECT_EQ(trimmed(session.lines()).back(), "go to: 03:0_  (as --at: 3m ago, 03:00, 2027-01-01 03:00; Enter goes, Esc cancels)");
    session.tmux("send-keys -t top Escape");
    // Played at 64 times the recorded pace from the second interval on, it pauses at the end.
    session.tmux("send-keys -t top [ + + + + + + Space");
    ASSERT_NO_FATAL_FAILURE(expectScreen(session, screenAt(4, size, end)));
    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

TEST_F(RecordedScreens, ACutFileIsPlayedUpToTheCutWithTheReadersMessageOnTheLastRow) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_NO_FATAL_FAILURE(record(6));
    const std::vector<std::string> files = korvane::store::recordingFiles(dir_.string());
    ASSERT_EQ(files.size(), 1u);
    fs::resize_file(files[0], fs::file_size(files[0]) - 5);  // into the last frames' record
    korvane::store::Reader reader(dir_.string());
    walls_.clear();
    for (korvane::store::Frame frame; reader.next(frame);) walls_.push_back(frame.times.wallNanos);
    ASSERT_EQ(reader.problems().size(), 1u);
    ASSERT_GE(walls_.size(), 3u);
    const std::size_t last = walls_.size() - 1;
    const Size size{120, 40};
    Session session(size.columns, size.rows, environment(), "--at @0 --dir " + dir_.string(), AtRoot);
    session.go();
    ASSERT_NO_FATAL_FAILURE(expectScreen(session, screenAt(1, size)));
    // Played to the end of what reads: the end and the reader's message.
    session.tmux("send-keys -t top + + + + + + Space");
    const std::string end = "the end of the recording (" + korvane_top::recordedTime(walls_[last]) + "); " +
                            reader.problems()[0];
    ASSERT_NO_FATAL_FAILURE(expectScreen(session, screenAt(last, size, end)));
    // Back, the message stays (the file is still cut there).
    session.tmux("send-keys -t top [");
    ASSERT_NO_FATAL_FAILURE(expectScreen(session, screenAt(last - 1, size, reader.problems()[0])));
    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

TEST_F(RecordedScreens, NothingRecordedIsSaidWithoutTakingTheTerminal) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_NO_FATAL_FAILURE(record(1));
    const struct {
        std::string arguments, message;
    } cases[] = {
        {"--at \"1h ago\" --dir " + (dir_ / "none").string(), "korvane: no recording in " + (dir_ / "none").string()},
        {"--at \"2099-01-01 00:00Z\" --dir " + dir_.string(),
         "korvane: nothing recorded in " + dir_.string() + " at or after 2099-01-01 00:00:00 UTC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        Session session(100, 30, environment(), c.arguments, AtRoot);
        session.go();
        EXPECT_EQ(session.status(), 1);
        EXPECT_EQ(session.raw(), c.message + "\r\n");
        session.expectRestored();
    }
}

TEST(Top, StdoutNotATerminalExitsTwoAndWritesNothing) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        execl(KORVANE_TOOL_PATH, KORVANE_TOOL_PATH, "top", static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit keeps the forked copy from running the test
        // program's exit handlers, and 127 differs from the expected 2.
        _exit(127);
    }
    // While the parent holds a write end, read never reports the end of the pipe and drain would
    // wait forever.
    close(out[1]);
    close(err[1]);
    auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        close(fd);
        return text;
    };
    const std::string stdoutText = drain(out[0]), stderrText = drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status has a meaning only when the process ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(stdoutText, "");
    // Through a pipe there is no terminal to translate the newline, unlike in the tmux recording
    // of the same message.
    EXPECT_EQ(stderrText, "korvane top needs a terminal; use korvane sample\n");
}

}  // namespace
