// The sending side of korvane push: a bounded queue of frames that the sampling loop fills
// without waiting, and one thread that sends it in batches, oldest first, retrying with
// exponential backoff and jitter while the receiver is down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "push/encode.h"

namespace korvane_push {

struct SenderOptions {
    std::string url;
    LabelPairs labels;                        // --label k=v, added to every series
    size_t queueSamples = 500000;             // at most this many samples wait in memory
    size_t batchSamples = 2000;               // a request carries about this many samples
    std::chrono::milliseconds timeout{10000};  // for one request, connection included
    std::chrono::milliseconds minBackoff{100}, maxBackoff{5000};
    std::string authorization;                // the Authorization header's value; never logged
    std::string userAgent = "korvane-push";
    // Reads the frames recorded after `afterNanos` and before `beforeNanos` (wall clock),
    // oldest first, handing each to `each` until it returns false. Given when a store records
    // every frame (korvane record --push): frames a full queue lets go are sent from there.
    std::function<void(int64_t afterNanos, int64_t beforeNanos, const std::function<bool(Frame &&)> &each)> backlog;
    // With a backlog: the wall time of the newest frame an earlier run sent (INT64_MIN: none);
    // what was recorded after it is sent first. And where the newest frame sent goes after each
    // request that succeeds (or is refused), for the next run.
    int64_t resumeAfter = INT64_MIN;
    std::function<void(int64_t wallNanos)> sentUpTo;
    // One line per kind of failure (standard error by default).
    std::function<void(const std::string &)> say;
};

// What the pusher reports about itself.
struct PushHealth {
    uint64_t sent = 0, failed = 0, dropped = 0, requests = 0, bytes = 0;
    uint64_t queued = 0;  // samples waiting in memory
    std::string lastError;
};

// How one request ended.
enum class Verdict { Sent, Retry, Refused };

class Sender {
public:
    explicit Sender(SenderOptions options);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // Sets up the HTTP client and starts the thread; false with the reason when it cannot.
    bool start(std::string &problem);
    // Queues a frame; with the queue full, the oldest frames make room (dropped, or left to the
    // backlog when there is one). Takes a lock for a few moves, never waits for the network.
    void push(Frame frame);
    // Queues a frame, waiting while the queue is full (for a recording sent as fast as the
    // receiver takes it); false when the sender is stopping or `abandon` (asked every 100 ms
    // while waiting) says so.
    bool pushWaiting(Frame frame, const std::function<bool()> &abandon);
    // Sends what is queued for up to `flush`, then ends the thread. True when nothing was left.
    bool stop(std::chrono::milliseconds flush);

    PushHealth health() const;
    // The own series of a frame, from health().
    void ownSeries(std::vector<OwnSeries> &out) const;

private:
    struct Http;
    void loop();
    // Sends the frames until they are sent or refused, or the stop's deadline passes.
    bool deliver(const std::vector<const Frame *> &frames, uint32_t samples);
    Verdict attempt(const std::string &body, std::string &kind, std::string &detail, std::chrono::milliseconds &wait);
    void sayOnce(const std::string &kind, const std::string &line);
    bool sleepFor(std::chrono::milliseconds wait);  // false when stopping past the deadline
    void drainBacklog();

    SenderOptions options_;
    std::unique_ptr<Http> http_;
    Encoder encoder_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Frame> queue_;
    size_t queued_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    bool behind_ = false;        // frames left to the backlog since lastSent_
    int64_t lastSent_ = INT64_MIN;  // wall time of the newest frame sent (or refused)
    bool dropReported_ = false;

    // Health, read by the sampling loop.
    std::atomic<uint64_t> sent_{0}, failed_{0}, dropped_{0}, requests_{0}, bytes_{0};
    std::string lastError_;  // under mutex_

    // Failure kinds already said since the last success.
    std::set<std::string> said_;
    uint64_t failedAttempts_ = 0;
};

// "user:password" of a basic-auth file or the token of a bearer-token file, as the value of an
// Authorization header; false with the reason when the file cannot be read or is empty.
bool authorizationFromFile(const std::string &path, bool bearer, std::string &value, std::string &problem);

}  // namespace korvane_push
