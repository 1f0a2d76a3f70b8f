// Finding channels and describing chosen ones to the library again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "readings/selection.h"

namespace korvane_py {

// The filters of korvane.channels(): the readings' selection, the command's rule.
using Filters = korvane::readings::Selection;

// Every channel that the filters keep, in the library's order; state channels carry their state
// names. Runs without the GIL; throws Failure.
std::vector<Channel> discover(const Filters &filters);

// A new aggregate of exactly these channels, each described afresh so that nothing is shared
// with another aggregate. Throws Failure.
vyl::Ref<VylMutableDictionaryRef> aggregateOf(const std::vector<Channel> &channels);

}  // namespace korvane_py
