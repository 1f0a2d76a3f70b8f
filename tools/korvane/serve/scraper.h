// The one long-lived subscription behind every scrape: discovers the channels (again whenever
// the registry changed), samples them one sampling at a time, and shares each sampling with
// the scrapes that arrived while it ran.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readings/sampler.h"
#include "serve/exposition.h"

namespace korvane_serve {

// The channels to serve as a new aggregate, or null with the reason in problem.
using Discover = std::function<VylMutableDictionaryRef(std::string &problem)>;

// One sampling as the scrapes see it; never changed once made.
struct Sampling {
    std::shared_ptr<const Plan> plan;  // null when no channel was sampled
    std::vector<double> values;
    Health health;
    std::string failure;  // not empty: the sampling failed, this says why (one line)
};

class Scraper {
public:
    explicit Scraper(Discover discover);
    Scraper(const Scraper &) = delete;
    Scraper &operator=(const Scraper &) = delete;

    // Discovers and subscribes now; false with the reason (no channel at all is a failure here).
    bool start(std::string &problem);

    // A sampling of this moment: a scrape that arrives while another sampling runs waits for
    // that one and shares it. Never null.
    std::shared_ptr<const Sampling> scrape() noexcept;

private:
    std::shared_ptr<const Sampling> sampleOnce();

    // Used by one sampling at a time (the one in flight).
    korvane::readings::Sampler sampler_;
    std::shared_ptr<const Plan> plan_;
    uint64_t sampleErrors_ = 0, discoveries_ = 0;

    std::mutex mutex_;
    std::condition_variable done_;
    bool inFlight_ = false;
    uint64_t completed_ = 0;
    std::shared_ptr<const Sampling> latest_;
};

}  // namespace korvane_serve
