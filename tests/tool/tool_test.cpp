// The korvane command end to end, run as a subprocess over the host's channels: messages, list,
// the report, --lines, --json, write failures and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "support/valgrind.h"
#include "tool_run.h"

namespace {

using namespace tool_test;

// Online processors, read once. The CPU tests expect one channel for each of them and one more for
// the total, hence the Cpus + 1 below.
const long Cpus = sysconf(_SC_NPROCESSORS_ONLN);

// ---- Messages -----------------------------------------------------------------------------

TEST(KorvaneTool, HelpAndVersion) {
    ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("list"), std::string::npos);
    EXPECT_NE(help.out.find("sample"), std::string::npos);
    EXPECT_NE(help.out.find("130"), std::string::npos) << "exit statuses";
    ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    // Adjacent literals join into one string, so this compares the complete output, newline
    // included.
    EXPECT_EQ(version.out, "korvane " KORVANE_VERSION "\n");
    ToolRun sampleHelp = runTool({"sample", "--help"});
    EXPECT_EQ(sampleHelp.status, 0);
    for (const char *word : {"KiB", "ms", "--no-per-cpu", "--lines", "--all", "network"})
        EXPECT_NE(sampleHelp.out.find(word), std::string::npos) << word;
}

TEST(KorvaneTool, UsageErrorsNameWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        std::string message;  // the first line on standard error
    } cases[] = {
        {{}, "korvane: a command is required: list, sample, top, serve, record, push, report"},
        {{"--bogus"}, "korvane: unknown option --bogus (commands: list, sample, top, serve, record, push, report)"},
        {{"frob"}, "korvane: unknown command 'frob' (commands: list, sample, top, serve, record, push, report)"},
        {{"sample", "--count", "-3"}, "korvane: --count takes a whole number from 0"},
        {{"sample", "--count", "2.5"}, "korvane: --count takes a whole number from 0"},
        {{"sample", "--count", "99999999999999999999"},
         "korvane: --count takes a whole number from 0 to 18446744073709551615"},
        {{"sample", "--interval", "0s"}, "korvane: --interval takes a duration from 1ms to 24h, e.g. 1s or 250ms"},
        {{"sample", "--interval", "soon"}, "korvane: --interval takes a duration from 1ms to 24h, e.g. 1s or 250ms"},
        {{"sample", "--json", "--lines"}, "korvane: --json, --lines and --csv are three views: choose one"},
        {{"report", "--csv", "--json"}, "korvane: --json, --lines and --csv are three views: choose one"},
        {{"list", "--format", "bogus"}, "korvane: --format takes simple, state, histogram or array"},
        {{"list", "--categories", "0x10000"}, ""},
        {{"list", "--categories", "cpu,bogus"}, ""},
        {{"list", "--unit", "twelve"}, "korvane: --unit takes a unit label (B, KiB, s, ms, J, W, ...) or a 64-bit unit word"},
        {{"list", "--no-such-option"}, ""},
    };
    for (const auto &c : cases) {
        ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, 2) << joined(c.args);
        EXPECT_TRUE(startsWith(run.err, "korvane: ")) << joined(c.args) << run.err;
        if (!c.message.empty()) {
            EXPECT_EQ(lines(run.err).at(0), c.message) << joined(c.args);
        }
        EXPECT_EQ(run.out, "") << joined(c.args);
    }
}

TEST(KorvaneTool, AnEmptySelectionIsAFailureForListAndSample) {
    for (const std::string command : {"list", "sample"}) {
        ToolRun run = runTool({command, "--count", "1", "--group", "NoSuchGroup"});
        if (command == "list") run = runTool({command, "--group", "NoSuchGroup"});
        EXPECT_EQ(run.status, 1) << command;
        // Compares all of standard error, so a second line or a usage hint would fail here too.
        EXPECT_EQ(run.err, "korvane: no channels match --group NoSuchGroup\n") << command;
        EXPECT_EQ(run.out, "") << command;
    }
    ToolRun both = runTool({"list", "--group", "CPU", "--format", "histogram"});
    EXPECT_EQ(both.status, 1);
    // The CPU group has channels by itself, so it is the combination that is empty, and the
    // message has to name both filters.
    EXPECT_EQ(both.err, "korvane: no channels match --group CPU --format histogram\n");
}

// ---- list ---------------------------------------------------------------------------------

TEST(KorvaneTool, ListShowsPlainWordsUnitLabelsAndKinds) {
    ToolRun all = runTool({"list"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out.find("(null)"), std::string::npos);
    EXPECT_EQ(all.out.find("G/g"), std::string::npos);
    std::vector<Listed> rows = listRows(all.out);
    ASSERT_GT(rows.size(), 10u);
    size_t cpus = 0;
    for (const Listed &r : rows) {
        EXPECT_TRUE(r.format == "simple" || r.format == "state" || r.format == "histogram" || r.format == "array")
            << r.format;
        EXPECT_TRUE(r.kind == "counter" || r.kind == "level") << r.kind;
        // A channel without a unit shows "-", as the free blocks do below, so an empty cell is an
        // error.
        EXPECT_FALSE(r.unit.empty());
        if (r.group == "CPU/Time") {
            ++cpus;
            EXPECT_EQ(r.format, "state");
            EXPECT_EQ(r.unit, "s");
            EXPECT_EQ(r.categories, "cpu");
            EXPECT_EQ(r.size, "10 states");
        }
        if (r.group == "Memory/Free blocks") {
            EXPECT_EQ(r.unit, "-");
        }
        if (startsWith(r.group, "Network/")) {
            EXPECT_EQ(r.categories, "network");
        }
    }
    // One row for each processor and one for the total.
    EXPECT_EQ(cpus, size_t(Cpus + 1));
}

// The latency drivers, absent here whatever the host: under a descriptor limit of 128 they do not
// load (or the build has no BPF). --verbose says why, one line each; without it nothing is said.
TEST(KorvaneTool, ListVerboseSaysWhyTheLatencyDriversAreAbsent) {
    // (valgrind keeps descriptor limits of its own: the child's limit does not reach the command.)
    if (korvane_test::runningOnValgrind()) GTEST_SKIP() << "valgrind does not pass the child's descriptor limit on";
    RunOptions limited;
    limited.inChild = [] {
        const rlimit limit{128, 128};
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    const std::string reason = KORVANE_TEST_HAVE_BPF
                                   ? "the descriptor limit (128) leaves no room for the programs"
                                   : "built without BPF support (clang's BPF target, bpftool or libbpf-dev was missing)";
    const ToolRun verbose = runTool({"list", "--verbose"}, limited);
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.err, "korvane: KorvaneBlockLatency absent: " + reason + "\n" +
                               "korvane: KorvaneRunQueueLatency absent: " + reason + "\n");
    EXPECT_EQ(verbose.out.find("Latency/"), std::string::npos) << verbose.out;
    const ToolRun plain = runTool({"list"}, limited);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    // Cgroups of other programs come and go between the two runs: the rest is compared.
    const auto settled = [](const std::string &table) {
        std::string kept, line;
        std::istringstream lines(table);
        while (std::getline(lines, line))
            if (line.rfind("Cgroups/", 0) != 0) kept += line + "\n";
        return kept;
    };
    EXPECT_EQ(settled(plain.out), settled(verbose.out)) << "the table is the same either way";
    // With nothing to list, the notes still say why.
    const ToolRun none = runTool({"list", "--verbose", "--group", "Latency"}, limited);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "korvane: no channels match --group Latency\n"
                        "korvane: KorvaneBlockLatency absent: " + reason + "\n" +
                        "korvane: KorvaneRunQueueLatency absent: " + reason + "\n");
}

// Without root (as root, the command runs as nobody): not permitted.
TEST(KorvaneTool, ListVerboseSaysTheLatencyDriversNeedThePrivilege) {
    RunOptions unprivileged;
    unprivileged.inChild = [] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
            _exit(99);
    };
    const std::string reason = KORVANE_TEST_HAVE_BPF
                                   ? "not permitted (needs root, or CAP_BPF and CAP_PERFMON)"
                                   : "built without BPF support (clang's BPF target, bpftool or libbpf-dev was missing)";
    const ToolRun run = runTool({"list", "--verbose", "--group", "Hub"}, unprivileged);
    if (run.status == 99 || run.status == 126) GTEST_SKIP() << "the command cannot run as nobody here";
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "korvane: KorvaneBlockLatency absent: " + reason + "\n" +
                           "korvane: KorvaneRunQueueLatency absent: " + reason + "\n");
}

// As root where the kernel lets the programs load: their histograms are listed and nothing is
// said of them.
TEST(KorvaneTool, ListShowsTheLatencyHistogramsWhereTheProgramsLoad) {
    const ToolRun run = runTool({"list", "--verbose", "--group", "Latency"});
    if (run.err.find("Latency absent") != std::string::npos) GTEST_SKIP() << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<Listed> rows = listRows(run.out);
    size_t host = 0, cpus = 0;
    for (const Listed &r : rows) {
        EXPECT_EQ(r.format, "histogram");
        EXPECT_EQ(r.unit, "us");
        EXPECT_EQ(r.size, "25 buckets");
        if (r.group == "Latency/Run queue") (r.channel == "host" ? host : cpus) += 1;
    }
    EXPECT_EQ(host, 1u);
    EXPECT_GE(cpus, size_t(Cpus));
}

TEST(KorvaneTool, ListFiltersByNamesLabelsAndNumbers) {
    const size_t everything = listRows(runTool({"list"}).out).size();
    const struct {
        std::vector<std::string> args;
        std::function<bool(const Listed &)> holds;
    } filters[] = {
        {{"--group", "CPU"}, [](const Listed &r) { return startsWith(r.group, "CPU/"); }},
        {{"--subgroup", "Time"}, [](const Listed &r) { return r.group == "CPU/Time"; }},
        {{"--categories", "network"}, [](const Listed &r) { return inCategories(r, {"network"}); }},
        {{"--categories", "memory,storage"}, [](const Listed &r) { return inCategories(r, {"memory", "storage"}); }},
        {{"--categories", "010"},  // decimal: 0xa, memory and storage
         [](const Listed &r) { return inCategories(r, {"memory", "storage"}); }},
        {{"--categories", "0x4"}, [](const Listed &r) { return inCategories(r, {"network"}); }},
        {{"--format", "state"}, [](const Listed &r) { return r.format == "state"; }},
        {{"--unit", "packets"}, [](const Listed &r) { return r.unit == "packets"; }},
        {{"--unit", "0x6500000000000000"}, [](const Listed &r) { return r.unit == "packets"; }},
        {{"--unit", "B", "--group", "Network"}, [](const Listed &r) { return r.unit == "B" && startsWith(r.group, "Network/"); }},
        {{"--unit", "KiB"}, [](const Listed &r) { return r.unit == "KiB"; }},
    };
    for (const auto &f : filters) {
        std::vector<std::string> args = {"list"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        ToolRun run = runTool(args);
        ASSERT_EQ(run.status, 0) << joined(args) << run.err;
        std::vector<Listed> rows = listRows(run.out);
        EXPECT_FALSE(rows.empty()) << joined(args);
        EXPECT_LT(rows.size(), everything) << joined(args);
        for (const Listed &r : rows) EXPECT_TRUE(f.holds(r)) << joined(args) << ": " << r.group << " " << r.channel;
    }
}

// ---- sample -------------------------------------------------------------------------------

TEST(KorvaneTool, TheReportHasABlockPerGroupWithCpuLines) {
    ToolRun run = runTool({"sample", "--interval", "200ms", "--count", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = lines(run.out);
    ASSERT_FALSE(out.empty());
    size_t intervals = 0;
    for (const std::string &line : out) intervals += startsWith(line, "=== ");
    EXPECT_EQ(intervals, 2u);
    EXPECT_TRUE(startsWith(out[0], "=== ")) << out[0];
    EXPECT_NE(out[0].find("  interval 0.2"), std::string::npos) << out[0];
    // What every Linux host has, in each interval: the hub's latency, CPU time and memory. Which
    // other blocks appear and how long they are depends on the host (cpuidle, cpufreq, sensors,
    // disks, 2 CPUs or 128): the fixture host shapes pin those (host_shapes_test.cpp).
    for (const char *title : {"Hub ", "CPU/Time ", "Memory/Usage"}) {
        size_t blocks = 0;
        for (const std::string &line : out) blocks += startsWith(line, title);
        EXPECT_EQ(blocks, 2u) << title;
    }
    std::vector<std::string> cpu = cpuBlock(out);
    ASSERT_EQ(cpu.size(), size_t(Cpus + 2)) << run.out;  // the header, all, one per CPU
    for (const char *state : {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"})
        EXPECT_NE(cpu[0].find(state), std::string::npos) << cpu[0];
    EXPECT_TRUE(startsWith(cpu[1], "all ")) << cpu[1];
    EXPECT_TRUE(startsWith(cpu[2], "cpu0 ")) << cpu[2];
    EXPECT_NE(cpu[1].find('%'), std::string::npos);
    EXPECT_EQ(run.out.find("-9223372036854775808"), std::string::npos);
    EXPECT_EQ(run.out.find("arrays unsupported"), std::string::npos);
}

TEST(KorvaneTool, PerCpuLinesFold) {
    ToolRun folded = runTool({"sample", "--interval", "100ms", "--count", "1", "--no-per-cpu", "--group", "CPU"});
    ASSERT_EQ(folded.status, 0) << folded.err;
    std::vector<std::string> cpu = cpuBlock(lines(folded.out));
    ASSERT_EQ(cpu.size(), 2u) << folded.out;
    EXPECT_TRUE(startsWith(cpu[1], "all "));
    // No block keeps a line per CPU (idle states fold too where the host has them).
    for (const std::string &line : lines(folded.out))
        EXPECT_FALSE(line.size() > 3 && startsWith(line, "cpu") && std::isdigit(static_cast<unsigned char>(line[3])))
            << line;
    // Which rows an idle host leaves out (storage devices that do no io) is the fixture shapes' part.
}

// An instance the user named shows its rows even when they are all zero: every host has lo.
TEST(KorvaneTool, ANamedInstanceShowsItsRows) {
    ToolRun run = runTool({"sample", "--interval", "50ms", "--count", "1", "--group", "Network", "--subgroup", "lo"});
    ASSERT_EQ(run.status, 0) << run.err;
    size_t rows = 0;
    for (const std::string &line : lines(run.out)) rows += startsWith(line, "lo ");
    EXPECT_GE(rows, 2u) << run.out;  // one per band of the interface's fields
}

TEST(KorvaneTool, LinesShowTheLibrarysDescriptions) {
    ToolRun run = runTool({"sample", "--interval", "200ms", "--count", "2", "--lines", "--group", "CPU", "--subgroup", "Time"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = lines(run.out);
    // With 4 processors this is 2 * (1 + 10 * 5) = 102 lines.
    ASSERT_EQ(out.size(), size_t(2 * (1 + 10 * (Cpus + 1))));  // a header and 10 states per CPU
    EXPECT_TRUE(startsWith(out[0], "=== "));
    EXPECT_NE(out[0].find("(interval 0.2"), std::string::npos) << out[0];
    // The state name is padded on the left to eight characters, and the blanks are part of the
    // match.
    EXPECT_NE(out[1].find("cpu[    user] = { # "), std::string::npos) << out[1];
    EXPECT_NE(out[1].find(" s / "), std::string::npos);
}

TEST(KorvaneTool, JsonCarriesReadings) {
    ToolRun run = runTool({"sample", "--interval", "150ms", "--count", "2", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("-9223372036854775808"), std::string::npos);
    auto out = lines(run.out);
    ASSERT_EQ(out.size(), 2u);
    for (const std::string &line : out) {
        nlohmann::json parsed = nlohmann::json::parse(line);
        const double interval = parsed["interval"].get<double>();
        EXPECT_GT(interval, 0.1);
        EXPECT_EQ(std::round(interval * 1e6), interval * 1e6) << "rounded to the microsecond";
        EXPECT_TRUE(parsed["time"].is_string());
        const auto &channels = parsed["channels"];
        ASSERT_TRUE(channels.is_array());
        ASSERT_FALSE(channels.empty());
        size_t states = 0, counters = 0, arrays = 0;
        for (const auto &c : channels) {
            for (const char *key : {"driver", "driverID", "channelID", "group", "subgroup", "name", "format", "kind", "unit"})
                EXPECT_TRUE(c.contains(key)) << key << " in " << c.dump();
            for (const char *key : {"driverID", "channelID"}) {
                if (c[key].is_number()) {
                    EXPECT_LE(std::fabs(c[key].get<double>()), 9007199254740992.0);
                } else {
                    EXPECT_TRUE(c[key].is_string()) << c.dump();
                }
            }
            const std::string format = c["format"], kind = c["kind"];
            if (format == "simple" && kind == "counter") {
                ++counters;
                EXPECT_TRUE(c.contains("change") && c.contains("rate") && !c.contains("value")) << c.dump();
            }
            if (format == "simple" && kind == "level") {
                EXPECT_TRUE(c.contains("value") && !c.contains("change"));
            }
            if (format == "state") {
                // CPU time on every host; idle states and frequencies where the host has them.
                ASSERT_TRUE(c["states"].is_object() && !c["states"].empty()) << c.dump();
                for (const auto &state : c["states"]) EXPECT_TRUE(state["residency"].is_number()) << c.dump();
            }
            if (format == "state" && c["group"] == "CPU" && c["subgroup"] == "Time") {
                ++states;
                EXPECT_TRUE(c["channelID"].is_string()) << "CPU channel IDs spell text, above 2^53";
                ASSERT_TRUE(c["states"].contains("user")) << c.dump();
                EXPECT_TRUE(c["states"]["user"]["share"].is_number());
            }
            if (format == "array") {
                ++arrays;
                for (const auto &v : c["values"]) EXPECT_TRUE(v.is_number() || v.is_null());
            }
            if (format == "histogram") {
                for (const auto &b : c["buckets"]) EXPECT_TRUE(b["count"].is_number()) << c.dump();
            }
        }
        EXPECT_EQ(states, size_t(Cpus + 1));
        EXPECT_GT(counters, 0u);
    }
}

// ---- Faults -------------------------------------------------------------------------------

TEST(KorvaneTool, FailedWritesExit1WithOneLine) {
    RunOptions full;
    full.inChild = [] {
        const int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
    };
    ToolRun list = runTool({"list"}, full);
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err, "korvane: couldn't write the output: No space left on device\n");
    ToolRun sample = runTool({"sample", "--interval", "50ms", "--count", "100"}, full);
    EXPECT_EQ(sample.status, 1);
    EXPECT_EQ(sample.err, "korvane: couldn't write the output: No space left on device\n");
    EXPECT_LT(sample.seconds, 2.0) << "stops at the first failed interval";
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"--help"}, {"--version"}, {"sample", "--help"}}) {
        ToolRun help = runTool(words, full);
        EXPECT_EQ(help.status, 1) << words[0];
        EXPECT_EQ(help.err, "korvane: couldn't write the output: No space left on device\n") << words[0];
    }

    RunOptions closed;
    closed.inChild = [] { close(1); };
    ToolRun noStdout = runTool({"list"}, closed);
    EXPECT_EQ(noStdout.status, 1);
    EXPECT_EQ(noStdout.err, "korvane: couldn't write the output: Bad file descriptor\n");
}

TEST(KorvaneTool, AClosedPipeEndsTheCommandNeverWithZero) {
    RunOptions head;
    head.inChild = [] { signal(SIGPIPE, SIG_IGN); };
    head.readAtMost = 10;
    ToolRun ignored = runTool({"sample", "--interval", "20ms"}, head);
    EXPECT_EQ(ignored.status, 1);
    EXPECT_EQ(ignored.err, "");
    EXPECT_EQ(ignored.out.size(), 10u);
    EXPECT_LT(ignored.seconds, 5.0);

    head.inChild = [] { signal(SIGPIPE, SIG_DFL); };
    ToolRun killed = runTool({"sample", "--interval", "20ms"}, head);
    EXPECT_EQ(killed.status, 128 + SIGPIPE);
}

// The command instrumented by a sanitizer takes a few hundred milliseconds more to start, and
// longer to end: AddressSanitizer's leak check runs at exit, and ThreadSanitizer waits a second
// there (its atexit_sleep_ms) for the reports of other threads. The leak check's time grows with
// the whole suite running beside it (30 ms alone, half a second in a loaded run).
#if defined(KORVANE_TSAN_BUILD)
constexpr int StartupMs = 400;
constexpr double ExitSlack = 1.25;
#elif defined(KORVANE_SANITIZED_BUILD)
constexpr int StartupMs = 400;
constexpr double ExitSlack = 0.85;
#else
constexpr int StartupMs = 0;
constexpr double ExitSlack = 0;
#endif

TEST(KorvaneTool, InterruptsEndWithin100msWhateverTheInterval) {
    // The signal is sent once the command waits for its first interval: after the time a whole
    // one-interval run takes here (start, discovery, two samples and exit), which is longer on a
    // loaded 2-core machine or under a sanitizer than anywhere a fixed delay would be chosen for.
    const ToolRun once = runTool({"sample", "--interval", "1ms", "--count", "1"});
    ASSERT_EQ(once.status, 0) << once.err;
    const auto startup = std::chrono::duration<double>(once.seconds * 1.5 + 0.3 + StartupMs / 1000.0);
    for (int sig : {SIGINT, SIGTERM}) {
        RunOptions options;
        Clock::time_point sent;
        options.whileRunning = [&](pid_t pid) {
            std::this_thread::sleep_for(startup);
            sent = Clock::now();
            kill(pid, sig);
        };
        ToolRun run = runTool({"sample", "--interval", "10s"}, options);
        const double afterSignal = std::chrono::duration<double>(run.ended - sent).count();
        EXPECT_EQ(run.status, 128 + sig) << run.err;
        EXPECT_EQ(run.out, "") << "no interval was done";
        EXPECT_EQ(run.err, "");
        EXPECT_LT(afterSignal, 0.1 + 0.05 + ExitSlack) << "ended " << afterSignal << " s after the signal";
    }
}

TEST(KorvaneTool, AnInterruptWhileTheLatencyProgramsLoadEndsWithin100ms) {
    // Where the latency channels are listed (root, a kernel that allows BPF), the first sample
    // starts loading their programs on a thread of its own: tens of milliseconds, some of them in
    // the kernel's verifier. Signals sent from the end of discovery on, across that load, end the
    // command as promptly as at any other time.
    const ToolRun latency = runTool({"list", "--group", "Latency"});
    if (latency.status != 0) GTEST_SKIP() << "no latency channels here: " << latency.err;
    const ToolRun list = runTool({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    for (double extra : {0.0, 0.01, 0.02, 0.04, 0.08}) {
        RunOptions options;
        Clock::time_point sent;
        options.whileRunning = [&](pid_t pid) {
            std::this_thread::sleep_for(std::chrono::duration<double>(list.seconds + extra + StartupMs / 1000.0));
            sent = Clock::now();
            kill(pid, SIGINT);
        };
        ToolRun run = runTool({"sample", "--interval", "10s"}, options);
        const double afterSignal = std::chrono::duration<double>(run.ended - sent).count();
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_LT(afterSignal, 0.1 + 0.05 + ExitSlack) << "sent " << extra << " s after a list's time, ended "
                                                        << afterSignal << " s after it";
    }
}

TEST(KorvaneTool, AnIntervalIsPrintedWholeOrNotAtAll) {
    // A loaded machine may start the command late, so a run may end before its first interval:
    // nothing printed is whole too. The last run waits long enough to print for certain.
    int printed = 0;
    // The different delays let the interrupt fall at different points of the 20 ms cycle, before,
    // during or after a write.
    for (int delay : {StartupMs + 130, StartupMs + 275, StartupMs + 420, StartupMs + 2000}) {
        RunOptions options;
        options.whileRunning = [delay](pid_t pid) {
            usleep(useconds_t(delay) * 1000);
            kill(pid, SIGINT);
        };
        ToolRun run = runTool({"sample", "--interval", "20ms", "--json"}, options);
        EXPECT_EQ(run.status, 130) << run.err;
        // A run interrupted before its first interval has nothing to check. It is not counted as
        // printed either.
        if (run.out.empty()) continue;
        ++printed;
        // A line cut short shows up as a missing final newline, which lines() would hide.
        EXPECT_EQ(run.out.back(), '\n');
        // accept reports bad JSON as false instead of throwing, so the remaining lines are still
        // checked.
        for (const std::string &line : lines(run.out)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    // Without this, four runs that printed nothing would pass and prove nothing about whole
    // intervals.
    EXPECT_GT(printed, 0);
}

}  // namespace
