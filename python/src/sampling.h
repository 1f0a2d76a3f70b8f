// Subscriptions and the samples they take. The runtime values stay inside, each guarded by a
// lock, and readings are handed out as snapshots, so Python threads may share every object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "channel.h"
#include "readings/readings.h"

namespace korvane_py {

namespace readings = korvane::readings;

// Readings of every channel of a subscription, in the rows of its readings table.
struct Readout {
    std::vector<readings::Reading> rows;
    bool interval = false;
    double seconds = 0;
};

// Python objects kept for a subscription's rows (views.cpp); made and used with the GIL.
struct PythonKeys;

// What the samples of one subscription share: its channels and its readings table.
struct SubscriptionShared {
    std::vector<Channel> channels;
    std::vector<int64_t> channelOfRow;  // table row -> position in channels, or -1
    std::vector<std::string> baseUnits; // table row -> label of the unit its values are in
    std::vector<bool> whole;            // table row -> values are whole numbers in that unit
    std::vector<uint8_t> formats;       // table row -> its channel's format word (0 unknown)
    std::vector<bool> levels;           // table row -> its channel is a level
    std::mutex lock;                    // guards the table
    readings::Table table;
    std::shared_ptr<PythonKeys> pythonKeys;  // made on first use, with the GIL
};

class SampleData {
public:
    SampleData(std::shared_ptr<SubscriptionShared> shared, vyl::Ref<VylMutableDictionaryRef> samples, double time,
               double monotonic)
        : shared(std::move(shared)), time(time), monotonic(monotonic), samples_(std::move(samples)) {}

    const std::shared_ptr<SubscriptionShared> shared;
    const double time;       // seconds since the epoch
    const double monotonic;  // seconds on the monotonic clock

    // The sample's own readings (totals and levels), made on first use. Call without the GIL.
    std::shared_ptr<const Readout> readout();

    // The readings of the interval from `earlier` to `later`. Call without the GIL.
    friend std::shared_ptr<const Readout> readInterval(SampleData &earlier, SampleData &later);

private:
    std::mutex lock_;  // guards the records, whose getters store caches in them
    vyl::Ref<VylMutableDictionaryRef> samples_;
    std::shared_ptr<const Readout> readout_;
};

std::shared_ptr<const Readout> readInterval(SampleData &earlier, SampleData &later);

using Sample = std::shared_ptr<SampleData>;

// What the samples of `channels` share, with a readings table over `aggregate` (the channels'
// records, as subscribed or as recorded).
std::shared_ptr<SubscriptionShared> sharedOf(const std::vector<Channel> &channels, VylDictionaryRef aggregate);

class SubscriptionData {
public:
    // Subscribes to the channels. Call without the GIL; throws Failure.
    explicit SubscriptionData(const std::vector<Channel> &channels);

    // One sample of every subscribed channel. Call without the GIL; throws Failure.
    Sample sample();
    // Gives up the hub connection at once; later samples fail. Samples taken stay readable.
    void close();
    bool closed();

    const std::vector<Channel> &channels() const { return shared_->channels; }

private:
    std::shared_ptr<SubscriptionShared> shared_;
    std::mutex lock_;
    vyl::Ref<VylTypeRef> subscription_;
    vyl::Ref<VylMutableDictionaryRef> subscribed_;
};

using Subscription = std::shared_ptr<SubscriptionData>;

}  // namespace korvane_py
