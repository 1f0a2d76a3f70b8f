// The korvane command's start-up and its cost per interval, as processes, against sysstat's sadc.
//
// Each figure is the CPU time (user + system, every thread, from wait4) of a whole run, exec to
// exit, output to /dev/null:
//   korvane list
//   korvane sample --interval 1s --count 1        (the first report)
//   korvane sample --interval 1s --count 30 / 30  (per interval, start-up included)
//   sadc 1 30 FILE / 30                           (run beside it, at the same time)
// (sadc refuses /dev/null as its file: it writes a fresh file in the temporary directory.)
// over interleaved rounds, so that the machine's load falls on all alike: min/median/max.
//
//   bench_command_startup [--rounds N] [--as USER] [--short] [--sadc PATH] [--korvane PATH]
// --korvane runs another build of the command (e.g. an earlier one, to compare); --as runs the commands as that user (the bench itself runs as root); --short leaves out the
// 30-second runs.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Identity {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Starts argv with standard output (and standard error, unless kept) on /dev/null.
pid_t start(const std::vector<std::string> &args, const Identity &as) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (args[0].find("sadc") != std::string::npos) dup2(null, 2);
    if (as.change && (setgroups(0, nullptr) != 0 || setgid(as.gid) != 0 || setuid(as.uid) != 0)) _exit(126);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// The CPU seconds of a child that has ended; negative when it failed.
double finish(pid_t pid) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double run(const std::vector<std::string> &args, const Identity &as) { return finish(start(args, as)); }

void printSpread(const char *what, std::vector<double> values, const char *unit, double scale) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    std::printf("  %-46s %8.3f / %8.3f / %8.3f%s  (min/median/max of %zu)\n", what, values.front() * scale,
                values[values.size() / 2] * scale, values.back() * scale, unit, values.size());
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    bool longRuns = true;
    std::string sadc = "/usr/lib/sysstat/sadc", user, korvane = KORVANE_TOOL_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (a == "--as" && i + 1 < argc) user = argv[++i];
        else if (a == "--short") longRuns = false;
        else if (a == "--sadc" && i + 1 < argc) sadc = argv[++i];
        else if (a == "--korvane" && i + 1 < argc) korvane = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--as USER] [--short] [--sadc PATH] [--korvane PATH]\n", argv[0]);
            return 2;
        }
    }
    Identity as;
    if (!user.empty()) {
        const passwd *pw = getpwnam(user.c_str());
        if (pw == nullptr) return std::fprintf(stderr, "no user %s\n", user.c_str()), 2;
        as = {true, pw->pw_uid, pw->pw_gid};
    }
    const bool haveSadc = access(sadc.c_str(), X_OK) == 0;
    if (longRuns && !haveSadc)
        std::fprintf(stderr, "no %s (scripts/install-deps.sh --bench installs sysstat): korvane alone\n", sadc.c_str());

    std::vector<double> list, first, perInterval, sadcPerInterval, ratios;
    for (int round = 0; round < rounds; ++round) {
        const double l = run({korvane, "list"}, as);
        const double f = run({korvane, "sample", "--interval", "1s", "--count", "1"}, as);
        if (l < 0 || f < 0) return std::fprintf(stderr, "the command failed\n"), 1;
        list.push_back(l);
        first.push_back(f);
        if (!longRuns) continue;
        // Both at once: each sleeps most of its second.
        const pid_t k = start({korvane, "sample", "--interval", "1s", "--count", "30"}, as);
        char file[] = "/tmp/korvane-bench-sadc-XXXXXX";
        const int fd = haveSadc ? mkstemp(file) : -1;
        if (fd >= 0) {
            close(fd);
            unlink(file);  // sadc makes it, as the user it runs as
        }
        const pid_t s = fd >= 0 ? start({sadc, "1", "30", file}, as) : -1;
        const double kc = finish(k), sc = s > 0 ? finish(s) : -1;
        if (fd >= 0) unlink(file);
        if (s > 0 && sc < 0) std::fprintf(stderr, "sadc failed: korvane alone this round\n");
        if (kc < 0) return std::fprintf(stderr, "the command failed\n"), 1;
        perInterval.push_back(kc / 30);
        if (sc > 0) {
            sadcPerInterval.push_back(sc / 30);
            ratios.push_back(sc / kc);
        }
    }
    std::printf("CPU time per run (user + system), %s:\n", user.empty() ? "as this user" : ("as " + user).c_str());
    printSpread("korvane list", list, " ms", 1e3);
    printSpread("korvane sample --interval 1s --count 1", first, " ms", 1e3);
    printSpread("korvane sample --count 30, per interval", perInterval, " ms", 1e3);
    printSpread("sadc 1 30, per interval", sadcPerInterval, " ms", 1e3);
    printSpread("ratio sadc / korvane (target >= 2)", ratios, "x", 1);
    return 0;
}
