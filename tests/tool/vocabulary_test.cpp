// The command's category names and unit labels on the host: sensors by name, "-" as a unit
// filter, an unknown label refused. What is asserted holds whether or not the host has sensors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Listed {
    // Stays -1 until runList has waited for the child; then it is the exit code, or 128 plus the
    // signal number for a child that a signal ended.
    int status = -1;
    std::string out, err;
};

// Forks a child that runs the tool's "list" with these arguments, and gathers its two output
// streams through separate pipes. The arguments come by value because the child puts the program
// path and "list" in front of them.
Listed runList(std::vector<std::string> args) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        args.insert(args.begin(), {KORVANE_TOOL_PATH, "list"});
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and the stdio buffers
        // copied from the test process, which would otherwise run and be written twice.
        _exit(127);
    }
    // read reports the end of a pipe only when no write end is open, so the parent must drop its
    // own copies or the loop below would never see the end.
    close(outPipe[1]);
    close(errPipe[1]);
    Listed run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *into[2] = {&run.out, &run.err};
    // Both pipes are served in one loop: reading one to its end first could block a child that has
    // filled the other.
    for (int open = 2; open > 0 && poll(fds, 2, 20000) > 0;) {  // bounded: list ends by itself
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, size_t(n));
                continue;
            }
            close(fds[i].fd);
            // poll skips negative descriptors and clears their revents, so the finished pipe drops
            // out while the other is still read.
            fds[i].fd = -1;
            --open;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// One column of list's rows, by the header's column positions (every row is padded to them).
std::vector<std::string> column(const std::string &listing, const std::string &name) {
    std::istringstream lines(listing);
    std::string header;
    std::getline(lines, header);
    const size_t start = header.find(name);
    EXPECT_NE(start, std::string::npos) << header;
    // The next column starts at the first non-blank after the space that ends this name. For the
    // last column both searches give npos, and the cell runs to the end of the line.
    const size_t next = header.find_first_not_of(' ', header.find(' ', start));
    std::vector<std::string> cells;
    for (std::string line; std::getline(lines, line);) {
        std::string cell = line.substr(start, next == std::string::npos ? std::string::npos : next - start);
        // For a blank cell find_last_not_of gives npos, npos + 1 is 0, and the whole cell is
        // erased.
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
    }
    return cells;
}

TEST(KorvaneToolVocabulary, SensorsIsACategory) {
    const Listed run = runList({"--categories", "sensors"});
    if (run.status == 1) {  // a host without hwmon and thermal zones
        EXPECT_EQ(run.err, "korvane: no channels match --categories sensors\n");
        return;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> categories = column(run.out, "CATEGORIES");
    ASSERT_FALSE(categories.empty());
    for (const std::string &c : categories) EXPECT_NE(c.find("sensors"), std::string::npos) << c;
}

TEST(KorvaneToolVocabulary, EveryCategoryHasAName) {
    const Listed run = runList({});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string &c : column(run.out, "CATEGORIES")) EXPECT_EQ(c.find("0x"), std::string::npos) << c;
}

// Every host has channels of plain numbers (runnable tasks, load averages): "-" selects them.
TEST(KorvaneToolVocabulary, ADashSelectsTheChannelsListShowsWithoutAUnit) {
    const Listed run = runList({"--unit", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> units = column(run.out, "UNIT");
    // Without this an empty listing would pass, as the loop below would check nothing.
    ASSERT_FALSE(units.empty());
    for (const std::string &u : units) EXPECT_EQ(u, "-");
}

TEST(KorvaneToolVocabulary, UnknownUnitLabelsAreRefused) {
    for (const char *label : {"furlongs", "kB", ""}) {
        const Listed run = runList({"--unit", label});
        EXPECT_EQ(run.status, 2) << label;
        // Only the first line of the message is compared; without a newline, find gives npos and
        // the whole text is.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
                  "korvane: --unit takes a unit label (B, KiB, s, ms, J, W, ...) or a 64-bit unit word")
            << label;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
