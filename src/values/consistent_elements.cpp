// The elements of a sample whose channel type word agrees with them: what the per-state and
// per-bucket readers require before they read any element.
#include "values/sample_values.h"

namespace korvane {

const uint8_t *getConsistentElements(VylDictionaryRef sample, int32_t format, uint16_t *count) noexcept {
    if (!sample || !count) return nullptr;
    uint16_t present = 0;
    const uint8_t *elements = getRawElements(sample, &present, format);
    if (!elements) return nullptr;
    uint64_t type = 0;
    if (getChannelType(sample, &type) != StatusOK || typeFormat(type) != static_cast<uint8_t>(format) ||
        typeElementCount(type) != present)
        return nullptr;
    *count = present;
    return elements;
}

int32_t getElementValues(VylDictionaryRef sample, int32_t format, int32_t index, int64_t values[4]) noexcept {
    uint16_t count = 0;
    const uint8_t *elements = getConsistentElements(sample, format, &count);
    if (!elements || index < 0 || index >= count) return StatusError;
    const uint8_t *element = elements + static_cast<size_t>(index) * ElementSize;
    for (size_t word = 0; word < 4; ++word)
        values[word] = loadWord(element + ElementWord0 + word * sizeof(int64_t));
    return StatusOK;
}

}  // namespace korvane
