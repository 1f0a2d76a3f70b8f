#include "store/frames.h"

#include <cstring>

#include "store/encoding.h"
#include "store/format.h"

namespace korvane::store {

namespace {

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

void FrameCodec::reset(size_t channels) {
    previous_.assign(channels, std::string());
    counts_.assign(channels, 0);
    last_ = FrameTimes{};
}

void FrameCodec::encode(std::string &out, const FrameTimes &times, const std::vector<std::string> &elements) {
    putVarint(out, zigzag(times.wallNanos - last_.wallNanos));
    putVarint(out, zigzag(times.monotonicNanos - last_.monotonicNanos));
    last_ = times;
    if (previous_.size() < elements.size()) {
        previous_.resize(elements.size());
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
    // Which elements changed, the words that changed in each, the changes.
    bitmap_.clear();
    masks_.clear();
    for (std::string &v : values_) v.clear();
    size_t index = 0;
    for (size_t c = 0; c < elements.size(); ++c) {
        if (counts_[c] == 0) continue;
        const std::string &now = elements[c];
        std::string &before = previous_[c];
        const bool against = before.size() == now.size();
        for (size_t e = 0; e < counts_[c] - 1; ++e, ++index) {
            if (index % 8 == 0) bitmap_.push_back(0);
            uint8_t changed = 0;
            for (size_t w = 0; w < ElementWords; ++w) {
                const size_t i = e * ElementWords + w;
                const uint64_t word = wordAt(now, i), was = against ? wordAt(before, i) : 0;
                if (word == was) continue;
                changed |= uint8_t(1u << w);
                putVarint(values_[w], zigzag(int64_t(word - was)));
            }
            if (changed == 0) continue;
            bitmap_.back() = char(uint8_t(bitmap_.back()) | (1u << (index % 8)));
            masks_.push_back(char(changed));
        }
        before = now;
    }
    out += bitmap_;
    out += masks_;
    // The changes word by word: alike figures (all the value words 0, then 1, ...) side by side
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
    times.wallNanos = last_.wallNanos + unzigzag(wall);
    times.monotonicNanos = last_.monotonicNanos + unzigzag(monotonic);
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
    // The elements as they were, then the changes word by word over the elements that have them.
    elements.resize(previous_.size());
    for (size_t c = 0; c < previous_.size(); ++c) {
        std::string &now = elements[c];
        if (counts_[c] == 0) {
            now.clear();
            continue;
        }
        const size_t bytes = (counts_[c] - 1) * ElementSize;
        if (previous_[c].size() == bytes) now = previous_[c];
        else now.assign(bytes, '\0');
    }
    for (char m : masks)
        if (m == 0) return false;
    for (size_t w = 0; w < ElementWords; ++w) {
        size_t index = 0, changed = 0;
        for (size_t c = 0; c < previous_.size(); ++c) {
            if (counts_[c] == 0) continue;
            std::string &now = elements[c];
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
    for (size_t c = 0; c < previous_.size(); ++c) previous_[c] = elements[c];
    return in.empty();
}

}  // namespace korvane::store
