/*
 * Records each sample at full rate and, in two coarser tiers, one sample per minute and per hour
 * step, and manages the files of all three. append() writes the raw sample first, then any tier
 * whose step has changed, together with the low, mean and high of the levels gathered since that
 * tier's last write. Only then does it add the new sample to those spans and, from time to time,
 * prune. The free functions list the files across the tiers and choose the directory to read from.
 */
#include "store/recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "readings/readings.h"
#include "store/format.h"

namespace korvane::store {

namespace {

constexpr int64_t Day = 86400LL * 1000000000;

// The start time in a file's name ("20270101T223000Z[.N].kvh"), or INT64_MIN.
int64_t startOf(const std::string &path) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    struct tm t = {};
    // The time takes 16 characters; parsing stops after the Z, so whatever suffix follows does not
    // matter.
    if (name.size() < 16 || ::strptime(name.c_str(), "%Y%m%dT%H%M%SZ", &t) == nullptr) return INT64_MIN;
    return int64_t(timegm(&t)) * 1000000000;
}

}  // namespace

std::string defaultRecordingDir() {
    if (::geteuid() == 0) return "/var/lib/korvane/history";
    // A relative path in either variable is passed over, since it would depend on where the
    // process was started.
    if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/korvane/history";
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] == '/' ? home : ".") + "/.local/state/korvane/history";
}

// The index is also that of the writer, and tierToRead() counts on the steps growing with it. The
// raw tier has no subdirectory, and its step of 0 fits any interval of 0 or more.
const Tier Tiers[3] = {{"", 0, Day}, {"1m", 60LL * 1000000000, 30 * Day}, {"1h", 3600LL * 1000000000, 365 * Day}};

std::unique_ptr<Recording> Recording::open(const RecordingOptions &options, std::string &problem) {
    auto recording = std::make_unique<Recording>();
    recording->options_ = options;
    for (int t = 0; t < 3; ++t) {
        WriterOptions w;
        w.dir = t == 0 ? options.dir : options.dir + "/" + Tiers[t].name;
        w.lock = t == 0;  // the recording's lock covers its tiers
        recording->writers_[t] = Writer::open(w, problem);
        if (!recording->writers_[t]) return nullptr;
    }
    return recording;
}

void Recording::addLevels(VylDictionaryRef sample) {
    readings::walk(sample, [this](VylMutableDictionaryRef record) {
        if (KorvaneChannelGetFormat(record) != KorvaneFormatSimple || !KorvaneChannelIsLevel(record)) return;
        const int64_t v = KorvaneSimpleGetIntegerValue(record, nullptr);
        if (v == KorvaneNoValue) return;
        const std::pair<int64_t, int64_t> key{KorvaneChannelGetDriverID(record), KorvaneChannelGetChannelID(record)};
        for (auto &spans : spans_) {
            // The first value seeds low and high but not sum or count, as the lines below add it
            // like any other. Values 4, 10 and 7 give low 4, high 10, sum 21 and count 3, so a
            // mean of 7. A span thus never has a count of 0 when append() divides by it.
            auto [at, added] = spans.try_emplace(key, Span{v, v, 0.0, 0});
            Span &s = at->second;
            s.low = std::min(s.low, v);
            s.high = std::max(s.high, v);
            s.sum += double(v);
            ++s.count;
        }
    });
}

bool Recording::append(VylDictionaryRef sample, bool rediscovered, const FrameTimes &times, std::string &problem) {
    if (!writers_[0]->append(sample, rediscovered, times, problem)) return false;
    const int64_t steps[2] = {options_.minuteNanos, options_.hourNanos};
    for (int t = 0; t < 2; ++t) {
        // Remembered until the tier next writes: a rediscovery between two of its samples would
        // otherwise never reach its writer.
        changed_[t] = changed_[t] || rediscovered;
        // The sample that begins a new step closes the last one, with the summary of the levels
        // over the last step's samples.
        const int64_t step = times.wallNanos / steps[t];
        // With steps of 60 s, samples at 59 s and 61 s fall in steps 0 and 1, so the second is
        // written. Any difference counts, also a wall clock set back.
        if (step == lastStep_[t]) continue;
        lastStep_[t] = step;
        std::vector<LevelSummary> summaries;
        summaries.reserve(spans_[t].size());
        for (const auto &[key, s] : spans_[t])
            summaries.push_back({key.first, key.second, s.low, int64_t(std::llround(s.sum / double(s.count))), s.high,
                                 s.count});
        spans_[t].clear();
        if (!writers_[t + 1]->append(sample, changed_[t], times, problem, &summaries)) return false;
        // Cleared only after the write succeeded, so a failed one leaves the rediscovery pending.
        changed_[t] = false;
    }
    // After the loop, so that a sample which opens a step counts towards that step and not the one
    // it closed.
    addLevels(sample);
    // The first test also keeps the subtraction from overflowing while nothing has been pruned
    // yet.
    if (lastPrune_ == INT64_MIN || times.wallNanos - lastPrune_ >= options_.minuteNanos) {
        lastPrune_ = times.wallNanos;
        prune(times.wallNanos);
    }
    return true;
}

bool Recording::sync(std::string &problem) {
    for (auto &w : writers_)
        if (!w->sync(problem)) return false;
    return true;
}

uint64_t Recording::bytesWritten() const noexcept {
    uint64_t n = 0;
    for (const auto &w : writers_) n += w->bytesWritten();
    return n;
}

std::vector<RecordedFile> recordedFiles(const std::string &dir) {
    std::vector<RecordedFile> files;
    for (int t = 0; t < 3; ++t)
        for (const std::string &path : recordingFiles(t == 0 ? dir : dir + "/" + Tiers[t].name)) {
            struct stat st;
            // A file removed since the listing is left out.
            if (::stat(path.c_str(), &st) != 0) continue;
            const int64_t modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            const int64_t start = startOf(path);
            // (A name that is not a time, renamed by hand: dated by its last write.)
            files.push_back({path, t, start == INT64_MIN ? modified : start, uint64_t(st.st_size), modified});
        }
    // Oldest first across all tiers, which prune() needs both to find a file's successor and to
    // delete in order of age.
    std::stable_sort(files.begin(), files.end(),
                     [](const RecordedFile &a, const RecordedFile &b) { return a.startNanos < b.startNanos; });
    return files;
}

// Works in two passes, first by age and then by total size, and returns how many files it removed.
// The files being written are never deleted.
size_t Recording::prune(int64_t nowNanos) {
    std::vector<RecordedFile> files = recordedFiles(options_.dir);
    const auto current = [this](const RecordedFile &f) {
        for (const auto &w : writers_)
            if (w->currentFile() == f.path) return true;
        return false;
    };
    // A file's last sample: when it was last written, and before the next file of its tier began.
    std::vector<int64_t> ends(files.size(), nowNanos);
    for (size_t i = 0; i < files.size(); ++i) {
        ends[i] = std::min(files[i].modifiedNanos, nowNanos);
        // The list is sorted, so the first later entry of the same tier is the successor. A file
        // touched on day 5 whose successor began on day 2 thus ends on day 2 and does not seem
        // younger than it is.
        for (size_t j = i + 1; j < files.size(); ++j)
            if (files[j].tier == files[i].tier) {
                ends[i] = std::min(ends[i], files[j].startNanos);
                break;
            }
    }
    size_t removed = 0;
    uint64_t total = 0;
    std::vector<bool> gone(files.size(), false);
    for (size_t i = 0; i < files.size(); ++i) {
        // The shorter limit wins: retaining 7 days cuts the hourly tier from 365 to 7, while 90
        // days leaves the minute tier at its 30.
        const int64_t keep = std::min(Tiers[files[i].tier].keepNanos, options_.retainNanos);
        if (!current(files[i]) && nowNanos - ends[i] > keep && ::unlink(files[i].path.c_str()) == 0) {
            gone[i] = true;
            ++removed;
        } else {
            // Files still open and files that could not be deleted count towards the cap too.
            total += files[i].bytes;
        }
    }
    // Over the cap: the oldest files first, whatever their tier.
    for (size_t i = 0; options_.maxBytes > 0 && total > options_.maxBytes && i < files.size(); ++i) {
        // With files of 40, 30 and 50 bytes and a cap of 100, removing the first brings 120 down
        // to 80 and the loop stops. If only open files are left, the total may stay over the cap.
        if (gone[i] || current(files[i])) continue;
        if (::unlink(files[i].path.c_str()) == 0) {
            total -= files[i].bytes;
            ++removed;
        }
    }
    return removed;
}

std::string tierToRead(const std::string &dir, int64_t everyNanos, int64_t fromNanos) {
    int64_t earliest[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
    // A tier without files keeps INT64_MAX, which the choices below read as absent.
    for (const RecordedFile &f : recordedFiles(dir)) earliest[f.tier] = std::min(earliest[f.tier], f.startNanos);
    int chosen = -1;
    for (int t = 2; t >= 0 && chosen < 0; --t)
        if (Tiers[t].stepNanos <= everyNanos && earliest[t] != INT64_MAX && (fromNanos == INT64_MIN ? t == 0 : earliest[t] <= fromNanos))
            chosen = t;
    // From the first: the coarsest allowed tier when it reaches back as far as the samples do.
    if (fromNanos == INT64_MIN)
        for (int t = 2; t >= 1; --t)
            if (Tiers[t].stepNanos <= everyNanos && earliest[t] != INT64_MAX && earliest[t] <= earliest[0]) {
                chosen = t;
                break;
            }
    if (chosen < 0) {
        // No allowed tier reaches back far enough, so the one that reaches furthest is taken; on a
        // tie the finer one stays.
        int64_t best = INT64_MAX;
        for (int t = 0; t < 3; ++t)
            if (Tiers[t].stepNanos <= everyNanos && earliest[t] < best) {
                best = earliest[t];
                chosen = t;
            }
    }
    // Covers the raw tier and also the case of no fitting files at all.
    if (chosen <= 0) return dir;
    return dir + "/" + Tiers[chosen].name;
}

}  // namespace korvane::store
