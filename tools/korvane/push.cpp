// korvane push: the sampler loop of readings, each sample queued for the remote write sender.
#include <cstdio>

#include "readings/host_reads.h"
#include "tool.h"

namespace korvane_tool {

namespace {

// How long a stop waits for the queue to go out.
constexpr std::chrono::milliseconds StopFlush{5000};

}  // namespace

// Checks the arguments in turn and fills `sender` as it goes, so after a false result `sender` may
// be partly filled. The failing returns use the comma operator: the message is assigned to
// `problem`, then false is returned.
bool resolvePushArgs(const PushArgs &args, korvane_push::SenderOptions &sender, std::string &problem) {
    sender.url = args.url;
    if (args.url.rfind("http://", 0) != 0 && args.url.rfind("https://", 0) != 0)
        return problem = "--url takes an http:// or https:// URL, e.g. http://127.0.0.1:9090/api/v1/write", false;
    for (const std::string &label : args.labels) {
        // Only the first = splits, so a=b=c gives the name a and the value b=c, and a value may be
        // empty. Without an =, substr(0, npos) takes the whole text as the name and the test of
        // `eq` refuses it.
        const size_t eq = label.find('=');
        const std::string name = label.substr(0, eq);
        bool valid = eq != std::string::npos && !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                     name.rfind("__", 0) != 0;
        for (char c : name)
            valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
        if (!valid) return problem = "--label takes name=value with a Prometheus label name, e.g. --label host=web1", false;
        sender.labels.emplace_back(name, label.substr(eq + 1));
    }
    const auto size = [&](const std::string &text, const char *option, size_t &into) {
        auto v = parseUnsigned(text, 32);
        if (!v || *v == 0) return problem = std::string(option) + " takes a number of samples above 0", false;
        into = size_t(*v);
        return true;
    };
    if (!size(args.queueSamples, "--queue-samples", sender.queueSamples) ||
        !size(args.batchSamples, "--batch-samples", sender.batchSamples))
        return false;
    if (sender.batchSamples > sender.queueSamples) return problem = "--batch-samples cannot exceed --queue-samples", false;
    auto timeout = parseDuration(args.timeout);
    if (!timeout || *timeout < 1'000'000) return problem = "--timeout takes a duration from 1ms to 24h, e.g. 10s", false;
    // parseDuration gives nanoseconds and the sender counts whole milliseconds, so 1.5ms becomes
    // 1. Anything under 1 ms would become 0 here, which libcurl takes as no time limit.
    sender.timeout = std::chrono::milliseconds(*timeout / 1'000'000);
    if (!args.basicAuthFile.empty() && !args.bearerTokenFile.empty())
        return problem = "--basic-auth-file and --bearer-token-file are two ways: choose one", false;
    const bool bearer = !args.bearerTokenFile.empty();
    // With neither option given this is the empty basicAuthFile, and sender.authorization is left
    // as it was.
    const std::string &file = bearer ? args.bearerTokenFile : args.basicAuthFile;
    if (!file.empty() && !korvane_push::authorizationFromFile(file, bearer, sender.authorization, problem)) return false;
    sender.userAgent = std::string("korvane/") + KORVANE_VERSION;
    return true;
}

// Makes a frame of one tick and queues it. The maker reads samples through the channel table, so
// it needs the table before its first make() and again after each rediscovery.
void TickPusher::onTick(const korvane::readings::Tick &tick) {
    if (tick.rediscovered || !maker_.ready()) maker_.channels(*tick.table);
    // The first interval's earlier sample goes too, as korvane record keeps it.
    if (tick.index == 1) {
        // This frame is queued before the current one so that the frames stay in time order. Its
        // time is the tick's wall time less the interval: with tick.seconds 10, ten seconds
        // earlier.
        korvane_push::Frame first = maker_.make(tick.previous, tick.wallNanos - int64_t(tick.seconds * 1e9));
        sender_.push(std::move(first));
    }
    korvane_push::Frame frame = maker_.make(tick.current, tick.wallNanos);
    sender_.ownSeries(frame.own);
    // make() counted the samples before the own series were added, and push() counts only a frame
    // whose count is 0. Without a second count the queue would account for fewer samples than it
    // holds.
    korvane_push::countSamples(frame);
    sender_.push(std::move(frame));
}

namespace {

// korvane push --dir: the recording's samples, oldest first, as fast as the receiver takes them.
int pushRecording(korvane_push::Sender &sender, const PushOptions &options) {
    korvane::readings::StopSignals &signals = korvane::readings::StopSignals::install();
    uint64_t frames = 0;
    // readRecorded leaves out a frame at afterNanos itself, so one nanosecond less keeps a sample
    // taken exactly at `from`. INT64_MIN means no lower limit.
    korvane_push::readRecorded(options.dir, options.from ? *options.from - 1 : INT64_MIN, INT64_MAX,
                               [&](korvane_push::Frame &&frame) {
                                   if (signals.received() != 0) return false;
                                   ++frames;
                                   // pushWaiting holds the reading back while the queue is full.
                                   // Reading a file is faster than sending it, and a plain push()
                                   // would drop the oldest frames instead.
                                   return sender.pushWaiting(std::move(frame), [&signals] { return signals.received() != 0; });
                               });
    if (frames == 0) {
        sender.stop(std::chrono::milliseconds(0));
        std::fprintf(stderr, "korvane push: no recorded sample in %s%s\n", options.dir.c_str(),
                     options.from ? " from that time on" : "");
        return 1;
    }
    // Until everything went, or a signal gives it the usual 5 s.
    const bool interrupted = signals.received() != 0;
    const bool flushed = sender.stop(interrupted ? StopFlush : std::chrono::hours(24 * 365));
    const korvane_push::PushHealth h = sender.health();
    std::fprintf(stderr, "korvane push: %llu samplings of %s: %llu samples sent, %llu dropped\n",
                 (unsigned long long)frames, options.dir.c_str(), (unsigned long long)h.sent,
                 (unsigned long long)h.dropped);
    // The sender counts a batch the receiver refuses as dropped, so a refusal also gives exit code
    // 1.
    return flushed && h.dropped == 0 && !interrupted ? 0 : 1;
}

}  // namespace

// The sender is started before the sampler is made, so a failed HTTP setup ends the command before
// any sampling. With options.dir set, the recording is sent and no sampler is made.
int runPush(const Filters &filters, const PushOptions &options) {
    using namespace korvane::readings;
    korvane_push::Sender sender(options.sender);
    std::string problem;
    if (!sender.start(problem)) {
        std::fprintf(stderr, "korvane push: %s\n", problem.c_str());
        return 1;
    }
    if (!options.dir.empty()) return pushRecording(sender, options);
    SamplerOptions loop;
    loop.intervalNanos = options.intervalNanos;
    loop.count = options.count;
    loop.readTable = false;  // the pusher reads totals, not the interval
    loop.select = [&filters](std::string &why) -> VylMutableDictionaryRef {
        Failure failure;
        VylMutableDictionaryRef channels = copySelectedChannels(filters, failure);
        if (!channels) why = failure.message;
        return channels;
    };
    Sampler sampler(std::move(loop));
    TickPusher pusher(sender);
    bool warned = false;
    Outcome outcome = sampler.run([&](const Tick &tick) {
        // The failures are taken on every tick, but only the first text that is not empty is
        // printed, so a lasting failure does not fill stderr.
        if (const std::string unread = takeHostReadFailures(); !unread.empty() && !warned) {
            std::fprintf(stderr, "korvane push: %s\n", unread.c_str());
            warned = true;
        }
        if (tick.index == 1)
            std::fprintf(stderr, "korvane push: sending %zu channels to %s every %gs\n", tick.table->size(),
                         options.sender.url.c_str(), double(options.intervalNanos) / 1e9);
        pusher.onTick(tick);
        return true;
    });
    const bool flushed = sender.stop(StopFlush);
    if (!flushed) {
        const korvane_push::PushHealth h = sender.health();
        std::fprintf(stderr, "korvane push: stopped with %llu samples not sent\n", (unsigned long long)h.queued);
    }
    // The exit code follows how the sampler ended. Samples left unsent are reported above but do
    // not change it.
    switch (outcome.end) {
        case End::Done:
        case End::Stopped:
        case End::Signal: return 0;
        case End::Empty: std::fprintf(stderr, "korvane push: %s\n", noChannelsMessage(filters).c_str()); return 1;
        case End::Failed: std::fprintf(stderr, "korvane push: %s\n", outcome.problem.c_str()); return 1;
    }
    return 1;
}

}  // namespace korvane_tool
