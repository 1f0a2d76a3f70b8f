// The process table through the command: korvane_at_root over the fixture /proc of
// tests/linux/data/processes (a tricky comm, a zombie, a process that vanished), whose files do
// not change while the command runs: every rate is 0 and every level is the file's value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tool_test;

ToolRun runOverFixture(std::vector<std::string> args) {
    RunOptions options;
    options.program = KORVANE_AT_ROOT_PATH;
    options.environment = {"KORVANE_TEST_ROOT=" + std::string(KORVANE_HOSTS_DIR) + "/../processes"};
    return runTool(std::move(args), options);
}

TEST(ProcessesCommand, JsonCarriesEveryProcessWithItsFieldsByName) {
    const ToolRun run = runOverFixture({"sample", "--group", "Processes", "--json", "--count", "1", "--interval", "100ms"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json line = nlohmann::json::parse(run.out);
    ASSERT_TRUE(line.contains("processes")) << run.out;
    const nlohmann::json &processes = line["processes"];
    ASSERT_EQ(processes.size(), 4u) << processes.dump();
    const long page = ::sysconf(_SC_PAGESIZE);
    const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
    // At rest, all at 0% CPU: ordered by PID.
    const nlohmann::json init = {
        {"pid", 1}, {"ppid", 0}, {"comm", "systemd"}, {"command_line", "/sbin/init splash"}, {"uid", 0},
        {"user", "root"}, {"cgroup", "/init.scope"}, {"state", "S"}, {"threads", 1}, {"descriptors", 3},
        {"start_time", 5 * tick}, {"cpu", 0}, {"user_cpu", 0}, {"system_cpu", 0}, {"cpu_seconds", 2200 * tick},
        {"resident", 3000 * page}, {"virtual", 171000000}, {"swap", 256 * 1024}, {"read_rate", 0},
        {"write_rate", 0}, {"bytes_read", 40960}, {"bytes_written", 8192}, {"minor_fault_rate", 0},
        {"major_fault_rate", 0}, {"switch_rate", 0}};
    EXPECT_EQ(processes[0], init);
    // The comm as a channel name shows it (control and non-UTF-8 bytes as \xHH); the user comes
    // from the root's /etc/passwd.
    EXPECT_EQ(processes[1]["comm"], "a b) (c\\x0a\\xff");
    EXPECT_EQ(processes[1]["command_line"], "./tool --name=x\\xff y");
    EXPECT_EQ(processes[1]["user"], "ana");
    EXPECT_EQ(processes[1]["state"], "R");
    // The zombie: no command line, no io (its io cannot be read), no swap line.
    const nlohmann::json &zombie = processes[2];
    EXPECT_EQ(zombie["pid"], 77);
    EXPECT_EQ(zombie["state"], "Z");
    EXPECT_EQ(zombie["ppid"], 42);
    for (const char *key : {"command_line", "read_rate", "bytes_read", "swap", "descriptors"})
        EXPECT_FALSE(zombie.contains(key)) << key;
    EXPECT_EQ(processes[3]["pid"], 100);
    EXPECT_EQ(processes[3]["cgroup"], "/");
    // 100 has no fd directory; the zombie's io and descriptors are not counted as unreadable.
    EXPECT_EQ(line["process_counts"], (nlohmann::json{{"processes", 4}, {"kernel_threads", 0}, {"zombies", 1},
                                                      {"io_unreadable", 0}, {"descriptors_unreadable", 1}}));
}

TEST(ProcessesCommand, TheReportCountsTheProcessesAndShowsTheBusiest) {
    const ToolRun run = runOverFixture({"sample", "--group", "Processes", "--count", "1", "--interval", "100ms"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> report = lines(run.out);
    ASSERT_GE(report.size(), 1u);
    report.erase(report.begin());  // the interval's header
    EXPECT_EQ(report, (std::vector<std::string>{
                          "Processes",
                          "  processes                4  zombies                  1  descriptors not readable 1",
                          "Top processes by CPU   cpu  user  system  resident   read  write  threads",
                          "1 systemd             0.0%  0.0%    0.0%  11.7 MiB  0 B/s  0 B/s        1",
                          "42 a b) (c\\x0a\\xff    0.0%  0.0%    0.0%   400 KiB  0 B/s  0 B/s        4",
                          "77 defunct            0.0%  0.0%    0.0%       0 B      -      -        1",
                          "100 old               0.0%  0.0%    0.0%  40.0 KiB  0 B/s  0 B/s        1",
                      }))
        << run.out;
}

// A few hundred processes of every kind (written by make_processes.py): counted by kind.
TEST(ProcessesCommand, ProcessesOfEveryKindAreCounted) {
    const std::string root = "/tmp/korvane-many-processes-" + std::to_string(::getpid());
    const std::string script = std::string(KORVANE_HOSTS_DIR) + "/../many_processes/make_processes.py";
    ASSERT_EQ(std::system(("python3 " + script + " " + root).c_str()), 0);
    RunOptions options;
    options.program = KORVANE_AT_ROOT_PATH;
    options.environment = {"KORVANE_TEST_ROOT=" + root};
    const ToolRun run = runTool({"sample", "--group", "Processes", "--json", "--count", "1", "--interval", "100ms"}, options);
    std::system(("rm -rf " + root).c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json line = nlohmann::json::parse(run.out);
    // kthreadd and its 40 threads, 10 zombies, 30 whose io and descriptors may not be read.
    EXPECT_EQ(line["process_counts"], (nlohmann::json{{"processes", 320}, {"kernel_threads", 41}, {"zombies", 10},
                                                      {"io_unreadable", 30}, {"descriptors_unreadable", 30}}));
    EXPECT_EQ(line["processes"].size(), 320u);
}

// A user that is not root may read only its own processes' io and descriptors: the others are
// counted, none is named on standard error, and the command succeeds.
TEST(ProcessesCommand, AnotherUserSeesEveryProcessAndCountsWhatItMayNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    RunOptions options;
    options.inChild = [] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    };
    const ToolRun run = runTool({"sample", "--group", "Processes", "--json", "--count", "1", "--interval", "100ms"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const nlohmann::json line = nlohmann::json::parse(run.out);
    const nlohmann::json &counts = line["process_counts"];
    ASSERT_TRUE(counts.is_object()) << run.out;
    // PID 1 is root's: its io is not readable by nobody, on every host.
    EXPECT_GE(counts["io_unreadable"].get<int>(), 1);
    EXPECT_EQ(counts["processes"].get<size_t>(), line["processes"].size());
    bool init = false;
    for (const nlohmann::json &p : line["processes"])
        if (p["pid"] == 1) {
            init = true;
            EXPECT_FALSE(p.contains("bytes_read"));
            EXPECT_TRUE(p.contains("cpu_seconds"));
        }
    EXPECT_TRUE(init);
}

}  // namespace
