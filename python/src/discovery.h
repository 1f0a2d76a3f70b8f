// Finding channels and describing chosen ones to the library again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channel.h"

namespace korvane_py {

struct Filters {
    std::optional<std::string> group, subgroup;
    std::optional<uint16_t> categories;  // kept when it shares a bit with the channel's
    std::optional<uint8_t> format;
    std::optional<std::string> unitLabel;  // the channel's unit label, exactly
    std::optional<uint64_t> unitWord;      // the channel's unit word, exactly
};

// Every channel that the filters keep, in the library's order; state channels carry their state
// names. Runs without the GIL; throws Failure.
std::vector<Channel> discover(const Filters &filters);

// A new aggregate of exactly these channels, each described afresh so that nothing is shared
// with another aggregate. Throws Failure.
vyl::Ref<VylMutableDictionaryRef> aggregateOf(const std::vector<Channel> &channels);

}  // namespace korvane_py
