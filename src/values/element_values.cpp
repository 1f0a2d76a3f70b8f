// Every value word of a sample's elements in one call, for readers that read whole channels.
#include <cstring>

#include "values/sample_values.h"

using namespace korvane;

int32_t KorvaneSampleGetElementValues(VylDictionaryRef sample, uint8_t format, int64_t *values,
                                      int32_t capacity) noexcept {
    if (!sample || capacity < 0 || (capacity > 0 && !values)) return -1;
    uint16_t count = 0;
    const uint8_t *elements = nullptr;
    switch (format) {
        case KorvaneFormatSimple:
        case KorvaneFormatArray:
            // As the simple and array getters read them: by the elements' own format.
            elements = getRawElements(sample, &count, format);
            if (elements && format == KorvaneFormatSimple && count != 1) elements = nullptr;
            break;
        case KorvaneFormatState:
        case KorvaneFormatHistogram:
            // As the per-state and per-bucket getters read them: only when the type word agrees.
            elements = getConsistentElements(sample, format, &count);
            break;
        default: return -1;
    }
    if (!elements) return -1;
    const int32_t stored = count < capacity ? count : capacity;
    for (int32_t i = 0; i < stored; ++i) {
        const uint8_t *element = elements + static_cast<size_t>(i) * ElementSize;
        for (size_t word = 0; word < 4; ++word)
            values[static_cast<size_t>(i) * 4 + word] = loadWord(element + ElementWord0 + word * sizeof(int64_t));
    }
    return count;
}
