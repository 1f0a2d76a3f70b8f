// What Python holds: samples, deltas and the per-channel values read from them.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sampling.h"

namespace korvane_py {

// A sample or the delta of two: its readings, made on first use for a sample, at once for a delta.
class View {
public:
    View(Sample later, Sample earlier);  // earlier null: a plain sample
    bool isDelta() const { return earlier_ != nullptr; }
    double time() const { return later_->time; }
    double monotonic() const { return later_->monotonic; }
    double interval() const { return isDelta() ? later_->monotonic - earlier_->monotonic : 0; }
    const Sample &sample() const { return later_; }
    SubscriptionShared &shared() const { return *later_->shared; }
    // The readings; the GIL is released while they are made.
    const std::shared_ptr<const Readout> &readout();
    // The rows of the channels read, and a row by channel path (or else name) or by IDs; -1
    // when none. Kept with the view once made. Call with the GIL.
    const std::vector<size_t> &rows();
    int64_t find(const std::string &key);
    int64_t find(int64_t driverID, int64_t channelID);

private:
    Sample later_, earlier_;
    std::shared_ptr<const Readout> readout_;
    bool indexed_ = false, mapped_ = false;
    std::vector<size_t> rows_;
    std::unordered_map<std::string, size_t> byPath_, byName_;
};

// The two kinds Python tells apart.
struct SampleView : View {
    explicit SampleView(Sample sample) : View(std::move(sample), nullptr) {}
};
struct DeltaView : View {
    DeltaView(Sample later, Sample earlier) : View(std::move(later), std::move(earlier)) {}
};

// One channel's reading in a view.
struct ValueRef {
    std::shared_ptr<View> view;
    std::shared_ptr<const Readout> readout;
    size_t row;

    const readings::Reading &reading() const { return readout->rows[row]; }
    const Channel &channel() const {
        return view->shared().channels[static_cast<size_t>(view->shared().channelOfRow[row])];
    }
    const std::string &baseUnit() const { return view->shared().baseUnits[row]; }
    bool whole() const { return view->shared().whole[row]; }
    bool interval() const { return readout->interval; }
    bool counter() const { return !view->shared().levels[row]; }
    uint8_t format() const;

    pybind11::object value() const;
    pybind11::object valueIn(const std::string &unit) const;
    pybind11::object rate() const;
    pybind11::object rateIn(const std::string &unit) const;
    pybind11::object percentile(double percent) const;
    pybind11::object maxBucket() const;
    pybind11::dict toDict() const;
    void appendRows(pybind11::list &rows, const pybind11::object &time) const;
    std::string repr() const;
};

// Every row of the view whose channel was read, in the readings' order.
std::vector<ValueRef> valuesOf(const std::shared_ptr<View> &view);
// {channel path: value} of every such row.
pybind11::dict valuesDict(const std::shared_ptr<View> &view);

// The Python form of a channel's attributes.
pybind11::dict channelDict(const Channel &channel);

}  // namespace korvane_py
