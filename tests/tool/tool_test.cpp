// The korvane command end to end, run as a subprocess over the host's channels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ToolRun {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
};

// Runs the tool with `args`; `whileRunning(pid)` may act on the process before it is read.
template <class F>
ToolRun runTool(std::vector<std::string> args, F &&whileRunning) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char *> argv;
        args.insert(args.begin(), KORVANE_TOOL_PATH);
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    whileRunning(pid);
    ToolRun run;
    auto drain = [](int fd, std::string &into) {
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, size_t(n));
        close(fd);
    };
    drain(outPipe[0], run.out);
    drain(errPipe[0], run.err);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
ToolRun runTool(std::vector<std::string> args) {
    return runTool(std::move(args), [](pid_t) {});
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(KorvaneTool, HelpAndVersion) {
    ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("list"), std::string::npos);
    EXPECT_NE(help.out.find("sample"), std::string::npos);
    ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "korvane " KORVANE_VERSION "\n");
    EXPECT_EQ(runTool({"sample", "--help"}).status, 0);
}

TEST(KorvaneTool, UsageErrorsExit2WithAMessage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "--format", "bogus"},
        {"list", "--categories", "0x10000"},
        {"list", "--unit", "twelve"},
        {"list", "--no-such-option"},
        {"sample", "--interval", "0s"},
        {"sample", "--interval", "soon"},
        {"sample", "--count", "-3"},
    };
    for (const auto &args : cases) {
        ToolRun run = runTool(args);
        std::string joined;
        for (const auto &a : args) joined += a + " ";
        EXPECT_EQ(run.status, 2) << joined;
        EXPECT_NE(run.err.find("korvane: "), std::string::npos) << joined << run.err;
        EXPECT_EQ(run.out, "") << joined;
    }
}

TEST(KorvaneTool, ListPrintsOneDescriptionPerChannel) {
    ToolRun all = runTool({"list"});
    ASSERT_EQ(all.status, 0) << all.err;
    auto everything = lines(all.out);
    ASSERT_GT(everything.size(), 10u);
    for (const std::string &line : everything) {
        EXPECT_NE(line.find(" < "), std::string::npos) << line;
        EXPECT_NE(line.find(" | G/g "), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 2), " >") << line;
    }
    struct Filter {
        std::vector<std::string> args;
        std::string mustContain;
    } filters[] = {
        {{"--group", "CPU"}, "| G/g CPU/"},
        {{"--subgroup", "Time"}, "/Time |"},
        {{"--group", "CPU", "--subgroup", "Time"}, "| G/g CPU/Time |"},
        {{"--categories", "0x4"}, "| cat 0x04 |"},
        {{"--format", "state"}, "| format 0x02 |"},
        {{"--unit", "0x6500000000000000"}, "(packets)"},
        {{"--group", "Network", "--format", "simple", "--unit", "0x0900820000000000"}, "(B) | G/g Network/"},
    };
    for (const Filter &f : filters) {
        std::vector<std::string> args = {"list"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        ToolRun run = runTool(args);
        ASSERT_EQ(run.status, 0) << f.mustContain << run.err;
        auto selected = lines(run.out);
        EXPECT_FALSE(selected.empty()) << f.mustContain;
        EXPECT_LT(selected.size(), everything.size()) << f.mustContain;
        for (const std::string &line : selected) EXPECT_NE(line.find(f.mustContain), std::string::npos) << line;
    }
}

TEST(KorvaneTool, SampleTextPrintsEveryInterval) {
    ToolRun run = runTool({"sample", "--interval", "200ms", "--count", "2", "--group", "CPU", "--subgroup", "Time"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = lines(run.out);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_EQ(out.size(), size_t(2 * (1 + 8 * (cpus + 1))));  // a header and 8 states per CPU
    EXPECT_EQ(out[0].substr(0, 4), "=== ");
    EXPECT_NE(out[0].find("(interval 0."), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("cpu[    user] = { # "), std::string::npos) << out[1];
    EXPECT_NE(out[1].find(" s / "), std::string::npos);
}

TEST(KorvaneTool, SampleJsonLinesCarryProcessedSamples) {
    ToolRun run = runTool({"sample", "--interval", "150ms", "--count", "2", "--json", "--group", "Memory"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = lines(run.out);
    ASSERT_EQ(out.size(), 2u);
    for (const std::string &line : out) {
        nlohmann::json parsed = nlohmann::json::parse(line);
        EXPECT_GT(parsed["interval"].get<double>(), 0.1);
        EXPECT_TRUE(parsed["time"].is_string());
        const auto &records = parsed["samples"]["KorvaneChannels"];
        ASSERT_TRUE(records.is_array());
        ASSERT_FALSE(records.empty());
        for (const auto &record : records) {
            EXPECT_TRUE(record.contains("ChannelName")) << record.dump();
            EXPECT_TRUE(record.contains("Format")) << record.dump();
            EXPECT_FALSE(record.contains("RawElements"));
            EXPECT_FALSE(record.contains("LegendChannel"));
            const std::string format = record["Format"];
            if (format == "SimpleReport") {
                EXPECT_TRUE(record["SimpleReport"].is_number_integer());
                EXPECT_EQ(record["Unit"]["UnitLabel"], "KiB");
            }
        }
    }
}

TEST(KorvaneTool, RuntimeFailureExits1WithTheReason) {
    ToolRun run = runTool({"sample", "--count", "1", "--group", "NoSuchGroup"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "korvane: couldn't subscribe: no channels\n");
    EXPECT_EQ(run.out, "");
}

TEST(KorvaneTool, InterruptEndsAfterTheCurrentInterval) {
    const auto start = std::chrono::steady_clock::now();
    ToolRun run = runTool({"sample", "--interval", "1s", "--group", "CPU", "--subgroup", "Time"}, [](pid_t pid) {
        usleep(300 * 1000);
        kill(pid, SIGINT);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.status, 0) << run.err;
    auto out = lines(run.out);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_EQ(out.size(), size_t(1 + 8 * (cpus + 1)));  // the whole interval, once
    EXPECT_NE(out[0].find("(interval 1."), std::string::npos) << out[0];
    EXPECT_GE(seconds, 0.9);
}

TEST(KorvaneTool, SecondInterruptEndsAtOnceWithNothingHalfPrinted) {
    ToolRun run = runTool({"sample", "--interval", "10s", "--group", "CPU"}, [](pid_t pid) {
        usleep(300 * 1000);
        kill(pid, SIGINT);
        usleep(100 * 1000);
        kill(pid, SIGINT);
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
}

}  // namespace
