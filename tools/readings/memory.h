// Memory use in the words of free(1), from the Memory group's levels (the kernel's meminfo
// fields) of one reading:
//
//   total, free, available  MemTotal, MemFree, MemAvailable
//   buffersCache            Buffers + Cached + SReclaimable
//   used                    total - free - buffers/cache (never below 0)
//   swapTotal, swapFree     SwapTotal, SwapFree
//   swapUsed                swapTotal - swapFree (never below 0; 0 without SwapFree)
//
// Values in bytes; a value whose fields are missing is empty.
#pragma once

#include "readings/readings.h"

namespace korvane::readings {

struct MemoryUse {
    bool present = false;  // the reading holds some value of a simple channel of the Memory group
    Number total, free, available, buffersCache, used, swapTotal, swapFree, swapUsed;
};

// The memory use a reading of `table` gives. The group and field names match in any case.
MemoryUse memoryUse(const Table &table);

}  // namespace korvane::readings
