// The text of values: descriptions, %@ and VylShow.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vyl_internal.h"

namespace {

// Bounds the recursion of appendDescription, so even a container that holds itself comes to an
// end. Depth 32 is still written out; a non-null value at depth 33 becomes "...".
constexpr int kMaxDepth = 32;
constexpr VylIndex kDataBytesShown = 64;

void appendDataDescription(vyl::TextBuffer &out, const VylData *d) noexcept {
    static const char kHex[] = "0123456789abcdef";
    VylIndex shown = d->length < kDataBytesShown ? d->length : kDataBytesShown;
    // Two digits per byte, plus 5 for the brackets and the possible "...": at most 133 characters.
    // The bytes 01 ab ff come out as <01abff>.
    if (!out.reserve(static_cast<size_t>(shown) * 2 + 5)) return;
    out.appendChar('<');
    for (VylIndex i = 0; i < shown; ++i) {
        out.appendChar(kHex[d->bytes[i] >> 4]);
        out.appendChar(kHex[d->bytes[i] & 0xF]);
    }
    if (shown < d->length) out.append("...", 3);
    out.appendChar('>');
}

void appendInstanceDescription(vyl::TextBuffer &out, VylTypeRef value) noexcept {
    const VylRuntimeClass *cls = vyl::classFor(vyl::typeOf(value));
    const char *name = cls && cls->className ? cls->className : "VylObject";
    char text[48];
    int n = std::snprintf(text, sizeof text, " %p>", value);
    out.appendChar('<');
    out.append(name);
    // snprintf returns the length the full text would have had, so it is cut to what the array
    // really holds.
    if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

}  // namespace

namespace vyl {

// Makes room for `extra` more bytes plus one spare. With 60 bytes used of 64, 10 more doubles the
// capacity to 128, while 200 more gives 261. A failure is recorded in failed_, which lets callers
// append freely and check once at the end.
bool TextBuffer::grow(size_t extra) noexcept {
    // Keeps the sums below from wrapping around.
    if (extra > SIZE_MAX / 2 - size_) {
        failed_ = true;
        return false;
    }
    size_t capacity = capacity_ * 2;
    if (capacity < size_ + extra + 1) capacity = size_ + extra + 1;
    char *grown;
    // The first storage lies inside the TextBuffer itself and can't be reallocated, so the text is
    // copied out of it.
    if (data_ == inline_) {
        grown = static_cast<char *>(allocate(capacity));
        if (grown) std::memcpy(grown, data_, size_);
    } else {
        grown = static_cast<char *>(reallocate(data_, capacity));
    }
    if (!grown) {
        failed_ = true;
        return false;
    }
    data_ = grown;
    capacity_ = capacity;
    return true;
}

void appendNumberDescription(TextBuffer &out, const VylNumber *n) noexcept {
    char text[40];
    int len;
    switch (n->type) {
    case kVylNumberSInt32Type: len = std::snprintf(text, sizeof text, "%d", n->value.i32); break;
    case kVylNumberSInt64Type: len = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(n->value.i64)); break;
    default:
        // The shortest of the usual forms that reads back as the same double.
        len = std::snprintf(text, sizeof text, "%.15g", n->value.f64);
        // 0.1 reads back from 15 digits and stays "0.1"; 0.1 + 0.2 does not and becomes
        // 0.30000000000000004. The self-comparison is false only for NaN, which would never match
        // and gains nothing from more digits.
        if (len > 0 && std::strtod(text, nullptr) != n->value.f64 && n->value.f64 == n->value.f64)
            len = std::snprintf(text, sizeof text, "%.17g", n->value.f64);
        break;
    }
    if (len > 0) out.append(text, static_cast<size_t>(len));
}

// Appends the text of a value, calling itself one level deeper for the members of arrays and
// dictionaries. Strings go in as they are, without quotes or escapes, also inside containers.
void appendDescription(TextBuffer &out, VylTypeRef value, int depth) noexcept {
    if (!value) {
        out.append("(null)", 6);
        return;
    }
    if (depth > kMaxDepth) {
        out.append("...", 3);
        return;
    }
    switch (typeOf(value)) {
    case kVylTypeIDString: {
        auto *s = static_cast<const VylString *>(value);
        out.append(s->bytes, static_cast<size_t>(s->length));
        break;
    }
    case kVylTypeIDNumber: appendNumberDescription(out, static_cast<const VylNumber *>(value)); break;
    case kVylTypeIDBoolean:
        if (static_cast<const VylBoolean *>(value)->value) out.append("true", 4);
        else out.append("false", 5);
        break;
    case kVylTypeIDData: appendDataDescription(out, static_cast<const VylData *>(value)); break;
    case kVylTypeIDArray: {
        auto *a = static_cast<const VylArray *>(value);
        out.appendChar('(');
        for (VylIndex i = 0; i < a->count; ++i) {
            // The first element follows a space and later ones a comma, so two numbers give "( 1,
            // 2 )" and an empty array "( )".
            out.append(i ? ", " : " ", i ? 2 : 1);
            appendDescription(out, a->values[i], depth + 1);
        }
        out.append(" )", 2);
        break;
    }
    case kVylTypeIDDictionary: {
        auto *d = static_cast<const VylDictionary *>(value);
        out.append("{ ", 2);
        // Each entry ends with "; ", giving "{ a = 1; }" for one entry and "{ }" for none.
        for (VylIndex i = 0; i < d->count; ++i) {
            appendDescription(out, d->entries[i].key, depth + 1);
            out.append(" = ", 3);
            appendDescription(out, d->entries[i].value, depth + 1);
            out.append("; ", 2);
        }
        out.appendChar('}');
        break;
    }
    case kVylTypeIDError: appendErrorDescription(out, static_cast<const VylError *>(value)); break;
    default: appendInstanceDescription(out, value); break;
    }
}

}  // namespace vyl

VylStringRef VylCopyDescription(VylTypeRef value) noexcept {
    if (const VylString *s = vyl::asString(value)) {
        // An immutable string is its own description and is only retained; a mutable one is
        // copied, since it may change later. Either way the caller receives a reference of its
        // own.
        if (!vyl::isMutable(s)) {
            vyl::retainValue(s);
            return s;
        }
    }
    vyl::TextBuffer out;
    vyl::appendDescription(out, value);
    if (out.failed()) return nullptr;
    return vyl::makeString(out.data(), out.size());
}

void VylShow(VylTypeRef value) noexcept {
    vyl::TextBuffer out;
    vyl::appendDescription(out, value);
    out.appendChar('\n');
    // The whole text is built before anything is written, so running out of memory prints nothing
    // rather than a part.
    if (out.failed()) return;
    const char *p = out.data();
    size_t left = out.size();
    while (left) {
        // write may accept fewer bytes than asked, so the loop goes on from where it stopped; an
        // error ends the output silently.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
