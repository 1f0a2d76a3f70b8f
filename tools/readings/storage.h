// Disk activity in the words of iostat -x, derived from the counters of the Storage group over
// one interval:
//
//   r/s, w/s          reads and writes completed per second
//   rkB/s, wkB/s      kilobytes (1024 bytes) read and written per second
//   r_await, w_await  milliseconds per read and per write, queueing included: read time over
//                     reads (0 over an interval without requests)
//   aqu-sz            the average number of requests queued or in service: weighted io time
//                     over the interval
//   %util             the percent of the interval the disk was busy: io time over the interval
//
// Values are in iostat's units (not base units), so a view prints them as they are.
#pragma once

#include <string>
#include <vector>

#include "readings/readings.h"

namespace korvane::readings {

struct DiskActivity {
    std::string device;  // the Storage subgroup: "vda", "nvme0n1"
    Number readsPerSecond, writesPerSecond;
    Number readKBPerSecond, writeKBPerSecond;
    Number readAwait, writeAwait;  // ms
    Number queueSize;
    Number utilization;            // percent
    bool zero() const noexcept;    // every value is zero or missing
};

// One entry per device of the Storage group that an interval reading of `table` holds, in the
// table's order; a value whose counters are missing (or read from one sample) is empty.
std::vector<DiskActivity> diskActivity(const Table &table);

// The names of the values, as iostat heads its columns, in the order of DiskActivity.
extern const char *const DiskActivityColumns[8];

}  // namespace korvane::readings
