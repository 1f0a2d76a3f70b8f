// korvane record: the sampler loop of readings, each sample appended to the history store.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "readings/host_reads.h"
#include "store/writer.h"
#include "tool.h"

namespace korvane_tool {

std::string defaultHistoryDir() {
    if (::geteuid() == 0) return "/var/lib/korvane/history";
    if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/korvane/history";
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] == '/' ? home : ".") + "/.local/state/korvane/history";
}

int runRecord(const Filters &filters, const RecordOptions &options) {
    using namespace korvane::readings;
    std::string problem;
    korvane::store::WriterOptions storeOptions;
    storeOptions.dir = options.dir;
    auto writer = korvane::store::Writer::open(storeOptions, problem);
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
    loop.select = [&filters](std::string &why) -> VylMutableDictionaryRef {
        Failure failure;
        VylMutableDictionaryRef channels = copySelectedChannels(filters, failure);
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
