// The remote write request. Each series' labels are serialized once per plan (by the protocol's
// generated messages); a request is then those bytes and its samples, framed as the
// WriteRequest's fields: series keyed by their exposition text, so that a series met in several
// frames (and several plans) is one TimeSeries with its samples in order.
#include "push/encode.h"

#include <snappy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "remote.pb.h"

namespace korvane_push {

void countSamples(Frame &frame) {
    // By series, not by values: a histogram's +Inf bucket and its count share one value.
    uint32_t n = uint32_t(frame.own.size());
    if (frame.plan != nullptr && frame.values.size() == frame.plan->valueCount())
        for (const korvane_serve::Family &family : frame.plan->families())
            for (const korvane_serve::Series &s : family.series)
                if (!std::isnan(frame.values[s.value])) ++n;
    frame.samples = n;
}

namespace {

using View = std::pair<std::string_view, std::string_view>;

// Wire format: field numbers and types of remote.proto.
constexpr char WriteRequestTimeseries = 0x0a;  // 1, length-delimited
constexpr char TimeSeriesSamples = 0x12;       // 2, length-delimited
constexpr char SampleValue = 0x09;             // 1, 64-bit
constexpr char SampleTimestamp = 0x10;         // 2, varint

void putVarint(std::string &out, uint64_t v) {
    while (v >= 0x80) {
        out += char(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out += char(v);
}

void putSample(std::string &out, double value, int64_t millis) {
    char sample[1 + 8 + 1 + 10];
    size_t n = 0;
    sample[n++] = SampleValue;
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    for (int i = 0; i < 8; ++i) sample[n++] = char(uint8_t(bits >> (8 * i)));  // little-endian
    sample[n++] = SampleTimestamp;
    for (uint64_t v = uint64_t(millis); ; v >>= 7) {
        if (v < 0x80) {
            sample[n++] = char(v);
            break;
        }
        sample[n++] = char(uint8_t(v) | 0x80);
    }
    out += TimeSeriesSamples;
    out += char(n);
    out.append(sample, n);
}

}  // namespace

std::string Encoder::serializedLabels(std::string_view name, const LabelPairs &labels) const {
    std::vector<View> all;
    all.reserve(labels.size() + external_.size() + 1);
    all.emplace_back("__name__", name);
    for (const auto &[k, v] : labels) all.emplace_back(k, v);
    for (const auto &[k, v] : external_)
        if (std::none_of(labels.begin(), labels.end(), [&k = k](const auto &l) { return l.first == k; }))
            all.emplace_back(k, v);
    std::sort(all.begin(), all.end(), [](const View &a, const View &b) { return a.first < b.first; });
    prometheus::TimeSeries series;
    for (const auto &[k, v] : all) {
        prometheus::Label *label = series.add_labels();
        label->set_name(k.data(), k.size());
        label->set_value(v.data(), v.size());
    }
    std::string out;
    if (!series.SerializeToString(&out)) throw std::bad_alloc();
    return out;
}

const std::vector<std::string> &Encoder::labelsOf(const std::shared_ptr<const korvane_serve::Plan> &plan) {
    auto found = labels_.find(plan.get());
    if (found != labels_.end()) return found->second.second;
    // The plans of a few batches back are enough: a plan changes when the channels do.
    if (labels_.size() >= 4) labels_.clear();
    std::vector<std::string> made;
    for (const korvane_serve::Family &family : plan->families())
        for (const korvane_serve::Series &s : family.series) made.push_back(serializedLabels(s.name, s.labels));
    return labels_.emplace(plan.get(), std::make_pair(plan, std::move(made))).first->second.second;
}

void Encoder::encode(const std::vector<const Frame *> &frames, std::string &out) {
    // The series met, in order of first meeting, and every sample as (series, value, time) in
    // frame order; a counting sort by series then keeps each series' samples in time order.
    struct Point {
        uint32_t series;
        double value;
        int64_t millis;
    };
    constexpr uint32_t None = UINT32_MAX;
    std::vector<const std::string *> series;
    std::vector<Point> points;
    // The first plan's series by their index; a second plan's through their texts.
    const korvane_serve::Plan *first = nullptr;
    std::vector<uint32_t> firstSlots;
    std::unordered_map<std::string_view, uint32_t> index;
    bool mapped = false;
    std::vector<std::string> ownLabels, ownKeys;  // of the own series, which change between frames
    size_t ownCount = 0;
    for (const Frame *frame : frames) ownCount += frame->own.size();
    ownLabels.reserve(ownCount);
    ownKeys.reserve(ownCount);
    const auto mapFirst = [&] {
        if (mapped || first == nullptr) return;
        size_t at = 0;
        for (const korvane_serve::Family &family : first->families())
            for (const korvane_serve::Series &s : family.series) {
                if (firstSlots[at] != None) index.emplace(s.prefix, firstSlots[at]);
                ++at;
            }
        mapped = true;
    };
    for (const Frame *frame : frames) {
        // Milliseconds, rounded down also before 1970.
        const int64_t millis = frame->wallNanos / 1000000 - (frame->wallNanos % 1000000 < 0 ? 1 : 0);
        const korvane_serve::Plan *plan = frame->plan.get();
        if (plan != nullptr && frame->values.size() == plan->valueCount()) {
            const std::vector<std::string> &labels = labelsOf(frame->plan);
            if (first == nullptr) {
                first = plan;
                firstSlots.assign(labels.size(), None);
                points.reserve(labels.size() * frames.size() + ownCount);
            }
            if (plan != first) mapFirst();
            uint32_t at = 0;
            for (const korvane_serve::Family &family : plan->families()) {
                for (const korvane_serve::Series &s : family.series) {
                    const uint32_t i = at++;
                    const double value = frame->values[s.value];
                    if (std::isnan(value)) continue;
                    uint32_t slot;
                    if (plan == first) {
                        slot = firstSlots[i];
                        if (slot == None) {
                            slot = firstSlots[i] = uint32_t(series.size());
                            series.push_back(&labels[i]);
                            if (mapped) index.emplace(s.prefix, slot);
                        }
                    } else {
                        auto [found, fresh] = index.try_emplace(s.prefix, uint32_t(series.size()));
                        if (fresh) series.push_back(&labels[i]);
                        slot = found->second;
                    }
                    points.push_back({slot, value, millis});
                }
            }
        }
        for (const OwnSeries &own : frame->own) {
            std::string key = own.name;
            for (const auto &[k, v] : own.labels) key += '\0' + k + '\0' + v;
            auto found = index.find(key);
            if (found == index.end()) {
                ownKeys.push_back(std::move(key));
                ownLabels.push_back(serializedLabels(own.name, own.labels));
                found = index.emplace(ownKeys.back(), uint32_t(series.size())).first;
                series.push_back(&ownLabels.back());
            }
            points.push_back({found->second, own.value, millis});
        }
    }
    std::vector<uint32_t> starts(series.size() + 1, 0);
    for (const Point &p : points) ++starts[p.series + 1];
    for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    std::vector<Point> sorted(points.size());
    {
        std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
        for (const Point &p : points) sorted[next[p.series]++] = p;
    }
    out.clear();
    out.reserve(points.size() * 24 + series.size() * 64);
    std::string samples;
    for (size_t s = 0; s < series.size(); ++s) {
        samples.clear();
        for (uint32_t i = starts[s]; i < starts[s + 1]; ++i) putSample(samples, sorted[i].value, sorted[i].millis);
        out += WriteRequestTimeseries;
        putVarint(out, series[s]->size() + samples.size());
        out += *series[s];
        out += samples;
    }
}

void Encoder::compress(const std::string &in, std::string &out) {
    out.clear();
    snappy::Compress(in.data(), in.size(), &out);
}

}  // namespace korvane_push
