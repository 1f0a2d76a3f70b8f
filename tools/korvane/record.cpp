// korvane record: the sampler loop of readings, each sample appended to the history store.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "readings/host_reads.h"
#include "store/recording.h"
#include "tool.h"

namespace korvane_tool {

std::string defaultHistoryDir() { return korvane::store::defaultRecordingDir(); }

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
