// Live: a loop device the test attaches a file to, and a cgroup it makes, join the channels of a
// running client within the rescan interval and leave it as quickly once detached or removed.
// The client is what korvane sample and serve are: subscribed to every channel, it samples every
// 100 ms and discovers again only when the registry changed, so what a search alone would find
// stays unseen. Needs root, /dev/loop-control and losetup, a writable cgroup2 mount; skipped
// otherwise. Whatever the test makes is removed on every exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "korvane/Korvane.h"
#include "linux/child_process.h"
#include "linux/host_driver.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"
#include "support/leak_check.h"
#include "support/text.h"
#include "support/valgrind.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vyl::Ref;

// The rescan interval, and what a change may take beyond it: a sample, a discovery and a
// subscription of every channel (many times slower under valgrind).
constexpr double Rescan = 2.0;
double margin() {
    if (korvane_test::runningOnValgrind()) return 20.0;
    return 3.0;
}

using korvane_test::text;

std::string output(const std::string &command) {
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A client of the library subscribed to every channel, discovering again when the registry changed.
class Client {
public:
    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() { release(); }

    // The channel names of `group` and `subgroup` in a sample taken now (after a new
    // subscription when the registry changed); false when sampling failed.
    bool sample(const std::string &group, const std::string &subgroup, std::set<std::string> &names) {
        names.clear();
        if ((watch_ == 0 || !QelIteratorIsValid(watch_)) && !subscribe()) return false;
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription_.get(), subscribed_.get(), nullptr));
        if (!samples) return false;
        KorvaneIterate(samples.get(), [&](VylMutableDictionaryRef record) -> int32_t {
            if (text(KorvaneChannelGetGroup(record)) == group && text(KorvaneChannelGetSubGroup(record)) == subgroup)
                names.insert(text(KorvaneChannelGetChannelName(record)));
            return KorvaneIterResultContinue;
        });
        return true;
    }

private:
    bool subscribe() {
        release();
        // The watch first, so that a change during discovery is seen at the next sample.
        if (QelServiceGetMatchingServices(kQelMainPortDefault, QelServiceMatching(kQelHubClassName), &watch_) != 0)
            watch_ = 0;
        Ref<VylMutableDictionaryRef> channels(KorvaneCopyAllChannels(0, nullptr));
        if (!channels) return false;
        subscription_.reset(KorvaneCreateSubscription(nullptr, channels.get(), subscribed_.out(), 0, nullptr));
        return subscription_ && subscribed_;
    }
    void release() {
        subscription_.reset();
        subscribed_.reset();
        if (watch_) QelObjectRelease(watch_);
        watch_ = 0;
    }

    QelIteratorRef watch_ = 0;
    Ref<KorvaneSubscriptionRef> subscription_;
    Ref<VylMutableDictionaryRef> subscribed_;
};

// Samples every 100 ms until `done` holds of the names sampled; the seconds it took, or -1 when
// it did not hold within the rescan interval and the margin.
template <class Done>
double secondsUntil(Client &client, const std::string &group, const std::string &subgroup, Done &&done) {
    const Clock::time_point start = Clock::now();
    const double limit = Rescan + margin();
    for (;;) {
        std::set<std::string> names;
        const bool sampled = client.sample(group, subgroup, names);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (sampled && done(names)) return seconds;
        if (seconds > limit) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The host drivers over "/" at the rescan interval programs run with, from an empty registry.
class LiveDevices : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        QelProviderResetRegistry();
        LeakCheckTest::SetUp();
        qel_linux::setRescanInterval(int64_t(Rescan * 1e9));
    }
    void TearDown() override {
        QelProviderRemoveHostDrivers();
        QelProviderResetRegistry();
        LeakCheckTest::TearDown();
    }
    static void install() {
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        ASSERT_EQ(QelProviderInstallHostDrivers(nullptr), kQelReturnSuccess);
    }
};

// A sparse file of the test's own, removed when it goes out of scope.
struct BackingFile {
    BackingFile() : path(fs::temp_directory_path() / ("korvane-loop-" + std::to_string(::getpid()))) {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        made = fd >= 0 && ::ftruncate(fd, 4 << 20) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~BackingFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    fs::path path;
    bool made = false;
};

// A loop device with the file attached until detach() or the end of its scope.
struct AttachedLoop {
    ~AttachedLoop() { detach(); }
    bool attach(const std::string &file) {
        // Another program may take the free device first: a few tries.
        for (int tries = 0; tries < 5 && device.empty(); ++tries) {
            const std::string free = output("losetup -f 2>/dev/null");
            if (free.rfind("/dev/loop", 0) == 0 && run("losetup " + free + " " + file)) device = free;
        }
        return !device.empty();
    }
    bool detach() {
        if (device.empty()) return true;
        const bool ok = run("losetup -d " + device);
        device.clear();
        return ok;
    }
    std::string name() const { return device.substr(device.rfind('/') + 1); }
    std::string device;
};

// The number of counters on a device's line of /proc/diskstats, 0 without one.
size_t diskStatsFields(const std::string &name) {
    std::ifstream in("/proc/diskstats");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string major, minor, device, value;
        fields >> major >> minor >> device;
        if (device != name) continue;
        size_t n = 0;
        while (fields >> value) ++n;
        return n;
    }
    return 0;
}

TEST_F(LiveDevices, ALoopDeviceAttachedAndDetachedJoinsAndLeavesWithinTheRescan) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    if (::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "/dev/loop-control is not writable here";
    if (!run("command -v losetup")) GTEST_SKIP() << "no losetup (Debian package mount)";
    BackingFile file;
    ASSERT_TRUE(file.made) << file.path;
    install();
    Client client;
    std::set<std::string> names;
    ASSERT_TRUE(client.sample("Storage", "", names));

    AttachedLoop loop;
    if (!loop.attach(file.path.string())) GTEST_SKIP() << "losetup could not attach a file to a free loop device";
    const std::string name = loop.name();
    const size_t fields = diskStatsFields(name);
    ASSERT_GT(fields, 0u) << name << " has no line in /proc/diskstats";
    // Every counter of its line, "reads" among them.
    const double joined = secondsUntil(client, "Storage", name, [&](const std::set<std::string> &now) {
        return now.size() == fields && now.count(name + " reads");
    });
    EXPECT_GE(joined, 0) << name << " not among the samples within " << Rescan + margin() << " s of its attach";

    ASSERT_TRUE(loop.detach());
    const double left =
        secondsUntil(client, "Storage", name, [](const std::set<std::string> &now) { return now.empty(); });
    EXPECT_GE(left, 0) << name << " still among the samples " << Rescan + margin() << " s after its detach";
    std::printf("%s: joined after %.2f s, left after %.2f s\n", name.c_str(), joined, left);
}

// The cgroup2 mount point, or "".
std::string cgroup2Mount() {
    std::ifstream in("/proc/self/mounts");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string source, point, type;
        fields >> source >> point >> type;
        if (type == "cgroup2") return point;
    }
    return "";
}

// A cgroup made below `parent`, removed with rmdir at the end of its scope.
struct MadeCgroup {
    MadeCgroup(const std::string &parent, const std::string &name) : path(parent + "/" + name) {
        made = ::mkdir(path.c_str(), 0755) == 0;
    }
    ~MadeCgroup() { remove(); }
    bool remove() {
        if (!made) return true;
        made = false;
        // A cgroup whose last process has just exited is busy for a moment.
        for (int tries = 0; tries < 50; ++tries) {
            if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string path;
    bool made;
};

// Makes a cgroup below the root of the cgroup2 mount at `point`, waits for its channels, removes
// it, waits for them to leave; twice, so that the second cgroup comes after the last one left.
// The failures are in `message`.
void cgroupsComeAndGo(const std::string &point, std::string &message) {
    Client client;
    std::set<std::string> names;
    if (!client.sample("Cgroups", "", names)) {
        message += "the first sample failed; ";
        return;
    }
    for (const char *suffix : {"a", "b"}) {
        // The client has discovered again after the last change, so that no search it would make
        // finds the new cgroup for it.
        client.sample("Cgroups", "", names);
        client.sample("Cgroups", "", names);
        const std::string name = "korvane-" + std::to_string(::getpid()) + suffix;
        MadeCgroup cgroup(point, name);
        if (!cgroup.made) {
            message += "mkdir " + cgroup.path + ": " + std::strerror(errno) + "; ";
            return;
        }
        // Every cgroup's cpu.stat has these three.
        const double joined = secondsUntil(client, "Cgroups", name, [&](const std::set<std::string> &now) {
            return now.count(name + " cpu usage") && now.count(name + " cpu user") && now.count(name + " cpu system");
        });
        if (!cgroup.remove()) message += "rmdir " + cgroup.path + " failed; ";
        const double left =
            secondsUntil(client, "Cgroups", name, [](const std::set<std::string> &now) { return now.empty(); });
        if (joined < 0) message += name + " not among the samples within the limit; ";
        if (left < 0) message += name + " still among the samples after the limit; ";
        std::printf("%s: joined after %.2f s, left after %.2f s\n", name.c_str(), joined, left);
        std::fflush(stdout);
    }
}

TEST_F(LiveDevices, ACgroupMadeAndRemovedJoinsAndLeavesWithinTheRescan) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a cgroup needs root";
    const std::string point = cgroup2Mount();
    if (point.empty() || ::access(point.c_str(), W_OK) != 0) GTEST_SKIP() << "no writable cgroup2 mount";
    install();
    std::string message;
    cgroupsComeAndGo(point, message);
    EXPECT_EQ(message, "");
}

// The first cgroup below a root without any: the root of a cgroup namespace of the test's own,
// mounted in a mount namespace of its own over the host's cgroup2 mount point, so that the case
// is made on hosts whose root has cgroups too.
TEST_F(LiveDevices, TheFirstCgroupBelowAnEmptyRootJoinsWithinTheRescan) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a cgroup namespace needs root";
    const std::string point = cgroup2Mount();
    if (point.empty() || ::access(point.c_str(), W_OK) != 0) GTEST_SKIP() << "no writable cgroup2 mount";
    // The namespace's root: a cgroup the child process moves into, removed once it has exited.
    MadeCgroup root(point, "korvane-root-" + std::to_string(::getpid()));
    ASSERT_TRUE(root.made) << root.path << ": " << std::strerror(errno);
    linux_test::inChild([&](std::string &message) {
        const std::string self = std::to_string(::getpid());
        if (!(std::ofstream(root.path + "/cgroup.procs") << self << std::flush))
            return message = "could not move into " + root.path, 77;
        if (::unshare(CLONE_NEWNS | CLONE_NEWCGROUP) != 0)
            return message = std::string("unshare(CLONE_NEWNS | CLONE_NEWCGROUP): ") + std::strerror(errno), 77;
        if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2(point.c_str(), MNT_DETACH) != 0 || ::mount("cgroup2", point.c_str(), "cgroup2", 0, nullptr) != 0)
            return message = std::string("mounting cgroup2 in a mount namespace: ") + std::strerror(errno), 77;
        std::set<std::string> below;
        for (const auto &entry : fs::directory_iterator(point))
            if (entry.is_directory()) below.insert(entry.path().filename());
        if (!below.empty()) return message = "the namespace's root has cgroups", 1;
        QelProviderResetRegistry();
        QelProviderInstallHub();
        QelProviderInstallHostDrivers(nullptr);
        cgroupsComeAndGo(point, message);
        QelProviderRemoveHostDrivers();
        return message.empty() ? 0 : 1;
    });
    // What a child that died midway left below the root goes first.
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(root.path, ignored))
        if (entry.is_directory(ignored)) ::rmdir(entry.path().c_str());
    EXPECT_TRUE(root.remove()) << root.path;
}

}  // namespace
