// One sample's raw elements as a frame and back: per channel its element count, and per element
// a byte of the 8-byte words that changed since the channel's last frame, then the changes as
// zigzag varints. A host at rest writes a byte per element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::store {

struct FrameTimes {
    int64_t wallNanos = 0;       // CLOCK_REALTIME of the sample
    int64_t monotonicNanos = 0;  // CLOCK_MONOTONIC of the sample
};

// A simple level's values over a recorded step.
struct LevelSummary {
    int64_t driverID = 0, channelID = 0;
    int64_t low = 0, mean = 0, high = 0;
    uint64_t count = 0;  // the samples that gave a value
};
void putLevelSummaries(std::string &out, const std::vector<LevelSummary> &summaries);
bool takeLevelSummaries(std::string_view in, std::vector<LevelSummary> &summaries);

// Frames of format version 2 (what the writer writes): the channels' element counts only when
// they changed, a bitmap of the elements with a changed word, then those elements' bytes of
// changed words, then the changes of word 0 of every such element, of word 1, and so on. Version 1 (still read): per channel its count and, per
// element, its byte of changed words and the changes.
class FrameCodec {
public:
    // Forgets the previous frame (a new segment, a new channel set of `channels` channels).
    void reset(size_t channels);
    // Appends the frame of `elements` (one entry per channel of the set; empty: absent).
    void encode(std::string &out, const FrameTimes &times, const std::vector<std::string> &elements);
    // Reads a frame of `version` into `elements`; false when the bytes do not hold one for this set.
    bool decode(std::string_view in, FrameTimes &times, std::vector<std::string> &elements, uint32_t version = 2);

private:
    bool decodeVersion1(std::string_view in, std::vector<std::string> &elements);
    std::vector<std::string> previous_;
    std::vector<uint32_t> counts_;  // each channel's element count + 1 in the last frame (0: absent)
    FrameTimes last_;
    std::string bitmap_, masks_, values_[8];  // kept across frames: no allocation once grown
};

}  // namespace korvane::store
