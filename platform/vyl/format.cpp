// printf-style formatting with %@ for property values. Each printf conversion is rebuilt as a
// single spec and handed to snprintf; %@ appends the value's text.
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <type_traits>

#include "vyl_internal.h"

namespace {

// Length modifier of a conversion. It decides which type is read from the argument list, so it
// must agree with the letters written into the rebuilt spec.
enum class Length { None, HH, H, L, LL, Z, J, T, BigL };

// Appends an unsigned decimal number to spec.
char *putDecimal(char *p, unsigned value) noexcept {
    // A 32-bit unsigned has at most 10 digits. They come out lowest first and are then copied in
    // reverse: 305 is stored as 5, 0, 3. The do loop makes 0 yield one digit.
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *p++ = digits[--n];
    return p;
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
// Prints straight into the free end of the buffer and prints again if the text didn't fit. The
// argument arrives by value, already taken from the list, so the second attempt doesn't consume
// another one.
template <class T>
bool emit(vyl::TextBuffer &out, const char *spec, T value) noexcept {
    int n = std::snprintf(out.tail(), out.room(), spec, value);
    if (n < 0) return false;
    // snprintf returns the full length without the NUL, so a result equal to the room already
    // means a cut-off text: 8 characters need 9 bytes.
    if (static_cast<size_t>(n) >= out.room()) {
        if (!out.reserve(static_cast<size_t>(n))) return false;
        n = std::snprintf(out.tail(), out.room(), spec, value);
        if (n < 0 || static_cast<size_t>(n) >= out.room()) return false;
    }
    // Only now does the text count as part of the buffer; after a failure the bytes written at the
    // tail are ignored.
    out.advance(static_cast<size_t>(n));
    return true;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

using SignedSize = std::make_signed_t<size_t>;
using UnsignedPtrdiff = std::make_unsigned_t<ptrdiff_t>;

// The list is passed by pointer so that each va_arg moves the caller's position too. The type read
// must match the length letters in spec.
bool emitSigned(vyl::TextBuffer &out, const char *spec, Length length, va_list *ap) noexcept {
    switch (length) {
    case Length::L: return emit(out, spec, va_arg(*ap, long));
    case Length::LL: return emit(out, spec, va_arg(*ap, long long));
    case Length::Z: return emit(out, spec, va_arg(*ap, SignedSize));
    case Length::J: return emit(out, spec, va_arg(*ap, intmax_t));
    case Length::T: return emit(out, spec, va_arg(*ap, ptrdiff_t));
    // Covers no modifier, h and hh: variadic arguments narrower than int arrive as int, and
    // snprintf narrows them itself because the spec keeps the letters. BigL has become LL before
    // this is called for an integer.
    default: return emit(out, spec, va_arg(*ap, int));
    }
}

bool emitUnsigned(vyl::TextBuffer &out, const char *spec, Length length, va_list *ap) noexcept {
    switch (length) {
    case Length::L: return emit(out, spec, va_arg(*ap, unsigned long));
    case Length::LL: return emit(out, spec, va_arg(*ap, unsigned long long));
    case Length::Z: return emit(out, spec, va_arg(*ap, size_t));
    case Length::J: return emit(out, spec, va_arg(*ap, uintmax_t));
    case Length::T: return emit(out, spec, va_arg(*ap, UnsignedPtrdiff));
    default: return emit(out, spec, va_arg(*ap, unsigned));
    }
}

}  // namespace

namespace vyl {

// Copies plain text up to each '%', then handles one conversion per round. The format is bounded
// by length, not by a NUL, so every look at q is preceded by a test against end. Returns false
// when a conversion or the buffer failed; out may then hold partial text.
bool formatInto(TextBuffer &out, const char *format, size_t length, va_list *ap) noexcept {
    const char *p = format;
    const char *end = format + length;
    while (p < end) {
        const char *percent = static_cast<const char *>(std::memchr(p, '%', static_cast<size_t>(end - p)));
        if (!percent) {
            out.append(p, static_cast<size_t>(end - p));
            break;
        }
        out.append(p, static_cast<size_t>(percent - p));
        const char *q = percent + 1;
        if (q >= end) { // a lone '%' at the end stays as it is
            out.appendChar('%');
            break;
        }
        if (*q == '%') {
            out.appendChar('%');
            p = q + 1;
            continue;
        }
        if (*q == '@') {
            // Takes one argument from the list, like any other conversion, but bypasses snprintf.
            appendDescription(out, va_arg(*ap, VylTypeRef));
            p = q + 1;
            continue;
        }

        // Rebuild the conversion: flags, width, precision (with '*' replaced by its value), length.
        char spec[64];
        char *s = spec;
        *s++ = '%';
        // The test for NUL is needed because strchr also finds the terminator of its list. Flags
        // beyond the cap are skipped but still consumed, so parsing goes on at the right place.
        while (q < end && *q && std::strchr("#-0 +'", *q)) {
            if (s < spec + 16) *s++ = *q;
            ++q;
        }
        bool leftAdjusted = false;
        if (q < end && *q == '*') {
            int width = va_arg(*ap, int);
            ++q;
            unsigned w;
            if (width < 0) {
                leftAdjusted = true;
                // Negating as unsigned is defined even for INT_MIN, where -width would overflow. A
                // width of -8 becomes the flag '-' and the width 8, as printf defines it.
                w = 0u - static_cast<unsigned>(width);
            } else {
                w = static_cast<unsigned>(width);
            }
            if (leftAdjusted) *s++ = '-';
            s = putDecimal(s, w);
        } else {
            int digits = 0;
            while (q < end && *q >= '0' && *q <= '9') {
                // Digits after the tenth are dropped to keep spec within its size, while q still
                // moves past them.
                if (digits++ < 10) *s++ = *q;
                ++q;
            }
        }
        if (q < end && *q == '.') {
            ++q;
            if (q < end && *q == '*') {
                // Width and precision are taken before the value itself, in the order in which
                // printf callers pass them.
                int precision = va_arg(*ap, int);
                ++q;
                if (precision >= 0) { // a negative precision counts as none
                    *s++ = '.';
                    s = putDecimal(s, static_cast<unsigned>(precision));
                }
            } else {
                *s++ = '.';
                // No digits after the '.' leaves a bare point in the spec, which printf reads as
                // precision 0.
                int digits = 0;
                while (q < end && *q >= '0' && *q <= '9') {
                    if (digits++ < 10) *s++ = *q;
                    ++q;
                }
            }
        }
        Length len = Length::None;
        if (q < end) {
            switch (*q) {
            case 'h':
                ++q;
                if (q < end && *q == 'h') {
                    ++q;
                    len = Length::HH;
                } else {
                    len = Length::H;
                }
                break;
            case 'l':
                ++q;
                if (q < end && *q == 'l') {
                    ++q;
                    len = Length::LL;
                } else {
                    len = Length::L;
                }
                break;
            // q is treated as ll, and the rebuilt spec gets the standard letters.
            case 'q': ++q; len = Length::LL; break;
            case 'z': ++q; len = Length::Z; break;
            case 'j': ++q; len = Length::J; break;
            case 't': ++q; len = Length::T; break;
            case 'L': ++q; len = Length::BigL; break;
            default: break;
            }
        }
        if (q >= end) { // incomplete spec: keep the text as it is
            // Starts from percent, not q, so that the flags and digits already parsed appear in
            // the output too.
            out.append(percent, static_cast<size_t>(end - percent));
            break;
        }
        char conversion = *q++;
        bool isInteger = std::strchr("diuoxX", conversion) != nullptr;
        switch (len) {
        case Length::HH: *s++ = 'h'; *s++ = 'h'; break;
        case Length::H: *s++ = 'h'; break;
        case Length::L: *s++ = 'l'; break;
        case Length::LL: *s++ = 'l'; *s++ = 'l'; break;
        case Length::Z: *s++ = 'z'; break;
        case Length::J: *s++ = 'j'; break;
        case Length::T: *s++ = 't'; break;
        case Length::BigL:
            // L is defined for floating-point conversions only. Before an integer it is rewritten
            // as ll, and len changes with it so that emitUnsigned or emitSigned reads a long long:
            // "%Ld" runs as "%lld".
            if (isInteger) {
                *s++ = 'l';
                *s++ = 'l';
                len = Length::LL;
            } else {
                *s++ = 'L';
            }
            break;
        case Length::None: break;
        }
        *s++ = conversion;
        *s = '\0';

        bool ok = true;
        switch (conversion) {
        case 'd':
        case 'i': ok = emitSigned(out, spec, len, ap); break;
        case 'u':
        case 'o':
        case 'x':
        case 'X': ok = emitUnsigned(out, spec, len, ap); break;
        case 'c':
            if (len == Length::L) ok = emit(out, spec, va_arg(*ap, wint_t));
            else ok = emit(out, spec, va_arg(*ap, int));
            break;
        case 's':
            if (len == Length::L) {
                const wchar_t *w = va_arg(*ap, const wchar_t *);
                // A null string prints as text, because passing null to snprintf for %s is
                // undefined.
                ok = emit(out, spec, w ? w : L"(null)");
            } else {
                const char *text = va_arg(*ap, const char *);
                ok = emit(out, spec, text ? text : "(null)");
            }
            break;
        case 'p': ok = emit(out, spec, va_arg(*ap, void *)); break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (len == Length::BigL) ok = emit(out, spec, va_arg(*ap, long double));
            else ok = emit(out, spec, va_arg(*ap, double));
            break;
        // The pointer is still taken from the list, otherwise the next conversion would read the
        // wrong argument.
        case 'n': (void)va_arg(*ap, void *); break; // never writes through an argument
        default: // not a conversion: keep the text
            // No value is taken from the list for an unknown letter, though a '*' before it has
            // already consumed its int.
            out.append(percent, static_cast<size_t>(q - percent));
            break;
        }
        if (!ok) {
            // A failed snprintf returns at once; a failed buffer leaves the loop and is reported
            // by the final return. Both give false.
            if (!out.failed()) return false;
            break;
        }
        p = q;
    }
    // The appends above go unchecked, so this is where a failure in one of them comes out.
    return !out.failed();
}

}  // namespace vyl

VylStringRef VylStringCreateWithFormatAndArguments(VylAllocatorRef, VylStringRef format, va_list arguments) noexcept {
    const VylString *f = vyl::asString(format);
    if (!f) return nullptr;
    vyl::TextBuffer out;
    va_list ap;
    // Where va_list is an array type, the parameter has decayed to a pointer and its address has
    // the wrong type for formatInto. The copy has the right type and leaves the caller's list
    // where it was.
    va_copy(ap, arguments);
    bool ok = vyl::formatInto(out, f->bytes, static_cast<size_t>(f->length), &ap);
    va_end(ap);
    if (!ok) return nullptr;
    return vyl::makeString(out.data(), out.size());
}

VylStringRef VylStringCreateWithFormat(VylAllocatorRef allocator, VylStringRef format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    VylStringRef result = VylStringCreateWithFormatAndArguments(allocator, format, ap);
    va_end(ap);
    return result;
}
