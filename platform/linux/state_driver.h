// The driver for sources of state sets: CPU time per CPU, cpufreq residency per policy, cpuidle
// residency per CPU. Each set is one state channel whose elements carry a state's ID, how often
// it was entered and the time spent in it. A source may also yield one row of simple fields
// from the same read (the counters of /proc/stat), published beside its sets.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/table_driver.h"

namespace qel_linux {

struct StateShape {
    const char *entry, *group, *subgroup;
    uint64_t unit;  // of the residencies
    uint16_t category;
    const Field *extras = nullptr;  // the extra row's fields (each with a tag for its ID)
    size_t extraCount = 0;
};

// A state source hands its sets to TableRows::set and its extra row's values to row().
using StateSets = TableRows;

class StateSource {
public:
    virtual ~StateSource() = default;
    virtual const StateShape &shape() const = 0;
    virtual bool read(const Root &root, StateSets &sets) = 0;
    virtual void scan(const Root &) {}
    virtual bool listsSets() const { return true; }
    // The full names of the states read last, by state ID, published beside the IDs, which hold
    // only eight bytes of a name. Sources whose names fit their IDs add nothing.
    virtual void stateNames(std::vector<std::pair<uint64_t, std::string>> &) const {}
};

std::unique_ptr<HostDriver> makeStateDriver(const Root &root, std::unique_ptr<StateSource> source);

}  // namespace qel_linux
