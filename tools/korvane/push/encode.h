// What korvane push sends: the frames of samplings (the values of the exposition's plan, and the
// pusher's own series) encoded as a remote write request and compressed as a snappy block.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "serve/exposition.h"

namespace korvane_push {

using korvane_serve::LabelPairs;

// One of the pusher's own series and its value at a sampling.
struct OwnSeries {
    std::string name;
    LabelPairs labels;
    double value = 0;
};

// One sampling: every series of the plan with a value, at one wall-clock time.
struct Frame {
    int64_t wallNanos = 0;
    std::shared_ptr<const korvane_serve::Plan> plan;  // null: the own series only
    std::vector<double> values;                       // by the plan's value indexes; NaN: none
    std::vector<OwnSeries> own;
    uint32_t samples = 0;  // the values that are not NaN, and the own series
};

// Counts the frame's samples into `samples`.
void countSamples(Frame &frame);

class Encoder {
public:
    // `external`: labels added to every series that does not have a label of that name.
    explicit Encoder(LabelPairs external = {}) : external_(std::move(external)) {}

    // The WriteRequest of the frames, serialized: one TimeSeries per distinct name and labels,
    // its labels sorted by name (__name__ among them), its samples in the frames' order (which
    // is their time order). Throws std::bad_alloc. Not for two threads at once (it keeps the
    // labels of the plans it met).
    void encode(const std::vector<const Frame *> &frames, std::string &out);

    // A snappy block (the framing remote write uses, not the stream format).
    static void compress(const std::string &in, std::string &out);

private:
    // The serialized labels of a plan's series, in family and series order, made once a plan.
    const std::vector<std::string> &labelsOf(const std::shared_ptr<const korvane_serve::Plan> &plan);
    std::string serializedLabels(std::string_view name, const LabelPairs &labels) const;

    LabelPairs external_;
    std::map<const korvane_serve::Plan *, std::pair<std::shared_ptr<const korvane_serve::Plan>, std::vector<std::string>>> labels_;
};

}  // namespace korvane_push
