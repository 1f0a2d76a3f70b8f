// A line and field cursor over text read from the kernel, parsing in place: nothing is copied
// and nothing allocated. Fields are separated by blanks and tabs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qel_linux {

// An unsigned decimal count that fills the whole field; false on anything else or overflow.
inline bool parseCount(std::string_view field, uint64_t &value) {
    if (field.empty() || field.size() > 20) return false;
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}
// A decimal with an optional fraction ("0.52", "12"), scaled by 100 and rounded down ("0.52" ->
// 52): the kernel's load averages and pressure averages carry two decimals.
bool parseHundredths(std::string_view field, uint64_t &value);
// Writes prefix and then n in decimal at out (room for the prefix and 20 digits); the length.
// Row names such as "cpu12", made on every read without the cost of snprintf.
inline size_t numberedName(char *out, std::string_view prefix, uint64_t n) {
    std::memcpy(out, prefix.data(), prefix.size());
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < count; ++i) out[prefix.size() + i] = digits[count - 1 - i];
    return prefix.size() + count;
}
// A signed decimal count that fills the whole field.
bool parseSigned(std::string_view field, int64_t &value);
// A kernel name (an interface, a disk, a mount point: bytes, not text) as UTF-8 text: each byte
// that is not part of a well-formed UTF-8 sequence becomes the four characters \xHH (lower-case
// hex), so a name like "kv\xff" still names its channels; valid text comes back unchanged.
std::string nameText(std::string_view bytes);
// Name order in which embedded numbers compare by value: cpu2 before cpu10.
bool naturalLess(std::string_view a, std::string_view b);

class Line {
public:
    Line() = default;
    explicit Line(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    // The next field, or an empty view at the end of the line (inline: parsers call it for every
    // field of every file).
    std::string_view field() {
        skipBlanks();
        const char *start = at_;
        while (at_ < end_ && *at_ != ' ' && *at_ != '\t') ++at_;
        return {start, size_t(at_ - start)};
    }
    // The next field as a count; false (and the field consumed) when it is none.
    bool count(uint64_t &value) { return parseCount(field(), value); }
    // Skips n fields; false when the line has fewer.
    bool skip(int n);
    // The text up to the first `stop` character (not included; the cursor moves past it), or
    // an empty view and no move when there is none.
    std::string_view until(char stop);
    // What is left of the line, blanks at both ends removed.
    std::string_view rest() const;
    bool atEnd();

private:
    void skipBlanks() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t')) ++at_;
    }
    const char *at_ = nullptr, *end_ = nullptr;
};

// The lines of a text, in order.
class Lines {
public:
    explicit Lines(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}
    // The next line (without its line end); false when the text is used up.
    bool next(Line &line);
    bool next(std::string_view &line);

private:
    const char *at_, *end_;
};

}  // namespace qel_linux
