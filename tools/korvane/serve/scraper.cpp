// One sampling at a time behind every scrape, shared by the scrapes that wait for it.
#include "serve/scraper.h"


namespace korvane_serve {

namespace {

korvane::readings::SamplerOptions optionsFor(Discover discover) {
    korvane::readings::SamplerOptions options;
    options.select = std::move(discover);
    return options;
}

// What a scrape gets when even the answer cannot be made.
std::shared_ptr<const Sampling> outOfMemory() noexcept {
    static const std::shared_ptr<const Sampling> failed = [] {
        auto made = std::make_shared<Sampling>();
        made->failure = "out of memory";
        return made;
    }();
    return failed;
}

}  // namespace

Scraper::Scraper(Discover discover) : sampler_(optionsFor(std::move(discover))) {}

bool Scraper::start(std::string &problem) {
    std::shared_ptr<const Sampling> first = scrape();
    if (first->failure.empty()) return true;
    problem = first->failure;
    return false;
}

std::shared_ptr<const Sampling> Scraper::scrape() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (inFlight_) {
        const uint64_t ticket = completed_;
        done_.wait(lock, [&] { return completed_ != ticket; });
        return latest_;
    }
    inFlight_ = true;
    lock.unlock();
    std::shared_ptr<const Sampling> sampling;
    try {
        sampling = sampleOnce();
    } catch (...) {
        sampling = outOfMemory();
    }
    lock.lock();
    inFlight_ = false;
    ++completed_;
    latest_ = sampling;
    done_.notify_all();
    return sampling;
}

std::shared_ptr<const Sampling> Scraper::sampleOnce() {
    auto sampling = std::make_shared<Sampling>();
    korvane::readings::Outcome outcome;
    bool rediscovered = false;
    vyl::Ref<VylMutableDictionaryRef> samples(sampler_.sampleNow(outcome, rediscovered));
    if (rediscovered) {
        ++discoveries_;
        plan_.reset();
    }
    if (!samples) {
        ++sampleErrors_;
        sampling->failure = outcome.end == korvane::readings::End::Empty ? "no channels match" : outcome.problem;
    } else {
        uint32_t channels = 0;
        const korvane::readings::Table &table = sampler_.table();
        if (plan_ == nullptr || !plan_->fill(table, sampling->values, channels)) {
            plan_ = Plan::make(table);
            if (plan_ == nullptr || !plan_->fill(table, sampling->values, channels)) throw std::bad_alloc();
        }
        sampling->plan = plan_;
        sampling->health.channelsExposed = channels;
        sampling->health.droppedSeries = plan_->droppedSeries();
    }
    sampling->health.sampleErrors = sampleErrors_;
    sampling->health.discoveries = discoveries_;
    return sampling;
}

}  // namespace korvane_serve
