#include "store/frames.h"

#include <cstring>

#include "store/encoding.h"
#include "store/format.h"

namespace korvane::store {

namespace {

constexpr char ZeroElement[ElementSize] = {};

inline bool zeroWord(const char *at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w == 0;
}

uint64_t wordAt(const std::string &bytes, size_t i) {
    uint64_t w = 0;
    if (8 * i + 8 <= bytes.size()) std::memcpy(&w, bytes.data() + 8 * i, 8);
    return w;
}

}  // namespace

void putLevelSummaries(std::string &out, const std::vector<LevelSummary> &summaries) {
    putVarint(out, summaries.size());
    for (const LevelSummary &l : summaries) {
        for (int64_t v : {l.driverID, l.channelID, l.low, l.mean, l.high}) putVarint(out, zigzag(v));
        putVarint(out, l.count);
    }
}

bool takeLevelSummaries(std::string_view in, std::vector<LevelSummary> &summaries) {
    summaries.clear();
    uint64_t n;
    if (!getVarint(in, n) || n > in.size()) return false;
    summaries.resize(size_t(n));
    for (LevelSummary &l : summaries) {
        uint64_t v[5];
        for (uint64_t &x : v)
            if (!getVarint(in, x)) return false;
        l = {unzigzag(v[0]), unzigzag(v[1]), unzigzag(v[2]), unzigzag(v[3]), unzigzag(v[4]), 0};
        if (!getVarint(in, l.count)) return false;
    }
    return in.empty();
}

void FrameCodec::reset(size_t channels, const std::vector<uint32_t> &families, bool ratios) {
    ratios_ = ratios;
    previous_.assign(channels, std::string());
    steps_.assign(channels, std::string());
    scores_.assign(channels, std::string());
    sumScores_.assign(channels, std::string());
    ratioScores_.assign(channels, std::string());
    siblings_.assign(channels, std::vector<uint32_t>());
    summed_.assign(channels, 0);
    against_.assign(channels, 0);
    counts_.assign(channels, 0);
    last_ = lastStep_ = FrameTimes{};
    started_ = false;
    // A family's first channel may be the sum of the others (a host's total of its CPUs').
    std::vector<int64_t> first;
    for (size_t c = 0; c < channels && c < families.size(); ++c) {
        if (families[c] >= channels) continue;  // (familiesOf numbers them from 0)
        if (families[c] >= first.size()) first.resize(families[c] + 1, -1);
        if (first[families[c]] < 0) first[families[c]] = int64_t(c);
        else siblings_[size_t(first[families[c]])].push_back(uint32_t(c));
    }
    for (std::vector<uint32_t> &s : siblings_)
        if (s.size() < 2) s.clear();
}

void FrameCodec::carry(const std::vector<int64_t> &from, const std::vector<uint32_t> &families) {
    const size_t channels = from.size();
    std::vector<std::string> previous(channels), steps(channels), scores(channels), sumScores(channels), ratioScores(channels);
    std::vector<uint32_t> counts(channels, 0);
    for (size_t c = 0; c < channels; ++c) {
        const int64_t was = from[c];
        if (was < 0 || size_t(was) >= previous_.size()) continue;
        previous[c] = std::move(previous_[size_t(was)]);
        steps[c] = std::move(steps_[size_t(was)]);
        scores[c] = std::move(scores_[size_t(was)]);
        sumScores[c] = std::move(sumScores_[size_t(was)]);
        ratioScores[c] = std::move(ratioScores_[size_t(was)]);
        counts[c] = counts_[size_t(was)];
    }
    const FrameTimes last = last_, lastStep = lastStep_;
    const bool started = started_;
    reset(channels, families, ratios_);
    previous_ = std::move(previous);
    steps_ = std::move(steps);
    scores_ = std::move(scores);
    ratioScores_ = std::move(ratioScores);
    counts_ = std::move(counts);
    last_ = last;
    lastStep_ = lastStep;
    started_ = started;
    // A channel that became a family's first begins its sum scores; one that is no longer has none.
    for (size_t c = 0; c < channels; ++c) {
        if (siblings_[c].empty()) continue;
        if (sumScores[c].size() == previous_[c].size() / 8) sumScores_[c] = std::move(sumScores[c]);
        else sumScores_[c].assign(previous_[c].size() / 8, '\0');
    }
}

namespace {

constexpr int8_t ScoreLimit = 2;  // a few frames of a new pattern turn the prediction

}  // namespace

// The channel's words as their predictions give them: a word whose score is positive steps by
// its last step, every other stays.
void FrameCodec::predict(size_t channel, std::string &into) const {
    const std::string &before = previous_[channel], &steps = steps_[channel], &scores = scores_[channel];
    into = before;
    char *out = into.data();
    for (size_t i = 0; i < scores.size(); ++i) {
        if (int8_t(scores[i]) <= 0) continue;
        uint64_t word, step;
        std::memcpy(&word, before.data() + 8 * i, 8);
        std::memcpy(&step, steps.data() + 8 * i, 8);
        word += step;
        std::memcpy(out + 8 * i, &word, 8);
    }
}

// Whether a family's first channel can be predicted as the sum of the others this frame: it and
// every other are present as they were, all of one size.
bool FrameCodec::summable(size_t channel, const std::vector<std::string> &elements) const {
    const std::vector<uint32_t> &siblings = siblings_[channel];
    const size_t size = elements[channel].size();
    if (siblings.empty() || size == 0 || !known(channel, size) || sumScores_[channel].size() != size / 8) return false;
    for (uint32_t s : siblings)
        if (elements[s].size() != size || !known(s, size)) return false;
    return true;
}

// The first channel's words as they were plus the other channels' steps (the others' words of
// this frame must be known; theirs of the last frame are still in previous_).
void FrameCodec::sumOf(size_t channel, const std::vector<std::string> &elements, std::string &into) const {
    into = previous_[channel];
    const size_t words = into.size() / 8;
    char *out = into.data();
    for (uint32_t s : siblings_[channel]) {
        const char *now = elements[s].data(), *was = previous_[s].data();
        for (size_t i = 0; i < words; ++i) {
            uint64_t word, a, b;
            std::memcpy(&word, out + 8 * i, 8);
            std::memcpy(&a, now + 8 * i, 8);
            std::memcpy(&b, was + 8 * i, 8);
            word += a - b;
            std::memcpy(out + 8 * i, &word, 8);
        }
    }
}

// A word stepping as a lower word of its element steps, in the proportion of their last steps
// (a histogram bucket's sum of values to its count); false when no lower word stepped last time
// or the word did not. `now` must hold this frame's lower words; steps_ the last frame's.
bool FrameCodec::ratioGuess(size_t channel, const std::string &now, size_t i, uint64_t &guess) const {
    const std::string &before = previous_[channel], &steps = steps_[channel];
    const int64_t last = int64_t(wordAt(steps, i));
    if (last == 0) return false;
    for (size_t r = i - i % ElementWords; r < i; ++r) {
        const int64_t lastOfLower = int64_t(wordAt(steps, r));
        if (lastOfLower == 0) continue;
        const int64_t lower = int64_t(wordAt(now, r) - wordAt(before, r));
        guess = wordAt(before, i) + uint64_t(static_cast<unsigned __int128>(__int128(lower) * last / lastOfLower));
        return true;
    }
    return false;
}

// After a frame: each word's step, and whether stepping by the last one would have been nearer
// than staying, and (`sum`: a family's first channel) whether the sum of the others would have
// been nearer than that. A channel whose size changed begins again (no step, no score).
void FrameCodec::learn(size_t channel, const std::string &now, const std::string *sum) {
    std::string &before = previous_[channel];
    if (!known(channel, now.size())) {
        steps_[channel].assign(now.size(), '\0');
        scores_[channel].assign(now.size() / 8, '\0');
        sumScores_[channel].assign(siblings_[channel].empty() ? 0 : now.size() / 8, '\0');
        ratioScores_[channel].assign(now.size() / 8, '\0');
        before = now;
        return;
    }
    // From the highest word down: a word's ratio guess reads the last steps of lower words.
    const char *n = now.data(), *b = before.data(), *st = steps_[channel].data();
    for (size_t e = now.size() / ElementSize; e-- > 0;) {
        // (an element at rest, as the encoder passes it over)
        if (sum == nullptr && std::memcmp(n + ElementSize * e, b + ElementSize * e, ElementSize) == 0 &&
            std::memcmp(st + ElementSize * e, ZeroElement, ElementSize) == 0)
            continue;
        for (size_t i = (e + 1) * ElementWords; i-- > e * ElementWords;)
            if (sum != nullptr || std::memcmp(n + 8 * i, b + 8 * i, 8) != 0 || !zeroWord(st + 8 * i)) learnWord(channel, now, i, sum);
    }
    before = now;
}

// What learn() learns of word `i` (its last value is still in previous_).
inline void FrameCodec::learnWord(size_t channel, const std::string &now, size_t i, const std::string *sum) {
    char *st = steps_[channel].data();
    uint64_t word, was, last;
    std::memcpy(&word, now.data() + 8 * i, 8);
    std::memcpy(&was, previous_[channel].data() + 8 * i, 8);
    std::memcpy(&last, st + 8 * i, 8);
    const uint64_t step = word - was;
    if (step == 0 && last == 0 && sum == nullptr) return;  // at rest: nothing to learn
    const uint64_t stay = zigzag(int64_t(step)), stepped = zigzag(int64_t(step - last));
    char &scoreAt = scores_[channel][i];
    int8_t score = int8_t(scoreAt);
    const uint64_t other = score > 0 ? stepped : stay;
    uint64_t ratio;
    if (ratios_ && sum == nullptr && ratioGuess(channel, now, i, ratio)) {
        const uint64_t proportional = zigzag(int64_t(word - ratio));
        int8_t r = int8_t(ratioScores_[channel][i]);
        if (proportional < other && r < ScoreLimit) ++r;
        else if (proportional > other && r > -ScoreLimit) --r;
        ratioScores_[channel][i] = char(r);
    }
    if (sum != nullptr) {
        const uint64_t summed = zigzag(int64_t(word - wordAt(*sum, i)));
        int8_t f = int8_t(sumScores_[channel][i]);
        if (summed < other && f < ScoreLimit) ++f;
        else if (summed > other && f > -ScoreLimit) --f;
        sumScores_[channel][i] = char(f);
    }
    if (stepped < stay && score < ScoreLimit) ++score;
    else if (stepped > stay && score > -ScoreLimit) --score;
    scoreAt = char(score);
    std::memcpy(st + 8 * i, &step, 8);
}

void FrameCodec::encode(std::string &out, const FrameTimes &times, const std::vector<std::string> &elements,
                        uint32_t version) {
    const bool predicting = version >= 3;
    // The times as the change of their step (a steady interval writes a small number).
    const FrameTimes step{times.wallNanos - last_.wallNanos, times.monotonicNanos - last_.monotonicNanos};
    putVarint(out, zigzag(step.wallNanos - (predicting ? lastStep_.wallNanos : 0)));
    putVarint(out, zigzag(step.monotonicNanos - (predicting ? lastStep_.monotonicNanos : 0)));
    lastStep_ = started_ ? step : FrameTimes{};
    started_ = true;
    last_ = times;
    if (previous_.size() < elements.size()) {
        previous_.resize(elements.size());
        steps_.resize(elements.size());
        scores_.resize(elements.size());
        sumScores_.resize(elements.size());
        ratioScores_.resize(elements.size());
        siblings_.resize(elements.size());
        summed_.resize(elements.size(), 0);
        against_.resize(elements.size(), 0);
        counts_.resize(elements.size(), 0);
    }
    // The counts, when any changed (an element that is not whole counts the channel absent).
    bool same = true;
    for (size_t c = 0; c < elements.size(); ++c) {
        const std::string &e = elements[c];
        const uint32_t n = e.empty() || e.size() % ElementSize != 0 ? 0 : uint32_t(e.size() / ElementSize + 1);
        same = same && n == counts_[c];
        counts_[c] = n;
    }
    out.push_back(same ? 0 : 1);
    if (!same)
        for (size_t c = 0; c < elements.size(); ++c) putVarint(out, counts_[c]);
    // Which elements' predictions missed, the words that missed in each, by how much.
    bitmap_.clear();
    masks_.clear();
    for (std::string &v : values_) v.clear();
    size_t index = 0;
    for (size_t c = 0; c < elements.size(); ++c) {
        if (counts_[c] == 0) {
            // Version 3: a channel that comes back begins again; version 2 kept its last frame.
            if (predicting) previous_[c].clear();
            continue;
        }
        const std::string &now = elements[c];
        std::string &before = previous_[c];
        const bool against = predicting ? known(c, now.size()) : before.size() == now.size();
        const bool summed = predicting && against && summable(c, elements);
        if (summed) sumOf(c, elements, sum_);
        const char *n = now.data();
        for (size_t e = 0; e < counts_[c] - 1; ++e, ++index) {
            if (index % 8 == 0) bitmap_.push_back(0);
            // An element as it was, none of its words stepping last time, no sum: every guess is
            // the word, and there is nothing to learn.
            if (against && !summed && std::memcmp(n + ElementSize * e, before.data() + ElementSize * e, ElementSize) == 0 &&
                (!predicting || std::memcmp(steps_[c].data() + ElementSize * e, ZeroElement, ElementSize) == 0))
                continue;
            uint8_t changed = 0;
            for (size_t w = 0; w < ElementWords; ++w) {
                const size_t i = e * ElementWords + w;
                uint64_t word, guess = 0;  // (against nothing: the word whole)
                std::memcpy(&word, n + 8 * i, 8);
                if (against) {
                    // Its prediction: staying or stepping, then the sum of the family's others or
                    // in proportion to a lower word.
                    std::memcpy(&guess, before.data() + 8 * i, 8);
                    if (predicting) {
                        uint64_t g;
                        if (int8_t(scores_[c][i]) > 0) {
                            std::memcpy(&g, steps_[c].data() + 8 * i, 8);
                            guess += g;
                        }
                        if (summed) {
                            if (int8_t(sumScores_[c][i]) > 0) std::memcpy(&guess, sum_.data() + 8 * i, 8);
                        } else if (ratios_ && int8_t(ratioScores_[c][i]) > 0 && ratioGuess(c, now, i, g)) {
                            guess = g;
                        }
                    }
                }
                if (word == guess) continue;
                changed |= uint8_t(1u << w);
                putVarint(values_[w], zigzag(int64_t(word - guess)));
            }
            if (changed != 0) {
                bitmap_.back() = char(uint8_t(bitmap_.back()) | (1u << (index % 8)));
                masks_.push_back(char(changed));
            }
            if (!against || !predicting) continue;
            // The element learned, its highest word first (a ratio guess reads the lower words
            // as they were), each word then kept as the last.
            for (size_t w = ElementWords; w-- > 0;) {
                const size_t i = e * ElementWords + w;
                char *was = before.data() + 8 * i;
                if (!summed && std::memcmp(n + 8 * i, was, 8) == 0 && zeroWord(steps_[c].data() + 8 * i)) continue;  // at rest
                learnWord(c, now, i, summed ? &sum_ : nullptr);
                std::memcpy(was, n + 8 * i, 8);
            }
        }
        if (!against && predicting) learn(c, now, nullptr);  // (begins the channel again)
        else if (!predicting) before = now;
    }
    out += bitmap_;
    out += masks_;
    // The misses word by word: alike figures (all the value words 0, then 1, ...) side by side
    // compress better.
    for (const std::string &v : values_) out += v;
}

bool FrameCodec::decodeVersion1(std::string_view in, std::vector<std::string> &elements) {
    elements.resize(previous_.size());
    for (size_t c = 0; c < previous_.size(); ++c) {
        uint64_t n;
        if (!getVarint(in, n)) return false;
        std::string &now = elements[c];
        now.clear();
        if (n == 0) continue;
        const uint64_t count = n - 1;
        if (count > in.size() || count > (LongestRecord / ElementSize)) return false;  // a byte per element at least
        const std::string &before = previous_[c];
        const bool same = before.size() == count * ElementSize;
        now.resize(size_t(count) * ElementSize);
        for (size_t e = 0; e < count; ++e) {
            if (in.empty()) return false;
            const uint8_t changed = uint8_t(in[0]);
            in.remove_prefix(1);
            for (size_t w = 0; w < ElementWords; ++w) {
                const size_t i = e * ElementWords + w;
                uint64_t word = same ? wordAt(before, i) : 0;
                if (changed & (1u << w)) {
                    uint64_t delta;
                    if (!getVarint(in, delta)) return false;
                    word += uint64_t(unzigzag(delta));
                }
                std::memcpy(now.data() + 8 * i, &word, 8);
            }
        }
        previous_[c] = now;
    }
    return in.empty();
}

bool FrameCodec::decode(std::string_view in, FrameTimes &times, std::vector<std::string> &elements, uint32_t version) {
    uint64_t wall, monotonic;
    if (!getVarint(in, wall) || !getVarint(in, monotonic)) return false;
    if (version >= 3) {
        const FrameTimes step{int64_t(uint64_t(lastStep_.wallNanos) + uint64_t(unzigzag(wall))),
                              int64_t(uint64_t(lastStep_.monotonicNanos) + uint64_t(unzigzag(monotonic)))};
        times.wallNanos = int64_t(uint64_t(last_.wallNanos) + uint64_t(step.wallNanos));
        times.monotonicNanos = int64_t(uint64_t(last_.monotonicNanos) + uint64_t(step.monotonicNanos));
        lastStep_ = started_ ? step : FrameTimes{};
        started_ = true;
    } else {
        times.wallNanos = last_.wallNanos + unzigzag(wall);
        times.monotonicNanos = last_.monotonicNanos + unzigzag(monotonic);
    }
    last_ = times;
    if (version < 2) return decodeVersion1(in, elements);
    if (in.empty()) return false;
    const uint8_t flags = uint8_t(in[0]);
    in.remove_prefix(1);
    if (flags > 1) return false;
    uint64_t total = 0;
    for (size_t c = 0; c < previous_.size(); ++c) {
        if (flags == 1) {
            uint64_t n;
            if (!getVarint(in, n) || n > LongestRecord / ElementSize + 1) return false;
            counts_[c] = uint32_t(n);
        }
        if (counts_[c] > 0) total += counts_[c] - 1;
    }
    const size_t bitmapBytes = size_t((total + 7) / 8);
    if (total > LongestRecord / ElementSize || in.size() < bitmapBytes) return false;
    const std::string_view bitmap = in.substr(0, bitmapBytes);
    in.remove_prefix(bitmapBytes);
    size_t changedCount = 0;
    for (char b : bitmap) changedCount += size_t(__builtin_popcount(uint8_t(b)));
    if (in.size() < changedCount) return false;
    const std::string_view masks = in.substr(0, changedCount);
    in.remove_prefix(changedCount);
    // The elements as predicted (version 2: as they were), then the misses word by word over the
    // elements that have them.
    elements.resize(previous_.size());
    for (size_t c = 0; c < previous_.size(); ++c) {
        std::string &now = elements[c];
        if (counts_[c] == 0) {
            now.clear();
            continue;
        }
        const size_t bytes = (counts_[c] - 1) * ElementSize;
        now.resize(bytes);  // (sized first: summable() reads the sizes of this frame)
    }
    for (size_t c = 0; c < previous_.size(); ++c) {
        std::string &now = elements[c];
        if (counts_[c] == 0) continue;
        summed_[c] = version >= 3 && summable(c, elements);
        against_[c] = version >= 3 ? known(c, now.size()) : previous_[c].size() == now.size();
        if (!against_[c]) now.assign(now.size(), '\0');
        else if (version >= 3) predict(c, now);
        else now = previous_[c];
        // A word to be the sum of the others takes its miss first, the sum once they are known.
        if (summed_[c])
            for (size_t i = 0; i < now.size() / 8; ++i)
                if (int8_t(sumScores_[c][i]) > 0) std::memset(now.data() + 8 * i, 0, 8);
        // So does a word in proportion to a lower one: its guess once the lower word is known.
        uint64_t guess;
        if (version >= 3 && ratios_ && against_[c] && !summed_[c])
            for (size_t i = 0; i < now.size() / 8; ++i)
                if (int8_t(ratioScores_[c][i]) > 0 && ratioGuess(c, now, i, guess)) std::memset(now.data() + 8 * i, 0, 8);
    }
    for (char m : masks)
        if (m == 0) return false;
    for (size_t w = 0; w < ElementWords; ++w) {
        size_t index = 0, changed = 0;
        for (size_t c = 0; c < previous_.size(); ++c) {
            if (counts_[c] == 0) continue;
            std::string &now = elements[c];
            if (version >= 3 && ratios_ && against_[c] && !summed_[c])
                for (size_t e = 0; e + 1 < counts_[c]; ++e) {
                    // (the lower words are whole: their misses came in the passes before)
                    const size_t i = e * ElementWords + w;
                    uint64_t guess;
                    if (int8_t(ratioScores_[c][i]) <= 0 || !ratioGuess(c, now, i, guess)) continue;
                    const uint64_t word = wordAt(now, i) + guess;
                    std::memcpy(now.data() + 8 * i, &word, 8);
                }
            for (size_t e = 0; e + 1 < counts_[c]; ++e, ++index) {
                if (!(uint8_t(bitmap[index / 8]) & (1u << (index % 8)))) continue;
                const uint8_t mask = uint8_t(masks[changed++]);
                if (!(mask & (1u << w))) continue;
                uint64_t delta;
                if (!getVarint(in, delta)) return false;
                const uint64_t word = wordAt(now, e * ElementWords + w) + uint64_t(unzigzag(delta));
                std::memcpy(now.data() + 8 * (e * ElementWords + w), &word, 8);
            }
        }
    }
    if (version >= 3)
        for (size_t c = 0; c < previous_.size(); ++c) {
            if (counts_[c] == 0) {
                previous_[c].clear();
                continue;
            }
            if (summed_[c]) {
                // (a family's first channel comes before the others: their last words are still here)
                sumOf(c, elements, sum_);
                std::string &now = elements[c];
                for (size_t i = 0; i < now.size() / 8; ++i) {
                    if (int8_t(sumScores_[c][i]) <= 0) continue;
                    const uint64_t word = wordAt(now, i) + wordAt(sum_, i);
                    std::memcpy(now.data() + 8 * i, &word, 8);
                }
            }
            learn(c, elements[c], summed_[c] ? &sum_ : nullptr);
        }
    else
        for (size_t c = 0; c < previous_.size(); ++c)
            if (counts_[c] != 0) previous_[c] = elements[c];  // (an absent channel keeps its last frame, as the writer of version 2 did)
    return in.empty();
}

}  // namespace korvane::store
