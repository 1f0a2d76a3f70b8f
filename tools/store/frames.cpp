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
    last_ = FrameTimes{};
}

void FrameCodec::encode(std::string &out, const FrameTimes &times, const std::vector<std::string> &elements) {
    putVarint(out, zigzag(times.wallNanos - last_.wallNanos));
    putVarint(out, zigzag(times.monotonicNanos - last_.monotonicNanos));
    last_ = times;
    if (previous_.size() < elements.size()) previous_.resize(elements.size());
    for (size_t c = 0; c < elements.size(); ++c) {
        const std::string &now = elements[c];
        std::string &before = previous_[c];
        const size_t count = now.size() / ElementSize;
        if (now.empty() || now.size() % ElementSize != 0) {
            out.push_back(0);  // absent (or not whole elements: not kept)
            continue;
        }
        putVarint(out, count + 1);
        // Against the channel's last elements when it had as many, else against zeros.
        const bool same = before.size() == now.size();
        for (size_t e = 0; e < count; ++e) {
            const size_t mark = out.size();
            out.push_back(0);
            uint8_t changed = 0;
            for (size_t w = 0; w < ElementWords; ++w) {
                const size_t i = e * ElementWords + w;
                const uint64_t word = wordAt(now, i), was = same ? wordAt(before, i) : 0;
                if (word == was) continue;
                changed |= uint8_t(1u << w);
                putVarint(out, zigzag(int64_t(word - was)));
            }
            out[mark] = char(changed);
        }
        before = now;
    }
}

bool FrameCodec::decode(std::string_view in, FrameTimes &times, std::vector<std::string> &elements) {
    uint64_t wall, monotonic;
    if (!getVarint(in, wall) || !getVarint(in, monotonic)) return false;
    times.wallNanos = last_.wallNanos + unzigzag(wall);
    times.monotonicNanos = last_.monotonicNanos + unzigzag(monotonic);
    last_ = times;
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

}  // namespace korvane::store
