// korvane record: the sampler loop of readings, each sample appended to the history store.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "readings/host_reads.h"
#include "store/recording.h"
#include "tool.h"

namespace korvane_tool {

std::string defaultHistoryDir() { return korvane::store::defaultRecordingDir(); }

namespace {

// korvane record --push keeps, beside the recording, the wall time of the newest sample the
// receiver took ("push-cursor": the URL, then the nanoseconds), so that a later run sends what
// this one could not. Another URL starts afresh.
std::string cursorPath(const std::string &dir) { return dir + "/push-cursor"; }

int64_t readCursor(const std::string &dir, const std::string &url) {
    FILE *f = std::fopen(cursorPath(dir).c_str(), "re");
    if (f == nullptr) return INT64_MIN;
    char line[4096];
    long long nanos = 0;
    int64_t at = INT64_MIN;
    if (std::fgets(line, sizeof line, f) != nullptr && std::string(line) == url + "\n" &&
        std::fscanf(f, "%lld", &nanos) == 1)
        at = nanos;
    std::fclose(f);
    return at;
}

// Written whole (a new file renamed over the old), so that a crash leaves one or the other.
void writeCursor(const std::string &dir, const std::string &url, int64_t wallNanos) {
    const std::string path = cursorPath(dir), temporary = path + ".new";
    FILE *f = std::fopen(temporary.c_str(), "we");
    if (f == nullptr) return;
    const bool written = std::fprintf(f, "%s\n%lld\n", url.c_str(), (long long)wallNanos) > 0;
    if (std::fclose(f) == 0 && written) std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int runRecord(const Filters &filters, const RecordOptions &options) {
    using namespace korvane::readings;
    std::string problem;
    korvane::store::RecordingOptions storeOptions;
    storeOptions.dir = options.dir;
    storeOptions.retainNanos = options.retainNanos;
    storeOptions.maxBytes = options.maxBytes;
    auto writer = korvane::store::Recording::open(storeOptions, problem);
    if (!writer) {
        std::fprintf(stderr, "korvane record: %s\n", problem.c_str());
        return 1;
    }
    // With --push, every sample also goes to the receiver; what a full queue lets go is read
    // back from this recording.
    std::unique_ptr<korvane_push::Sender> sender;
    std::unique_ptr<TickPusher> pusher;
    if (options.push) {
        korvane_push::SenderOptions pushOptions = *options.push;
        const std::string dir = options.dir;
        pushOptions.backlog = [dir](int64_t after, int64_t before, const std::function<bool(korvane_push::Frame &&)> &each) {
            korvane_push::readRecorded(dir, after, before, each);
        };
        pushOptions.resumeAfter = readCursor(dir, pushOptions.url);
        // A first run for this URL starts the cursor now: what it cannot send, the next run does.
        if (pushOptions.resumeAfter == INT64_MIN) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            writeCursor(dir, pushOptions.url, int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - 1);
        }
        pushOptions.sentUpTo = [dir, url = pushOptions.url](int64_t wallNanos) { writeCursor(dir, url, wallNanos); };
        sender = std::make_unique<korvane_push::Sender>(std::move(pushOptions));
        if (!sender->start(problem)) {
            std::fprintf(stderr, "korvane record: %s\n", problem.c_str());
            return 1;
        }
        pusher = std::make_unique<TickPusher>(*sender);
    }
    SamplerOptions loop;
    loop.intervalNanos = options.intervalNanos;
    loop.count = options.count;
    loop.readTable = false;  // the samples are stored as they are
    loop.select = [&filters, &options](std::string &why) -> VylMutableDictionaryRef {
        Failure failure;
        VylMutableDictionaryRef channels = options.processes ? copySelectedChannelsAndProcesses(filters, failure)
                                                             : copySelectedChannels(filters, failure);
        if (!channels) why = failure.message;
        return channels;
    };
    Sampler sampler(std::move(loop));
    int64_t monotonic = 0, lastSync = 0;
    bool failed = false, warned = false;
    Outcome outcome = sampler.run([&](const Tick &tick) {
        if (const std::string unread = takeHostReadFailures(); !unread.empty() && !warned) {
            std::fprintf(stderr, "korvane record: %s\n", unread.c_str());
            warned = true;
        }
        const int64_t length = int64_t(tick.seconds * 1e9);
        // The first interval's earlier sample is recorded too: nothing of the first interval is lost.
        if (tick.index == 1 &&
            !writer->append(tick.previous, true, {tick.wallNanos - length, 0}, problem)) {
            failed = true;
            return false;
        }
        monotonic += length;
        if (!writer->append(tick.current, tick.rediscovered, {tick.wallNanos, monotonic}, problem)) {
            failed = true;
            return false;
        }
        if (pusher) pusher->onTick(tick);
        // On the disk at least once a minute: a crash of the host loses at most that much.
        if (monotonic - lastSync >= 60'000'000'000LL) {
            lastSync = monotonic;
            if (!writer->sync(problem)) {
                failed = true;
                return false;
            }
        }
        return true;
    });
    if (sender && !sender->stop(std::chrono::milliseconds(5000)))
        std::fprintf(stderr, "korvane record: stopped with samples not pushed yet (they stay in the recording)\n");
    if (failed) {
        std::fprintf(stderr, "korvane record: %s; the recording stopped\n", problem.c_str());
        return 1;
    }
    if (!writer->sync(problem)) {
        std::fprintf(stderr, "korvane record: %s\n", problem.c_str());
        return 1;
    }
    switch (outcome.end) {
        case End::Done:
        case End::Stopped: return 0;
        case End::Signal: return 0;  // an orderly stop: everything recorded is on the disk
        case End::Empty: std::fprintf(stderr, "korvane record: %s\n", noChannelsMessage(filters).c_str()); return 1;
        case End::Failed: std::fprintf(stderr, "korvane record: %s\n", outcome.problem.c_str()); return 1;
    }
    return 1;
}

}  // namespace korvane_tool
