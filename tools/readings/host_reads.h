// The host's reads that failed for want of the process's resources: a source whose files cannot
// be opened (no descriptor to spare, no memory) looks absent to its driver, so a view says so
// instead of showing fewer channels without a word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvane/Korvane.h"

namespace korvane::readings {

// The reads of the host drivers that failed that way since the last call, as one line, e.g.
// "couldn't read /proc/stat: Too many open files (and 11 more reads)"; "" when none did.
std::string takeHostReadFailures();

// The same, as a count: how many failed since the last call, the first one's errno and the line
// above ("" when none did).
struct HostReadFailures {
    uint64_t count = 0;
    int error = 0;
    std::string line;
};
HostReadFailures takeHostReadFailureCount();

// Why drivers the host could have are absent (the BPF latency histograms without the privilege
// or the kernel support), one "Entry: reason" per line; empty when none is.
std::vector<std::string> hostDriverNotes();

// Whether a sample aggregate holds a channel of the host's own statistics: the hub's channels
// (group "Hub") need no host file, so an aggregate of only those read nothing of the host.
bool holdsHostChannels(VylDictionaryRef samples);

}  // namespace korvane::readings
