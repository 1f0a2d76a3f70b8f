// The host drivers over one fixture tree that has every kernel source: the names a Prometheus
// user meets (no aggregate inside a per-instance family, load averages as gauges of their own,
// no transitions where a driver counts none), promtool's verdict, and the README's table of
// families, which must name every family the server exports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "qel/QelHost.h"
#include "families.h"
#include "support/serve_client.h"

using namespace serve_test;
using korvane_serve::Format;
using korvane_serve::Scraper;

namespace {

namespace fs = std::filesystem;

const fs::path LinuxData = (fs::path(KORVANE_TEST_DATA) / ".." / ".." / "linux" / "data").lexically_normal();
const fs::path Readme = (fs::path(KORVANE_TEST_DATA) / ".." / ".." / ".." / "README.md").lexically_normal();

// The fixture trees of the host drivers' tests, merged into one: every source at once.
void makeTree(const fs::path &root) {
    fs::remove_all(root);
    for (const char *part : {"host", "cpuinfo", "frequency", "load", "protocols", "sensors", "softirqs", "vmstat",
                             "filesystems", "cgroups"})
        fs::copy(LinuxData / part, root,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Both the file systems and the cgroups trees have a mount table: the cgroup2 mount joins
    // the file systems'.
    std::ifstream filesystems(LinuxData / "filesystems" / "proc" / "self" / "mounts");
    std::ofstream(root / "proc" / "self" / "mounts", std::ios::trunc)
        << filesystems.rdbuf() << "cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n";
}

class FamiliesTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        root_ = fs::temp_directory_path() / ("korvane-serve-host-" + std::to_string(::getpid()));
        makeTree(root_);
        ASSERT_EQ(QelProviderInstallHubLatency(), kQelReturnSuccess);
        ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
    }
    void TearDown() override {
        QelProviderRemoveHostDrivers();
        fs::remove_all(root_);
        RegistryTest::TearDown();
    }
    // The text exposition of the second scrape (every state channel has been read by then).
    std::string exposition() {
        Scraper scraper(everyChannel());
        scraper.scrape();
        return expose(*scraper.scrape(), Format::Text);
    }
    fs::path root_;
};

TEST_F(FamiliesTest, NamesAndLabelsAreThoseAPrometheusUserExpects) {
    const std::string text = exposition();
    for (const char *expected : {
             // The all-CPU line has a family of its own; CPUs are numbered as node_exporter does.
             "korvane_cpu_time_all_seconds_total{mode=\"user\",driver=\"KorvaneCPUTime\"} 53.12\n",
             "korvane_cpu_time_seconds_total{cpu=\"0\",mode=\"user\",driver=\"KorvaneCPUTime\"} 3.3\n",
             "korvane_cpu_softirqs_total{cpu=\"0\",type=\"TIMER\",driver=\"KorvaneSoftIrqs\"} 58728\n",
             "korvane_cpu_current_frequency_hertz{policy=\"4\",driver=\"KorvaneCPUCurrentFrequency\"} 800000000\n",
             "korvane_cpu_idle_transitions_total{cpu=\"0\",state=\"C1E\",driver=\"KorvaneCPUIdle\"} 4321\n",
             // Load averages as gauges of their own.
             "# TYPE korvane_cpu_load1 gauge\nkorvane_cpu_load1{driver=\"KorvaneLoad\"} 1.52\n",
             "# TYPE korvane_cpu_load5 gauge\nkorvane_cpu_load5{driver=\"KorvaneLoad\"} 0.58\n",
             "# TYPE korvane_cpu_load15 gauge\nkorvane_cpu_load15{driver=\"KorvaneLoad\"} 12.07\n",
             "korvane_cpu_runnable_tasks{driver=\"KorvaneCPUTime\"} 1\n",
             // Pressure averages say their unit, in the name and the help.
             "# HELP korvane_pressure_some_avg10_percent Pressure some avg10: current level in percent (KorvanePressure)\n",
             "korvane_pressure_some_avg10_percent{resource=\"cpu\",driver=\"KorvanePressure\"} 0.28\n",
             "korvane_network_protocols_datagrams_in_total{protocol=\"UDP\",driver=\"KorvaneNetworkProtocols\"} 5000\n",
             "korvane_network_protocols_retransmitted_segments_total{protocol=\"TCP\",driver=\"KorvaneNetworkProtocols\"} 55\n",
             "korvane_network_rx_bytes_total{device=\"eth0\",driver=\"KorvaneNetwork\"} 98765432\n",
             "korvane_storage_read_bytes_total{device=\"sda\",driver=\"KorvaneBlock\"} 20971520\n",
             "korvane_file_systems_size_bytes{mountpoint=\"/\",driver=\"KorvaneFileSystems\"} ",
             "korvane_file_systems_open_file_handles{driver=\"KorvaneFileSystems\"} 2848\n",
             "korvane_memory_huge_pages_total_pages{driver=\"KorvaneMemory\"} 0\n",
             "korvane_memory_free_blocks{node=\"0\",zone=\"DMA\",index=\"0\",driver=\"KorvaneMemoryBlocks\"} 0\n",
             "korvane_sensors_temperature_celsius{sensor=\"coretemp Package id 0\",driver=\"KorvaneSensors\"} 45\n",
             "korvane_energy_joules_total{zone=\"core (intel-rapl:0:0)\",driver=\"KorvaneEnergy\"} 0.005\n",
             // Cgroups at every level by their path; I/O per device in families of their own.
             "korvane_cgroups_cpu_throttled_seconds_total{cgroup=\"system.slice/ssh.service\",driver=\"KorvaneCgroups\"} 0.45\n",
             "korvane_cgroups_memory_oom_kills_total{cgroup=\"system.slice/ssh.service\",driver=\"KorvaneCgroups\"} 1\n",
             "korvane_cgroups_pids_max{cgroup=\"user.slice/user-1000.slice/session-2.scope\",driver=\"KorvaneCgroups\"} 512\n",
             "korvane_cgroups_device_read_bytes_total{cgroup=\"user.slice/user-1000.slice/session-2.scope\",device=\"sda\","
             "driver=\"KorvaneCgroups\"} 1048576\n",
             "korvane_cgroups_device_writes_total{cgroup=\"system.slice\",device=\"253:0\",driver=\"KorvaneCgroups\"} 4\n",
             "korvane_cgroups_read_bytes_total{cgroup=\"system.slice\",driver=\"KorvaneCgroups\"} 5096\n",
             "# TYPE korvane_cgroups_left_out gauge\nkorvane_cgroups_left_out{driver=\"KorvaneCgroups\"} 0\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    // CPU time counts no transitions: it has no transitions family, and no CPU is named "cpu".
    // A limit of "max" is no value: its series is left out.
    for (const char *absent : {"korvane_cpu_time_transitions_total", "cpu=\"cpu", "korvane_cpu_load{",
                               "korvane_cgroups_pids_max{cgroup=\"system.slice/ssh.service\"",
                               "_packets_packets", "_tasks_tasks", "files_open_file"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST_F(FamiliesTest, PromtoolAcceptsTheExpositionOfEverySource) {
    if (!executable("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    std::string output;
    EXPECT_EQ(runWithInput({"/usr/bin/promtool", "check", "metrics"}, exposition(), output), 0) << output;
    EXPECT_EQ(output, "");
}

TEST_F(FamiliesTest, TheReadmeTableNamesEveryFamily) {
    const std::set<std::string> table = readmeFamilies();
    ASSERT_GT(table.size(), 100u) << "the README's table of families was not found";
    const std::set<std::string> served = familiesOf(exposition());
    EXPECT_EQ(missingFrom(served, table), "");
}

TEST_F(FamiliesTest, ReadsThatFailForWantOfDescriptorsAreCountedByReasonAndSaidOnce) {
    Scraper scraper(everyChannel());
    std::string text = expose(*scraper.scrape(), Format::Text);
    EXPECT_NE(text.find("korvane_serve_host_read_failures_total{reason=\"descriptors\"} 0\n"
                        "korvane_serve_host_read_failures_total{reason=\"memory\"} 0\n"),
              std::string::npos);
    // No descriptor to spare: the lowest free one is the limit, so every open fails with EMFILE
    // (the fixture tree's files are opened for each read).
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlimit scarce{rlim_t(lowest), before.rlim_max};
    testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
    const std::shared_ptr<const korvane_serve::Sampling> starved = scraper.scrape();
    const std::shared_ptr<const korvane_serve::Sampling> again = scraper.scrape();
    setrlimit(RLIMIT_NOFILE, &before);
    const std::string said = testing::internal::GetCapturedStderr();
    const uint64_t failed = starved->health.hostReadFailures[korvane_serve::ReadFailedForDescriptors];
    EXPECT_GT(failed, 0u);
    EXPECT_GT(again->health.hostReadFailures[korvane_serve::ReadFailedForDescriptors], failed);
    EXPECT_EQ(starved->health.hostReadFailures[korvane_serve::ReadFailedForMemory], 0u);
    // Said once, whatever the scrapes after it.
    EXPECT_EQ(said.rfind("korvane serve: couldn't read " + root_.string() + "/", 0), 0u) << said;
    EXPECT_NE(said.find(": Too many open files (and "), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    EXPECT_EQ(said.substr(said.find(" (counted")), " (counted in korvane_serve_host_read_failures_total)\n");
    // With descriptors again, the count stays where it was (the sources that looked absent come
    // back when the drivers next look for them).
    const std::shared_ptr<const korvane_serve::Sampling> recovered = scraper.scrape();
    const uint64_t total = again->health.hostReadFailures[korvane_serve::ReadFailedForDescriptors];
    EXPECT_EQ(recovered->health.hostReadFailures[korvane_serve::ReadFailedForDescriptors], total);
    text = expose(*recovered, Format::Text);
    EXPECT_NE(text.find("korvane_serve_host_read_failures_total{reason=\"descriptors\"} " + std::to_string(total) + "\n"),
              std::string::npos);
}

}  // namespace
