// korvane record and korvane report: a recording of a fixture host read back as the live report
// shows it, spans chosen by time, one recorder per directory, a recorder killed or out of disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tool.h"
#include "tool_run.h"

namespace {

using namespace tool_test;
namespace fs = std::filesystem;

// Nanoseconds in a second. parseTime takes and returns nanoseconds since the epoch, while the
// table below is in seconds and is scaled by this when compared.
constexpr int64_t Second = 1000000000;

// The expected values are UTC instants, so the zone is pinned before the first parse; otherwise
// "03:00" would mean another instant on a machine in another zone. tzset makes the C library take
// up the changed TZ, which stays set for the rest of the process.
TEST(HistoryTimes, TimesAsUsersWriteThem) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const int64_t now = 1798803000LL * Second;  // 2027-01-01T11:30:00Z
    // Times without a day are read against now: midnight is 1798761600, so "03:00" is 1798761600 +
    // 10800 = 1798772400, and "yesterday 03:00" is 86400 less. The refused rows cover an unknown
    // unit, an hour and a month out of range, a wrong separator and a negative Unix time.
    const struct {
        const char *text;
        int64_t expected;  // seconds; -1: not a time
    } cases[] = {
        {"now", 1798803000},
        {"3m ago", 1798803000 - 180},
        {"90s ago", 1798803000 - 90},
        {"2h ago", 1798803000 - 7200},
        {"1d ago", 1798803000 - 86400},
        {"03:00", 1798772400},
        {"03:00:30", 1798772430},
        {"today 03:00", 1798772400},
        {"yesterday 03:00", 1798772400 - 86400},
        {"2027-01-01 03:00", 1798772400},
        {"2027-01-01T03:00Z", 1798772400},
        {"2027-01-01T03:00:05Z", 1798772405},
        {"2027-01-01", 1798761600},
        {"@1798761600", 1798761600},
        {"", -1},
        {"soon", -1},
        {"3 parsecs ago", -1},
        {"25:00", -1},
        {"2027-13-01", -1},
        {"2027-01-01X03:00", -1},
        {"@-5", -1},
    };
    for (const auto &c : cases) {
        const auto got = korvane_tool::parseTime(c.text, now);
        if (c.expected < 0) EXPECT_FALSE(got.has_value()) << c.text;
        else EXPECT_EQ(got, std::optional<int64_t>(c.expected * Second)) << c.text;
    }
}

class HistoryCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep apart tests that run at the same time: the last
        // part becomes, for instance, korvane-history-4711-SpansAreChosenByTime.
        dir_ = fs::temp_directory_path() / ("korvane-history-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again after a run that died before TearDown, and its
        // leftover intervals would upset the counts below. The directory isn't created here, so
        // the recorder starts from a path that does not exist.
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The command over the vm2 host-shape tree, whose files do not change.
    ToolRun atFixture(std::vector<std::string> args, RunOptions options = {}) {
        // The options are a copy, so the caller's hooks (whileRunning, inChild) and variables go
        // along while the program and the root are set here.
        options.program = KORVANE_AT_ROOT_PATH;
        options.environment.push_back("KORVANE_TEST_ROOT=" + std::string(KORVANE_HOSTS_DIR) + "/vm2");
        return runTool(std::move(args), options);
    }
    // The report's lines without the interval headers, the hub's own update latency (a measure
    // of this run) and the file systems' sizes (the tree's mount points are this host's own
    // directories, whose free space moves while other tests write).
    static std::vector<std::string> bodies(const std::string &text) {
        std::vector<std::string> out;
        for (const std::string &line : lines(text))
            if (line.rfind("=== ", 0) != 0 && line.rfind("update latency", 0) != 0 && line.rfind("Hub ", 0) != 0 &&
                line.rfind("/", 0) != 0)
                out.push_back(line);
        return out;
    }
    static size_t headers(const std::string &text) {
        size_t n = 0;
        for (const std::string &line : lines(text)) n += line.rfind("=== ", 0) == 0;
        return n;
    }
    fs::path dir_;
};

TEST_F(HistoryCommand, ARecordingReadsBackAsTheLiveReportShowedIt) {
    const ToolRun recorded = atFixture({"record", "--dir", dir_.string(), "--count", "3", "--interval", "100ms"});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(recorded.err, "");
    const ToolRun live = atFixture({"sample", "--count", "1", "--interval", "100ms"});
    ASSERT_EQ(live.status, 0) << live.err;
    const ToolRun report = atFixture({"report", "--dir", dir_.string()});
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(headers(report.out), 3u);
    // Each recorded interval shows what the live report showed (the fixture does not change).
    const std::vector<std::string> one = bodies(live.out);
    std::vector<std::string> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
    EXPECT_EQ(bodies(report.out), three);
    // JSON too, one object per interval, with the channels of the live one.
    const ToolRun json = atFixture({"report", "--dir", dir_.string(), "--json", "--group", "Memory"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto jsonLines = lines(json.out);
    ASSERT_EQ(jsonLines.size(), 3u);
    const ToolRun liveJson = atFixture({"sample", "--count", "1", "--interval", "100ms", "--json", "--group", "Memory"});
    nlohmann::json a = nlohmann::json::parse(jsonLines[0]), b = nlohmann::json::parse(liveJson.out);
    // The channels alone are compared, since the time and the measured interval differ from run to
    // run.
    EXPECT_EQ(a["channels"], b["channels"]);
}

TEST_F(HistoryCommand, CsvGivesARowPerValue) {
    ASSERT_EQ(atFixture({"record", "--dir", dir_.string(), "--count", "2", "--interval", "100ms"}).status, 0);
    const ToolRun csv = atFixture({"report", "--dir", dir_.string(), "--csv", "--group", "Memory", "--subgroup", "Usage"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = lines(csv.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "time,driver,group,subgroup,channel,kind,item,field,value,unit");
    std::vector<std::string> memTotal;
    // The cut at ",Memory," drops the time and driver columns, of which the time differs from row
    // to row, and leaves the part from the group on, which can be compared whole.
    for (const std::string &row : rows)
        if (row.find(",MemTotal,") != std::string::npos) memTotal.push_back(row.substr(row.find(",Memory,")));
    // One row an interval, the tree's MemTotal in bytes.
    EXPECT_EQ(memTotal, (std::vector<std::string>(2, ",Memory,Usage,MemTotal,level,,value,2062565376,B")));
}

TEST_F(HistoryCommand, ProcessesAreRecordedWhenAskedFor) {
    RunOptions options;
    options.program = KORVANE_AT_ROOT_PATH;
    // atFixture is tied to vm2, so this test names its own root, the processes tree beside the
    // hosts directory, for the recording and the report alike.
    options.environment = {"KORVANE_TEST_ROOT=" + std::string(KORVANE_HOSTS_DIR) + "/../processes"};
    ASSERT_EQ(runTool({"record", "--dir", dir_.string(), "--count", "2", "--interval", "100ms", "--processes"}, options).status, 0);
    const ToolRun json = runTool({"report", "--dir", dir_.string(), "--json", "--group", "Processes"}, options);
    ASSERT_EQ(json.status, 0) << json.err;
    const auto intervals = lines(json.out);
    ASSERT_EQ(intervals.size(), 2u);
    const nlohmann::json last = nlohmann::json::parse(intervals[1]);
    std::vector<int> pids;
    for (const auto &p : last["processes"]) pids.push_back(p["pid"]);
    EXPECT_EQ(pids, (std::vector<int>{1, 42, 77, 100}));
    EXPECT_EQ(last["processes"][0]["command_line"], "/sbin/init splash");
}

TEST_F(HistoryCommand, SpansAreChosenByTime) {
    ASSERT_EQ(atFixture({"record", "--dir", dir_.string(), "--count", "4", "--interval", "300ms"}).status, 0);
    const ToolRun all = atFixture({"report", "--dir", dir_.string(), "--json", "--group", "CPU"});
    ASSERT_EQ(all.status, 0) << all.err;
    const auto intervals = lines(all.out);
    ASSERT_EQ(intervals.size(), 4u);
    // From the second interval's time on (its end), as Unix seconds: the last three or two.
    std::vector<std::string> times;
    for (const std::string &l : intervals) times.push_back(nlohmann::json::parse(l)["time"]);
    struct tm t = {};
    ::strptime(times[1].c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    // strptime stops at the decimal point, so the fraction is read apart and added: ".250" gives
    // 0.25. timegm takes the fields as UTC whatever TZ says.
    const double seconds = double(timegm(&t)) + std::stod(times[1].substr(times[1].find('.')));
    char from[64];
    // The %.3f may round up by as much as 0.5 ms; taking off 1 ms first keeps the bound before the
    // second interval's end. The samples that end intervals 2, 3 and 4 then lie in the span, and
    // between three samples there are two intervals.
    std::snprintf(from, sizeof from, "@%.3f", seconds - 0.001);
    const ToolRun later = atFixture({"report", "--dir", dir_.string(), "--json", "--group", "CPU", "--from", from});
    ASSERT_EQ(later.status, 0) << later.err;
    // (The interval ending at the second time needs the sample before it, which is before --from.)
    EXPECT_EQ(lines(later.out).size(), 2u);
    EXPECT_EQ(atFixture({"report", "--dir", dir_.string(), "--from", "1h ago", "--group", "CPU", "--json"}).out, all.out);
    const ToolRun none = atFixture({"report", "--dir", dir_.string(), "--from", "2099-01-01 00:00"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "korvane: no recorded interval in " + dir_.string() + " for that span\n");
    const ToolRun bad = atFixture({"report", "--dir", dir_.string(), "--from", "soon"});
    // Status 2 marks a time that can't be read, against the 1 above for a readable span with
    // nothing in it.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--from takes a time such as"), std::string::npos) << bad.err;
}

TEST_F(HistoryCommand, EveryGivesOneIntervalPerStep) {
    ASSERT_EQ(atFixture({"record", "--dir", dir_.string(), "--count", "6", "--interval", "100ms"}).status, 0);
    const ToolRun steps = atFixture({"report", "--dir", dir_.string(), "--json", "--group", "CPU", "--every", "300ms"});
    ASSERT_EQ(steps.status, 0) << steps.err;
    const auto intervals = lines(steps.out);
    // Six intervals of 100 ms merge three by three into two of about 300 ms; the tolerance of 50
    // ms takes up the scheduler's delays.
    ASSERT_EQ(intervals.size(), 2u);
    for (const std::string &l : intervals) EXPECT_NEAR(nlohmann::json::parse(l)["interval"].get<double>(), 0.3, 0.05);
}

TEST_F(HistoryCommand, ASecondRecorderIsRefusedAndAKilledOneLosesAtMostItsLastFrame) {
    RunOptions options;
    pid_t recorder = 0;
    std::string secondErr;
    int secondStatus = -1;
    // The hook gets the first recorder's pid while that one is still running and must end it:
    // without --count it records until it is killed. The second gets a --count of 1, so that it
    // would end by itself if it were let in.
    options.whileRunning = [&](pid_t pid) {
        recorder = pid;
        // Let it record a few intervals, try a second recorder, then kill the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const ToolRun second = atFixture({"record", "--dir", dir_.string(), "--count", "1"});
        secondErr = second.err;
        secondStatus = second.status;
        ::kill(pid, SIGKILL);
    };
    const ToolRun first = atFixture({"record", "--dir", dir_.string(), "--interval", "100ms"}, options);
    // runTool gives death by a signal as 128 plus its number, here 137, which tells the kill from
    // an exit of the recorder's own.
    EXPECT_EQ(first.status, 128 + SIGKILL);
    EXPECT_EQ(secondStatus, 1);
    EXPECT_EQ(secondErr, "korvane record: " + dir_.string() + " is being recorded by another recorder (process " +
                             std::to_string(recorder) + ")\n");
    const ToolRun report = atFixture({"report", "--dir", dir_.string(), "--json", "--group", "Memory"});
    ASSERT_EQ(report.status, 0) << report.err;
    // About seven intervals fit in the 700 ms; asking for three leaves room for a slow start.
    EXPECT_GE(lines(report.out).size(), 3u);
    // Killed between two writes, the file ends at a whole record; killed in one, at most one message.
    EXPECT_LE(lines(report.err).size(), 1u) << report.err;
}

TEST_F(HistoryCommand, AFullDiskStopsTheRecordingWithAMessageAndLeavesTheFileWhole) {
    RunOptions options;
    // Past RLIMIT_FSIZE the default action of SIGXFSZ ends the process; with the signal ignored,
    // the write fails with EFBIG, which the recorder can report. The ignored signal and the limit
    // both survive exec, so setting them in the child carries over to the command.
    options.inChild = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        // These 16000 bytes hold a few intervals of this tree, and without --count the recording
        // goes on until it reaches them.
        struct rlimit limit = {16000, 16000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    const ToolRun recorded = atFixture({"record", "--dir", dir_.string(), "--interval", "10ms"}, options);
    EXPECT_EQ(recorded.status, 1);
    EXPECT_NE(recorded.err.find(": File too large; the recording stopped\n"), std::string::npos) << recorded.err;
    const ToolRun report = atFixture({"report", "--dir", dir_.string(), "--json", "--group", "Memory"});
    ASSERT_EQ(report.status, 0) << report.err;
    // The killed recorder's report may complain once of a torn end; here no message is accepted,
    // so the failed write must leave the file at a whole record.
    EXPECT_EQ(report.err, "");
    EXPECT_GE(lines(report.out).size(), 2u);
}

}  // namespace
