// Calls that may block, made on a worker thread with a deadline: see deadline_calls.h.
#include "linux/deadline_calls.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel_linux {

namespace {

std::atomic<int64_t> deadlineNanos{100'000'000};

// Abandoned workers kept track of: past this many stuck calls, paths not yet known to be stuck
// wait no more either, so a host whose every mount hangs does not gather threads without end.
constexpr size_t MaxStuck = 16;

}  // namespace

// One worker thread and what it shares with the update. The thread holds a reference, so a
// worker abandoned inside a stuck call lives on until the call returns, then the thread ends.
struct StatvfsCalls::Worker {
    std::mutex lock;
    std::condition_variable wake, done;
    std::vector<std::string> paths;
    std::vector<Result> results;
    uint64_t batch = 0, finishedBatch = 0;
    size_t next = 0;        // the index of the call being made (or next to be made)
    bool busy = false;      // inside a call now
    bool abandoned = false;
    pid_t pid = ::getpid();  // a fork's child has no thread of its parent's

    static void loop(std::shared_ptr<Worker> self) {
        std::unique_lock<std::mutex> hold(self->lock);
        for (uint64_t seen = 0;;) {
            self->wake.wait(hold, [&] { return self->abandoned || self->batch != seen; });
            if (self->abandoned) return;
            seen = self->batch;
            for (self->next = 0; self->next < self->paths.size() && !self->abandoned; ++self->next) {
                const std::string path = self->paths[self->next];
                self->busy = true;
                hold.unlock();
                struct statvfs fs {};
                const bool ok = ::statvfs(path.c_str(), &fs) == 0;
                hold.lock();
                self->busy = false;
                if (self->abandoned) return;
                self->results[self->next].ok = ok;
                self->results[self->next].fs = fs;
            }
            self->finishedBatch = seen;
            // Woken with the lock free, so that the update does not wake only to wait for it.
            hold.unlock();
            self->done.notify_all();
            hold.lock();
        }
    }

    static std::shared_ptr<Worker> start() {
        auto worker = std::make_shared<Worker>();
        std::thread(loop, worker).detach();
        return worker;
    }
};

// Waits for the worker to finish the batch, in slices of the deadline: false once one call has
// taken a whole slice (it is late), or after MaxSlices when the worker is not even given the
// processor (a loaded host is slow, not stuck).
bool StatvfsCalls::waitForBatch(Worker &worker, std::unique_lock<std::mutex> &hold, uint64_t batch) {
    constexpr int MaxSlices = 20;
    const auto slice = std::chrono::nanoseconds(deadlineNanos.load(std::memory_order_relaxed));
    auto until = std::chrono::steady_clock::now() + slice;
    size_t inCall = SIZE_MAX;  // the call under way at the end of the last slice
    for (int slices = 0; slices < MaxSlices; ++slices, until += slice) {
        if (worker.done.wait_until(hold, until, [&] { return worker.finishedBatch == batch; })) return true;
        if (worker.busy && worker.next == inCall) return false;
        inCall = worker.busy ? worker.next : SIZE_MAX;
    }
    return false;
}

StatvfsCalls::StatvfsCalls() = default;

StatvfsCalls::~StatvfsCalls() {
    auto abandon = [](const std::shared_ptr<Worker> &worker) {
        if (!worker) return;
        std::lock_guard<std::mutex> hold(worker->lock);
        worker->abandoned = true;
        worker->wake.notify_all();
    };
    abandon(worker_);
    for (const auto &worker : stuck_) abandon(worker);
}

void StatvfsCalls::setDeadline(int64_t nanoseconds) { deadlineNanos.store(nanoseconds, std::memory_order_relaxed); }

void StatvfsCalls::run(const std::vector<std::string> &paths, std::vector<Result> &results) {
    results.assign(paths.size(), Result{});
    // Workers whose stuck call has returned have ended; the paths of those still inside one are
    // late without being asked again.
    std::vector<std::string> stuckPaths;
    stuck_.erase(std::remove_if(stuck_.begin(), stuck_.end(),
                                [&](const std::shared_ptr<Worker> &worker) {
                                    std::lock_guard<std::mutex> hold(worker->lock);
                                    if (!worker->busy) return true;
                                    stuckPaths.push_back(worker->paths[worker->next]);
                                    return false;
                                }),
                 stuck_.end());
    // The paths asked, by their place in `paths`; kept between updates so that a steady set of
    // mount points is asked without allocating.
    std::vector<size_t> &index = asked_;
    index.clear();
    for (size_t i = 0; i < paths.size(); ++i) {
        const bool stuck = std::find(stuckPaths.begin(), stuckPaths.end(), paths[i]) != stuckPaths.end();
        if (stuck || stuck_.size() >= MaxStuck) {
            results[i].late = true;
            continue;
        }
        index.push_back(i);
    }
    if (worker_ && worker_->pid != ::getpid()) worker_.reset();  // a fork's child starts its own
    // Each round waits at most the deadline. A round that misses it leaves its worker inside the
    // call that hangs; the paths after that one go to a new worker in the next round, so one
    // stuck file system makes only itself late.
    size_t from = 0;
    while (from < index.size()) {
        if (stuck_.size() >= MaxStuck) {
            for (size_t k = from; k < index.size(); ++k) results[index[k]].late = true;
            return;
        }
        if (!worker_) worker_ = Worker::start();
        Worker &worker = *worker_;
        std::unique_lock<std::mutex> hold(worker.lock);
        // Assigned in place: the worker's strings keep their room from the last update.
        worker.paths.resize(index.size() - from);
        for (size_t k = from; k < index.size(); ++k) worker.paths[k - from] = paths[index[k]];
        worker.results.assign(worker.paths.size(), Result{});
        const uint64_t batch = ++worker.batch;
        hold.unlock();  // the worker wakes to a free lock
        worker.wake.notify_all();
        hold.lock();
        const bool finished = waitForBatch(worker, hold, batch);
        const size_t made = finished ? worker.paths.size() : worker.next;
        for (size_t k = 0; k < made; ++k) results[index[from + k]] = worker.results[k];
        if (finished) return;
        // The worker is inside a call that may never return: it finishes on its own, and the
        // rest is asked of a new one.
        results[index[from + made]].late = true;
        worker.abandoned = true;
        hold.unlock();
        stuck_.push_back(std::move(worker_));
        from += made + 1;
    }
}

}  // namespace qel_linux
