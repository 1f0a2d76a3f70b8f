// korvane.history(): recorded samples read back from the history store, as Samples that behave
// like live ones (deltas, values, rows), through the same readings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sampling.h"
#include "store/reader.h"

namespace korvane_py {

namespace store = korvane::store;

struct HistoryOptions {
    std::string dir;
    std::optional<int64_t> from, to;  // wall-clock nanoseconds
    std::optional<std::string> group, subgroup;
    int64_t everyNanos = 0;  // 0: every recorded sample
};

class HistoryData {
public:
    // Opens the recording (the tier that has the span at the step asked). Call without the GIL.
    explicit HistoryData(HistoryOptions options);
    // The next recorded sample, or null at the end. Call without the GIL; throws Failure.
    Sample next();
    // What was found damaged so far, one line per file.
    std::vector<std::string> problems();
    const HistoryOptions &options() const noexcept { return options_; }

private:
    std::mutex lock_;
    HistoryOptions options_;
    store::Reader reader_;
    uint64_t serial_ = 0;
    std::shared_ptr<SubscriptionShared> shared_;
    store::FrameTimes shown_, last_;
    bool anyShown_ = false;
};

}  // namespace korvane_py
