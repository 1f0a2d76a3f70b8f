// Typed reading of samples (simple, array, state, histogram) and sample deltas.
#pragma once

#include <cstdint>

#include "channels/channels.h"
#include "units/units.h"

namespace korvane {

// The four value words of state `index`: state ID, in-transitions, residency, fourth word.
int32_t _getStateValues(VylDictionaryRef sample, int32_t index, int64_t values[4]) noexcept;
// The four value words of bucket `index`: hits, smallest, largest, sum.
int32_t _getHistogramValues(VylDictionaryRef sample, int32_t index, int64_t values[4]) noexcept;
// The elements of a state (format 2) or histogram (format 3) sample that is readable per element:
// its "RawElements" are of that format and as many as its type word, also of that format, says.
// Stores their number; null otherwise. Reading element i < count through it gives exactly what
// _getStateValues or _getHistogramValues give for i.
const uint8_t *getConsistentElements(VylDictionaryRef sample, int32_t format, uint16_t *count) noexcept;
// The four value words of element `index` of a consistent sample of `format`, or StatusError.
int32_t getElementValues(VylDictionaryRef sample, int32_t format, int32_t index, int64_t values[4]) noexcept;
// Fills delta's own elements with current minus previous; 0 or the failure value.
int32_t _compareSamples(VylDictionaryRef previous, VylDictionaryRef current,
                        VylMutableDictionaryRef delta, VylErrorRef *error) noexcept;

// What makeDeltaRecord did.
enum class DeltaRecord { Made, NotMade, NoMemory };
// The delta of two samples of one channel made in one step, for the usual pair: both hold
// elements of the current sample's format, as many as both type words say. Stores exactly what
// copyWithBlankElements of current with previous's elements followed by a successful
// _compareSamples gives (Made); NotMade, with nothing made, for any other pair, which takes
// those two steps (and their errors); NoMemory when the copy cannot be allocated. `type` is the
// current sample's channel type word.
DeltaRecord makeDeltaRecord(VylDictionaryRef previous, VylDictionaryRef current, uint64_t type,
                            VylMutableDictionaryRef *delta) noexcept;

}  // namespace korvane
