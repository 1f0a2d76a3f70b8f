// Raw sample elements: reading a sample's "RawElements" and giving a record its own copy.
#include <cstring>

#include "channels/channels.h"

namespace korvane {

namespace {

// The element count is a 16-bit field, so a longer buffer reads as the most it can say.
constexpr size_t MaxElementCount = kQelMaxElementCount;

}  // namespace

uint8_t *getRawElements(VylDictionaryRef sample, uint16_t *count, int32_t format) noexcept {
    if (!sample || !count) return nullptr;
    VylDataRef data = asData(VylDictionaryGetValue(sample, key::RawElements));
    if (!data) return nullptr;
    const VylIndex length = VylDataGetLength(data);
    if (length < static_cast<VylIndex>(ElementSize)) return nullptr;
    const uint8_t *bytes = VylDataGetBytePtr(data);
    if (!bytes || bytes[ElementChannelType] != static_cast<uint8_t>(format)) return nullptr;
    size_t elements = static_cast<size_t>(length) / ElementSize;
    if (elements > MaxElementCount) elements = MaxElementCount;
    *count = static_cast<uint16_t>(elements);
    // Only buffers the library made mutable (delta samples) are ever written through this.
    return const_cast<uint8_t *>(bytes);
}

namespace {

// Whether a buffer of elements reads as `format` (as getRawElements checks).
inline bool readsAs(const uint8_t *bytes, size_t length, uint8_t format) noexcept {
    return bytes && length >= ElementSize && bytes[ElementChannelType] == format;
}

// Sets the four value words of every element, also past the 16-bit count of a very long
// buffer, to NoValue.
void blank(uint8_t *bytes, size_t length) noexcept {
    const size_t total = length / ElementSize;
    for (size_t i = 0; i < total; ++i) {
        uint8_t *element = bytes + i * ElementSize;
        for (size_t word = ElementWord0; word < ElementSize; word += sizeof(int64_t))
            storeWord(element + word, NoValue);
    }
}

// Checks that a buffer reads as `format`, then blanks it.
bool blankElements(VylMutableDataRef elements, uint8_t format) noexcept {
    uint8_t *bytes = VylDataGetMutableBytePtr(elements);
    const size_t length = static_cast<size_t>(VylDataGetLength(elements));
    if (!readsAs(bytes, length, format)) return false;
    blank(bytes, length);
    return true;
}

}  // namespace

int32_t cloneElements(VylMutableDictionaryRef destination, VylDictionaryRef source,
                      uint32_t options) noexcept {
    if (!destination || !source) return StatusError;
    VylDataRef elements = asData(VylDictionaryGetValue(source, key::RawElements));
    if (!elements) return StatusError;
    Ref<VylMutableDataRef> copy(VylDataCreateMutableCopy(nullptr, 0, elements));
    if (!copy || !VylDictionarySetValue(destination, key::RawElements, copy.get())) return StatusError;
    // The elements must read as the destination's own format, read from the copy just stored;
    // when they do not, the copy stays stored.
    if ((options & 1u) && !blankElements(copy.get(), KorvaneChannelGetFormat(destination)))
        return StatusError;
    return StatusOK;
}

VylMutableDictionaryRef copyWithBlankElements(VylDictionaryRef record, const void *sourceElements,
                                              uint8_t format) noexcept {
    VylDataRef elements = asData(sourceElements);
    if (!elements) return nullptr;
    // The copy's elements are the source's bytes: they are checked before anything is made.
    const uint8_t *bytes = VylDataGetBytePtr(elements);
    const VylIndex length = VylDataGetLength(elements);
    if (!readsAs(bytes, static_cast<size_t>(length), format)) return nullptr;
    if (static_cast<size_t>(length) == ElementSize) {
        // One element, the usual run: blanked on the stack and copied in with the copy.
        uint8_t blanked[ElementSize];
        std::memcpy(blanked, bytes, ElementSize);
        blank(blanked, ElementSize);
        return VylDictionaryCreateMutableCopyWithMutableBytes(nullptr, 0, record, key::RawElements, blanked,
                                                              length, nullptr);
    }
    VylMutableDataRef own = nullptr;
    VylMutableDictionaryRef copy =
        VylDictionaryCreateMutableCopyWithMutableBytes(nullptr, 0, record, key::RawElements, bytes, length, &own);
    if (copy) blank(VylDataGetMutableBytePtr(own), static_cast<size_t>(length));
    return copy;
}

}  // namespace korvane
