// A file system whose statvfs does not return (a network mount whose server is gone) costs its
// own rows their values, not the update: the others are read, the late one is counted, and its
// values come back once it answers. statvfs is replaced in this test program so that the call of
// one chosen path blocks until the test lets it go.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "linux/deadline_calls.h"
#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

std::mutex stuckLock;
std::condition_variable stuckReleased;
std::string stuckPath;  // a statvfs of a path that ends so blocks while it is set
int stuckCalls = 0;

}  // namespace

extern "C" int statvfs(const char *path, struct statvfs *buf) {
    using Real = int (*)(const char *, struct statvfs *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "statvfs"));
    {
        std::unique_lock<std::mutex> hold(stuckLock);
        const size_t length = std::strlen(path);
        if (!stuckPath.empty() && length >= stuckPath.size() &&
            std::strcmp(path + length - stuckPath.size(), stuckPath.c_str()) == 0) {
            ++stuckCalls;
            stuckReleased.wait(hold, [] { return stuckPath.empty(); });
        }
    }
    return real(path, buf);
}

namespace {

using Clock = std::chrono::steady_clock;

class StuckStatvfsTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        qel_linux::StatvfsCalls::setDeadline(500'000'000);
        load("filesystems", qel_linux::makeFileSystemDriver);
    }
    void TearDown() override {
        release();
        qel_linux::StatvfsCalls::setDeadline(100'000'000);
        DriverProbe::TearDown();
    }
    static void stick(const std::string &path) {
        std::lock_guard<std::mutex> hold(stuckLock);
        stuckPath = path;
        stuckCalls = 0;
    }
    static void release() {
        std::lock_guard<std::mutex> hold(stuckLock);
        stuckPath.clear();
        stuckReleased.notify_all();
    }
    static int calls() {
        std::lock_guard<std::mutex> hold(stuckLock);
        return stuckCalls;
    }
    // One update: how long it took, in seconds.
    double update() {
        const auto start = Clock::now();
        driver_->beginUpdate();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

TEST_F(StuckStatvfsTest, ALateFileSystemLosesItsValuesNotTheUpdate) {
    ASSERT_TRUE(present_);
    const linux_test::Described *data = find("/data size", "/data"), *root = find("/ size", "/"),
                                *late = find("late mounts", "Files");
    ASSERT_TRUE(data && root && late);
    driver_->beginUpdate();
    EXPECT_GT(read(*data), 0);
    EXPECT_EQ(read(*late), 0);

    stick("/data");
    // The first update waits out the deadline (here 0.5 to 1 s), not the stuck call.
    EXPECT_LT(update(), 3.0);
    EXPECT_EQ(read(*data), INT64_MIN) << "a late file system's value is dropped, not served stale";
    EXPECT_GT(read(*root), 0);
    EXPECT_EQ(read(*late), 1);
    // The next ones do not ask the stuck path again, and do not wait for it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(update(), 0.4);
        EXPECT_EQ(read(*data), INT64_MIN);
        EXPECT_GT(read(*root), 0);
        EXPECT_EQ(read(*late), 1);
    }
    EXPECT_EQ(calls(), 1);
    EXPECT_FALSE(driver_->reshapeWanted()) << "a late file system keeps its channels";

    release();
    // Once the stuck call has returned, the file system is asked again and answers.
    int64_t back = INT64_MIN;
    for (const auto until = Clock::now() + std::chrono::seconds(5); back == INT64_MIN && Clock::now() < until;) {
        update();
        back = read(*data);
    }
    EXPECT_GT(back, 0);
    EXPECT_EQ(read(*late), 0);
    EXPECT_FALSE(driver_->reshapeWanted());
}

TEST_F(StuckStatvfsTest, AFileSystemLateWhenFirstDescribedJoinsOnceItAnswers) {
    stick("/data");
    describe();
    ASSERT_TRUE(present_);
    EXPECT_EQ(find("/data size", "/data"), nullptr);
    ASSERT_NE(find("/ size", "/"), nullptr);
    EXPECT_EQ(value("late mounts", "Files"), 1);
    EXPECT_FALSE(driver_->reshapeWanted()) << "a late file system not yet described is no new row";
    release();
    bool reshaped = false;
    for (const auto until = Clock::now() + std::chrono::seconds(5); !reshaped && Clock::now() < until;)
        reshaped = updateAndReshape();
    ASSERT_TRUE(reshaped);
    EXPECT_GT(value("/data size", "/data"), 0);
}

}  // namespace
