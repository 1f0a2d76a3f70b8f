// korvane top: the panels' model from real readings of the fixture registry (one sampler tick),
// checked against the fixture's known steps.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "support/leak_check.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"
#include "readings/sampler.h"
#include "readings/selection.h"
#include "top/fixture.h"
#include "top/model.h"
#include "top/render.h"

namespace korvane_top {
namespace {

namespace rd = korvane::readings;

class ModelTest : public korvane_test::LeakCheckTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(publishFixture()); }
    static void TearDownTestSuite() { QelProviderResetRegistry(); }

    // The model of `ticks` intervals of 10 ms (the last one's).
    static Model sample(int ticks, ModelBuilder &builder) {
        rd::SamplerOptions options;
        options.intervalNanos = 10000000;
        options.count = uint64_t(ticks);
        options.select = [](std::string &) { return KorvaneCopyAllChannels(0, nullptr); };
        rd::Sampler sampler(std::move(options));
        std::optional<Model> model;
        const rd::Outcome outcome = sampler.run([&](const rd::Tick &tick) {
            model = builder.build(*tick.table, tick.seconds);
            return true;
        });
        EXPECT_EQ(outcome.end, rd::End::Done) << outcome.problem;
        return model.value_or(Model{});
    }
};

TEST_F(ModelTest, SharesLevelsAndPercentilesComeOutAsTheFixtureStepsSay) {
    ModelBuilder builder;
    const Model model = sample(1, builder);

    ASSERT_EQ(model.cpus.size(), 3u);
    EXPECT_EQ(model.cpus[0].name, "all");  // first, whatever the walk order
    const double all[CpuPartCount] = {0.2, 0.025, 0.075, 0.025, 0.025, 0.05, 0};
    for (int p = 0; p < CpuPartCount; ++p) EXPECT_NEAR(model.cpus[0].parts[p], all[p], 1e-12) << CpuPartNames[p];
    EXPECT_NEAR(model.cpus[0].busy, 0.4, 1e-12);
    EXPECT_EQ(model.cpus[1].name, "cpu0");
    EXPECT_NEAR(model.cpus[1].parts[Irq], 0.05, 1e-12);  // irq 2 + softirq 3 of 100
    EXPECT_NEAR(model.cpus[2].parts[Steal], 0.1, 1e-12);

    ASSERT_EQ(model.frequency.legend, (std::vector<std::string>{"800MHz", "2400MHz"}));
    ASSERT_EQ(model.frequency.rows.size(), 1u);
    EXPECT_NEAR(model.frequency.rows[0].shares[1], 0.75, 1e-12);
    ASSERT_EQ(model.idle.legend, (std::vector<std::string>{"POLL", "C1", "C6"}));
    EXPECT_NEAR(model.idle.rows.at(0).shares[2], 0.6, 1e-12);

    const MemoryModel &m = model.memory;
    ASSERT_TRUE(m.present);
    EXPECT_EQ(m.total, 16.0 * (1 << 30));  // levels in bytes
    EXPECT_EQ(m.used, 8.0 * (1 << 30));   // total - free - buffers - cached
    EXPECT_EQ(m.buffersCache, 4.0 * (1 << 30));
    EXPECT_EQ(m.swapFree, 1.5 * (1 << 30));
    ASSERT_EQ(m.pressure.size(), 1u);
    EXPECT_EQ(m.pressure[0].resource, "cpu");
    ASSERT_TRUE(m.pressure[0].some && m.pressure[0].full);
    EXPECT_NEAR(*m.pressure[0].some * model.seconds, 0.005, 1e-9);  // 5000 us per interval
    EXPECT_EQ(*m.pressure[0].full, 0);

    ASSERT_EQ(model.network.size(), 1u);
    EXPECT_EQ(model.network[0].name, "eth0");
    ASSERT_TRUE(model.network[0].first && model.network[0].second);
    EXPECT_NEAR(*model.network[0].first * model.seconds, 1048576, 1e-3);
    EXPECT_NEAR(*model.network[0].second * model.seconds, 262144, 1e-3);
    ASSERT_EQ(model.storage.size(), 1u);
    EXPECT_NEAR(*model.storage[0].first * model.seconds, 4194304, 1e-3);
    EXPECT_NEAR(*model.storage[0].firstOps * model.seconds, 40, 1e-9);
    EXPECT_NEAR(*model.storage[0].busy * model.seconds, 0.1, 1e-12);  // 100 ms of io time
    ASSERT_EQ(model.energy.size(), 1u);
    EXPECT_NEAR(*model.energy[0].watts * model.seconds, 10, 1e-9);  // 10 J per interval

    ASSERT_EQ(model.histograms.size(), 1u);
    const HistogramRow &h = model.histograms[0];
    EXPECT_EQ(h.name, "Fixture/Latency request latency");
    EXPECT_EQ(h.count, 20);
    EXPECT_NEAR(*h.p50, 250e-9, 1e-15);
    EXPECT_NEAR(*h.p99, 480e-9, 1e-15);
    EXPECT_EQ(h.hits, (std::vector<double>{1, 4, 10, 4, 1, 0, 0, 0}));
}

TEST_F(ModelTest, HistoriesGrowByOneValuePerIntervalAndThePanelsRender) {
    ModelBuilder builder;
    const Model model = sample(3, builder);
    ASSERT_EQ(model.network.size(), 1u);
    ASSERT_NE(model.network[0].history, nullptr);
    EXPECT_EQ(model.network[0].history->values().size(), 3u);
    const std::vector<Panel> panels = renderPanels(model, 120, Style{});
    std::vector<std::string> names;
    for (const Panel &p : panels) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"CPU", "CPU frequency", "CPU idle", "Memory", "Network", "Storage", "Energy",
                                        "Histograms"}));

    // (The model's history pointers are the builder's: it is not used after the builds below.)
    EXPECT_EQ(builder.historyCount(), 3u);  // eth0, vda, package-0

    // Devices that are gone keep their history for one history's length, then are forgotten.
    const korvane::readings::Table none;
    for (std::size_t i = 0; i < History::Length; ++i) builder.build(none, 1);
    EXPECT_EQ(builder.historyCount(), 3u);
    builder.build(none, 1);
    EXPECT_EQ(builder.historyCount(), 0u);
}

// The host drivers over the host fixture tree, whose files do not change: an interval gives no
// CPU its idle residency or frequency time, and each keeps its row all the same.
TEST(ModelOverAHostTree, IdleAndFrequencyRowsStayWhenTheIntervalGaveNoResidency) {
    const std::string root = (std::filesystem::path(KORVANE_HOSTS_DIR).parent_path() / "host").string();
    QelProviderResetRegistry();
    ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
    ASSERT_EQ(QelProviderInstallHostDrivers(root.c_str()), kQelReturnSuccess);
    ModelBuilder builder;
    std::optional<Model> model;
    {
        rd::SamplerOptions options;
        options.intervalNanos = 10000000;
        options.count = 2;
        options.select = [](std::string &) { return KorvaneCopyChannelsInCategories(0x1, 0, nullptr); };
        rd::Sampler sampler(std::move(options));
        const rd::Outcome outcome = sampler.run([&](const rd::Tick &tick) {
            model = builder.build(*tick.table, tick.seconds);
            return true;
        });
        EXPECT_EQ(outcome.end, rd::End::Done) << outcome.problem;
    }
    QelProviderRemoveHostDrivers();
    QelProviderResetRegistry();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->idle.legend, (std::vector<std::string>{"POLL", "C1E"}));
    ASSERT_EQ(model->idle.rows.size(), 1u);
    EXPECT_EQ(model->idle.rows[0].name, "cpu0");
    EXPECT_EQ(model->idle.rows[0].shares, (std::vector<double>{0, 0}));
    ASSERT_EQ(model->frequency.rows.size(), 1u);
    EXPECT_EQ(model->frequency.rows[0].name, "policy0");
    EXPECT_EQ(model->frequency.rows[0].shares, (std::vector<double>(model->frequency.legend.size(), 0)));
    EXPECT_EQ(model->frequency.legend.size(), 3u);
    EXPECT_EQ(model->cpus.size(), 3u);  // all, cpu0, cpu1
}

// The process table over the process fixture tree (tests/linux/data/processes): the model holds
// each process with a stat file, and the panel's rows order them.
TEST(ModelOverAHostTree, TheProcessTableGivesTheModelItsProcesses) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(KORVANE_HOSTS_DIR).parent_path() / "processes";
    QelProviderResetRegistry();
    ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
    ASSERT_EQ(QelProviderInstallHostDrivers(root.c_str()), kQelReturnSuccess);
    ModelBuilder builder;
    std::optional<Model> model;
    {
        rd::SamplerOptions options;
        options.intervalNanos = 10000000;
        options.count = 1;
        options.select = [](std::string &) -> VylMutableDictionaryRef {
            rd::Selection table;
            table.group = rd::ProcessGroupName;
            return rd::selectChannels(table).channels.release();
        };
        rd::Sampler sampler(std::move(options));
        const rd::Outcome outcome = sampler.run([&](const rd::Tick &tick) {
            model = builder.build(*tick.table, tick.seconds);
            return true;
        });
        EXPECT_EQ(outcome.end, rd::End::Done) << outcome.problem;
    }
    QelProviderRemoveHostDrivers();
    QelProviderSetHostProcessTable(0);
    QelProviderResetRegistry();
    ASSERT_TRUE(model);
    std::vector<int64_t> pids, parents;
    std::vector<std::string> users;
    for (const ProcessRow &row : processRows(model->processes, ProcessSort::Pid, "", true, false)) {
        pids.push_back(row.process->pid);
        parents.push_back(row.process->parent ? int64_t(*row.process->parent) : -1);
        users.push_back(row.process->userName);
    }
    EXPECT_EQ(pids, (std::vector<int64_t>{1, 42, 77, 100}));
    EXPECT_EQ(parents, (std::vector<int64_t>{0, 1, 42, 1}));
    EXPECT_EQ(users, (std::vector<std::string>{"root", "ana", "ana", "root"}));
    std::vector<int64_t> byMemory;
    for (const ProcessRow &row : processRows(model->processes, ProcessSort::Memory, "", false, false))
        byMemory.push_back(row.process->pid);
    EXPECT_EQ(byMemory, (std::vector<int64_t>{1, 42, 100, 77}));
}

}  // namespace
}  // namespace korvane_top

namespace korvane_top {
namespace {

using korvane::readings::ProcessActivity;

// A small process tree: 1 (init) with 50 (sshd, with 70 bash, with 71 make) and 60 (cron);
// 90 (a kernel thread, no command line) with 95; 200 whose parent is not in the table.
std::vector<ProcessActivity> someProcesses() {
    struct Row {
        int64_t pid, parent;
        const char *comm, *commandLine;
        Number cpu, resident, io;
    };
    const double MiB = 1 << 20;
    const Row rows[] = {
        {1, 0, "systemd", "/sbin/init", 0.01, 10 * MiB, 0},
        {50, 1, "sshd", "sshd: /usr/sbin/sshd -D", 0.0, 5 * MiB, 100},
        {60, 1, "cron", "/usr/sbin/cron -f", 0.0, 1 * MiB, 0},
        {70, 50, "bash", "-bash", 0.2, 4 * MiB, 0},
        {71, 70, "make", "make -j8 -C /src/bar", 0.5, 20 * MiB, 5000},
        {90, 0, "kthreadd", "", Number(), 0, Number()},
        {95, 90, "kworker/0:1", "", 0.05, 0, 0},
        {200, 999, "python3", "python3 /opt/tool.py", 0.2, 3 * MiB, 0},
    };
    std::vector<ProcessActivity> out;
    for (const Row &r : rows) {
        ProcessActivity p;
        p.pid = r.pid;
        p.channelID = r.pid << 40;
        p.parent = double(r.parent);
        p.comm = r.comm;
        p.commandLine = r.commandLine;
        p.cpu = r.cpu;
        p.resident = r.resident;
        p.io = r.io;
        out.push_back(p);
    }
    return out;
}

std::vector<int64_t> pids(const std::vector<ProcessRow> &rows) {
    std::vector<int64_t> out;
    for (const ProcessRow &row : rows) out.push_back(row.process->pid);
    return out;
}

TEST(ProcessRows, SortOrdersFilterAndTreeGiveExactPidLists) {
    const std::vector<ProcessActivity> processes = someProcesses();
    struct Case {
        ProcessSort sort;
        const char *filter;
        bool tree;
        std::vector<int64_t> pids;
    };
    const Case cases[] = {
        // Busiest first; equal figures by PID; a missing figure last.
        {ProcessSort::Cpu, "", false, {71, 70, 200, 95, 1, 50, 60, 90}},
        {ProcessSort::Memory, "", false, {71, 1, 50, 70, 200, 60, 90, 95}},
        {ProcessSort::Io, "", false, {71, 50, 1, 60, 70, 95, 200, 90}},
        {ProcessSort::Pid, "", false, {1, 50, 60, 70, 71, 90, 95, 200}},
        // The filter: the command name or line, in any case.
        {ProcessSort::Cpu, "BA", false, {71, 70}},
        {ProcessSort::Cpu, "kworker", false, {95}},
        {ProcessSort::Pid, "tool.py", false, {200}},
        {ProcessSort::Cpu, "no such", false, {}},
        // The tree: each process after its parent, siblings and roots in the sort's order; a
        // process whose parent is not shown is a root.
        {ProcessSort::Cpu, "", true, {200, 1, 50, 70, 71, 60, 90, 95}},
        {ProcessSort::Pid, "", true, {1, 50, 70, 71, 60, 90, 95, 200}},
        {ProcessSort::Memory, "", true, {1, 50, 70, 71, 60, 200, 90, 95}},
        {ProcessSort::Cpu, "ba", true, {70, 71}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(sortKey(c.sort)) + " '" + c.filter + "'" + (c.tree ? " tree" : ""));
        const std::vector<ProcessRow> rows = processRows(processes, c.sort, c.filter, c.tree, true);
        EXPECT_EQ(pids(rows), c.pids);
        // The rows point at the caller's entries, not at copies.
        for (const ProcessRow &row : rows)
            EXPECT_TRUE(row.process >= processes.data() && row.process < processes.data() + processes.size());
    }
}

TEST(ProcessRows, TheTreeDrawsBranchesByDepth) {
    const std::vector<ProcessActivity> processes = someProcesses();
    std::vector<std::string> utf8, ascii;
    std::vector<int> depths;
    for (const ProcessRow &row : processRows(processes, ProcessSort::Pid, "", true, true)) {
        utf8.push_back(row.branch);
        depths.push_back(row.depth);
    }
    for (const ProcessRow &row : processRows(processes, ProcessSort::Pid, "", true, false)) ascii.push_back(row.branch);
    // 1, 50, 70, 71, 60, 90, 95, 200
    EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 3, 1, 0, 1, 0}));
    EXPECT_EQ(utf8, (std::vector<std::string>{"", "├─ ", "│  └─ ", "│     └─ ", "└─ ", "", "└─ ", ""}));
    EXPECT_EQ(ascii, (std::vector<std::string>{"", "|- ", "|  `- ", "|     `- ", "`- ", "", "`- ", ""}));
    // Flat rows have no branch.
    for (const ProcessRow &row : processRows(processes, ProcessSort::Cpu, "", false, true)) EXPECT_EQ(row.branch, "");
}

TEST(ProcessRows, AParentLoopEndsAndEveryProcessIsShownOnce) {
    std::vector<ProcessActivity> processes = someProcesses();
    processes[0].parent = 71;  // 1's parent is 71, a descendant of 1: no root
    const std::vector<ProcessRow> rows = processRows(processes, ProcessSort::Pid, "", true, false);
    EXPECT_EQ(pids(rows), (std::vector<int64_t>{90, 95, 200, 1, 50, 70, 71, 60}));
}

}  // namespace
}  // namespace korvane_top
