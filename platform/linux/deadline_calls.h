// Calls into the kernel that may block for as long as a device or a server takes (statvfs of a
// network file system whose server is gone, ...), made on a worker thread while the update waits
// at most a deadline. A call that misses it is late: its result is dropped, and its path is not
// asked again until the stuck call returns, so one dead mount costs the next updates nothing.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel_linux {

class StatvfsCalls {
public:
    struct Result {
        bool ok = false;    // the call returned in time and succeeded
        bool late = false;  // it did not return in time (or its path is still stuck)
        struct statvfs fs {};
    };

    StatvfsCalls();
    ~StatvfsCalls();
    StatvfsCalls(const StatvfsCalls &) = delete;
    StatvfsCalls &operator=(const StatvfsCalls &) = delete;

    // statvfs of each path, in order, waiting at most the deadline for all of them together;
    // results has one entry per path. Throws std::bad_alloc or std::system_error (no thread).
    void run(const std::vector<std::string> &paths, std::vector<Result> &results);

    // How long one call may take before it is late, in nanoseconds: it is late once it has run
    // through a whole slice of this length, so after one to two of them (100 ms by default;
    // tests shorten it).
    static void setDeadline(int64_t nanoseconds);

private:
    struct Worker;
    static bool waitForBatch(Worker &worker, std::unique_lock<std::mutex> &hold, uint64_t batch);
    std::shared_ptr<Worker> worker_;  // shared with its thread, which may outlive this
    std::vector<std::shared_ptr<Worker>> stuck_;  // abandoned workers still inside a call
    std::vector<size_t> asked_;                    // run()'s paths asked this update, by place
};

}  // namespace qel_linux
