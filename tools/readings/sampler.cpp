// The sampler loop: subscribe, sample on the monotonic clock, read, re-discover, stop on a signal.
#include "readings/sampler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "qel/Qel.h"
#include "qel/QelWire.h"

namespace korvane::readings {

namespace {

// Shared between the handler and the loop, so it has the type the language lets a handler write.
// Zero means no signal yet.
volatile sig_atomic_t firstSignal = 0;
// At file scope because a handler receives only the signal number and has no other way to find the
// pipe.
int signalWrite = -1;

// Runs between any two instructions of the program, so it keeps to async-signal-safe work: a flag
// and one write. The flag is set before the byte is written, so a wait woken by the pipe already
// finds it. Later signals leave the first one in place.
void onSignal(int signal) {
    const int saved = errno;
    if (firstSignal == 0) firstSignal = signal;
    const char byte = static_cast<char>(signal);
    // A full pipe is already readable: nothing is lost by a failed write.
    if (write(signalWrite, &byte, 1) < 0) {
    }
    // The interrupted code may be about to look at errno, which the write above can change.
    errno = saved;
}

// Setting the wall clock does not move this time, so deadlines and interval lengths are taken from
// it.
int64_t monotonicNanos() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Only stamps a tick; differences between two of these could jump when the clock is set.
int64_t wallNanos() noexcept {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits until the monotonic deadline; false when a signal arrived or onWake asked to stop.
bool waitUntil(int64_t deadline, int signalFd, const SamplerOptions &options, End &why) {
    // Each wake-up that does not end the wait comes back here, and the time left is worked out
    // again from the fixed deadline, so interruptions don't lengthen the wait.
    for (;;) {
        if (firstSignal != 0) {
            why = End::Signal;
            return false;
        }
        const int64_t left = deadline - monotonicNanos();
        if (left <= 0) return true;
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {options.wakeFd, POLLIN, 0}};
        const nfds_t n = options.wakeFd >= 0 ? 2 : 1;
        // Split into whole seconds and the rest: 1500000000 ns left gives 1 s and 500000000 ns.
        const timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
        // A signal landing after the check above but before this call is not missed: its byte is
        // in the pipe, so the poll returns at once.
        const int ready = ppoll(fds, n, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (ready > 0 && n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && options.onWake &&
            !options.onWake()) {
            why = End::Stopped;
            return false;
        }
    }
}

}  // namespace

StopSignals::StopSignals() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_ = fds[0];
    // Set before the handlers are installed, since a signal may arrive as soon as sigaction
    // returns.
    signalWrite = fds[1];
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // writes in progress go on; the wait ends through the pipe
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "sigaction");
}

StopSignals &StopSignals::install() {
    static StopSignals signals;
    return signals;
}

int StopSignals::received() const noexcept { return firstSignal; }

// The tick keeps ownership of the result, and later calls return the same object. A failure is not
// remembered, so the next call tries again.
VylDictionaryRef Tick::delta(std::string &problem) const {
    if (!delta_) {
        vyl::Ref<VylErrorRef> error;
        delta_.reset(KorvaneCreateSamplesDelta(previous, current, error.out()));
        if (!delta_) problem = reasonOf(error.get(), "couldn't take the delta");
    }
    return delta_.get();
}

Sampler::Sampler(SamplerOptions options) : options_(std::move(options)) {}

Sampler::~Sampler() { releaseSubscription(); }

// Clearing the members makes a second call harmless, and a zero watch makes registryChanged()
// true, so the next check subscribes again.
void Sampler::releaseSubscription() noexcept {
    if (subscribed_) VylRelease(subscribed_);
    if (subscription_) VylRelease(subscription_);
    if (watch_) QelObjectRelease(watch_);
    subscribed_ = nullptr;
    subscription_ = nullptr;
    watch_ = 0;
}

// Without a watch a change can't be noticed, so it counts as changed and the channels are
// discovered at each check.
bool Sampler::registryChanged() const noexcept { return watch_ == 0 || !QelIteratorIsValid(watch_); }

// Everything new is built in locals and the members are replaced only at the end, so a failure or
// exception on the way leaves the earlier subscription and table working.
bool Sampler::subscribe(Outcome &outcome) {
    // The watch is made first, so a change during discovery is seen at the next interval.
    QelIteratorRef watch = 0;
    if (QelServiceGetMatchingServices(kQelMainPortDefault, QelServiceMatching(kQelHubClassName), &watch) != 0)
        watch = 0;
    struct WatchHolder {
        QelIteratorRef it;
        ~WatchHolder() {
            if (it) QelObjectRelease(it);
        }
    } watchHolder{watch};

    std::string problem;
    vyl::Ref<VylMutableDictionaryRef> channels(options_.select ? options_.select(problem)
                                                            : KorvaneCopyAllChannels(0, nullptr));
    if (!channels) {
        outcome = {End::Failed, 0, problem.empty() ? "couldn't read the channels" : problem};
        return false;
    }
    if (KorvaneGetChannelCount(channels.get()) <= 0) {
        outcome = {End::Empty, 0, "no channels"};
        return false;
    }
    vyl::Ref<VylErrorRef> error;
    VylMutableDictionaryRef subscribed = nullptr;
    vyl::Ref<KorvaneSubscriptionRef> subscription(
        KorvaneCreateSubscription(nullptr, channels.get(), &subscribed, 0, error.out()));
    // Takes ownership before the check below, so the aggregate is released on every way out.
    vyl::Ref<VylMutableDictionaryRef> subscribedHolder(subscribed);
    if (!subscription || !subscribed) {
        outcome = {End::Failed, 0, "couldn't subscribe: " + reasonOf(error.get(), "out of memory")};
        return false;
    }
    // Can throw std::bad_alloc, so it comes before the old subscription is given up.
    Table table(subscribed);
    releaseSubscription();
    table_ = std::move(table);
    subscription_ = subscription.release();
    subscribed_ = subscribedHolder.release();
    watch_ = watchHolder.it;
    // The watch now belongs to the sampler; the holder must not release it too.
    watchHolder.it = 0;
    return true;
}

VylMutableDictionaryRef Sampler::sampleNow(Outcome &outcome, bool &rediscovered) {
    rediscovered = false;
    if (registryChanged()) {
        // A selection that fails after an earlier one worked keeps the channels sampled so far.
        Outcome problem;
        if (subscribe(problem)) {
            rediscovered = true;
        } else if (subscription_ == nullptr) {
            // Nothing earlier to fall back on, so only here does the selection's failure reach the
            // caller.
            outcome = std::move(problem);
            return nullptr;
        }
    }
    vyl::Ref<VylErrorRef> error;
    vyl::Ref<VylMutableDictionaryRef> current(KorvaneCreateSamples(subscription_, subscribed_, error.out()));
    if (!current) {
        outcome = {End::Failed, 0, "couldn't sample: " + reasonOf(error.get(), "out of memory")};
        releaseSubscription();
        return nullptr;
    }
    table_.read(current.get());
    return current.release();
}

// Takes one sample as a baseline, then one per interval: a count of 3 takes four samples and makes
// three ticks.
Outcome Sampler::run(const std::function<bool(const Tick &)> &onTick) {
    StopSignals &signals = StopSignals::install();
    Outcome outcome;
    if (!subscribe(outcome)) return outcome;

    vyl::Ref<VylErrorRef> error;
    vyl::Ref<VylMutableDictionaryRef> previous(KorvaneCreateSamples(subscription_, subscribed_, error.out()));
    if (!previous) return {End::Failed, 0, "couldn't sample: " + reasonOf(error.get(), "out of memory")};
    int64_t last = monotonicNanos(), deadline = last;

    for (uint64_t index = 1; options_.count == 0 || index <= options_.count; ++index) {
        // Advanced from the previous deadline, not from the present time, so small delays don't
        // add up.
        deadline += options_.intervalNanos;
        End why = End::Done;
        if (!waitUntil(deadline, signals.fd(), options_, why)) return {why, why == End::Signal ? signals.received() : 0, {}};

        bool rediscovered = false;
        if (registryChanged()) {
            // A selection that fails now keeps the channels sampled so far.
            Outcome ignored;
            // On failure the old watch stays invalid, so the next interval tries again. On success
            // `previous` still comes from the old subscription, and channels missing from it read
            // as not present for this tick.
            rediscovered = subscribe(ignored);
        }
        vyl::Ref<VylMutableDictionaryRef> current(KorvaneCreateSamples(subscription_, subscribed_, error.out()));
        if (!current) return {End::Failed, 0, "couldn't sample: " + reasonOf(error.get(), "out of memory")};
        const int64_t now = monotonicNanos();
        Tick tick;
        tick.index = index;
        // Measured between samples, so rates stay right when a wake-up is late: 1.25 s apart
        // divides by 1.25, even with a 1 s interval.
        tick.seconds = double(now - last) / 1e9;
        tick.wallNanos = wallNanos();
        tick.rediscovered = rediscovered;
        tick.previous = previous.get();
        tick.current = current.get();
        tick.table = &table_;
        last = now;
        // A slow view does not make the loop catch up with a burst of short intervals.
        if (deadline < now - options_.intervalNanos) deadline = now;

        if (options_.readTable) table_.read(previous.get(), current.get(), tick.seconds);
        const bool go = onTick(tick);
        // Frees the older sample, which the tick still points to, so this must follow the view's
        // call.
        previous = std::move(current);
        // Checked before `go`, so a signal during the view's call is reported as End::Signal even
        // if the view also asked to stop.
        if (signals.received() != 0) return {End::Signal, signals.received(), {}};
        if (!go) return {End::Stopped, 0, {}};
    }
    return {End::Done, 0, {}};
}

}  // namespace korvane::readings
