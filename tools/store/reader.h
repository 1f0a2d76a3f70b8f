// The reader's side of the store: the frames of a recording directory in the order they were
// recorded, from any time on. A file is read up to its first damage (a cut, flipped bytes): what
// comes before is given, and one message names the file and the offset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/channels.h"
#include "store/frames.h"

namespace korvane::store {

struct Frame {
    FrameTimes times;
    uint64_t setSerial = 0;  // changes when the channel set changes (or a segment begins)
    const std::vector<RecordedChannel> *channels = nullptr;  // valid until the next call
    const std::vector<std::string> *elements = nullptr;      // by channel; empty: absent
    // In a tier: the simple levels over the step this frame ends (empty elsewhere).
    const std::vector<LevelSummary> *summaries = nullptr;
};

class Reader {
public:
    explicit Reader(std::string dir);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Starts before the first frame at or after `wallNanos` (decompressing from the segment that
    // holds it).
    void seek(int64_t wallNanos);
    // The next frame; false at the end of the recording.
    bool next(Frame &frame);
    // What was found damaged, one line per file: "FILE: damaged at offset N (why); read up to there".
    const std::vector<std::string> &problems() const noexcept { return problems_; }
    // No file of the recording could be read at all (none, or none with a good header).
    bool empty() const noexcept { return files_.empty(); }

private:
    struct File;
    bool openFile(size_t index);
    bool nextEntry(uint8_t &type, std::string_view &body);
    bool readChunk();
    void damaged(uint64_t offset, const char *why);

    std::string dir_;
    std::vector<std::string> files_;
    std::vector<int64_t> fileStarts_;  // wall time in each header
    std::vector<uint32_t> fileVersions_, fileFlags_;
    size_t fileIndex_ = 0;
    std::unique_ptr<File> file_;
    int64_t from_ = INT64_MIN;
    std::vector<RecordedChannel> channels_;
    std::vector<std::string> elements_;
    std::vector<LevelSummary> summaries_, frameSummaries_;
    std::string decoded_;
    size_t decodedAt_ = 0;
    uint64_t setSerial_ = 0;
    bool segmentBegun_ = false;  // no channel set since the segment's start
    FrameCodec codec_;
    std::vector<std::string> problems_;
};

}  // namespace korvane::store
