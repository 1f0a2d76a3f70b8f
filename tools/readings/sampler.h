// The one sampler loop behind every view (the report, the JSON view, the exporter, the live view):
// select the channels, subscribe, sample on a monotonic clock, read the interval into a Table,
// hand it to the view; re-discover when the registry changed; stop on SIGINT or SIGTERM within
// a few milliseconds, whatever the interval. Views only format what a Tick holds.
//
//   korvane::readings::SamplerOptions options;
//   options.intervalNanos = 1'000'000'000;
//   options.select = [](std::string &problem) { return KorvaneCopyAllChannels(0, nullptr); };
//   korvane::readings::Sampler sampler(std::move(options));
//   auto outcome = sampler.run([](const korvane::readings::Tick &tick) {
//       for (const auto &c : tick.table) if (c.reading.present) ...;
//       return true;  // false ends the loop (End::Stopped)
//   });
//   if (outcome.end == End::Signal) exit(128 + outcome.signal);
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "readings/readings.h"

namespace korvane::readings {

// SIGINT and SIGTERM, caught into a self-pipe so a wait can end at once. Installed once per
// process (later calls return the same object); the handlers stay for the process's life.
class StopSignals {
public:
    // Throws std::system_error when the pipe or the handlers cannot be set up.
    static StopSignals &install();
    // Readable once a signal arrived (never drained: stays readable).
    int fd() const noexcept { return read_; }
    // The first signal caught, or 0.
    int received() const noexcept;

private:
    StopSignals();
    int read_ = -1;
};

// One interval, as the view gets it. Everything is valid during the view's call only.
class Sampler;
struct Tick {
    uint64_t index = 0;            // 1 for the first interval
    double seconds = 0;            // the interval's length on the monotonic clock
    int64_t wallNanos = 0;         // CLOCK_REALTIME when the current sample was taken
    bool rediscovered = false;     // the channels were discovered again for this interval
    VylDictionaryRef previous = nullptr, current = nullptr;  // the two sample aggregates
    const Table *table = nullptr;  // read for this interval

    // KorvaneCreateSamplesDelta(previous, current), made on first use and released with the
    // tick; null on failure, with the reason in `problem`.
    VylDictionaryRef delta(std::string &problem) const;

private:
    mutable vyl::Ref<VylMutableDictionaryRef> delta_;
};

struct SamplerOptions {
    int64_t intervalNanos = 1000000000;
    uint64_t count = 0;  // intervals to run; 0: until stopped
    // A new aggregate of the channels to sample (the sampler releases it), or null with the
    // reason in `problem`. Called at the start and after every registry change.
    std::function<VylMutableDictionaryRef(std::string &problem)> select;
    // Optional: a descriptor polled while waiting (a keyboard, a listening socket) and what to
    // do when it is readable; onWake returning false ends the loop (End::Stopped).
    int wakeFd = -1;
    std::function<bool()> onWake;
    // Whether to fill the table for each tick (a view that only needs the delta may skip it).
    bool readTable = true;
};

enum class End {
    Done,     // `count` intervals ran
    Signal,   // SIGINT or SIGTERM: Outcome::signal
    Stopped,  // the view or onWake asked to stop
    Empty,    // the selection holds no channel
    Failed,   // selecting, subscribing or sampling failed: Outcome::problem
};

struct Outcome {
    End end = End::Done;
    int signal = 0;
    std::string problem;
};

class Sampler {
public:
    explicit Sampler(SamplerOptions options);
    ~Sampler();
    Sampler(const Sampler &) = delete;
    Sampler &operator=(const Sampler &) = delete;

    // Runs the loop; `onTick` returns false to stop. Installs StopSignals. Throws only
    // std::bad_alloc and std::system_error; whatever onTick throws passes through.
    Outcome run(const std::function<bool(const Tick &)> &onTick);

    // The channels currently sampled (valid between ticks, during run, and after sampleNow).
    const Table &table() const noexcept { return table_; }

    // On demand, for a view that samples when asked rather than on a clock (the exporter takes
    // one sample per scrape); not to be mixed with run(). Subscribes on the first call and again
    // after a registry change, takes one sample and reads it into table(): counters as running
    // totals, levels as they are. Returns the sample aggregate (the caller releases it), or null
    // with the reason in `outcome` (End::Empty or End::Failed). `rediscovered` tells that the
    // channels were discovered (again) for this sample, so table() was built anew. A failed
    // sampling gives up the subscription: the next call subscribes again. Installs no signal
    // handler. Throws only std::bad_alloc.
    VylMutableDictionaryRef sampleNow(Outcome &outcome, bool &rediscovered);

private:
    bool subscribe(Outcome &outcome);
    void releaseSubscription() noexcept;
    bool registryChanged() const noexcept;

    SamplerOptions options_;
    Table table_;
    KorvaneSubscriptionRef subscription_ = nullptr;
    VylMutableDictionaryRef subscribed_ = nullptr;
    uint32_t watch_ = 0;  // a registry iterator: invalid once the registry changed
};

}  // namespace korvane::readings
