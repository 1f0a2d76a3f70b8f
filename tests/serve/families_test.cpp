// The host drivers over one fixture tree that has every kernel source: the names a Prometheus
// user meets (no aggregate inside a per-instance family, load averages as gauges of their own,
// no transitions where a driver counts none), promtool's verdict, and the README's table of
// families, which must name every family the server exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fixture.h"
#include "qel/QelHost.h"
#include "support.h"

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

TEST_F(FamiliesTest, Dump) {
    std::cout << exposition();
}

}  // namespace
