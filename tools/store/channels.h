// What a recording keeps of a channel, and the aggregates made of it again: a recorded channel
// set becomes the same channel records a live selection has, and a recorded frame a sample
// aggregate of them, so that readings read the past as they read the present.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/Korvane.h"
#include "vyl/Vyl.h"

namespace korvane::store {

struct RecordedChannel {
    int64_t driverID = 0, channelID = 0;
    uint64_t channelType = 0;
    vyl::Ref<VylStringRef> driverName, channelName, group, subgroup;  // name, group, subgroup: may be null
    vyl::Ref<VylDictionaryRef> info;                                  // may be null
};

// The channels of an aggregate (a selection or a sample of one), in walk order.
std::vector<RecordedChannel> channelsOf(VylDictionaryRef aggregate);

// The raw elements of a sample's channels, by the order of `channels`: empty for a channel the
// sample does not hold.
void elementsOf(VylDictionaryRef sample, const std::vector<RecordedChannel> &channels,
                std::vector<std::string> &elements);

// A new aggregate of the channels (the caller releases it), or null when it cannot be made.
VylMutableDictionaryRef aggregateOf(const std::vector<RecordedChannel> &channels);
// A new sample aggregate: the channels whose elements are not empty, each carrying them under
// "RawElements"; null when it cannot be made.
VylMutableDictionaryRef sampleOf(const std::vector<RecordedChannel> &channels, const std::vector<std::string> &elements);

// Each channel's family, for the frames' predictions: channels of one driver and one channel type
// (a host's total and its CPUs', a disk's counters) share a number.
std::vector<uint32_t> familiesOf(const std::vector<RecordedChannel> &channels);

// Each channel's driver and channel ID, and for each channel of `now` its index in `before` (-1
// where it is new): what a frame codec carries across a change of the set.
std::vector<std::pair<int64_t, int64_t>> idsOf(const std::vector<RecordedChannel> &channels);
std::vector<int64_t> carriedFrom(const std::vector<std::pair<int64_t, int64_t>> &before,
                                 const std::vector<RecordedChannel> &now);

// The channel set as bytes, and back (false when the bytes do not hold one).
void putChannelSet(std::string &out, const std::vector<RecordedChannel> &channels);
bool takeChannelSet(std::string_view in, std::vector<RecordedChannel> &channels);

}  // namespace korvane::store
