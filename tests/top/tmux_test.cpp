// korvane top under a real tmux: the screen over the fixture registry, the keys, a resize, the
// signals, and the refusal without a terminal. Each test runs its own tmux server on a private
// socket in its own temporary directory, and kills it and removes the directory at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "readings/format.h"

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
    Session(int width, int height, const std::string &environment, const std::string &arguments) {
        // mkdtemp writes the chosen name into this array, so it must be writable and not a string
        // literal.
        char pattern[] = "/tmp/korvane-top-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        socket_ = dir_ + "/tmux";  // a private server whose socket goes with the directory
        // The shell records the terminal's settings before and after, and the exit status; the
        // inner shell writes its pid and becomes korvane top.
        const std::string script = dir_ + "/run.sh";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before tmux starts it. The inner shell's exec, and then env's, keep the process id, so
        // the pid file names the tool itself. The exit status is saved before stty overwrites it,
        // and renamed into place last: once the status file exists, the settings in the after file
        // are complete. The final sleep keeps the pane alive so that it can still be captured once
        // the tool has ended.
        std::ofstream(script) << "while [ ! -e '" << dir_ << "/go' ]; do sleep 0.02; done\n"
                              << "stty -g > '" << dir_ << "/before'\n"
                              << "sh -c 'echo $$ > \"" << dir_ << "/pid\"; exec env " << environment << " "
                              << KORVANE_TOOL_PATH << " top " << arguments << "'\n"
                              << "echo $? > '" << dir_ << "/status.tmp'\n"
                              << "stty -g > '" << dir_ << "/after'\n"
                              << "mv '" << dir_ << "/status.tmp' '" << dir_ << "/status'\n"
                              << "sleep 60\n";
        // Detached sessions have no client to take a size from, so the size is given here.
        tmux("new-session -d -s top -x " + std::to_string(width) + " -y " + std::to_string(height) + " 'sh " +
             script + "'");
    }
    ~Session() {
        // Killing the server ends the pane as well. Being in the destructor, this also runs when
        // an ASSERT leaves the test early.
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

// Passed to env in front of the tool. The UTF-8 locale selects the block glyphs that the tests
// using it expect.
const char *const Fixture = "LANG=C.UTF-8 LC_ALL=C.UTF-8 KORVANE_TOP_TEST_FIXTURE=1";

TEST(TopUnderTmux, ShowsTheFixturesPanelsAndExactCpuSharesThenQuits) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(120, 50, Fixture, "--interval 200ms");
    session.go();
    session.waitForText("Histograms");
    std::this_thread::sleep_for(450ms);  // two intervals more: every interval shows the same shares
    const std::string screen = session.capture();

    // One update of the fixture: cpu0 user 30, system 10, idle 50, iowait 5, irq 2 + softirq 3 of
    // 100 ticks; cpu1 user 10, nice 5, system 5, idle 70, steal 10; all CPUs the sum of both.
    const std::vector<std::string> head = {"user", "nice", "system", "iowait", "irq", "steal", "other", "busy"};
    // The column header has no name above the CPU names, so its first word is the first state.
    EXPECT_EQ(row(screen, "user"), head) << screen;
    // Both CPUs have 100 ticks, so each share is the mean of the two: user (30 + 10) / 2 = 20,
    // nice (0 + 5) / 2 = 2.5. Busy includes iowait and steal: 20 + 2.5 + 7.5 + 2.5 + 2.5 + 5 = 40.
    std::vector<std::string> all = {"all", "20.0%", "2.5%", "7.5%", "2.5%", "2.5%", "5.0%", "0.0%", "40.0%"};
    std::vector<std::string> cpu0 = {"cpu0", "30.0%", "0.0%", "10.0%", "5.0%", "5.0%", "0.0%", "0.0%", "50.0%"};
    std::vector<std::string> cpu1 = {"cpu1", "10.0%", "5.0%", "5.0%", "0.0%", "0.0%", "10.0%", "0.0%", "30.0%"};
    auto leading = [](std::vector<std::string> w) {
        // Keeps the name and the eight percentages, and drops the words of the bar.
        if (w.size() > 9) w.resize(9);
        return w;
    };
    EXPECT_EQ(leading(row(screen, "all")), all) << screen;
    EXPECT_EQ(leading(row(screen, "cpu0")), cpu0) << screen;
    EXPECT_EQ(leading(row(screen, "cpu1")), cpu1) << screen;

    // The histogram's spark follows the same scale as the others: counts 1, 4, 10, 4, 1 against a
    // maximum of 10 are 0.8, 3.2 and 8 of eight levels, so the first, fourth and last glyph.
    for (const char *text : {"> CPU  █ user  █ nice  █ system  █ iowait  █ irq+softirq  █ steal  █ other",
                             "frequency", "800MHz 25.0%  2400MHz 75.0%", "idle states", "POLL 10.0%  C1 30.0%  C6 60.0%",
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
    // The digit test skips the summary line, whose name is cpu followed by a space.
    for (std::string line; std::getline(stat, line);)
        if (line.rfind("cpu", 0) == 0 && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3])))
            cpus.push_back(line.substr(0, line.find(' ')));
    double totalKiB = 0;
    for (std::string key; meminfo >> key;) {
        if (key == "MemTotal:") {
            meminfo >> totalKiB;
            break;
        }
        // Drops the rest of the line, so the next word read is again a key.
        meminfo.ignore(1 << 20, '\n');
    }
    ASSERT_GT(totalKiB, 0);
    // One row for each CPU plus 40 for everything else, so the CPU panel need not fold.
    Session session(160, int(cpus.size()) + 40, "LANG=C.UTF-8 LC_ALL=C.UTF-8", "--interval 300ms");
    session.go();
    // Uses the tool's own formatter, so both sides round alike; the kernel gives the figure in
    // KiB.
    const std::string total = "of " + korvane::readings::format::bytes(totalKiB * 1024);
    // Each CPU of the kernel has its line: its name, eight shares and the bar. The screen is read
    // again while a redraw is under way (the shares change every interval).
    auto whole = [&](const std::string &screen) {
        if (screen.find(total) == std::string::npos || row(screen, "all").empty()) return false;
        for (const std::string &cpu : cpus) {
            const auto w = row(screen, cpu);
            // The name, eight shares and at least one word of the bar.
            if (w.size() < 10) return false;
            // A CPU without time in an interval shows dashes, so a percent sign in each column
            // means real shares.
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

TEST(TopUnderTmux, KeysTogglePerCpuLinesHelpPauseAndInterval) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(120, 50, Fixture, "--interval 200ms");
    session.go();
    session.waitForText("cpu1");
    session.tmux("send-keys -t top c");
    std::string screen = session.waitFor([](const std::string &s) { return s.find("cpu1") == std::string::npos; });
    // The wait may have ended by timeout, so the absence is asserted again. The next check makes
    // sure that an empty capture does not pass.
    EXPECT_EQ(screen.find("cpu1"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" all "), std::string::npos) << screen;

    session.tmux("send-keys -t top '?'");
    EXPECT_NE(session.waitForText("show / hide the per-CPU lines").find("q        quit"), std::string::npos);
    // The first key closes the help, the second pauses.
    session.tmux("send-keys -t top '?' p");
    EXPECT_NE(session.waitForText("PAUSED").find("PAUSED (p resumes)"), std::string::npos);
    // Resumes first and then lengthens the interval by one step, from 200 ms to 250 ms.
    session.tmux("send-keys -t top p +");
    screen = session.waitForText("interval 250ms");
    EXPECT_EQ(screen.find("PAUSED"), std::string::npos) << screen;
    session.tmux("send-keys -t top Tab");
    EXPECT_NE(session.waitForText("> Memory").find("> Memory"), std::string::npos);

    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    session.expectRestored();
}

TEST(TopUnderTmux, AResizeRedrawsAtTheNewSizeAndFoldsWhatDoesNotFit) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(120, 50, Fixture, "--interval 1s");
    session.go();
    session.waitForText("Histograms");
    session.tmux("resize-window -t top -x 60 -y 14");
    std::string screen = session.waitForText("[Histograms] folded");
    const auto small = session.lines();
    EXPECT_LE(small.size(), 14u) << screen;
    EXPECT_NE(screen.find("korvane top"), std::string::npos) << screen;
    // Storage has a row for its own note, while Histograms shares the last one, hence the two
    // wordings.
    EXPECT_NE(screen.find("[Storage] folded: needs 3 rows; enlarge or press Tab"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[Histograms] folded: no room"), std::string::npos) << screen;
    EXPECT_FALSE(row(screen, "all").empty()) << screen;

    session.tmux("resize-window -t top -x 120 -y 50");
    // (A capture may fall between the writes of one redraw: wait for its end, not its start.)
    screen = session.waitFor([](const std::string &s) {
        return s.find("folded") == std::string::npos && s.find("p50 250 ns") != std::string::npos;
    });
    EXPECT_EQ(screen.find("folded"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Histograms"), std::string::npos) << screen;

    kill(session.pid(), SIGINT);
    // 128 plus the signal number, which is 2 for SIGINT.
    EXPECT_EQ(session.status(), 130);
    session.expectRestored();
}

TEST(TopUnderTmux, SigtermEndsItWithTheTerminalRestored) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    // A long interval makes the time limit below meaningful: a tool that noticed the signal only
    // at the next tick would take far more than 2 s.
    Session session(100, 40, Fixture, "--interval 10s");
    session.go();
    session.waitForText("sampling");
    const auto start = std::chrono::steady_clock::now();
    kill(session.pid(), SIGTERM);
    // 128 plus 15, the number of SIGTERM.
    EXPECT_EQ(session.status(), 143);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not at the end of the interval
    session.expectRestored();
}

TEST(TopUnderTmux, AFailureEndsItWithTheTerminalRestoredAndTheReasonShown) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(100, 30, Fixture, "--group NoSuchGroup");
    session.go();
    EXPECT_EQ(session.status(), 1);
    session.expectRestored();
    // The reason is written after the normal screen is back (the alternate screen left).
    const std::string raw = session.raw();
    // The terminal turns the newline into a carriage return and newline on output, so the recorded
    // text has both.
    const size_t reason = raw.find("korvane: no channels match --group NoSuchGroup\r\n");
    // Must stop the test here: npos is the largest value, so the comparison below would pass
    // without a reason in the output.
    ASSERT_NE(reason, std::string::npos) << raw;
    // The last switch back to the normal screen must come before the reason. If that sequence is
    // missing, rfind gives npos and the check fails.
    EXPECT_LT(raw.rfind("\x1b[?1049l"), reason) << raw;
    EXPECT_NE(session.capture().find("korvane: no channels match --group NoSuchGroup"), std::string::npos);
}

TEST(TopUnderTmux, WithoutAUtf8LocaleBarsAndSparklinesAreAscii) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    Session session(120, 50, "LANG=C LC_ALL=C KORVANE_TOP_TEST_FIXTURE=1", "--interval 200ms");
    session.go();
    const std::string screen = session.waitForText(" 500 ns");
    EXPECT_NE(screen.find("CPU  u user  n nice  s system  w iowait  i irq+softirq  t steal  o other"), std::string::npos)
        << screen;
    // The bar has 45 cells here, of which 40% is 18. The exact parts are 9, 1.125, 3.375, 1.125,
    // 1.125 and 2.25; whole parts give 17, and the last cell goes to s, which has the largest
    // remainder.
    EXPECT_NE(screen.find("40.0%  [uuuuuuuuunsssswitt                           ]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("   0 _-#-_ 500 ns"), std::string::npos) << screen;
    session.tmux("send-keys -t top q");
    EXPECT_EQ(session.status(), 0);
    // Reading as unsigned char matters: where char is signed, bytes from 0x80 up would be negative
    // and pass.
    for (unsigned char c : session.raw()) ASSERT_LT(c, 0x80) << "a byte outside ASCII was written";
    session.expectRestored();
}

TEST(TopUnderTmux, AnUnusableTermIsRefusedWithoutEscapeCodes) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    for (const char *term : {"TERM=no-such-terminal", "TERM=dumb"}) {
        SCOPED_TRACE(term);
        // env applies this TERM over the one tmux sets for the pane.
        Session session(100, 40, std::string(Fixture) + " " + term, "");
        session.go();
        EXPECT_EQ(session.status(), 2);
        // Compares the whole recording, so a single escape sequence before or after the message
        // fails the test.
        EXPECT_EQ(session.raw(), "korvane top needs a terminal; use korvane sample\r\n");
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
