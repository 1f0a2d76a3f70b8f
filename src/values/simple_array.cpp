// Values of simple and array samples.
#include "values/sample_values.h"

using namespace korvane;

int64_t KorvaneSimpleGetIntegerValue(VylDictionaryRef sample, uint64_t *unit) noexcept {
    if (!sample) return NoValue;
    uint16_t count = 0;
    const uint8_t *elements = getRawElements(sample, &count, KorvaneFormatSimple);
    // Any count but one is refused, and *unit is then left unwritten.
    if (!elements || count != 1) return NoValue;
    const int64_t value = loadWord(elements + ElementWord0);
    if (unit) *unit = KorvaneChannelGetUnit(sample);
    return value;
}

int32_t KorvaneArrayGetValueCount(VylDictionaryRef sample) noexcept {
    uint16_t count = 0;
    if (!sample || !getRawElements(sample, &count, KorvaneFormatArray)) return -1;
    // Counts words, not elements: each element carries four, so 3 elements give 12, including any
    // unused words in the last.
    return static_cast<int32_t>(count) * 4;
}

int64_t KorvaneArrayGetValueAtIndex(VylDictionaryRef sample, int32_t index) noexcept {
    if (index < 0 || !sample) return NoValue;
    uint16_t count = 0;
    const uint8_t *elements = getRawElements(sample, &count, KorvaneFormatArray);
    if (!elements) return NoValue;
    // The flat index splits into an element and a word within it: index 6 is word 2 of element 1.
    // With two elements, index 8 gives element 2 and is refused below.
    const uint32_t element = static_cast<uint32_t>(index) / 4;
    const uint32_t word = static_cast<uint32_t>(index) % 4;
    if (element >= count) return NoValue;
    return loadWord(elements + element * ElementSize + ElementWord0 + word * sizeof(int64_t));
}
