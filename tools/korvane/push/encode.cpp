// The remote write request: series keyed by their exposition text, so that a series met in
// several frames (and several plans) is one TimeSeries with its samples in order.
#include "push/encode.h"

#include <snappy.h>

#include <algorithm>
#include <cmath>
#include <deque>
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

void setLabels(prometheus::TimeSeries &series, std::string_view name, const LabelPairs &labels,
               const LabelPairs &external) {
    std::vector<View> all;
    all.reserve(labels.size() + external.size() + 1);
    all.emplace_back("__name__", name);
    for (const auto &[k, v] : labels) all.emplace_back(k, v);
    for (const auto &[k, v] : external)
        if (std::none_of(labels.begin(), labels.end(), [&k = k](const auto &l) { return l.first == k; }))
            all.emplace_back(k, v);
    std::sort(all.begin(), all.end(), [](const View &a, const View &b) { return a.first < b.first; });
    for (const auto &[k, v] : all) {
        prometheus::Label *label = series.add_labels();
        label->set_name(k.data(), k.size());
        label->set_value(v.data(), v.size());
    }
}

}  // namespace

void Encoder::encode(const std::vector<const Frame *> &frames, std::string &out) const {
    prometheus::WriteRequest request;
    std::unordered_map<std::string_view, prometheus::TimeSeries *> index;
    std::deque<std::string> ownKeys;  // the keys of the own series, kept for the index
    const auto sample = [](prometheus::TimeSeries *series, double value, int64_t millis) {
        prometheus::Sample *s = series->add_samples();
        s->set_value(value);
        s->set_timestamp(millis);
    };
    for (const Frame *frame : frames) {
        // Milliseconds, rounded down also before 1970.
        const int64_t millis = frame->wallNanos / 1000000 - (frame->wallNanos % 1000000 < 0 ? 1 : 0);
        if (frame->plan != nullptr && frame->values.size() == frame->plan->valueCount()) {
            for (const korvane_serve::Family &family : frame->plan->families()) {
                for (const korvane_serve::Series &s : family.series) {
                    const double value = frame->values[s.value];
                    if (std::isnan(value)) continue;
                    auto [at, fresh] = index.try_emplace(s.prefix, nullptr);
                    if (fresh) {
                        at->second = request.add_timeseries();
                        setLabels(*at->second, s.name, s.labels, external_);
                    }
                    sample(at->second, value, millis);
                }
            }
        }
        for (const OwnSeries &own : frame->own) {
            std::string key = own.name;
            for (const auto &[k, v] : own.labels) key += '\0' + k + '\0' + v;
            auto found = index.find(key);
            if (found == index.end()) {
                ownKeys.push_back(std::move(key));
                found = index.emplace(ownKeys.back(), request.add_timeseries()).first;
                setLabels(*found->second, own.name, own.labels, external_);
            }
            sample(found->second, own.value, millis);
        }
    }
    out.clear();
    if (!request.SerializeToString(&out)) throw std::bad_alloc();
}

void Encoder::compress(const std::string &in, std::string &out) {
    out.clear();
    snappy::Compress(in.data(), in.size(), &out);
}

}  // namespace korvane_push
