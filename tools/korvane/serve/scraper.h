// The one long-lived subscription behind every scrape: discovers the channels (again whenever
// the registry changed), samples them one sampling at a time, and shares each sampling with
// the scrapes that arrived while it ran.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readings/sampler.h"
#include "serve/exposition.h"
#include "serve/processes.h"

namespace korvane_serve {

// The channels to serve as a new aggregate, or null with the reason in problem.
using Discover = std::function<VylMutableDictionaryRef(std::string &problem)>;

// One sampling as the scrapes see it; never changed once made.
struct Sampling {
    std::shared_ptr<const Plan> plan;  // null when no channel was sampled
    std::vector<double> values;
    std::shared_ptr<const ProcessSeries> processes;  // null: no process series
    Health health;
    std::string failure;  // not empty: the sampling failed, this says why (one line)
};

// Samples on a thread of its own, so that the server's threads never wait: a scrape asks for a
// sampling and is called back with it. Requests that arrive while a sampling runs are answered
// with that sampling, so samplings run one at a time and every request of a burst shares one.
// A sampling that never ends (a source that blocks) holds only this thread: the scrapes give up
// waiting at their own deadline, and stop() can leave it behind.
class Scraper {
public:
    using Done = std::function<void(std::shared_ptr<const Sampling>)>;

    // The process series as `processes` asks (its names checked by the caller: a name that is no
    // regular expression throws std::regex_error here).
    explicit Scraper(Discover discover, ProcessOptions processes = {});
    ~Scraper() { stop(); }
    Scraper(const Scraper &) = delete;
    Scraper &operator=(const Scraper &) = delete;

    // Discovers, subscribes and samples now; false with the reason (no channel at all is a
    // failure here). While it waits, `interrupted` (when given) is asked every 50 ms: true gives
    // up waiting, with problem "interrupted".
    bool start(std::string &problem, const std::function<bool()> &interrupted = {});

    // Asks for a sampling; `done` is called, on the sampling thread, with it (never null).
    // False when the scraper is stopping, out of memory, or already holds MaxWaiting requests
    // (a sampling that has not ended for long): `done` is not called.
    bool request(Done done) noexcept;
    static constexpr size_t MaxWaiting = 1024;
    // A sampling of this moment, waited for.
    std::shared_ptr<const Sampling> scrape() noexcept;
    bool stopping() noexcept;

    // Answers the requests already taken, refuses new ones, and ends the sampling thread,
    // waiting up to `wait` for it. False when the sampling under way has not ended by then: the
    // thread is left running, and destroying this waits for it (a process that cannot wait
    // ends without destroying it).
    bool stop(std::chrono::milliseconds wait = std::chrono::milliseconds::max()) noexcept;

private:
    void run() noexcept;
    std::shared_ptr<const Sampling> sampleOnce();

    // Used by the sampling thread only.
    korvane::readings::Sampler sampler_;
    std::shared_ptr<const Plan> plan_;
    ProcessExporter processes_;
    uint64_t sampleErrors_ = 0, discoveries_ = 0;
    uint64_t hostReadFailures_[HostReadReasonCount] = {};
    bool hostReadFailureSaid_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Done> waiting_;  // answered by the sampling that runs now or the next one
    bool stopping_ = false;
    bool ended_ = false;  // the sampling thread has returned
    std::condition_variable endedSignal_;
    std::thread thread_;
};

}  // namespace korvane_serve
