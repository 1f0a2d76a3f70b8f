// Human units: the one formatter of values for people, shared by the report (korvane sample)
// and the live view (korvane top). Values come in base units from readings.h.
//
//   bytes(1536)                 "1.50 KiB"      binary multiples: B, KiB, MiB, GiB, TiB, PiB
//   rate(1536, "B")             "1.50 KiB/s"
//   rate(12, "")                "12.0 ops/s"    plain counts and events: k, M, G multiples
//   rate(3000, "packets")       "3.00 kpkt/s"
//   rate(0.25, "s")             "25.0%"         seconds per second: a share of the interval
//   rate(3.2, "J")              "3.20 W"        joules per second: watts
//   value(45.5, "C")            "45.5 °C"       value() knows B, C, W, J, s, Hz, V, A
//   value(0.0021, "s")          "2.10 ms"
//   value(7, "")                "7"             whole counts below 1000 without decimals
//   percent(0.125)              "12.5%"
//   points(12.5)                "12.5%"         a value in percent
//   fixed(3.14159, 2)           "3.14"
//
// Three significant digits (a whole number below 1000 of the smallest multiple); zero as "0";
// "-" for no value (an empty Number); -0 shows as 0.
#pragma once

#include <string>
#include <string_view>

#include "readings/readings.h"

namespace korvane::readings::format {

std::string bytes(double value);
std::string rate(double perSecond, std::string_view baseUnit);
std::string value(double value, std::string_view baseUnit);
std::string percent(double share);
// A value already in percent (the kernel's pressure averages), as percent() shows a share.
std::string points(double percent);
// A number with a fixed count of decimals, as iostat prints its columns: fixed(3.14159, 2) "3.14".
std::string fixed(double value, int decimals);

// The same for a possibly empty Number: "-" when it holds no value.
std::string rate(Number perSecond, std::string_view baseUnit);
std::string value(Number value, std::string_view baseUnit);
std::string percent(Number share);
std::string points(Number percent);
std::string fixed(Number value, int decimals);

}  // namespace korvane::readings::format
