// A JSON text written straight into a string, with no document in between: nothing is built that
// must be freed, so running out of memory midway throws std::bad_alloc from an append and leaves
// nothing behind (a document's destructor that allocates as it frees would end the process).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::views {

class JsonWriter {
public:
    explicit JsonWriter(std::string &out) : out_(out) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The key of the next value in an object.
    void key(std::string_view name);

    // Text as a JSON string: quotes, backslashes and control characters escaped; bytes that are
    // not well-formed UTF-8 become U+FFFD, so the output is always valid JSON.
    void string(std::string_view text);
    void integer(int64_t value);
    // The shortest text that reads back as the same double; null when it is not finite.
    void number(double value);
    void boolean(bool value);
    void null();

private:
    void open(char bracket);
    void close(char bracket);
    void separate();

    std::string &out_;
    uint64_t firsts_ = 0;  // bit d: the container at depth d has no member yet
    unsigned depth_ = 0;
    bool afterKey_ = false;
};

}  // namespace korvane::views
