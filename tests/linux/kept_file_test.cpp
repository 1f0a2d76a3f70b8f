// Statistics files kept open across reads: the kernel's files are read anew through the kept
// descriptor, other files are opened for every read, a device's file that has gone is Missing
// and opened again when it is back, the bound holds, and no descriptor outlives its owner.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "linux/bpf/latency_maps.h"
#include "linux/child_process.h"
#include "linux/host_driver.h"
#include "linux/host_fixture.h"
#include "linux/root.h"

namespace {

namespace fs = std::filesystem;
using qel_linux::Buffer;
using qel_linux::File;
using qel_linux::ReadResult;

// The descriptors open in this process now.
size_t openDescriptors() {
    // Listing the directory needs a descriptor of its own, which is counted as well. Each call has
    // the same surplus of one, so only differences between two counts mean anything.
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// The value of a "key: value" line of a text, or 0.
uint64_t keyed(std::string_view text, std::string_view key) {
    // Takes the first match and skips the key, the colon and the space, so "syscr: 12" gives 12. A
    // key that ends another, earlier key would match there instead. An absent key cannot be told
    // from a value of 0.
    const size_t at = text.find(std::string(key) + ": ");
    return at == std::string_view::npos ? 0 : std::strtoull(text.data() + at + key.size() + 2, nullptr, 10);
}

TEST(KeptFile, AKernelFileIsKeptOpenAndGeneratedAnewOnEveryRead) {
    if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no /proc/self/io on this kernel";
    // Counted before the File exists. The block below ends its life, so the last check shows that
    // its destructor closed the descriptor.
    const size_t before = openDescriptors();
    {
        File io("/proc/self/io");
        Buffer buffer;
        // The counter covers the whole process, so the test compares its growth and not its value.
        const uint64_t reads = qel_linux::fileReadCount();
        ASSERT_EQ(io.read(buffer), ReadResult::Ok);
        const uint64_t first = keyed(buffer.view(), "syscr");
        EXPECT_TRUE(io.kept());
        EXPECT_EQ(openDescriptors(), before + 1);
        ASSERT_EQ(io.read(buffer), ReadResult::Ok);
        // The process's read calls, counted by the kernel when it generates the file: the
        // second read sees the first one.
        EXPECT_GT(keyed(buffer.view(), "syscr"), first) << buffer.view();
        EXPECT_EQ(qel_linux::fileReadCount() - reads, 2u);  // reads are counted, kept or not
        EXPECT_EQ(openDescriptors(), before + 1);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(KeptFile, ADescriptorClosedBehindItsBackIsOpenedAgain) {
    File load("/proc/loadavg");
    Buffer buffer;
    ASSERT_EQ(load.read(buffer), ReadResult::Ok);
    ASSERT_TRUE(load.kept());
    // The descriptor is found by where its link points. Exactly one match is required below, so
    // that the one closed is surely the File's own.
    int found = -1, matches = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        // With an error code, a link that cannot be read gives an empty path, which does not
        // match, instead of throwing.
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == "/proc/loadavg") {
            found = std::atoi(entry.path().filename().c_str());
            ++matches;
        }
    }
    ASSERT_EQ(matches, 1);
    const size_t kept = qel_linux::keptFileCount();
    // The File is not told of this close and still holds the number. Its next read has to notice
    // that the descriptor is dead, open the path again and still succeed.
    ASSERT_EQ(close(found), 0);
    EXPECT_EQ(load.read(buffer), ReadResult::Ok);
    EXPECT_TRUE(load.kept());
    // The reopened file takes over its old place in the count; counting it twice would use up the
    // bound a little with each recovery.
    EXPECT_EQ(qel_linux::keptFileCount(), kept);
    EXPECT_NE(buffer.view().find('/'), std::string_view::npos);  // "runnable/total"
}

TEST(KeptFile, FilesOfOneRecordComeWholeInOneRead) {
    // Read with one read, each of these has every line that a reader to the end finds.
    for (const char *path : {"/proc/stat", "/proc/meminfo", "/proc/loadavg", "/proc/net/snmp", "/proc/net/netstat",
                             "/proc/softirqs", "/proc/pressure/cpu", "/proc/sys/fs/file-nr"}) {
        if (!fs::exists(path)) continue;
        File file = File::whole(path);
        Buffer buffer;
        ASSERT_EQ(file.read(buffer), ReadResult::Ok) << path;
        // The stream reads to the end in as many reads as it needs. Lines are compared and not
        // text, because the counters in these files can move between the two reads.
        std::ifstream in(path);
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        const std::string_view text = buffer.view();
        // Newlines are counted on one side and lines on the other, so a text cut within its last
        // line comes out one short and fails.
        EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), lines) << path;
        EXPECT_GT(lines, 0u) << path;
    }
}

TEST(KeptFile, FilesOfOtherFileSystemsAreOpenedForEveryRead) {
    const fs::path dir = fs::temp_directory_path() / ("korvane-kept-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "count";
    // The temporary stream is destroyed at the end of the statement, so the content is written out
    // before the first read.
    std::ofstream(path) << "5\n";
    const size_t before = openDescriptors();
    // As an Instance, the file is looked for on every read. The last case relies on this: the file
    // made again is found at once, although the rescan interval is not touched.
    File file(path.string(), File::Role::Instance);
    struct Case {
        const char *change;
        void (*apply)(const fs::path &);
        ReadResult result;
        uint64_t value;
    };
    // The cases run in order on one File, each from the state the one before left, so "made again"
    // needs "removed". The value 0 of a Missing case is only a filler and is not compared.
    const Case cases[] = {
        {"as written", [](const fs::path &) {}, ReadResult::Ok, 5},
        {"rewritten in place", [](const fs::path &p) { std::ofstream(p, std::ios::trunc) << "6\n"; }, ReadResult::Ok, 6},
        {"replaced by rename",
         [](const fs::path &p) {
             std::ofstream(p.string() + ".new") << "7\n";
             fs::rename(p.string() + ".new", p);
         },
         ReadResult::Ok, 7},
        {"removed", [](const fs::path &p) { fs::remove(p); }, ReadResult::Missing, 0},
        {"made again", [](const fs::path &p) { std::ofstream(p) << "8\n"; }, ReadResult::Ok, 8},
    };
    for (const Case &c : cases) {
        c.apply(path);
        uint64_t value = 0;
        EXPECT_EQ(file.readCount(value), c.result) << c.change;
        if (c.result == ReadResult::Ok) {
            EXPECT_EQ(value, c.value) << c.change;
        }
        // A kept descriptor would go on showing the old file after a rename, giving 6 where 7 is
        // expected, so files outside the kernel's own file systems must not be kept.
        EXPECT_FALSE(file.kept()) << c.change;
        EXPECT_EQ(openDescriptors(), before) << c.change;
    }
    fs::remove_all(dir);
}

TEST(KeptFile, AnAbsentFixedFileIsLookedForAgainAtTheRescanInterval) {
    const fs::path dir = fs::temp_directory_path() / ("korvane-absent-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Without a role the file counts as fixed, and its absence is remembered for the rescan
    // interval, unlike that of an Instance.
    File file((dir / "later").string());
    uint64_t value = 0;
    // Long enough that the second read surely falls within the interval, however slowly the test
    // runs.
    qel_linux::setRescanInterval(3'600'000'000'000);
    EXPECT_EQ(file.readCount(value), ReadResult::Missing);
    std::ofstream(dir / "later") << "9\n";
    const uint64_t reads = qel_linux::fileReadCount();
    EXPECT_EQ(file.readCount(value), ReadResult::Missing);  // not looked for before the interval
    // The unchanged count shows that Missing was answered from memory, without trying the file.
    EXPECT_EQ(qel_linux::fileReadCount(), reads);
    // With no interval left to wait for, the next read looks for the file at once.
    qel_linux::setRescanInterval(0);
    EXPECT_EQ(file.readCount(value), ReadResult::Ok);
    EXPECT_EQ(value, 9u);
    qel_linux::setRescanInterval(2'000'000'000);
    fs::remove_all(dir);
}

TEST(KeptFile, TheBoundHoldsAndInstanceFilesLeaveRoomForFixedOnes) {
    // Other code in the process may already keep files, so the limits and expectations below are
    // set relative to this base.
    const size_t limit = qel_linux::keptFileLimit(), base = qel_linux::keptFileCount();
    ASSERT_GE(limit, 16u);  // the default bound leaves room to keep files at all
    const size_t descriptors = openDescriptors();
    qel_linux::setKeptFileLimit(base + 8);
    // A quarter of the bound, rounded down, is held back for fixed files. With a base of 0 the
    // bound is 8, so instance files may bring the count to 6 and the last 2 places stay free.
    const size_t forInstances = (base + 8) - (base + 8) / 4;
    {
        Buffer buffer;
        std::vector<File> instances, fixed;
        for (int i = 0; i < 10; ++i) instances.emplace_back("/proc/loadavg", File::Role::Instance);
        for (int i = 0; i < 4; ++i) fixed.emplace_back("/proc/loadavg");
        // The instance files are read first and outnumber the places, so without the reserve they
        // would take all of them.
        for (File &f : instances) EXPECT_EQ(f.read(buffer), ReadResult::Ok);
        EXPECT_EQ(qel_linux::keptFileCount(), forInstances);
        for (File &f : fixed) EXPECT_EQ(f.read(buffer), ReadResult::Ok);
        // The fixed files may use the reserve and fill the count up to the bound. With a base of
        // 0, two of the four are kept and the other two are opened for each read.
        EXPECT_EQ(qel_linux::keptFileCount(), base + 8);
        EXPECT_EQ(openDescriptors(), descriptors + 8);
        // Files beyond the bound still read, opened for each read.
        EXPECT_FALSE(instances.back().kept());
        EXPECT_EQ(instances.back().read(buffer), ReadResult::Ok);
        EXPECT_EQ(openDescriptors(), descriptors + 8);
    }
    // The vectors ended with the block, and each kept file gave its place back along with its
    // descriptor.
    EXPECT_EQ(qel_linux::keptFileCount(), base);
    EXPECT_EQ(openDescriptors(), descriptors);
    // A bound of zero turns keeping off but not reading.
    qel_linux::setKeptFileLimit(0);
    File none("/proc/loadavg");
    Buffer buffer;
    EXPECT_EQ(none.read(buffer), ReadResult::Ok);
    EXPECT_FALSE(none.kept());
    // The limit is shared by the whole process, so later tests need the old one back.
    qel_linux::setKeptFileLimit(limit);
}

TEST(KeptFile, TheDefaultBoundFollowsTheSoftDescriptorLimit) {
    linux_test::inChild([](std::string &message) {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < 256 || openDescriptors() > 40)
            return message = "no room to set the soft descriptor limit between 64 and 256", 77;
        auto soft = [&](rlim_t value) {
            files.rlim_cur = value;
            return setrlimit(RLIMIT_NOFILE, &files) == 0;
        };
        // A quarter of the soft limit, at most 16,384; instance files three quarters of that.
        struct Case {
            rlim_t soft;
            size_t bound;
        };
        std::vector<Case> cases = {{64, 16}, {256, 64}};
        if (files.rlim_max >= (1u << 17)) cases.push_back({1u << 17, 16384});
        for (const Case &c : cases) {
            if (!soft(c.soft)) return message = "setrlimit failed", 1;
            qel_linux::setKeptFileLimit(SIZE_MAX);
            if (qel_linux::keptFileLimit() != c.bound)
                return message = "soft " + std::to_string(c.soft) + ": bound " +
                                 std::to_string(qel_linux::keptFileLimit()),
                       1;
        }
        if (!soft(64)) return message = "setrlimit failed", 1;
        qel_linux::setKeptFileLimit(SIZE_MAX);
        const size_t base = qel_linux::keptFileCount();
        if (base >= 12) return message = "the process keeps " + std::to_string(base) + " files already", 77;
        Buffer buffer;
        std::vector<File> instances;
        for (int i = 0; i < 20; ++i) instances.emplace_back("/proc/loadavg", File::Role::Instance);
        auto keptNow = [&] {
            for (File &f : instances)
                if (f.read(buffer) != ReadResult::Ok) return size_t(1000);
            return size_t(std::count_if(instances.begin(), instances.end(), [](const File &f) { return f.kept(); }));
        };
        const size_t atFirst = keptNow();
        // The process table's files have a bound of their own, beside the instance files.
        const size_t processBase = qel_linux::keptProcessFileCount();
        std::vector<File> processes;
        for (int i = 0; i < 20; ++i) processes.emplace_back("/proc/self/stat", File::Role::Process);
        for (File &f : processes)
            if (f.read(buffer) != ReadResult::Ok) return message = "no read of /proc/self/stat", 1;
        const size_t processesKept = qel_linux::keptProcessFileCount() - processBase;
        const size_t othersKept = qel_linux::keptFileCount() - base;
        // The program raises its limit: the files beyond the old bound are kept at their next read
        // once the bound may be looked at again (100 ms after the last look).
        if (!soft(256)) return message = "setrlimit failed", 1;
        usleep(150'000);
        const size_t raised = keptNow();
        message = "kept " + std::to_string(atFirst) + " of 20 at soft 64 (base " + std::to_string(base) + "), " +
                  std::to_string(processesKept) + " of 20 process files (base " + std::to_string(processBase) +
                  ") besides " + std::to_string(othersKept) + ", " + std::to_string(raised) + " at 256";
        const bool bounded = atFirst == 12 - base && othersKept == atFirst &&
                             processesKept == 16 - std::min<size_t>(processBase, 16);
        return bounded && raised == 20 && qel_linux::keptFileLimit() == 64 ? 0 : 1;
    });
}

TEST(KeptFile, ACarryHandsKeptFilesToTheNextScanAndClosesTheRest) {
    const size_t before = openDescriptors();
    Buffer buffer;
    std::vector<File> scanned;
    for (const char *path : {"/proc/stat", "/proc/loadavg", "/proc/meminfo"}) {
        scanned.emplace_back(path, File::Role::Instance);
        ASSERT_EQ(scanned.back().read(buffer), ReadResult::Ok);
    }
    ASSERT_EQ(openDescriptors(), before + 3);
    std::vector<File> next;
    {
        qel_linux::FileCarry carry;
        // Moving hands over the open descriptor, so the number of open descriptors does not change
        // here or when a file is taken out again.
        for (File &f : scanned) carry.put(std::move(f));
        next.push_back(carry.take("/proc/meminfo"));
        next.push_back(carry.take("/proc/loadavg"));
        next.push_back(carry.take("/proc/loadavg"));  // a path taken twice: the second is new
        EXPECT_TRUE(next[0].kept());
        EXPECT_TRUE(next[1].kept());
        EXPECT_FALSE(next[2].kept());
        // The second /proc/loadavg has not been read yet, so it has opened nothing.
        EXPECT_EQ(openDescriptors(), before + 3);
    }
    EXPECT_EQ(openDescriptors(), before + 2);  // /proc/stat was not taken again
    // Files were put in one order and taken in another. Finding MemTotal here shows that the
    // descriptor came with its path and not with its position.
    EXPECT_EQ(next[0].read(buffer), ReadResult::Ok);
    EXPECT_NE(buffer.view().find("MemTotal:"), std::string_view::npos);
    next.clear();
    EXPECT_EQ(openDescriptors(), before);
}

TEST(KeptFile, TheChildOfAForkReadsItsOwnFiles) {
    File stat("/proc/self/stat");
    Buffer buffer;
    ASSERT_EQ(stat.read(buffer), ReadResult::Ok);
    ASSERT_TRUE(stat.kept());
    // The first field of the file is the process ID, and the conversion stops at the space after
    // it.
    ASSERT_EQ(std::strtol(buffer.data(), nullptr, 10), long(getpid()));
    // The lambda returns 0 for success and 1 for failure, with the reason in message. An
    // expression such as message = "no read", 1 sets the text and then yields the number.
    linux_test::inChild([&](std::string &message) {
        // The descriptor kept by the parent shows the parent; the child's read is of its own.
        if (stat.read(buffer) != ReadResult::Ok) return message = "no read", 1;
        const long pid = std::strtol(buffer.data(), nullptr, 10);
        message = "read pid " + std::to_string(pid) + ", child " + std::to_string(getpid());
        return pid == getpid() ? 0 : 1;
    });
}

// Runs a shell command quietly; whether it succeeded.
bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Needs a real device, because only the kernel can make an open sysfs file fail by removing what
// it describes. Set-up steps that the environment refuses return 77, to tell them from a wrong
// result, which returns 1.
TEST(KeptFileLive, TheFileOfADeviceThatGoesIsMissingAndOpenedAgainWhenItIsBack) {
    if (!run("command -v ip")) GTEST_SKIP() << "no ip command";
    linux_test::inChild([](std::string &message) {
        // A network namespace of the test's own, and a sysfs that shows it.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return message = std::string("unshare is not permitted here: ") + std::strerror(errno), 77;
        char dir[] = "/tmp/korvane-sysfs-XXXXXX";
        // Making the mounts private keeps the sysfs mounted below from spreading to the host. It
        // must follow unshare, or it would change the host's own mount tree.
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 || mkdtemp(dir) == nullptr)
            return message = std::string("cannot make a private mount here: ") + std::strerror(errno), 77;
        // The mount goes with the namespace when the child ends; the directory is removed here.
        struct Removed {
            const char *dir;
            // Unmounting comes first, since a directory in use as a mount point cannot be removed.
            // The object is declared before the File and so destroyed after it: an open file in
            // the mount would keep it busy.
            ~Removed() {
                umount(dir);
                rmdir(dir);
            }
        } removed{dir};
        // A sysfs shows the network devices of the namespace it was mounted from, so the existing
        // one would not list the pair made below.
        if (mount("sysfs", dir, "sysfs", 0, nullptr) != 0)
            return message = std::string("cannot mount a sysfs here: ") + std::strerror(errno), 77;
        if (!run("ip link add kvkeep0 type veth peer name kvkeep1"))
            return message = "ip link add ... type veth failed in the new namespace", 77;
        const size_t before = openDescriptors();
        File mtu(std::string(dir) + "/class/net/kvkeep0/mtu", File::Role::Instance);
        uint64_t value = 0;
        std::string steps;
        // Each step adds one piece of text, such as "made: 1500 kept, 1 fds; ", with descriptors
        // counted from before the File. The sequence is compared as a whole at the end, so a
        // failure reports every step.
        auto step = [&](const char *what) {
            const ReadResult result = mtu.readCount(value);
            steps += std::string(what) + ": " + (result == ReadResult::Ok ? std::to_string(value) : "missing") +
                     (mtu.kept() ? " kept" : "") + ", " + std::to_string(openDescriptors() - before) + " fds; ";
        };
        step("made");
        // 1500 is the usual size for such a device. Reading 1400 next, still with one descriptor,
        // shows that the kept file is generated anew.
        run("ip link set kvkeep0 mtu 1400");
        step("mtu changed");
        // Deleting one end of the pair removes the other as well, so both names are free when the
        // pair is made again. The read that follows must drop the dead descriptor, hence 0 fds.
        run("ip link del kvkeep0");
        step("deleted");
        run("ip link add kvkeep0 type veth peer name kvkeep1");
        step("made again");
        mtu.release();
        message = steps;
        return steps == "made: 1500 kept, 1 fds; mtu changed: 1400 kept, 1 fds; deleted: missing, 0 fds; "
                        "made again: 1500 kept, 1 fds; "
                   ? 0
                   : 1;
    });
}

// The host drivers over this host's own files.
class KeptHostFilesTest : public linux_test::HostFixture {};

TEST_F(KeptHostFilesTest, UpdatesAndSearchesKeepTheSameDescriptorsAndRemovalClosesThem) {
    const size_t before = openDescriptors();
    ASSERT_EQ(QelProviderInstallHostDrivers(nullptr), kQelReturnSuccess);
    // Other programs may make or remove a cgroup or a device meanwhile, which rightly opens or
    // closes its files: the count is compared over rounds in which the host's channels stayed.
    auto ids = [this] {
        std::set<std::pair<uint64_t, uint64_t>> out;
        for (const auto &c : channels_) out.insert({c.driver, c.id});
        return out;
    };
    bool compared = false;
    for (int attempt = 0; attempt < 3 && !compared; ++attempt) {
        reread();
        ASSERT_FALSE(channels_.empty());
        const auto shape = ids();
        subscribe(channels_);
        EXPECT_FALSE(update().empty());
        // The latency programs load on a thread of their own after the first update: their
        // descriptors are counted once they have.
        EXPECT_TRUE(qel_linux::waitForLatencyPrograms(30000));
        EXPECT_FALSE(update().empty());
        const size_t during = openDescriptors();
        EXPECT_GT(qel_linux::keptFileCount(), 0u);  // /proc/stat and the others
        EXPECT_LE(qel_linux::keptFileCount(), qel_linux::keptFileLimit());
        for (int round = 0; round < 5; ++round) {
            for (int i = 0; i < 5; ++i) EXPECT_FALSE(update().empty());
            reread();  // every driver describes its source again
        }
        if (ids() == shape) {
            EXPECT_EQ(openDescriptors(), during);
            compared = true;
        }
        closeHub();
    }
    EXPECT_TRUE(compared) << "the host's channels changed in each of three attempts";
    QelProviderRemoveHostDrivers();
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
