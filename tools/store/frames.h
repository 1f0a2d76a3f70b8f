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

// Frames of format version 3 (what the writer writes): the times as the change of their last
// step, the channels' element counts only when they changed, a bitmap of the elements with a
// word that its prediction missed, those elements' bytes of missed words, then the misses of word
// 0 of every such element, of word 1, and so on. A word is predicted to step by its last step
// when that guess has lately been the better one (a counter at a steady rate), else to stay; or
// in proportion to a lower word of its element (a histogram bucket's sum to its count); or, in a
// family's first channel, as the sum of the others (a host's total of its CPUs'). Writer and
// reader learn which from the values alike, and a word its prediction met costs nothing
// (docs/history-format.md has the rules). Version 2 (still read) is the same with every word
// predicted to stay and the times as plain steps. Version 1 (still read): per channel its count
// and, per element, its byte of changed words and the changes.
class FrameCodec {
public:
    // Forgets the previous frame (a new segment, a new channel set of `channels` channels).
    // `families`: each channel's family (familiesOf); a family's first channel may be predicted
    // as the sum of the others'.
    // `ratios`: a word may be predicted in proportion to a lower word of its element.
    void reset(size_t channels, const std::vector<uint32_t> &families = {}, bool ratios = true);
    // A new channel set in the middle of a segment: channel c of the new set is channel from[c]
    // of the old one (-1: new), and keeps what was learned of it and its last frame.
    void carry(const std::vector<int64_t> &from, const std::vector<uint32_t> &families);
    // Appends the frame of `elements` (one entry per channel of the set; empty: absent), of
    // version 3 or (for comparisons and tests) 2.
    void encode(std::string &out, const FrameTimes &times, const std::vector<std::string> &elements,
                uint32_t version = 3);
    // Reads a frame of `version` into `elements`; false when the bytes do not hold one for this set.
    bool decode(std::string_view in, FrameTimes &times, std::vector<std::string> &elements, uint32_t version = 3);

private:
    bool decodeVersion1(std::string_view in, std::vector<std::string> &elements);
    void predict(size_t channel, std::string &into) const;
    // The channel's last frame and what was learned of it are of `size` bytes.
    bool known(size_t c, size_t size) const {
        return previous_[c].size() == size && steps_[c].size() == size && scores_[c].size() == size / 8 &&
               ratioScores_[c].size() == size / 8;
    }
    bool ratioGuess(size_t channel, const std::string &now, size_t i, uint64_t &guess) const;
    bool summable(size_t channel, const std::vector<std::string> &elements) const;
    void sumOf(size_t channel, const std::vector<std::string> &elements, std::string &into) const;
    void learn(size_t channel, const std::string &now, const std::string *sum);
    void learnWord(size_t channel, const std::string &now, size_t i, const std::string *sum);
    std::vector<std::string> previous_;
    // Per channel and word (version 3): its last step, and a score of how often stepping by it
    // predicted better than staying (positive: step).
    std::vector<std::string> steps_, scores_;
    // A family's first channel: the others, its words' scores of the sum of theirs against the
    // other prediction, and whether this frame predicts it so.
    std::vector<std::vector<uint32_t>> siblings_;
    std::vector<std::string> sumScores_;
    std::vector<std::string> ratioScores_;  // per word: its ratio guess against the other prediction
    std::vector<char> summed_, against_;  // (against: the channel's last frame is of its size)
    std::vector<uint32_t> counts_;  // each channel's element count + 1 in the last frame (0: absent)
    FrameTimes last_, lastStep_;
    bool started_ = false;  // a frame since the reset (the first frame's times are no step)
    bool ratios_ = true;
    std::string bitmap_, masks_, sum_, values_[8];  // kept across frames: no allocation once grown
};

}  // namespace korvane::store
