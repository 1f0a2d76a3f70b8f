// A fixture registry with a channel of every format for the serve tests, on the readings tests'
// drivers: power (a level, watts), disk counters in KiB, ms and events (one device with a quote
// and a backslash in its name), memory levels in KiB, CPU states in clock ticks, an update
// latency histogram in ns and free-block arrays.
#pragma once

#include <string>

#include "readings/fixture.h"
#include "serve/exposition.h"
#include "serve/scraper.h"

namespace serve_test {

using namespace readings_test;

constexpr uint64_t Driver = 0x51;
constexpr uint64_t Watts = 2ull << 56;
constexpr uint64_t Events = 100ull << 56;
constexpr uint64_t Ticks = (1ull << 56) | 0x80000000ull | 100;  // 1/100 s

constexpr int64_t tag(const char *text) {
    int64_t id = 0;
    for (const char *c = text; *c; ++c) id = (id << 8) | uint8_t(*c);
    return id;
}

inline void publishEveryFormat() {
    std::vector<uint8_t> config = buckets(1000, 0, 3);  // 1000, 2000, 3000 ns; a 4th bucket unbounded
    publish("Sim", Driver,
            {{.group = "Power", .unit = Watts, .level = true, .channels = {{1, type(1, 1), "package"}}},
             {.group = "Disk", .subgroup = "sda", .unit = KiB, .channels = {{2, type(1, 1), "sda bytes read"}}},
             {.group = "Disk", .subgroup = "sda", .unit = Milliseconds, .channels = {{3, type(1, 1), "sda io time"}}},
             {.group = "Disk", .subgroup = "we\"ird\\dev", .unit = Events,
              .channels = {{4, type(1, 1), "we\"ird\\dev reads"}}},
             {.group = "Memory", .subgroup = "Usage", .unit = KiB, .level = true,
              .channels = {{5, type(1, 1), "MemFree"}}},
             {.group = "CPU", .subgroup = "Time", .unit = Ticks, .channels = {{10, type(2, 2), "cpu0"}}},
             {.group = "Hub", .subgroup = "Update", .unit = Nanoseconds, .config = config,
              .channels = {{11, type(3, 4), "update latency"}}},
             {.group = "Memory", .subgroup = "Free blocks", .unit = Plain, .level = true,
              .channels = {{12, type(4, 1), "node0 Normal"}}}});
}

// The values of round r (0, 1, ...): counters grow with r.
inline void reportEveryFormat(int r = 0) {
    set(Driver, 1, 0, 35);
    set(Driver, 2, 0, 3 + r);
    set(Driver, 3, 0, 1500 + 100 * r);
    set(Driver, 4, 0, 9);
    set(Driver, 5, 0, 10);
    set(Driver, 10, 0, tag("user"), 3, 250 + r);
    set(Driver, 10, 1, tag("idle"), 7, 1000);
    set(Driver, 11, 0, 1 + r, 400, 600, 500 + 500 * r);
    set(Driver, 11, 1, 2, 1500, 1500, 3000);
    set(Driver, 11, 2, 0);
    set(Driver, 11, 3, 4, 3100, 9000, 20000);
    set(Driver, 12, 0, 5, 6, 7);
}

inline korvane_serve::Discover everyChannel() {
    return [](std::string &) { return KorvaneCopyAllChannels(0, nullptr); };
}

// The exposition of one sampling with the scrape's duration left at 0, so it can be compared.
inline std::string expose(const korvane_serve::Sampling &sampling, korvane_serve::Format format) {
    std::string out;
    korvane_serve::Health health = sampling.health;
    health.started = {};
    korvane_serve::writeExposition(out, sampling.plan.get(), sampling.values, health, format, sampling.processes.get());
    return out;
}

}  // namespace serve_test
