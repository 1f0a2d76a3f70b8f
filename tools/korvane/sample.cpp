// korvane sample: subscribe, then print the delta of every interval as text or JSON lines.
#include <cerrno>
#include <csignal>
#include <new>
#include <cstdio>
#include <ctime>

#include "tool.h"

namespace korvane_tool {

namespace {

// The first interrupt lets the current interval finish and be printed; a second one ends the
// program at once, before anything more is written.
volatile std::sig_atomic_t interrupts = 0;

void onInterrupt(int) { interrupts = interrupts + 1; }

void installInterruptHandler() {
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the sleep returns early
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

timespec addNanos(timespec t, int64_t nanos) {
    int64_t total = t.tv_nsec + nanos % 1000000000;
    t.tv_sec += static_cast<time_t>(nanos / 1000000000 + total / 1000000000);
    t.tv_nsec = static_cast<long>(total % 1000000000);
    return t;
}

double secondsBetween(const timespec &a, const timespec &b) {
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
}

// Sleeps until the monotonic deadline; false when interrupted twice. The sleep is a relative
// nanosleep, recomputed after each interruption: sanitizer runtimes that defer signal handlers
// run them inside nanosleep, which they all intercept, but not inside clock_nanosleep.
bool sleepUntil(const timespec &deadline) {
    while (interrupts < 2) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t left = int64_t(deadline.tv_sec - now.tv_sec) * 1000000000 + (deadline.tv_nsec - now.tv_nsec);
        if (left <= 0) return true;
        const timespec wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        if (nanosleep(&wait, nullptr) != 0 && errno != EINTR) return false;
    }
    return false;
}

std::string wallClock() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  now.tv_nsec / 1000000);
    return text;
}

std::string renderText(VylDictionaryRef delta, const std::string &time, double interval) {
    char header[128];
    std::snprintf(header, sizeof header, "=== %s (interval %.3f s) ===\n", time.c_str(), interval);
    std::string out = header;
    const int32_t walked = KorvaneIterate(delta, [&out](VylMutableDictionaryRef sample) -> int32_t {
        // Nothing may throw through the library's walk: running out of memory stops it.
        VylMutableStringRef text = KorvaneSampleCopyDescription(sample, 0, "  ");
        int32_t result = KorvaneIterResultContinue;
        try {
            if (text != nullptr) {
                std::string lines = textOf(text);
                if (!lines.empty() && lines.back() != '\n') lines += '\n';
                out += lines;
            }
        } catch (...) {
            result = KorvaneIterResultStop;
        }
        VylRelease(text);
        return result;
    });
    if (walked & KorvaneIterResultStop) throw std::bad_alloc();
    return out;
}

int fail(const std::string &what, VylErrorRef error) {
    std::fprintf(stderr, "korvane: %s: %s\n", what.c_str(), reasonOf(error, "unknown error").c_str());
    VylRelease(error);
    return 1;
}

}  // namespace

int runSample(const Filters &filters, const SampleOptions &options) {
    Failure failure;
    VylMutableDictionaryRef channels = copySelectedChannels(filters, failure);
    if (channels == nullptr) {
        std::fprintf(stderr, "korvane: %s\n", failure.message.c_str());
        return 1;
    }
    VylErrorRef error = nullptr;
    VylMutableDictionaryRef subscribed = nullptr;
    KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(nullptr, channels, &subscribed, 0, &error);
    VylRelease(channels);
    if (subscription == nullptr) return fail("couldn't subscribe", error);
    if (subscribed == nullptr) {
        VylRelease(subscription);
        std::fprintf(stderr, "korvane: couldn't subscribe: out of memory\n");
        return 1;
    }

    int status = 0;
    VylMutableDictionaryRef previous = KorvaneCreateSamples(subscription, subscribed, &error);
    if (previous == nullptr) status = fail("couldn't sample", error);
    installInterruptHandler();
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec last = start, deadline = start;
    for (long i = 0; status == 0 && (options.count == 0 || i < options.count); ++i) {
        deadline = addNanos(deadline, options.intervalNanos);
        if (!sleepUntil(deadline)) break;
        VylMutableDictionaryRef current = KorvaneCreateSamples(subscription, subscribed, &error);
        if (current == nullptr) {
            status = fail("couldn't sample", error);
            break;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double interval = secondsBetween(last, now);
        last = now;
        VylMutableDictionaryRef delta = KorvaneCreateSamplesDelta(previous, current, &error);
        VylRelease(previous);
        previous = current;
        if (delta == nullptr) {
            status = fail("couldn't take the delta", error);
            break;
        }
        // The whole interval is built first and written at once: an interrupt never cuts it.
        std::string out;
        if (options.json) {
            VylMutableDictionaryRef processed = KorvaneCreateSamplesProcessed(delta, &error);
            if (processed == nullptr) {
                VylRelease(delta);
                status = fail("couldn't process the samples", error);
                break;
            }
            out = processedToJson(processed, wallClock(), interval) + "\n";
            VylRelease(processed);
        } else {
            out = renderText(delta, wallClock(), interval);
        }
        VylRelease(delta);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        if (interrupts > 0) break;
    }
    VylRelease(previous);
    VylRelease(subscribed);
    VylRelease(subscription);
    return status;
}

}  // namespace korvane_tool
