// Frames from samples: a sample aggregate read through readings (totals and levels, as korvane
// serve exposes them) and mapped by the exposition's plan, made again when the channels' shape
// changes. Live samplings and recorded ones go through the same maker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "push/encode.h"
#include "readings/readings.h"

namespace korvane_push {

class FrameMaker {
public:
    // The channels the next samples hold: a copy of a sampler's table, or an aggregate of
    // channel records (a recorded channel set). Throws std::bad_alloc.
    void channels(const korvane::readings::Table &table);
    void channels(VylDictionaryRef aggregate);
    bool ready() const noexcept { return table_ != nullptr; }

    // The frame of one sample aggregate taken at wallNanos. Throws std::bad_alloc.
    Frame make(VylDictionaryRef sample, int64_t wallNanos);

private:
    std::unique_ptr<korvane::readings::Table> table_;
    std::shared_ptr<const korvane_serve::Plan> plan_;
};

// The frames of a recording directory after `afterNanos` and before `beforeNanos`, oldest first,
// each handed to `each` until it returns false: the backlog of korvane record --push.
void readRecorded(const std::string &dir, int64_t afterNanos, int64_t beforeNanos,
                  const std::function<bool(Frame &&)> &each);

}  // namespace korvane_push
