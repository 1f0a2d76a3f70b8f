// The JSON writer: see json_writer.h.
#include "views/json_writer.h"

#include <charconv>
#include <cmath>

#include "vyl/Vyl.h"

namespace korvane::views {

// Runs before every key and value: writes a comma unless this is the container's first member or
// the value of a key just written. So {"a":1,"b":2 gets its one comma before "b".
void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // Top-level values have no container bit, and a depth of 0 would make the shift below
    // negative.
    if (depth_ == 0) return;
    const uint64_t bit = uint64_t(1) << (depth_ - 1);
    if (firsts_ & bit) firsts_ &= ~bit;
    else out_ += ',';
}

void JsonWriter::open(char bracket) {
    // Must come before the depth changes, so that the comma and first-member bit used are the
    // parent's.
    separate();
    out_ += bracket;
    ++depth_;
    if (depth_ <= 64) firsts_ |= uint64_t(1) << (depth_ - 1);
}

void JsonWriter::close(char bracket) {
    out_ += bracket;
    if (depth_ > 0) --depth_;
}

void JsonWriter::key(std::string_view name) {
    // string() writes the comma before the key; setting afterKey_ any earlier would let the key
    // itself consume it.
    string(name);
    out_ += ':';
    afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
    separate();
    out_ += '"';
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out_ += '\\';
            out_ += char(c);
        } else if (c < 0x20) {
            static constexpr char Hex[] = "0123456789abcdef";
            switch (c) {
                case '\n': out_ += "\\n"; break;
                case '\t': out_ += "\\t"; break;
                case '\r': out_ += "\\r"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                default: {
                    const char escaped[6] = {'\\', 'u', '0', '0', Hex[c >> 4], Hex[c & 0xF]};
                    out_.append(escaped, 6);
                }
            }
        } else if (c >= 0x80) {
            const size_t n = size_t(VylUTF8SequenceLength(s + i, VylIndex(text.size() - i)));
            if (n == 0) {
                // Only one byte is replaced, so decoding resumes at the very next one.
                out_ += "\xEF\xBF\xBD";  // U+FFFD
                ++i;
            } else {
                out_.append(text.data() + i, n);
                i += n;
            }
            // i is already past the sequence; the shared ++i would skip a byte.
            continue;
        } else {
            out_ += char(c);
        }
        ++i;
    }
    out_ += '"';
}

void JsonWriter::integer(int64_t value) {
    separate();
    // The longest int64_t takes 20 characters; to_chars adds no terminator, so the length comes
    // from its end pointer.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out_.append(text, size_t(end - text));
}

void JsonWriter::number(double value) {
    if (!std::isfinite(value)) {
        // null() separates for itself, so this precedes separate() to avoid a doubled comma.
        null();
        return;
    }
    separate();
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out_.append(text, size_t(end - text));
}

void JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    separate();
    out_ += "null";
}

}  // namespace korvane::views
