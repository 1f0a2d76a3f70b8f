// The state table of state samples: IDs, transitions, residencies, duty cycles, current state.
#include <bit>

#include "values/sample_values.h"

using namespace korvane;

namespace {

// The channel type word of a record when it is readable and of the state format.
bool stateType(VylDictionaryRef channel, uint64_t *type) noexcept {
    return channel && getChannelType(channel, type) == StatusOK &&
           typeFormat(*type) == KorvaneFormatState;
}

const uint8_t *consistentStates(VylDictionaryRef sample, uint16_t *count) noexcept {
    return getConsistentElements(sample, KorvaneFormatState, count);
}

constexpr size_t StateIDWord = kQelStateID;
constexpr size_t ResidencyWord = kQelStateResidency;

uint64_t residency(const uint8_t *elements, uint32_t index) noexcept {
    return static_cast<uint64_t>(loadWord(elements + index * ElementSize + ResidencyWord));
}

}  // namespace

int32_t KorvaneStateGetCount(VylDictionaryRef channel) noexcept {
    uint64_t type = 0;
    if (!stateType(channel, &type)) return -1;
    return typeElementCount(type);
}

namespace korvane {

int32_t _getStateValues(VylDictionaryRef sample, int32_t index, int64_t values[4]) noexcept {
    return getElementValues(sample, KorvaneFormatState, index, values);
}

}  // namespace korvane

int64_t KorvaneStateGetIDForIndex(VylDictionaryRef sample, int32_t index) noexcept {
    int64_t values[4];
    return _getStateValues(sample, index, values) == StatusOK ? values[0] : NoValue;
}

int64_t KorvaneStateGetInTransitions(VylDictionaryRef sample, int32_t index) noexcept {
    int64_t values[4];
    return _getStateValues(sample, index, values) == StatusOK ? values[1] : NoValue;
}

int64_t KorvaneStateGetResidency(VylDictionaryRef sample, int32_t index) noexcept {
    int64_t values[4];
    return _getStateValues(sample, index, values) == StatusOK ? values[2] : NoValue;
}

int32_t KorvaneStateGetIndexForID(VylDictionaryRef sample, int64_t id) noexcept {
    const int32_t count = KorvaneStateGetCount(sample);
    if (count < 0) return -1;
    // Either every state reads (the elements agree with the type word) or none does, and then
    // each one counts as having the ID NoValue.
    uint16_t present = 0;
    const uint8_t *elements = consistentStates(sample, &present);
    for (int32_t index = count - 1; index >= 0; --index) {
        const int64_t stateID =
            elements ? loadWord(elements + static_cast<size_t>(index) * ElementSize + StateIDWord)
                     : NoValue;
        if (stateID == id) return index;
    }
    return -1;
}

double KorvaneStateGetDutyCycle(VylDictionaryRef sample, int32_t index) noexcept {
    constexpr double NaN = std::bit_cast<double>(0x7FF8000000000000ull);
    // Reading every state succeeds exactly when the elements agree with a state type word, so
    // one check stands for all of them; such elements are never fewer than one.
    uint16_t count = 0;
    const uint8_t *elements = consistentStates(sample, &count);
    if (!elements) return NaN;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += residency(elements, i);
    if (total == 0) return NaN;
    if (index < 0 || index >= count) return NaN;
    return static_cast<double>(residency(elements, static_cast<uint32_t>(index))) /
           static_cast<double>(total);
}

int32_t KorvaneStateGetCurrent(VylDictionaryRef sample) noexcept {
    uint16_t count = 0;
    const uint8_t *elements = consistentStates(sample, &count);
    if (!elements || count == 0) return -1;
    uint64_t best = 0;
    int32_t current = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t stamp = static_cast<uint64_t>(loadWord(elements + i * ElementSize + ElementStamp));
        if (stamp > best) {
            best = stamp;
            current = static_cast<int32_t>(i);
        }
    }
    return current;
}
