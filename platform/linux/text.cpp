// The line and field cursor.
#include "linux/text.h"

#include <cstring>

#include "vyl/Vyl.h"

namespace qel_linux {

namespace {

// The number and name helpers and the two cursors here work on views of text held elsewhere. Lines
// cuts off one line at a time, Line walks that line with a cursor that moves only forward, and the
// number parsers accept a field only as a whole. Views handed out point into the caller's buffer,
// so it must outlive them; nameText alone builds a new string.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parseSigned(std::string_view field, int64_t &value) {
    const bool negative = !field.empty() && field[0] == '-';
    uint64_t magnitude = 0;
    if (!parseCount(negative ? field.substr(1) : field, magnitude)) return false;
    // The negative side reaches one further: "-9223372036854775808" passes, and 0 - magnitude
    // wraps in unsigned arithmetic, where negating an int64_t of that size would overflow.
    if (magnitude > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return false;
    value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

bool parseHundredths(std::string_view field, uint64_t &value) {
    const size_t dot = field.find('.');
    uint64_t whole = 0, fraction = 0;
    // Without a dot, substr(0, npos) is the whole field; ".5" fails because its whole part is
    // empty.
    if (!parseCount(field.substr(0, dot), whole) || whole > UINT64_MAX / 100) return false;
    if (dot != std::string_view::npos) {
        std::string_view digits = field.substr(dot + 1);
        if (digits.empty()) return false;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (!isDigit(digits[i])) return false;
            // Digits past the second are checked but dropped, so "1.239" gives 123.
            if (i < 2) fraction = fraction * 10 + uint64_t(digits[i] - '0');
        }
        // A lone digit means tenths: "0.5" must give 50, not 5.
        if (digits.size() == 1) fraction *= 10;
    }
    value = whole * 100 + fraction;
    return true;
}

std::string nameText(std::string_view bytes) {
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = size_t(VylUTF8SequenceLength(s + i, VylIndex(bytes.size() - i)));
        if (n > 0) {
            text.append(bytes.data() + i, n);
            i += n;
            continue;
        }
        static constexpr char Hex[] = "0123456789abcdef";
        const char escaped[4] = {'\\', 'x', Hex[s[i] >> 4], Hex[s[i] & 0xF]};
        text.append(escaped, 4);
        ++i;
    }
    return text;
}

bool naturalLess(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
            while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
            while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
            // With leading zeros gone the longer run is the larger number, so nothing is converted
            // and no length of digits can overflow: "2" sorts before "10".
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One side is used up; the one with less left comes first. "a01" and "a1" are equivalent,
    // neither being less.
    return a.size() - i < b.size() - j;
}

bool Line::skip(int n) {
    for (int i = 0; i < n; ++i)
        if (field().empty()) return false;
    return true;
}

std::string_view Line::until(char stop) {
    const void *found = at_ < end_ ? std::memchr(at_, stop, size_t(end_ - at_)) : nullptr;
    if (found == nullptr) return {};
    const char *start = at_;
    at_ = static_cast<const char *>(found) + 1;
    return {start, size_t(static_cast<const char *>(found) - start)};
}

std::string_view Line::rest() const {
    const char *start = at_, *end = end_;
    while (start < end && (*start == ' ' || *start == '\t')) ++start;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    return {start, size_t(end - start)};
}

// Moves the cursor over blanks, so a line with only trailing blanks left counts as ended.
bool Line::atEnd() {
    skipBlanks();
    return at_ >= end_;
}

bool Lines::next(std::string_view &line) {
    if (at_ >= end_) return false;
    const void *found = std::memchr(at_, '\n', size_t(end_ - at_));
    const char *stop = found ? static_cast<const char *>(found) : end_;
    line = std::string_view(at_, size_t(stop - at_));
    // Text ending in a newline yields no extra empty line, while an empty line in between is
    // returned as an empty view.
    at_ = found ? stop + 1 : end_;
    return true;
}

bool Lines::next(Line &line) {
    std::string_view text;
    if (!next(text)) return false;
    line = Line(text);
    return true;
}

}  // namespace qel_linux
