// Strings: immutable strings with inline UTF-8 bytes, and mutable strings with a grown buffer.
#include <climits>

#include "vyl_internal.h"

namespace {

// The header struct comes first, so a pointer to base is also a pointer to the whole object, and
// code that reads plain strings reads this one unchanged. capacity also records ownership: while
// it is 0, base.bytes points at the shared gEmptyText, which must be neither resized nor freed.
struct MutableString {
    VylString base;
    VylIndex capacity;  // bytes of the owned buffer (NUL included); 0: no buffer yet
    VylIndex maxLength; // UTF-16 units; 0: no limit
};

// Shared text of mutable strings that have no buffer yet. It is never written: a first append of n
// >= 1 bytes needs at least 2, more than capacity 0, so appendBytes gets a real buffer before it
// stores a byte.
char gEmptyText[1] = {0};

bool isEncodingKnown(VylStringEncoding encoding) noexcept {
    return encoding == kVylStringEncodingUTF8 || encoding == kVylStringEncodingASCII;
}

bool isASCII(const char *bytes, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(bytes[i]) > 0x7F) return false;
    }
    return true;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const char *text, size_t n) noexcept {
    for (size_t i = 0; i < n;) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        // The remaining byte count is passed so that a sequence cut off at the end of the text
        // yields 0 and fails, instead of being read past the end.
        const VylIndex length = VylUTF8SequenceLength(text + i, VylIndex(n - i));
        if (length == 0) return false;
        i += size_t(length);
    }
    return true;
}

bool isValidIn(const char *bytes, size_t n, VylStringEncoding encoding) noexcept {
    if (encoding == kVylStringEncodingASCII) return isASCII(bytes, n);
    if (encoding == kVylStringEncodingUTF8) return isValidUTF8(bytes, n);
    // An encoding outside the two known ones rejects even empty text, so the create and append
    // calls fail on it.
    return false;
}

// UTF-16 units of UTF-8 text: one per lead byte, two for four-byte sequences.
VylIndex utf16Length(const char *text, size_t n) noexcept {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    VylIndex units = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        // Continuation bytes (10xxxxxx) add nothing. A lead byte of 0xF0 or more is counted here
        // and again below, for its surrogate pair: "a" plus a four-byte sequence is 5 bytes but 1
        // + 2 = 3 units.
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

MutableString *asMutable(VylMutableStringRef string) noexcept {
    const VylString *s = vyl::asString(string);
    if (!s || !vyl::isMutable(s)) return nullptr;
    // The cast relies on newMutable, which sets the mutable flag on a full MutableString block.
    return reinterpret_cast<MutableString *>(const_cast<VylString *>(s));
}

VylMutableStringRef newMutable(VylIndex maxLength) noexcept {
    if (maxLength < 0) return nullptr;
    auto *m = static_cast<MutableString *>(vyl::allocate(sizeof(MutableString)));
    if (!m) return nullptr;
    vyl::initHeader(m, kVylTypeIDString, kVylObjectFlagMutable);
    m->base.hash = 0;
    m->base.length = 0;
    m->base.bytes = gEmptyText;
    m->capacity = 0;
    m->maxLength = maxLength;
    return &m->base;
}

// Appends n bytes that the caller has already checked, or returns false with the string unchanged.
// The limit, the size and the allocation are all settled before a field is modified.
bool appendBytes(MutableString *m, const char *bytes, size_t n) noexcept {
    if (n == 0) return true;
    if (m->maxLength > 0 &&
        utf16Length(m->base.bytes, static_cast<size_t>(m->base.length)) + utf16Length(bytes, n) > m->maxLength)
        return false;
    size_t length = static_cast<size_t>(m->base.length);
    // Keeps length + n + 1 within VylIndex's positive range. The subtraction is done on the
    // constant's side so that the test itself cannot wrap.
    if (n > static_cast<size_t>(INTPTR_MAX) - length - 1) return false;
    size_t needed = length + n + 1;
    if (needed > static_cast<size_t>(m->capacity)) {
        // Doubling keeps repeated appends cheap, with a floor of 32 bytes. Holding 30 bytes in a
        // capacity of 32 and adding 5 needs 36, so the buffer becomes 64; a first append of 3
        // needs 4 and gets 32.
        size_t capacity = static_cast<size_t>(m->capacity) * 2;
        if (capacity < needed) capacity = needed;
        if (capacity < 32) capacity = 32;
        char *old = m->capacity ? const_cast<char *>(m->base.bytes) : nullptr;
        // The appended text may be this string's own buffer.
        bool self = old && bytes >= old && bytes < old + m->capacity;
        // Resizing may move the block and leave bytes dangling, so the position is kept as an
        // offset and rebuilt on the new block.
        size_t offset = self ? static_cast<size_t>(bytes - old) : 0;
        char *grown = static_cast<char *>(vyl::reallocate(old, capacity));
        if (!grown) return false;
        if (self) bytes = grown + offset;
        m->base.bytes = grown;
        m->capacity = static_cast<VylIndex>(capacity);
    }
    char *dst = const_cast<char *>(m->base.bytes);
    std::memmove(dst + length, bytes, n);
    dst[length + n] = '\0';
    m->base.length = static_cast<VylIndex>(length + n);
    return true;
}

}  // namespace

namespace vyl {

VylStringRef makeString(const char *bytes, size_t length) noexcept {
    // Leaves room for the struct and the NUL, so the sum passed to allocate cannot overflow.
    if (length > static_cast<size_t>(INTPTR_MAX) - sizeof(VylString) - 1) return nullptr;
    auto *s = static_cast<VylString *>(allocate(sizeof(VylString) + length + 1));
    if (!s) return nullptr;
    initHeader(s, kVylTypeIDString, 0);
    char *text = reinterpret_cast<char *>(s + 1);
    // Skipped for length 0, where bytes may be null.
    if (length) std::memcpy(text, bytes, length);
    text[length] = '\0';
    s->hash = 0;
    s->length = static_cast<VylIndex>(length);
    s->bytes = text;
    return s;
}

void finalizeString(VylString *s) noexcept {
    // Immutable text lies in the object's own block and goes with it; a separate buffer exists
    // only for a mutable string with a nonzero capacity.
    if (s->header.flags & kVylObjectFlagMutable) {
        auto *m = reinterpret_cast<MutableString *>(s);
        if (m->capacity) deallocate(const_cast<char *>(s->bytes));
    }
}

}  // namespace vyl

VylTypeID VylStringGetTypeID(void) noexcept { return kVylTypeIDString; }

// Returns the byte count of the well-formed sequence at the start of bytes, or 0 if it is
// malformed or truncated. The lead byte sets how many bytes must follow and the range allowed for
// the second: E2 82 AC needs 2 more and returns 3.
VylIndex VylUTF8SequenceLength(const void *bytes, VylIndex length) noexcept {
    if (bytes == nullptr || length <= 0) return 0;
    const auto *s = static_cast<const unsigned char *>(bytes);
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    VylIndex need;
    // Narrowing the second byte's range is enough to reject the bad forms: E0 80 would be
    // overlong, ED A0 a surrogate, F0 80 overlong, and F4 90 above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5
        // upwards.
        return 0;
    }
    // The length test must come first, since it guards the reads of s[1] and the later bytes.
    if (length - 1 < need || s[1] < lo || s[1] > hi) return 0;
    for (VylIndex k = 2; k <= need; ++k)
        if ((s[k] & 0xC0) != 0x80) return 0;
    return need + 1;
}

VylStringRef VylStringCreateWithCString(VylAllocatorRef, const char *cStr, VylStringEncoding encoding) noexcept {
    if (!cStr) return nullptr;
    size_t n = std::strlen(cStr);
    if (!isValidIn(cStr, n, encoding)) return nullptr;
    return vyl::makeString(cStr, n);
}

VylStringRef VylStringCreateWithBytes(VylAllocatorRef, const void *bytes, VylIndex length,
                                      VylStringEncoding encoding) noexcept {
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    const char *text = length ? static_cast<const char *>(bytes) : "";
    if (!isValidIn(text, static_cast<size_t>(length), encoding)) return nullptr;
    return vyl::makeString(text, static_cast<size_t>(length));
}

VylStringRef VylStringCreateCopy(VylAllocatorRef, VylStringRef string) noexcept {
    const VylString *s = vyl::asString(string);
    if (!s) return nullptr;
    // An immutable string is shared by adding a reference. A mutable one has its bytes copied, so
    // later appends don't show in the copy. Either way the caller releases the result once.
    if (!vyl::isMutable(s)) {
        vyl::retainValue(s);
        return s;
    }
    return vyl::makeString(s->bytes, static_cast<size_t>(s->length));
}

VylMutableStringRef VylStringCreateMutable(VylAllocatorRef, VylIndex maxLength) noexcept {
    return newMutable(maxLength);
}

VylMutableStringRef VylStringCreateMutableCopy(VylAllocatorRef, VylIndex maxLength, VylStringRef string) noexcept {
    const VylString *s = vyl::asString(string);
    if (!s) return nullptr;
    VylMutableStringRef copy = newMutable(maxLength);
    if (!copy) return nullptr;
    // Fails when the source exceeds maxLength or memory runs out; the half-made copy is then
    // released here, as the caller never sees it.
    if (!appendBytes(reinterpret_cast<MutableString *>(copy), s->bytes, static_cast<size_t>(s->length))) {
        vyl::releaseValue(copy);
        return nullptr;
    }
    return copy;
}

bool VylStringAppend(VylMutableStringRef string, VylStringRef appended) noexcept {
    MutableString *m = asMutable(string);
    const VylString *a = vyl::asString(appended);
    if (!m || !a) return false;
    return appendBytes(m, a->bytes, static_cast<size_t>(a->length));
}

bool VylStringAppendCString(VylMutableStringRef string, const char *cStr, VylStringEncoding encoding) noexcept {
    MutableString *m = asMutable(string);
    if (!m || !cStr) return false;
    size_t n = std::strlen(cStr);
    if (!isValidIn(cStr, n, encoding)) return false;
    return appendBytes(m, cStr, n);
}

VylIndex VylStringGetLength(VylStringRef string) noexcept {
    const VylString *s = vyl::asString(string);
    if (!s) return 0;
    // Counted afresh on every call, as the stored length is in bytes.
    return utf16Length(s->bytes, static_cast<size_t>(s->length));
}

VylIndex VylStringGetMaximumSizeForEncoding(VylIndex length, VylStringEncoding encoding) noexcept {
    if (length <= 0) return 0;
    if (encoding == kVylStringEncodingUTF8) {
        // One UTF-16 unit takes at most 3 bytes in UTF-8, since a four-byte sequence uses two
        // units. 10 units give 31 with the NUL. The bound keeps 3 * length + 1 from overflowing.
        if (length > (INTPTR_MAX - 1) / 3) return kVylNotFound;
        return 3 * length + 1;
    }
    if (encoding == kVylStringEncodingASCII) {
        if (length == INTPTR_MAX) return kVylNotFound;
        return length + 1;
    }
    return 0;
}

const char *VylStringGetCStringPtr(VylStringRef string, VylStringEncoding encoding) noexcept {
    const VylString *s = vyl::asString(string);
    // Mutable strings are refused because an append may move their buffer and leave the returned
    // pointer dangling.
    if (!s || vyl::isMutable(s) || !isEncodingKnown(encoding)) return nullptr;
    if (encoding == kVylStringEncodingASCII && !isASCII(s->bytes, static_cast<size_t>(s->length))) return nullptr;
    return s->bytes;
}

const char *VylStringGetUTF8Bytes(VylStringRef string, VylIndex *length) noexcept {
    const VylString *s = vyl::asString(string);
    if (length) *length = s ? s->length : 0;
    return s ? s->bytes : nullptr;  // every string keeps its text NUL-terminated
}

bool VylStringAppendFormatAndArguments(VylMutableStringRef string, VylStringRef format, va_list arguments) noexcept {
    MutableString *m = asMutable(string);
    const VylString *f = vyl::asString(format);
    if (!m || !f) return false;
    // Formatted first (into the buffer's inline room when the text is short), so that a failure
    // leaves the string as it was and an argument may be the string itself.
    vyl::TextBuffer text;
    va_list ap;
    // Formatting consumes the copy, so the caller's list stays where it was. The copy also has the
    // true va_list type, whereas a va_list parameter decays to a pointer where that type is an
    // array.
    va_copy(ap, arguments);
    const bool ok = vyl::formatInto(text, f->bytes, static_cast<size_t>(f->length), &ap);
    va_end(ap);
    return ok && appendBytes(m, text.data(), text.size());
}

bool VylStringAppendFormat(VylMutableStringRef string, VylStringRef format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    const bool ok = VylStringAppendFormatAndArguments(string, format, ap);
    va_end(ap);
    return ok;
}

bool VylStringGetCString(VylStringRef string, char *buffer, VylIndex bufferSize, VylStringEncoding encoding) noexcept {
    const VylString *s = vyl::asString(string);
    if (!s || !buffer || bufferSize <= 0 || !isEncodingKnown(encoding)) return false;
    size_t n = static_cast<size_t>(s->length);
    if (encoding == kVylStringEncodingASCII && !isASCII(s->bytes, n)) return false;
    // Equality fails too, as the NUL needs a byte: "abc" requires a bufferSize of 4. Text is never
    // truncated, and a false return leaves the buffer untouched.
    if (n >= static_cast<size_t>(bufferSize)) return false;
    std::memcpy(buffer, s->bytes, n);
    buffer[n] = '\0';
    return true;
}
