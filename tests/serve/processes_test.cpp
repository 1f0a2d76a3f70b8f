// The process table's series over a copy of the process fixture tree (pid 1 systemd, 42 with the
// comm "a b) (c\n\xff", 77 a zombie, 100 old), changed between scrapes: exact values per
// command name, per cgroup and per named process, group counters that keep what a member that
// exited used (also when its PID is reused), promtool's verdict and the README's table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "families.h"
#include "fixture.h"
#include "qel/QelHost.h"
#include "support/serve_client.h"

using namespace serve_test;
using korvane_serve::Format;
using korvane_serve::ProcessOptions;
using korvane_serve::Scraper;

namespace {

namespace fs = std::filesystem;

// The ".." parts are folded in the text of the path alone, without touching the disk, so a failure
// message shows the plain directory.
const fs::path Processes = (fs::path(KORVANE_TEST_DATA) / ".." / ".." / "linux" / "data" / "processes").lexically_normal();
// The text holds two backslashes before x0a and two before xff: the driver writes a newline as
// \x0a, and the label's own escaping doubles that backslash. The braces are left out so that a
// test can append further labels such as mode.
const std::string Tricky = "groupname=\"a b) (c\\\\x0a\\\\xff\"";  // the driver's escapes, escaped again

// The fixture gives resident memory in pages, so the expected bytes depend on the machine: 3000
// pages are 12288000 bytes where a page has 4096, and more where pages are larger.
std::string times(long pages) { return std::to_string(pages * ::sysconf(_SC_PAGESIZE)); }

// Each test works on its own copy of the tree, so it can rewrite or delete entries under proc
// between two scrapes and leave the source data as it was. The drivers are pointed at that copy as
// their root, and a Scraper made in the test then reads whatever the copy holds at that moment.
class ProcessSeriesTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // The expected seconds are ticks divided by 100, for example 260 ticks for 2.6 s. At
        // another tick rate every time below would be off, so the set-up stops here with the
        // reason.
        ASSERT_EQ(::sysconf(_SC_CLK_TCK), 100) << "the fixture's times are in ticks of 1/100 s";
        // The PID in the name keeps test programs that run at the same time apart. A directory
        // left by an earlier run under the same PID is removed first, because the recursive copy
        // fails on files that already exist.
        root_ = fs::temp_directory_path() / ("korvane-serve-processes-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::copy(Processes, root_, fs::copy_options::recursive);
        ASSERT_EQ(QelProviderSetHostProcessTable(1), kQelReturnSuccess);
        ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    }
    void TearDown() override {
        // The drivers go before the directory they read is deleted, and the process table is
        // switched off again because the setting belongs to the provider and not to this object,
        // so it would otherwise reach later tests.
        QelProviderRemoveHostDrivers();
        QelProviderSetHostProcessTable(0);
        fs::remove_all(root_);
        RegistryTest::TearDown();
    }
    // With a boot time of 0 a start time is just the ticks after boot in seconds: 9000 ticks give
    // 90. Without names no process gets series of its own. The retention stays at its default.
    static ProcessOptions options(std::vector<std::string> named = {}) {
        ProcessOptions o;
        o.bootTime = 0;  // start times in seconds after boot
        o.named = std::move(named);
        return o;
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends and the
    // next scrape reads the whole new text.
    void write(const std::string &path, const std::string &text) { std::ofstream(root_ / path, std::ios::trunc) << text; }
    fs::path root_;
};

// The lines of `text` that begin with `prefix`, in order.
std::string linesOf(const std::string &text, const std::string &prefix) {
    // Goes through the text line by line and compares only at a line's start, so HELP and TYPE
    // lines, which begin with "#", are not taken. The step to the next line is the newline's
    // position plus one, so the text has to end with a newline. No match gives an empty string.
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (text.compare(at, prefix.size(), prefix) == 0) out += text.substr(at, end + 1 - at);
        at = end + 1;
    }
    return out;
}

TEST_F(ProcessSeriesTest, GroupsByCommandNameAndCgroupHaveTheTablesValues) {
    // The two patterns pick PIDs 100 and 42 for series of their own. systemd matches neither and
    // shows up only in the groups, which the last check relies on.
    Scraper scraper(everyChannel(), options({"old", "a b.*"}));
    const std::string text = expose(*scraper.scrape(), Format::Text);
    // Several lines in one expected string must follow each other directly, so the strings also
    // fix the order of the series and that no other group comes between. The newline at the end
    // closes the value: 2.5 can't pass for 2.53. The cgroup /user.slice adds up its members, 2.5 s
    // of PID 42 and 0.03 s of the zombie.
    for (const std::string &expected : std::vector<std::string>{
             // The tricky comm as the driver escapes it, and its backslashes escaped in the label.
             "korvane_process_group_cpu_seconds_total{" + Tricky + ",mode=\"user\"} 2.5\n"
             "korvane_process_group_cpu_seconds_total{" + Tricky + ",mode=\"system\"} 0.5\n"
             "korvane_process_group_cpu_seconds_total{groupname=\"defunct\",mode=\"user\"} 0.03\n",
             "korvane_process_group_processes{" + Tricky + "} 1\n"
             "korvane_process_group_processes{groupname=\"defunct\"} 1\n"  // a zombie is a process
             "korvane_process_group_processes{groupname=\"old\"} 1\n"
             "korvane_process_group_processes{groupname=\"systemd\"} 1\n",
             "korvane_process_group_threads{" + Tricky + "} 4\n",
             "korvane_process_group_open_fds{" + Tricky + "} 2\n",
             "korvane_process_group_resident_bytes{groupname=\"systemd\"} " + times(3000) + "\n",
             "korvane_process_group_virtual_bytes{groupname=\"systemd\"} 171000000\n",
             "korvane_process_group_swap_bytes{groupname=\"systemd\"} 262144\n",
             "korvane_process_group_read_bytes_total{groupname=\"systemd\"} 40960\n",
             "korvane_process_group_written_bytes_total{" + Tricky + "} 4096\n",
             "korvane_process_group_minor_page_faults_total{groupname=\"systemd\"} 52000\n",
             "korvane_process_group_major_page_faults_total{groupname=\"systemd\"} 120\n",
             "korvane_process_group_context_switches_total{groupname=\"systemd\",ctxswitch=\"voluntary\"} 9000\n"
             "korvane_process_group_context_switches_total{groupname=\"systemd\",ctxswitch=\"nonvoluntary\"} 450\n",
             "korvane_process_group_oldest_start_time_seconds{groupname=\"old\"} 90\n",
             "korvane_process_group_oldest_start_time_seconds{groupname=\"systemd\"} 0.05\n",
             // 42 and its zombie child in /user.slice (42's first cgroup v1 line: it has no v2 line).
             "korvane_process_cgroup_processes{cgroup=\"/\"} 1\n"
             "korvane_process_cgroup_processes{cgroup=\"/init.scope\"} 1\n"
             "korvane_process_cgroup_processes{cgroup=\"/user.slice\"} 2\n",
             "korvane_process_cgroup_cpu_seconds_total{cgroup=\"/user.slice\",mode=\"user\"} 2.53\n"
             "korvane_process_cgroup_cpu_seconds_total{cgroup=\"/user.slice\",mode=\"system\"} 0.51\n",
             "korvane_process_cgroup_resident_bytes{cgroup=\"/user.slice\"} " + times(100) + "\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // The named processes, with their PID: 100 has no fd directory, so no descriptor count.
    EXPECT_EQ(linesOf(text, "korvane_process_cpu_seconds_total"),
              "korvane_process_cpu_seconds_total{pid=\"42\",comm=\"a b) (c\\\\x0a\\\\xff\",mode=\"user\"} 2.5\n"
              "korvane_process_cpu_seconds_total{pid=\"42\",comm=\"a b) (c\\\\x0a\\\\xff\",mode=\"system\"} 0.5\n"
              "korvane_process_cpu_seconds_total{pid=\"100\",comm=\"old\",mode=\"user\"} 0.09\n"
              "korvane_process_cpu_seconds_total{pid=\"100\",comm=\"old\",mode=\"system\"} 0.09\n");
    // The whole family is compared and not just searched, so an extra series, such as a count of 0
    // for PID 100, would fail.
    EXPECT_EQ(linesOf(text, "korvane_process_open_fds"), "korvane_process_open_fds{pid=\"42\",comm=\"a b) (c\\\\x0a\\\\xff\"} 2\n");
    EXPECT_EQ(linesOf(text, "korvane_process_start_time_seconds"),
              "korvane_process_start_time_seconds{pid=\"42\",comm=\"a b) (c\\\\x0a\\\\xff\"} 70\n"
              "korvane_process_start_time_seconds{pid=\"100\",comm=\"old\"} 90\n");
    // The per-process channels themselves have no series.
    EXPECT_EQ(text.find("korvane_processes_"), std::string::npos);
    // The closing quote is part of the search, so pid="100", which is there, does not match.
    EXPECT_EQ(text.find("pid=\"1\""), std::string::npos);
}

TEST_F(ProcessSeriesTest, PromtoolAcceptsThemAndTheReadmeTableNamesThem) {
    // One process is named because the per-process families appear only for named processes, and
    // the count below includes them.
    Scraper scraper(everyChannel(), options({"systemd"}));
    const std::shared_ptr<const korvane_serve::Sampling> sampling = scraper.scrape();
    const std::string text = expose(*sampling, Format::Text);
    const std::set<std::string> families = familiesOf(text);
    // The count is exact, 35 in all, so a family that is added or dropped has to be changed here
    // too.
    EXPECT_EQ(families.size(), 13 + 3 + 12 + 7u);  // per command name, per cgroup, per process, health
    EXPECT_EQ(missingFrom(families, readmeFamilies()), "");
    const std::string open = expose(*sampling, Format::OpenMetrics);
    EXPECT_NE(open.find("# TYPE korvane_process_group_cpu_seconds counter\n"), std::string::npos);
    // The skip comes after the checks that need no promtool, so those run on every machine.
    if (!executable("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    std::string output;
    EXPECT_EQ(runWithInput({"/usr/bin/promtool", "check", "metrics"}, text, output), 0) << output;
    // promtool's remarks on names and help texts count as failures too, not only its exit status.
    EXPECT_EQ(output, "");
}

TEST_F(ProcessSeriesTest, AGroupsCountersKeepWhatAMemberThatExitedUsed) {
    // One keeps a group without members for the default five minutes, one drops it at once.
    ProcessOptions dropping = options();
    dropping.retention = {};
    Scraper keeper(everyChannel(), options()), dropper(everyChannel(), dropping);
    // Both scrapers have to see PID 42 alive before its record changes, as each keeps its own
    // account of the groups.
    keeper.scrape();
    dropper.scrape();
    // 42 exits: its exit record (state X, its final CPU time) is read once, then it is gone.
    write("proc/42/stat", "42 (a b) (c\n\xff) X 1 42 42 34816 -1 0 10 0 0 0 260 50 0 0 20 -5 4 0 7000 2000000 100 0\n");
    // The record's 260 ticks raise the group from 2.5 to 2.6 s. It still gives 4 threads, but a
    // process in state X no longer counts as a member, so processes and threads are both 0.
    std::string text = expose(*keeper.scrape(), Format::Text);
    EXPECT_NE(text.find("korvane_process_group_cpu_seconds_total{" + Tricky + ",mode=\"user\"} 2.6\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("korvane_process_group_processes{" + Tricky + "} 0\n"), std::string::npos);
    EXPECT_NE(text.find("korvane_process_group_threads{" + Tricky + "} 0\n"), std::string::npos);
    // The dropper has to read the exit record as well before the directory goes, or its cgroup
    // total would stay at 2.53 instead of 2.63.
    dropper.scrape();
    fs::remove_all(root_ / "proc/42");
    // Both scrapers give the same cgroup values, because the zombie is still a member and
    // retention concerns only groups without any: 2.6 s of PID 42 and 0.03 s of the zombie make
    // 2.63.
    for (Scraper *scraper : {&keeper, &dropper}) {
        const bool keeps = scraper == &keeper;
        SCOPED_TRACE(keeps ? "kept" : "dropped");
        text = expose(*scraper->scrape(), Format::Text);
        // The cgroup keeps its zombie and 42's time.
        EXPECT_NE(text.find("korvane_process_cgroup_cpu_seconds_total{cgroup=\"/user.slice\",mode=\"user\"} 2.63\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("korvane_process_cgroup_processes{cgroup=\"/user.slice\"} 1\n"), std::string::npos);
        // Without retention the empty group leaves no series at all, so its label is nowhere in
        // the text.
        if (!keeps) {
            EXPECT_EQ(text.find(Tricky), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(linesOf(text, "korvane_process_group_cpu_seconds_total{" + Tricky),
                  "korvane_process_group_cpu_seconds_total{" + Tricky + ",mode=\"user\"} 2.6\n"
                  "korvane_process_group_cpu_seconds_total{" + Tricky + ",mode=\"system\"} 0.5\n");
        EXPECT_NE(text.find("korvane_process_group_processes{" + Tricky + "} 0\n"), std::string::npos);
        // A group without members has no oldest one, so this series is left out while the process
        // count stays at 0.
        EXPECT_EQ(text.find("korvane_process_group_oldest_start_time_seconds{" + Tricky), std::string::npos);
    }
}

TEST_F(ProcessSeriesTest, AReusedPidIsANewMemberOfItsGroup) {
    Scraper scraper(everyChannel(), options({"old"}));
    scraper.scrape();
    // PID 100 exits and a new "old" takes its number; the driver finds it at its next rescan.
    write("proc/100/stat", "100 (old) S 1 100 100 0 -1 0 0 0 0 0 2 1 0 0 20 0 1 0 12000 1000000 10 0\n");
    // The start time, 12000 ticks instead of 9000, tells the new process from the old. Until the
    // rescan the old member is gone and the new one is not yet counted, hence 0.
    std::string text = expose(*scraper.scrape(), Format::Text);
    EXPECT_NE(text.find("korvane_process_group_processes{groupname=\"old\"} 0\n"), std::string::npos) << text;
    std::string newcomer;
    // Scrapes until the newcomer has a start time series, for up to 10 s. If it never comes, the
    // string stays empty and the comparison below fails.
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
        text = expose(*scraper.scrape(), Format::Text);
        newcomer = linesOf(text, "korvane_process_start_time_seconds");
        if (!newcomer.empty()) break;
    }
    EXPECT_EQ(newcomer, "korvane_process_start_time_seconds{pid=\"100\",comm=\"old\"} 120\n");
    // The newcomer's 2 and 1 ticks are added to what the old process used: 0.09 + 0.02 = 0.11 and
    // 0.09 + 0.01 = 0.1. Taken as the same process, its counters would seem to have fallen from 9
    // ticks.
    EXPECT_EQ(linesOf(text, "korvane_process_group_cpu_seconds_total{groupname=\"old\""),
              "korvane_process_group_cpu_seconds_total{groupname=\"old\",mode=\"user\"} 0.11\n"
              "korvane_process_group_cpu_seconds_total{groupname=\"old\",mode=\"system\"} 0.1\n");
    EXPECT_NE(text.find("korvane_process_group_processes{groupname=\"old\"} 1\n"), std::string::npos);
}

TEST_F(ProcessSeriesTest, OptionsChooseTheGroupings) {
    const struct {
        const char *value;
        bool comm, cgroup;
    } cases[] = {{"none", false, false}, {"comm", true, false}, {"cgroup", false, true}, {"both", true, true}};
    for (const auto &c : cases) {
        ProcessOptions o = options();
        ASSERT_TRUE(korvane_serve::parseProcessGroups(c.value, o));
        Scraper scraper(everyChannel(), o);
        const std::string text = expose(*scraper.scrape(), Format::Text);
        // Presence is compared with the flag, so a grouping that was not chosen must be absent as
        // well as a chosen one present.
        EXPECT_EQ(text.find("korvane_process_group_") != std::string::npos, c.comm) << c.value;
        EXPECT_EQ(text.find("korvane_process_cgroup_") != std::string::npos, c.cgroup) << c.value;
        EXPECT_EQ(text.find("korvane_process_cpu_"), std::string::npos) << c.value;  // no process named
    }
    ProcessOptions o;
    // An unknown word is refused and not read as "both".
    EXPECT_FALSE(korvane_serve::parseProcessGroups("all", o));
}

}  // namespace
