// The recorder's side of the store: one directory, one recorder at a time (a lock), a new file
// for every run and every UTC day, records appended whole; a write that fails (a full disk)
// leaves the file as it was before that record and stops the recording.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/channels.h"
#include "store/format.h"
#include "store/frames.h"

namespace korvane::store {

struct WriterOptions {
    std::string dir;
    uint64_t maxFileBytes = 256ull << 20;  // a file this large is closed and the next begun
    int compressionLevel = 6;
    uint32_t framesPerSegment = FramesPerSegment;  // a seek decompresses at most this many
    uint32_t formatVersion = FormatVersion;        // 2 or 3 (2: for comparisons)
    bool lock = true;  // false for a tier's directory, which its recording's lock covers
};

class Writer {
public:
    // Opens (making it when missing) the directory and locks it; null with the reason in
    // `problem` ("... is being recorded by process 123") when it cannot.
    static std::unique_ptr<Writer> open(const WriterOptions &options, std::string &problem);
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Appends one sample of `sample` (an aggregate whose records carry their raw elements).
    // `rediscovered`: the channels may have changed. False with the reason in `problem` when the
    // record could not be written; the file then ends at the last whole record.
    bool append(VylDictionaryRef sample, bool rediscovered, const FrameTimes &times, std::string &problem,
                const std::vector<LevelSummary> *summaries = nullptr);
    // Writes what is pending to the disk (fdatasync). False with the reason when it cannot.
    bool sync(std::string &problem);

    // Begins a new file with the next sample (the current one is done).
    void closeFile();
    const std::string &currentFile() const noexcept { return path_; }
    uint64_t bytesWritten() const noexcept { return written_; }

private:
    explicit Writer(const WriterOptions &options);
    struct Stream;
    bool startFile(int64_t wallNanos, std::string &problem);
    bool startSegment(int64_t wallNanos, std::string &problem);
    bool writeRecord(uint8_t kind, const std::string &payload, std::string &problem);
    bool writeEntries(std::string &problem);

    WriterOptions options_;
    int lock_ = -1, fd_ = -1;
    std::string path_;
    uint64_t offset_ = 0, written_ = 0;
    int64_t fileDay_ = -1;
    uint32_t framesInSegment_ = 0;
    std::unique_ptr<Stream> stream_;
    std::vector<RecordedChannel> channels_;
    std::vector<std::string> elements_;
    std::string entries_, chunk_;
    FrameCodec codec_;
};

// The files of a recording directory, in the order they were recorded.
std::vector<std::string> recordingFiles(const std::string &dir);

}  // namespace korvane::store
