// The command under resource limits: what it cannot read it says, once, and it fails rather than
// show nothing of the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/valgrind.h"

// The sanitizers need descriptors and address space of their own (a pipe to check memory, the
// shadow maps): under them these limits test the sanitizer, not the command.
#include "support/sanitizers.h"

namespace {

struct LimitedRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(fd);
    return text;
}

// Runs korvane with its descriptors limited to `files` (soft and hard; the hard limit `hard` when
// given) and its address space to `bytes` (standard output and error go to files, so the limit
// counts only what the command opens).
LimitedRun runLimited(rlim_t files, std::vector<std::string> args, rlim_t bytes = RLIM_INFINITY, rlim_t hard = 0) {
    char outPath[] = "/tmp/korvane-limits-out-XXXXXX", errPath[] = "/tmp/korvane-limits-err-XXXXXX";
    const int out = mkstemp(outPath), err = mkstemp(errPath);
    EXPECT_GE(out, 0);
    EXPECT_GE(err, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        const rlimit limit{files, hard ? hard : files}, space{bytes, bytes};
        setrlimit(RLIMIT_NOFILE, &limit);
        setrlimit(RLIMIT_AS, &space);
        args.insert(args.begin(), KORVANE_TOOL_PATH);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    LimitedRun run;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    run.out = slurp(out);
    run.err = slurp(err);
    unlink(outPath);
    unlink(errPath);
    return run;
}

// Valgrind takes over setrlimit in the process it runs, and a child forked from it is still
// under valgrind until it runs the command: the limits would not reach the command.
constexpr const char *ValgrindKeepsTheLimits = "under valgrind a child's setrlimit does not reach the command";

TEST(KorvaneLimits, NoDescriptorsForTheHostFilesIsSaidAndFails) {
    if (korvane_test::runningOnValgrind()) GTEST_SKIP() << ValgrindKeepsTheLimits;
#ifdef KORVANE_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
    // Standard input, output and error take three descriptors, sample's signal pipe the other two:
    // the libraries are loaded by then, and no host file can be opened.
    const std::vector<std::string> commands[] = {{"sample", "--count", "1", "--interval", "50ms"},
                                                 {"sample", "--json", "--count", "1", "--interval", "50ms"}};
    for (const auto &command : commands) {
        const LimitedRun run = runLimited(5, command);
        EXPECT_EQ(run.status, 1) << command[0] << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << command[0] << " printed " << run.out.size() << " bytes";
        const std::string first = run.err.substr(0, run.err.find('\n') + 1);
        EXPECT_EQ(first.rfind("korvane: couldn't read /", 0), 0u) << command[0] << ": " << run.err;
        EXPECT_NE(first.find(": Too many open files"), std::string::npos) << command[0] << ": " << run.err;
        EXPECT_EQ(run.err.substr(first.size()), "korvane: none of the host's statistics could be read\n") << command[0];
    }
}

TEST(KorvaneLimits, TheCommandRaisesItsSoftDescriptorLimitTowardsTheHardOne) {
    if (korvane_test::runningOnValgrind()) GTEST_SKIP() << ValgrindKeepsTheLimits;
    // A soft limit in which no host file opens (as above), under a hard one that leaves room.
    const LimitedRun run = runLimited(5, {"sample", "--count", "1", "--interval", "50ms"}, RLIM_INFINITY, 1024);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("CPU"), std::string::npos);
}

TEST(KorvaneLimits, EnoughDescriptorsSayNothing) {
    const LimitedRun run = runLimited(1024, {"sample", "--count", "1", "--interval", "50ms"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("CPU"), std::string::npos);
}

// Whatever the address space allows, every view ends with its output or with one line that says
// what failed: never an abort. The limits swept run from the least that lets the command work
// down by 2 MiB, where the libraries are loaded and the command has started but the sample and
// its views do not fit. (Further down, the C++ runtime has no memory left even for the exception
// that says so.)
TEST(KorvaneLimits, EveryViewEndsCleanlyWhateverTheAddressSpace) {
    if (korvane_test::runningOnValgrind()) GTEST_SKIP() << ValgrindKeepsTheLimits;
#ifdef KORVANE_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit here";
#else
    const std::vector<std::string> views[] = {
        {"sample", "--json", "--count", "1", "--interval", "10ms"},
        {"sample", "--count", "1", "--interval", "10ms"},
        {"sample", "--lines", "--count", "1", "--interval", "10ms"},
        {"list"},
    };
    // The least address space (to 64 KiB) in which a command succeeds.
    auto least = [](const std::vector<std::string> &command) {
        rlim_t low = 4 << 20, high = rlim_t(4) << 30;
        if (runLimited(1024, command, high).status != 0) return rlim_t(0);
        while (high - low > (64 << 10)) {
            const rlim_t middle = low + (high - low) / 2;
            (runLimited(1024, command, middle).status == 0 ? high : low) = middle;
        }
        return high;
    };
    // Below what --version needs, the libraries or the C++ runtime cannot start.
    const rlim_t started = least({"--version"});
    ASSERT_GT(started, 0u);
    for (const auto &view : views) {
        const std::string name = view[0] + (view.size() > 1 ? " " + view[1] : "");
        const rlim_t high = least(view);
        ASSERT_GT(high, 0u) << name;
        int failures = 0;
        for (rlim_t bytes = std::max(started + (64 << 10), high - std::min(high, rlim_t(2) << 20)); bytes <= high;
             bytes += 32 << 10) {
            const LimitedRun run = runLimited(1024, view, bytes);
            const std::string where = name + " in " + std::to_string(bytes >> 10) + " KiB: " + run.err;
            // Failures before main: the loader's, and the TLS library's set-up (a library of the
            // HTTP server's) that runs as it is loaded.
            if (run.err.find("error while loading shared libraries") != std::string::npos ||
                run.err.find("Error in GnuTLS initialization") != std::string::npos)
                continue;
            ASSERT_TRUE(run.status == 0 || run.status == 1) << where;
            if (run.status == 0) continue;
            ++failures;
            // What failed, in lines of the command's own: a host read that failed for want of
            // memory may be said before the failure that ends the view.
            ASSERT_FALSE(run.err.empty()) << where;
            EXPECT_EQ(run.err.back(), '\n') << where;
            for (size_t at = 0; at < run.err.size(); at = run.err.find('\n', at) + 1)
                EXPECT_EQ(run.err.compare(at, 9, "korvane: "), 0) << where;
            EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 2) << where;
        }
        EXPECT_GT(failures, 0) << name << ": the sweep reached no limit at which the view fails";
    }
#endif
}

}  // namespace
