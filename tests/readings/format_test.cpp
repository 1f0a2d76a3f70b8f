// The human-units formatter of the report and the live view.
#include <gtest/gtest.h>

#include <cmath>

#include "readings/format.h"

namespace {

namespace format = korvane::readings::format;

// The rows pin the rounding to three significant digits and the step to the next unit at 1000, not
// 1024: 999 stays "999 B", while 1000 / 1024 gives "0.98 KiB". Rates turn into the natural
// quantity where one exists: 0.25 J per second is "250 mW", and 0.125 s per second is a share of
// 12.5%. Negative zero loses its sign, and both an empty `Number` and NaN print as "-".
TEST(HumanUnits, Table) {
    const struct {
        std::string actual, expected;
    } cases[] = {
        {format::bytes(0), "0 B"},
        {format::bytes(512), "512 B"},
        {format::bytes(999), "999 B"},
        {format::bytes(1000), "0.98 KiB"},
        {format::bytes(1536), "1.50 KiB"},
        {format::bytes(10.5 * 1024 * 1024), "10.5 MiB"},
        {format::bytes(300.0 * 1024 * 1024 * 1024), "300 GiB"},
        {format::rate(1536, "B"), "1.50 KiB/s"},
        {format::rate(0, "B"), "0 B/s"},
        {format::rate(12, ""), "12.0 ops/s"},
        {format::rate(4500, "events"), "4.50 kops/s"},
        {format::rate(3000, "packets"), "3.00 kpkt/s"},
        {format::rate(0.25, "J"), "250 mW"},
        {format::rate(0.125, "s"), "12.5%"},
        {format::rate(2.5, "Hz"), "2.50 Hz/s"},
        {format::value(45.5, "C"), "45.5 °C"},
        {format::value(3.2, "W"), "3.20 W"},
        {format::value(0.0021, "s"), "2.10 ms"},
        {format::value(0.0000015, "s"), "1.50 us"},
        {format::value(2.5e9, "Hz"), "2.50 GHz"},
        {format::value(0, "s"), "0 s"},
        {format::value(7, ""), "7"},
        {format::value(7.5, ""), "7.50"},
        {format::value(120000, "events"), "120 k events"},
        {format::value(1234, "packets"), "1.23 k packets"},
        {format::value(-0.0, "W"), "0 W"},
        {format::percent(0.125), "12.5%"},
        {format::percent(1.0), "100.0%"},
        {format::percent(-0.0), "0.0%"},
        {format::percent(korvane::readings::Number()), "-"},
        {format::value(korvane::readings::Number(), "B"), "-"},
        {format::rate(korvane::readings::Number(2048), "B"), "2.00 KiB/s"},
        {format::value(std::nan(""), "W"), "-"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the printed strings are enough to
    // tell which row failed.
    for (const auto &c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
