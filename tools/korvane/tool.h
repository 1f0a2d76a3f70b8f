// The korvane monitor: shared declarations of its pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/Korvane.h"

namespace korvane_tool {

// Which channels a command works on; every filter is optional.
struct Filters {
    std::optional<std::string> group;
    std::optional<std::string> subgroup;
    std::optional<uint16_t> categories;
    std::optional<uint8_t> format;
    std::optional<uint64_t> unit;
};

// A failure to report: the message goes to standard error, the process exits 1.
struct Failure {
    std::string message;
};

// The selected channels as a new aggregate (the caller releases it), or a Failure.
VylMutableDictionaryRef copySelectedChannels(const Filters &filters, Failure &failure);

// "1s", "250ms", "2m", "1.5" (seconds): the duration in nanoseconds, or nullopt.
std::optional<int64_t> parseDuration(const std::string &text);
// "simple", "state", "histogram", "array": the report format, or nullopt.
std::optional<uint8_t> parseFormat(const std::string &text);
// A decimal or 0x-prefixed unsigned number that fits in `bits` bits, or nullopt.
std::optional<uint64_t> parseUnsigned(const std::string &text, int bits);

// The UTF-8 text of a runtime string ("" for null).
std::string textOf(VylStringRef string);
// The failure reason of an error object, or a fallback text.
std::string reasonOf(VylErrorRef error, const char *fallback);

// A processed sample aggregate as one line of JSON (no line end).
std::string processedToJson(VylDictionaryRef processed, const std::string &time, double interval);

int runList(const Filters &filters);
struct SampleOptions {
    int64_t intervalNanos = 1000000000;
    long count = 0;  // 0: until interrupted
    bool json = false;
};
int runSample(const Filters &filters, const SampleOptions &options);

}  // namespace korvane_tool
