// The one driver for sources of instances x fields (interfaces x counters, disks x counters,
// one row of meminfo fields, ...). A source parses its files and hands each row's values over by
// the row's name; the driver gives every (row, field) a stable channel ID, publishes one legend
// group per (subgroup, unit, kind), fills channels by index, and asks for a new legend when the
// set of rows changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/host_driver.h"

namespace qel_linux {

// A field that a row of the source was not given in this read.
inline constexpr uint64_t Absent = 0x8000000000000000ull;
// A field that a row has but whose reading is "no value" (a cgroup's pids.max of "max"): its
// channel is described and filled with KorvaneNoValue.
inline constexpr uint64_t NoReading = Absent + 1;

struct Field {
    const char *name;  // "" names the channel by its row alone
    uint64_t unit;
    Kind kind = Kind::Counter;
    const char *subgroup = nullptr;  // a subgroup of its own instead of the table's
    const char *tag = nullptr;       // state sets' extra fields: the channel ID's text
};

enum class Layout : uint8_t {
    Simple,       // one simple channel per (row, field)
    ArrayPerRow,  // one array channel per row holding its fields in order (up to the first absent)
};

struct TableShape {
    const char *entry;     // registry entry name
    const char *group;     // channel group
    const char *subgroup;  // null: each row's name is its subgroup; else this one ("" for none)
    uint16_t category;
    const Field *fields;
    size_t fieldCount;
    Layout layout = Layout::Simple;
};

// One state set's words for this read: count states, each an ID, entries into it and residency.
struct StateValues {
    uint64_t *ids = nullptr, *entries = nullptr, *residency = nullptr;
};

// What a source (and its parser) hands its rows to: a table's rows, or a state source's sets
// and its one extra row.
class TableRows {
public:
    // The values of the named row for this read (fieldCount words, all Absent on entry); a row
    // the table does not know or a second row of one name gets scratch space. Of a state
    // source, its extra row, whatever the name.
    virtual uint64_t *row(std::string_view name) = 0;
    // The same for a row whose channels go in a subgroup of their own instead of the one the
    // table gives (a cgroup's per-device I/O in the device's subgroup); the subgroup is taken
    // when the rows are described.
    virtual uint64_t *rowIn(std::string_view name, std::string_view) { return row(name); }
    // The words of the named set with `states` states, all 0 on entry; false when the set is
    // not one of the described sets or has another number of states (nothing is to be written),
    // and always for a table's rows.
    virtual bool set(std::string_view, uint64_t, uint32_t, StateValues &) { return false; }

protected:
    ~TableRows() = default;
};

class TableSource {
public:
    virtual ~TableSource() = default;
    virtual const TableShape &shape() const = 0;
    // False when the source cannot be read at all.
    virtual bool read(const Root &root, TableRows &rows) = 0;
    // Sources whose rows are directories look for them again here (at describe time, and now
    // and then during updates); sources whose one file lists every row need not.
    virtual void scan(const Root &) {}
    virtual bool listsRows() const { return true; }
};

std::unique_ptr<HostDriver> makeTableDriver(const Root &root, std::unique_ptr<TableSource> source);

// A row's name joined with a field's name: the channel's name.
std::string channelName(std::string_view row, std::string_view field);

}  // namespace qel_linux

namespace qel_linux {

// Finds the field of a "key value" line (meminfo, vmstat, snmp) by key. Lines keep their order
// from one read to the next, so the key of line n is checked against the key that line n had
// last time before any lookup is made; the table of keys is built once.
class FieldIndex {
public:
    FieldIndex(const Field *fields, size_t count, const char *const *keys = nullptr);
    // The field index of the key found on line `line` (from 0), or -1 for a key of no field.
    int find(size_t line, std::string_view key);

private:
    struct Known {
        std::string key;
        int field;
    };
    std::vector<std::pair<std::string, int>> keys_;  // key -> field, sorted by key
    std::vector<Known> lines_;                       // what line n held last time
};

}  // namespace qel_linux
