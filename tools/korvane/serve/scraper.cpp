// One sampling at a time, on a thread of its own, shared by the requests that wait for it.
#include "serve/scraper.h"

#include <cerrno>
#include <cstdio>
#include <future>

#include "readings/host_reads.h"

namespace korvane_serve {

namespace {

// Queues callbacks that ask for a sampling and answers them from one thread, which run() keeps
// asleep until the queue holds something. start() and scrape() go through request() as well,
// turning the callback into a future they wait on. mutex_ guards the queue and the stopping and
// ended flags; the sampler, the plan and the counters are used by the sampling thread alone and so
// take no lock. stop() closes the queue to new requests, and the thread ends once it is empty.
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

// thread_ is the last member declared, so run() finds the others built, and a process name that
// throws does so before there is a thread to join.
Scraper::Scraper(Discover discover, ProcessOptions processes)
    : sampler_(optionsFor(std::move(discover))), processes_(std::move(processes)), thread_([this] { run(); }) {}

bool Scraper::start(std::string &problem, const std::function<bool()> &interrupted) {
    std::shared_ptr<const Sampling> first;
    try {
        // Shared with the callback, which may come after this has given up waiting.
        auto answer = std::make_shared<std::promise<std::shared_ptr<const Sampling>>>();
        std::future<std::shared_ptr<const Sampling>> result = answer->get_future();
        if (!request([answer](std::shared_ptr<const Sampling> sampling) { answer->set_value(std::move(sampling)); })) {
            first = outOfMemory();
        } else {
            // The callback is asked only after a 50 ms wait has run out. Without one the loop is
            // skipped and get() waits with no limit.
            while (interrupted && result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
                if (interrupted()) {
                    problem = "interrupted";
                    return false;
                }
            first = result.get();
        }
    } catch (...) {
        first = outOfMemory();
    }
    if (first->failure.empty()) return true;
    problem = first->failure;
    return false;
}

bool Scraper::request(Done done) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the lock stop() sets the flag with: a request is either refused or already
        // queued when run() decides whether to end.
        if (stopping_ || waiting_.size() >= MaxWaiting) return false;
        waiting_.push_back(std::move(done));
    } catch (...) {
        return false;
    }
    wake_.notify_one();
    return true;
}

// Waits with no limit, so it must not be called from a Done callback: the sampling thread would be
// waiting for itself.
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

bool Scraper::stopping() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

bool Scraper::stop(std::chrono::milliseconds wait) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
    // max() has its own branch because wait_for would add it to the current time and overflow.
    if (wait == std::chrono::milliseconds::max()) endedSignal_.wait(lock, [this] { return ended_; });
    else if (!endedSignal_.wait_for(lock, wait, [this] { return ended_; })) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

void Scraper::run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        // Tests the queue rather than stopping_, so requests accepted before the stop still get a
        // sampling.
        if (waiting_.empty()) {  // stopping, and every request answered
            ended_ = true;
            endedSignal_.notify_all();
            return;
        }
        // Released while sampling, so request() and stop() can take the lock however long a source
        // holds the sampling up.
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
        // If one request starts a sampling and three more come while it runs, all four leave the
        // queue here; one that comes after the swap starts the next sampling.
        answered.swap(waiting_);
        lock.unlock();
        // Called without the lock, so a callback may call request() again. It must not throw:
        // run() is noexcept, and the process would end.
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
        plan_.reset();
    }
    if (!samples) {
        ++sampleErrors_;
        sampling->failure = outcome.end == korvane::readings::End::Empty ? "no channels match" : outcome.problem;
    } else {
        uint32_t channels = 0;
        const korvane::readings::Table &table = sampler_.table();
        // The plan is kept from one sampling to the next and remade only after a new discovery or
        // when it cannot be filled from this table. If the new one fails too, the exception
        // reaches run(), which answers with the out of memory sampling.
        if (plan_ == nullptr || !plan_->fill(table, sampling->values, channels)) {
            plan_ = Plan::make(table);
            if (plan_ == nullptr || !plan_->fill(table, sampling->values, channels)) throw std::bad_alloc();
        }
        sampling->plan = plan_;
        if (processes_.options().any()) sampling->processes = processes_.update(table);
        sampling->health.channelsExposed = channels;
        sampling->health.droppedSeries = plan_->droppedSeries();
    }
    // The host's reads that failed for want of descriptors or memory, in this sampling or the
    // discovery before it: counted by reason (each sampling's under its first one's), said once.
    const korvane::readings::HostReadFailures failed = korvane::readings::takeHostReadFailureCount();
    if (failed.count > 0) {
        const bool descriptors = failed.error == EMFILE || failed.error == ENFILE;
        hostReadFailures_[descriptors ? ReadFailedForDescriptors : ReadFailedForMemory] += failed.count;
        if (!hostReadFailureSaid_)
            std::fprintf(stderr, "korvane serve: %s (counted in korvane_serve_host_read_failures_total)\n",
                         failed.line.c_str());
        hostReadFailureSaid_ = true;
    }
    // Copied last, so that a failure or discovery of this very sampling is already in its health
    // figures.
    sampling->health.sampleErrors = sampleErrors_;
    sampling->health.discoveries = discoveries_;
    for (size_t reason = 0; reason < HostReadReasonCount; ++reason)
        sampling->health.hostReadFailures[reason] = hostReadFailures_[reason];
    return sampling;
}

}  // namespace korvane_serve
