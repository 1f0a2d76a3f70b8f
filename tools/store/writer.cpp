/*
 * Records samples into compressed files, one directory per writer. An append brings the channel
 * set up to date, begins a file or segment when one is due, and queues entries (channel set,
 * summaries, frame) in entries_, which one flush of the zstd stream turns into a single
 * checksummed record. The stream and the codec run on from frame to frame within a segment and
 * start afresh with the next, so the set, the codec and the queued entries have to change
 * together. offset_ marks the end of the last whole record, where the next one is written.
 */
#include "store/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "store/encoding.h"
#include "store/format.h"

namespace korvane::store {

struct Writer::Stream {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ~Stream() { ZSTD_freeCCtx(context); }
};

namespace {

constexpr int64_t NanosPerDay = 86400LL * 1000000000LL;

std::string errorText(const char *what, const std::string &path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// "20270101T223000Z.kvh", and a suffix when a file of that second exists.
std::string fileNameAt(int64_t wallNanos) {
    const time_t seconds = time_t(wallNanos / 1000000000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%dT%H%M%SZ", &utc);
    return name;
}

// Makes each prefix that ends before a slash, then the whole: "/var/lib" gives "/var" and
// "/var/lib". Starting at 1 skips the leading slash, which would give an empty path.
bool makeDirectories(const std::string &dir) {
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return false;
    }
    // EEXIST also comes back for a plain file of that name, so stat has to tell whether the path
    // is a directory.
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> recordingFiles(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, FileSuffix) == 0 && name[0] != '.') names.push_back(name);
    }
    ::closedir(d);
    // By the second a file began, then by its suffix: "T...Z.kvh" before "T...Z.1.kvh" before
    // "T...Z.2.kvh" ... "T...Z.10.kvh" (runs begun in one second, in the order they began).
    const auto key = [](const std::string &name) {
        const std::string stem = name.substr(0, name.size() - 4);
        const size_t dot = stem.find('.');
        if (dot == std::string::npos) return std::pair<std::string, long>(stem, 0);
        char *end = nullptr;
        // Compared as numbers, since as text "10" would come before "2". A suffix that is not
        // wholly a positive number gets LONG_MAX and sorts after the numbered files of its second.
        const long n = std::strtol(stem.c_str() + dot + 1, &end, 10);
        return std::pair<std::string, long>(stem.substr(0, dot), *end == '\0' && n > 0 ? n : LONG_MAX);
    };
    std::sort(names.begin(), names.end(), [&key](const std::string &a, const std::string &b) {
        const auto ka = key(a), kb = key(b);
        return ka != kb ? ka < kb : a < b;
    });
    // Joined only after the sort: the key cuts at the first dot, which could be one in the
    // directory's own path.
    for (std::string &n : names) n = dir + "/" + n;
    return names;
}

Writer::Writer(const WriterOptions &options) : options_(options), stream_(std::make_unique<Stream>()) {}

Writer::~Writer() {
    if (fd_ >= 0) ::close(fd_);
    if (lock_ >= 0) ::close(lock_);  // releases the lock
}

std::unique_ptr<Writer> Writer::open(const WriterOptions &options, std::string &problem) {
    if (!makeDirectories(options.dir)) {
        problem = errorText("cannot make the directory", options.dir, errno);
        return nullptr;
    }
    std::unique_ptr<Writer> writer(new Writer(options));
    if (writer->stream_->context == nullptr) {
        problem = "out of memory";
        return nullptr;
    }
    if (!options.lock) return writer;
    const std::string lockPath = options.dir + "/.lock";
    // Opened without O_TRUNC: until the lock is won, the text in the file is the PID of the
    // recorder that holds it, read below for the message.
    writer->lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (writer->lock_ < 0) {
        problem = errorText("cannot open", lockPath, errno);
        return nullptr;
    }
    if (::flock(writer->lock_, LOCK_EX | LOCK_NB) != 0) {
        // Kept now, since pread may overwrite errno before the message is chosen.
        const int error = errno;
        char pid[32] = {};
        const ssize_t n = ::pread(writer->lock_, pid, sizeof pid - 1, 0);
        std::string holder = n > 0 ? std::string(pid, size_t(n)) : std::string();
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        problem = error == EWOULDBLOCK ? options.dir + " is being recorded by another recorder" +
                                             (holder.empty() ? std::string() : " (process " + holder + ")")
                                       : errorText("cannot lock", lockPath, error);
        return nullptr;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Cut to nothing first: writing "99" and a line end over "12345" would leave "45" behind it.
    if (::ftruncate(writer->lock_, 0) != 0 || ::pwrite(writer->lock_, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        // (The lock holds without the PID; it only makes the message of a second recorder better.)
    }
    return writer;
}

bool Writer::startFile(int64_t wallNanos, std::string &problem) {
    if (fd_ >= 0) {
        // What the old file holds must reach the disk before it is let go; if that fails, it stays
        // open and no new one begins.
        if (!sync(problem)) return false;
        ::close(fd_);
        fd_ = -1;
    }
    // Never appended to: every file is new, so a file damaged by a crash stays as it was.
    std::string base = options_.dir + "/" + fileNameAt(wallNanos);
    std::string path = base + FileSuffix;
    for (int i = 1; i < 1000; ++i) {
        // O_EXCL makes an existing name fail with EEXIST, so two runs in one second get
        // "T...Z.kvh" and "T...Z.1.kvh"; another error ends the search at once.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd_ >= 0 || errno != EEXIST) break;
        path = base + "." + std::to_string(i) + FileSuffix;
    }
    if (fd_ < 0) {
        problem = errorText("cannot make", path, errno);
        return false;
    }
    path_ = path;
    offset_ = 0;
    fileDay_ = wallNanos / NanosPerDay;
    std::string header(Magic, sizeof Magic);
    putFixed32(header, options_.formatVersion);
    putFixed32(header, options_.formatVersion >= 3 ? FamilySums | Ratios | CarriedAcrossSets : 0);
    putFixed64(header, uint64_t(wallNanos));
    putFixed32(header, 0);
    // The CRC is computed over all the header bytes before it, so it has to come last.
    putFixed32(header, crc32c(header.data(), header.size()));
    std::string payload;  // (the header is written as it is, not as a record)
    const ssize_t n = ::pwrite(fd_, header.data(), header.size(), 0);
    if (n != ssize_t(header.size())) {
        problem = errorText("cannot write", path_, n < 0 ? errno : ENOSPC);
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        return false;
    }
    offset_ = header.size();
    written_ += header.size();
    return startSegment(wallNanos, problem);
}

bool Writer::startSegment(int64_t wallNanos, std::string &problem) {
    // This reset drops the parameters too, so they are set again each time. A segment is thus a
    // zstd stream of its own, decompressed from its start without earlier ones.
    ZSTD_CCtx_reset(stream_->context, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(stream_->context, ZSTD_c_compressionLevel, options_.compressionLevel);
    ZSTD_CCtx_setParameter(stream_->context, ZSTD_c_checksumFlag, 0);
    framesInSegment_ = 0;
    codec_.reset(channels_.size(), familiesOf(channels_));
    std::string payload;
    putVarint(payload, uint64_t(wallNanos));
    if (!writeRecord(SegmentStart, payload, problem)) return false;
    // Every segment begins with its channel set: it is read without the segments before it.
    std::string set;
    putChannelSet(set, channels_);
    // Only queued: unlike the segment's start, which is a record already written, the set goes out
    // compressed, ahead of the first frame in the same chunk.
    entries_.push_back(char(ChannelSetEntry));
    putBytes(entries_, set);
    return true;
}

bool Writer::writeRecord(uint8_t kind, const std::string &payload, std::string &problem) {
    if (payload.size() > LongestRecord) {
        problem = "a record of " + std::to_string(payload.size()) + " bytes is too long";
        return false;
    }
    std::string record;
    record.reserve(RecordHeaderSize + payload.size());
    putFixed32(record, uint32_t(payload.size()));
    // The CRC runs over the kind and then the payload, chained, so a changed kind shows as well;
    // the length is not covered.
    uint32_t crc = crc32c(&kind, 1);
    crc = crc32c(payload.data(), payload.size(), crc);
    putFixed32(record, crc);
    record.push_back(char(kind));
    record += payload;
    size_t done = 0;
    while (done < record.size()) {
        // Written at an explicit position, so a partial write goes on where it stopped: with 60 of
        // 100 bytes done, the next starts at offset_ + 60. offset_ itself moves only once the
        // record is whole.
        const ssize_t n = ::pwrite(fd_, record.data() + done, record.size() - done, off_t(offset_ + done));
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : ENOSPC;
        // The file ends at the last whole record again.
        if (::ftruncate(fd_, off_t(offset_)) != 0) {
        }
        problem = errorText("cannot write", path_, error);
        return false;
    }
    offset_ += record.size();
    written_ += record.size();
    return true;
}

bool Writer::writeEntries(std::string &problem) {
    chunk_.clear();
    ZSTD_inBuffer in = {entries_.data(), entries_.size(), 0};
    size_t remaining;
    do {
        const size_t at = chunk_.size();
        chunk_.resize(at + ZSTD_CStreamOutSize());
        ZSTD_outBuffer out = {chunk_.data() + at, chunk_.size() - at, 0};
        // A flush, not an end: the chunk can be decompressed as soon as it is read, yet later
        // chunks still draw on the segment's history and need the ones before. zstd returns how
        // much it still holds, so the loop runs until that is 0.
        remaining = ZSTD_compressStream2(stream_->context, &out, &in, ZSTD_e_flush);
        chunk_.resize(at + out.pos);
        if (ZSTD_isError(remaining)) {
            problem = std::string("cannot compress: ") + ZSTD_getErrorName(remaining);
            return false;
        }
    } while (remaining != 0 || in.pos < in.size);
    entries_.clear();
    return writeRecord(Chunk, chunk_, problem);
}

bool Writer::append(VylDictionaryRef sample, bool rediscovered, const FrameTimes &times, std::string &problem,
                    const std::vector<LevelSummary> *summaries) {
    // The set changes with a rediscovery, or when the sample holds a channel the set has not.
    bool changed = rediscovered || fd_ < 0;
    if (!changed) {
        elementsOf(sample, channels_, elements_);
        // An element is empty for a set channel the sample lacks. With 5 channels in the sample
        // and 4 elements filled, one is new to the set.
        changed = KorvaneGetChannelCount(sample) > int32_t(std::count_if(elements_.begin(), elements_.end(),
                                                                         [](const std::string &e) { return !e.empty(); }));
    }
    std::vector<std::pair<int64_t, int64_t>> before;
    if (changed) {
        // Taken before the set is replaced below, so that the old IDs can be matched against the
        // new set for carry().
        before = idsOf(channels_);
        std::vector<RecordedChannel> now = channelsOf(sample);
        // Channels that the sample left out but the set had stay while no rediscovery says they left.
        if (!rediscovered)
            for (RecordedChannel &c : channels_)
                if (std::none_of(now.begin(), now.end(), [&c](const RecordedChannel &n) {
                        return n.driverID == c.driverID && n.channelID == c.channelID;
                    }))
                    now.push_back(std::move(c));
        channels_ = std::move(now);
        elementsOf(sample, channels_, elements_);
    }
    // A new file or segment queues the current set and resets the codec itself, so a changed set
    // needs its own entry only in the last branch. The size is checked before the sample is added:
    // a file can pass maxFileBytes by its last record.
    if (fd_ < 0 || times.wallNanos / NanosPerDay != fileDay_ || offset_ >= options_.maxFileBytes) {
        if (!startFile(times.wallNanos, problem)) return false;
    } else if (framesInSegment_ >= options_.framesPerSegment) {
        if (!startSegment(times.wallNanos, problem)) return false;
    } else if (changed) {
        std::string set;
        putChannelSet(set, channels_);
        entries_.push_back(char(ChannelSetEntry));
        putBytes(entries_, set);
        // What was learned of the channels that stay goes on (version 3).
        if (options_.formatVersion >= 3) codec_.carry(carriedFrom(before, channels_), familiesOf(channels_));
        else codec_.reset(channels_.size(), familiesOf(channels_));
    }
    if (summaries != nullptr && !summaries->empty()) {
        std::string body;
        putLevelSummaries(body, *summaries);
        entries_.push_back(char(LevelSummaryEntry));
        putBytes(entries_, body);
    }
    std::string frame;
    codec_.encode(frame, times, elements_, options_.formatVersion);
    entries_.push_back(char(FrameEntry));
    putBytes(entries_, frame);
    ++framesInSegment_;
    return writeEntries(problem);
}

void Writer::closeFile() {
    if (fd_ < 0) return;
    ::fdatasync(fd_);
    ::close(fd_);
    // With fd_ at -1 the next append() rebuilds the channel set and begins a file.
    fd_ = -1;
}

bool Writer::sync(std::string &problem) {
    if (fd_ >= 0 && ::fdatasync(fd_) != 0) {
        problem = errorText("cannot write", path_, errno);
        return false;
    }
    return true;
}

}  // namespace korvane::store
