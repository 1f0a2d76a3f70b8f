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

// One set's words for this read: count states, each an ID, entries into it and residency.
struct StateValues {
    uint64_t *ids = nullptr, *entries = nullptr, *residency = nullptr;
};

class StateSets {
public:
    // The words of the named set with `states` states, all 0 on entry; false when the set is
    // not one of the described sets or has another number of states (nothing is to be written).
    virtual bool set(std::string_view name, uint64_t channelID, uint32_t states, StateValues &values) = 0;
    // The extra row (Absent on entry).
    virtual uint64_t *extras() = 0;

protected:
    ~StateSets() = default;
};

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
