// One sampling at a time, on a thread of its own, shared by the requests that wait for it.
#include "serve/scraper.h"

#include <future>

namespace korvane_serve {

namespace {

// Samples on a thread of its own and hands one result to everyone waiting for it. request queues a
// callback under mutex_ and wakes run, which samples with the lock released and then answers the
// whole queue; scrape does the same but blocks until its answer comes. mutex_ guards waiting_ and
// stopping_, while the plan and the counters are used by sampleOnce on the sampling thread.
korvane::readings::SamplerOptions optionsFor(Discover discover) {
    korvane::readings::SamplerOptions options;
    options.select = std::move(discover);
    return options;
}

// What a request gets when even the sampling cannot be made.
std::shared_ptr<const Sampling> outOfMemory() noexcept {
    static const std::shared_ptr<const Sampling> failed = [] {
        auto made = std::make_shared<Sampling>();
        made->failure = "out of memory";
        return made;
    }();
    return failed;
}

}  // namespace

// The thread enters run at once, so the members that run uses must be constructed before thread_.
Scraper::Scraper(Discover discover) : sampler_(optionsFor(std::move(discover))), thread_([this] { run(); }) {}

bool Scraper::start(std::string &problem) {
    std::shared_ptr<const Sampling> first = scrape();
    if (first->failure.empty()) return true;
    problem = first->failure;
    return false;
}

// After true, done is called once, on the sampling thread; after false it is not called.
bool Scraper::request(Done done) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        waiting_.push_back(std::move(done));
    } catch (...) {
        return false;
    }
    wake_.notify_one();
    return true;
}

// Not to be called from a Done callback: that runs on the sampling thread, which would then wait
// for itself.
std::shared_ptr<const Sampling> Scraper::scrape() noexcept {
    try {
        std::promise<std::shared_ptr<const Sampling>> answer;
        std::future<std::shared_ptr<const Sampling>> result = answer.get_future();
        if (!request([&answer](std::shared_ptr<const Sampling> sampling) { answer.set_value(std::move(sampling)); }))
            return outOfMemory();
        return result.get();
    } catch (...) {
        return outOfMemory();
    }
}

// Requests already queued are still answered before the join returns; later ones are refused.
void Scraper::stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Scraper::run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // stopping, and every request answered
        // Sampling without the lock lets request add to the queue meanwhile.
        lock.unlock();
        std::shared_ptr<const Sampling> sampling;
        try {
            sampling = sampleOnce();
        } catch (...) {
            sampling = outOfMemory();
        }
        lock.lock();
        // Those that came while it ran share it too.
        std::vector<Done> answered;
        answered.swap(waiting_);
        lock.unlock();
        // The lock is released here, so a callback may call request again.
        for (Done &done : answered) done(sampling);
        lock.lock();
    }
}

std::shared_ptr<const Sampling> Scraper::sampleOnce() {
    auto sampling = std::make_shared<Sampling>();
    korvane::readings::Outcome outcome;
    bool rediscovered = false;
    vyl::Ref<VylMutableDictionaryRef> samples(sampler_.sampleNow(outcome, rediscovered));
    if (rediscovered) {
        ++discoveries_;
        // The plan belongs to the channels found before.
        plan_.reset();
    }
    if (!samples) {
        ++sampleErrors_;
        sampling->failure = outcome.end == korvane::readings::End::Empty ? "no channels match" : outcome.problem;
    } else {
        uint32_t channels = 0;
        const korvane::readings::Table &table = sampler_.table();
        // The old plan is tried first; a changed shape gets one new plan. If that fails too, run
        // answers with the out of memory result.
        if (plan_ == nullptr || !plan_->fill(table, sampling->values, channels)) {
            plan_ = Plan::make(table);
            if (plan_ == nullptr || !plan_->fill(table, sampling->values, channels)) throw std::bad_alloc();
        }
        // The result shares the plan, so its series stay valid after plan_ is replaced.
        sampling->plan = plan_;
        sampling->health.channelsExposed = channels;
        sampling->health.droppedSeries = plan_->droppedSeries();
    }
    sampling->health.sampleErrors = sampleErrors_;
    sampling->health.discoveries = discoveries_;
    return sampling;
}

}  // namespace korvane_serve
