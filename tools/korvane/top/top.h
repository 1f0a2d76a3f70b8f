// korvane top: a live full-screen view of the host's channels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vyl/Vyl.h"

namespace korvane_top {

struct TopOptions {
    int64_t intervalNanos = 1000000000;
    uint64_t count = 0;  // redraws before it ends by itself; 0: until q or a signal
    // A new aggregate of the channels to show, or null with the reason in `problem`.
    std::function<VylMutableDictionaryRef(std::string &problem)> select;
    // What to say when the selection holds no channel.
    std::string noChannels = "no channels match";

    // korvane top --at: the intervals of a recording instead of live ones, from the one that
    // ends at the first frame at or after `atNanos`, of the channels `keep` keeps (null: all).
    struct Recorded {
        std::string dir;
        int64_t atNanos = 0;
        std::function<bool(VylDictionaryRef record)> keep;
        // A time the g key's text names (as --at), or none.
        std::function<std::optional<int64_t>(const std::string &text)> parseTime;
    };
    std::optional<Recorded> recorded;
};

// Runs the view; the process's exit status. Exit 2 with "korvane top needs a terminal; use
// korvane sample" on standard error when there is no usable terminal; 1 on a failure; 128 plus
// the signal's number for SIGINT and SIGTERM; 0 for q or after `count` redraws. With a recording
// that holds nothing at the time asked for, 1 and the reason before the terminal is taken.
int runTop(const TopOptions &options);

}  // namespace korvane_top
