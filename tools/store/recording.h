// A recording: the samples at the recording interval in the directory itself, and summaries of
// coarser steps in its tiers ("1m", "1h" below it): the sample at the end of each minute and
// each hour, from which a counter's change over the step and a level at its end are read. Each
// tier keeps its files for its own span (24 hours, 30 days, a year, none beyond `retainNanos`),
// and all of them together stay within `maxBytes`: the oldest files go first.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "store/writer.h"

namespace korvane::store {

struct Tier {
    const char *name;     // the subdirectory; "" for the samples themselves
    int64_t stepNanos;    // 0: every sample
    int64_t keepNanos;    // how long its files are kept
};
// The tiers of a recording, finest first.
extern const Tier Tiers[3];

struct RecordingOptions {
    std::string dir;
    int64_t retainNanos = 365LL * 86400 * 1000000000;  // nothing older is kept, in any tier
    uint64_t maxBytes = 0;                              // 0: no cap
    // The tiers' steps, for tests (the default: 1 minute and 1 hour).
    int64_t minuteNanos = 60LL * 1000000000, hourNanos = 3600LL * 1000000000;
};

class Recording {
public:
    static std::unique_ptr<Recording> open(const RecordingOptions &options, std::string &problem);
    bool append(VylDictionaryRef sample, bool rediscovered, const FrameTimes &times, std::string &problem);
    bool sync(std::string &problem);
    // Deletes what the tiers' spans, the retention and the size cap no longer keep (never a
    // file being written); how many files went.
    size_t prune(int64_t nowNanos);
    uint64_t bytesWritten() const noexcept;

private:
    // A tier's running summary of each simple level over the current step.
    struct Span {
        int64_t low, high;
        double sum;
        uint64_t count;
    };
    void addLevels(VylDictionaryRef sample);
    RecordingOptions options_;
    std::map<std::pair<int64_t, int64_t>, Span> spans_[2];
    std::unique_ptr<Writer> writers_[3];
    int64_t lastStep_[2] = {INT64_MIN, INT64_MIN};
    bool changed_[2] = {true, true};
    int64_t lastPrune_ = INT64_MIN;
};

// Where recordings go by default: /var/lib/korvane/history for root, else
// $XDG_STATE_HOME/korvane/history (or ~/.local/state/korvane/history).
std::string defaultRecordingDir();

// The recorded files of every tier with their start times, oldest first.
struct RecordedFile {
    std::string path;
    int tier;
    int64_t startNanos;
    uint64_t bytes;
    int64_t modifiedNanos;
};
std::vector<RecordedFile> recordedFiles(const std::string &dir);

// The directory to read for a span from `fromNanos` (INT64_MIN: from the first) at steps of
// `everyNanos` (0: every sample): the coarsest tier whose step is at most the step asked and
// whose files reach back to the span's start; else, of those steps, the one that reaches back
// furthest. The recording's own directory when no tier has files.
std::string tierToRead(const std::string &dir, int64_t everyNanos, int64_t fromNanos);

}  // namespace korvane::store
