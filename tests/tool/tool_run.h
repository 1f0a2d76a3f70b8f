// Runs the korvane command (or korvane_at_root over a fixture tree) as a subprocess and collects
// what it printed, its exit status and how long it ran.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace tool_test {

using Clock = std::chrono::steady_clock;

struct ToolRun {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
    double seconds = 0;  // from start to exit
    Clock::time_point ended;
};

struct RunOptions {
    std::function<void()> inChild = [] {};  // runs in the child before exec
    std::function<void(pid_t)> whileRunning = [](pid_t) {};
    size_t readAtMost = SIZE_MAX;            // then the parent closes standard output's pipe
    std::string program = KORVANE_TOOL_PATH;
    std::vector<std::string> environment;    // "NAME=value" entries added to the test's own
};

inline ToolRun runTool(std::vector<std::string> args, const RunOptions &options = {}) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    // Everything the child needs is made before the fork: it only execs.
    args.insert(args.begin(), options.program);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> added = options.environment;
    std::vector<char *> envp;
    for (std::string &e : added) envp.push_back(e.data());
    for (char **e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string &a : added) replaced |= std::strncmp(*e, a.c_str(), a.find('=') + 1) == 0;
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        options.inChild();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    options.whileRunning(pid);
    ToolRun run;
    char buffer[4096];
    int outFd = outPipe[0];
    // Read both pipes until they close (bounded: every test's command ends by itself).
    for (bool errOpen = true; outFd >= 0 || errOpen;) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, 60000) <= 0) break;
        if (outFd >= 0 && fds[0].revents) {
            const size_t want = std::min(sizeof buffer, options.readAtMost - run.out.size());
            const ssize_t n = read(outFd, buffer, want);
            if (n > 0) run.out.append(buffer, size_t(n));
            if (n <= 0 || run.out.size() >= options.readAtMost) {
                close(outFd);
                outFd = -1;
            }
        }
        if (errOpen && fds[1].revents) {
            const ssize_t n = read(errPipe[0], buffer, sizeof buffer);
            if (n > 0) run.err.append(buffer, size_t(n));
            else errOpen = false;
        }
    }
    if (outFd >= 0) close(outFd);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.ended = Clock::now();
    run.seconds = std::chrono::duration<double>(run.ended - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline bool startsWith(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

inline std::string joined(const std::vector<std::string> &args) {
    std::string out;
    for (const auto &a : args) out += a + " ";
    return out;
}

// ---- Reading what the command printed ----------------------------------------------------

struct Listed {
    std::string group, channel, format, kind, unit, size, categories;
};

// The rows of `korvane list`, split at the header's column starts.
inline std::vector<Listed> listRows(const std::string &out) {
    auto all = lines(out);
    EXPECT_FALSE(all.empty());
    if (all.empty()) return {};
    const std::string &header = all[0];
    std::vector<size_t> starts;
    for (const char *column : {"GROUP/SUBGROUP", "CHANNEL", "FORMAT", "KIND", "UNIT", "SIZE", "CATEGORIES", "ID", "DRIVER"}) {
        const size_t at = header.find(column, starts.empty() ? 0 : starts.back());
        EXPECT_NE(at, std::string::npos) << column;
        starts.push_back(at);
    }
    std::vector<Listed> rows;
    for (size_t i = 1; i < all.size(); ++i) {
        auto cell = [&](size_t c) {
            std::string text = all[i].substr(starts[c], starts[c + 1] - starts[c]);
            return text.substr(0, text.find_last_not_of(' ') + 1);
        };
        rows.push_back({cell(0), cell(1), cell(2), cell(3), cell(4), cell(5), cell(6)});
    }
    return rows;
}

// Whether a listed channel has one of these categories (cgroups count as cpu, memory and storage).
inline bool inCategories(const Listed &r, std::initializer_list<std::string> wanted) {
    std::string list = r.categories + ",";
    for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1)
        for (const std::string &w : wanted)
            if (list.compare(at, comma - at, w) == 0) return true;
    return false;
}

// The CPU/Time block of the first interval of a report: its header, then the "all" and
// per-CPU lines that follow it.
inline std::vector<std::string> cpuBlock(const std::vector<std::string> &report) {
    std::vector<std::string> out;
    for (const std::string &line : report) {
        if (out.empty()) {
            if (startsWith(line, "CPU/Time ")) out.push_back(line);
            continue;
        }
        const bool perCpu = line.size() > 3 && startsWith(line, "cpu") && std::isdigit(static_cast<unsigned char>(line[3]));
        if (!startsWith(line, "all ") && !perCpu) break;
        out.push_back(line);
    }
    return out;
}

}  // namespace tool_test
