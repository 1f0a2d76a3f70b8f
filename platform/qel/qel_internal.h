// Internal state of the registry, the hub and its connections, shared by the files of
// platform/qel. One mutex (State::mutex) guards everything here except the per-connection call
// state, which each Connection guards with its own mutex. Lock order: a connection's mutex
// first, then the registry mutex; never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/Qel.h"
#include "qel/QelProviderTestControls.h"
#include "qel/QelWire.h"
#include "vyl/Vyl.h"


namespace qel {

constexpr uint64_t kFirstAssignedEntryID = 0x100000000ull;
constexpr int64_t kNoValue = kQelNoValue;
constexpr size_t kElementSize = kQelElementSize;
constexpr uint32_t kMaxRunElements = kQelMaxElementCount;
constexpr size_t kMaxRecordedEvents = 1u << 16;
constexpr const char *kHubClassName = kQelHubClassName;

// ---- Registry ---------------------------------------------------------------------------------

struct Entry {
    std::string name;
    bool hasClass = false;
    std::string providerClass;
    uint64_t serial = 0;  // unique per publication: a republished ID is a different entry
    vyl::Ref<VylTypeRef> properties;     // the registry's own mutable dictionary, a deep copy of what was published
};

// What a matching dictionary asks for, parsed once.
struct Criteria {
    bool matchesNothing = false;
    bool hasName = false;
    std::string name;
    bool hasClass = false;
    std::string providerClass;
    // key, value (retained from the request)
    std::vector<std::pair<vyl::Ref<VylTypeRef>, vyl::Ref<VylTypeRef>>> properties;
};

struct EntryRef {
    uint64_t entryID = 0;
    uint64_t serial = 0;
};

struct Iterator {
    Criteria criteria;
    std::vector<EntryRef> snapshot;
    size_t position = 0;
    uint64_t generation = 0;
};

// ---- Hub --------------------------------------------------------------------------------------

// An interest the hub found: its driver's legend names the channel with a non-zero element count.
struct Run {
    uint64_t driverID = 0;
    uint64_t channelID = 0;
    uint64_t typeWord = 0;  // from the legend
    uint32_t count = 0;     // bits 32-47 of typeWord
};

struct Connection;

enum class Kind { Entry, Iterator, Connection };

struct Handle {
    Kind kind = Kind::Entry;
    uint32_t userCount = 1;
    EntryRef entry;
    std::shared_ptr<Iterator> iterator;
    std::shared_ptr<Connection> connection;
};

struct DriverRegistration {
    QelDriverBeginUpdateFunction begin = nullptr;
    QelDriverFillFunction fill = nullptr;
    void *context = nullptr;
};

struct ElementValues {
    uint64_t stamp = 0;
    int64_t words[4] = {kNoValue, kNoValue, kNoValue, kNoValue};
};
using ChannelKey = std::pair<uint64_t, uint64_t>;  // driver ID, channel ID
using ValueTable = std::map<ChannelKey, std::map<uint32_t, ElementValues>>;

using PendingBuffers = std::list<std::vector<uint8_t>>;

struct State {
    std::mutex mutex;

    std::unordered_map<uint64_t, Entry> entries;
    std::map<uint64_t, uint64_t> order;  // serial -> entry ID: publication order
    uint64_t nextEntryID = kFirstAssignedEntryID;
    uint64_t nextSerial = 1;
    uint64_t generation = 1;
    long readsUntilChange = 0;

    std::unordered_map<uint32_t, Handle> handles;
    uint32_t nextHandle = 1;

    std::unordered_map<uint64_t, DriverRegistration> drivers;
    ValueTable values;

    QelReturn failOpen = 0;
    QelReturn failMapping = 0;
    std::map<uint32_t, QelReturn> failSelector;
    std::vector<QelHubEvent> events;
    size_t eventCount = 0;
    std::vector<uint8_t> lastInterestList;
    // Exact bytes for the next updates, oldest first. A list: none of State's members allocates
    // when it is made, so making it cannot fail.
    PendingBuffers pendingBuffers;
    uint32_t nextToken = 1;
};

State &state() noexcept;
// Runs the first-use initialisation once per process (installs the hub and the host drivers).
void ensureInit() noexcept;
// The provider hooks (QelProviderSetHooks): before a search, and at a reset.
void runRefreshHook() noexcept;
void runResetHook() noexcept;
constexpr QelTask kSelfTask = 0x1a03;

// ---- Helpers (caller holds State::mutex unless noted) -----------------------------------------

// A new handle of the given kind with user count 1. Throws std::bad_alloc.
uint32_t addHandle(State &s, Handle handle);
Handle *findHandle(State &s, uint32_t handle) noexcept;
// The live entry a handle names: kQelReturnBadArgument for a dead or foreign handle,
// kQelReturnNotFound for a handle whose entry has been removed.
QelReturn findEntry(State &s, uint32_t handle, Entry **entry) noexcept;
Entry *findEntryRef(State &s, const EntryRef &ref) noexcept;
void bumpGeneration(State &s) noexcept;
// Publishes under the lock; the properties dictionary is already the registry's own copy and is
// taken (moved from) only on success. Throws std::bad_alloc.
QelReturn publishLocked(State &s, const char *name, uint64_t entryID, const char *providerClass,
                        vyl::Ref<VylTypeRef> &properties, uint64_t *publishedID);
void recordEvent(State &s, QelHubEvent event) noexcept;
// Ends a connection whose handle is gone: unmaps what it still maps and marks it closed. Takes
// the connection's own mutex, so the caller must not hold the registry mutex.
void endConnection(Connection &connection) noexcept;

// Releases what the registry no longer holds after the lock is given up, so that no finaliser
// runs while the registry mutex is held.
struct Garbage {
    std::vector<vyl::Ref<VylTypeRef>> values;
    std::vector<Handle> handles;
    std::vector<Entry> entries;
};

// ---- Property values (no lock needed) ---------------------------------------------------------

enum class CopyResult { Ok, NoMemory, TooDeep };
// A new, deep copy in which every dictionary, array and byte buffer is a new mutable one and
// mutable strings become immutable copies; numbers, booleans, immutable strings and other
// values are shared. Null with the reason in *result on failure.
VylTypeRef copyDeepMutable(VylTypeRef value, VylAllocatorRef allocator, CopyResult *result) noexcept;
// The UTF-8 text of a string value; false when value is not a string or cannot be read.
bool stringText(VylTypeRef value, std::string &text);
bool isString(VylTypeRef value) noexcept;
bool isDictionary(VylTypeRef value) noexcept;
bool isArray(VylTypeRef value) noexcept;
// A number that reads exactly as a 64-bit integer.
bool readInt64(VylTypeRef value, int64_t *out) noexcept;

// ---- Matching ---------------------------------------------------------------------------------

// Parses a matching dictionary (null or not a dictionary matches nothing). Throws std::bad_alloc.
Criteria parseCriteria(VylTypeRef matching);
bool matches(const Criteria &criteria, const Entry &entry) noexcept;
// The matching entries in publication order.
std::vector<EntryRef> matchAll(State &s, const Criteria &criteria);

// ---- Hub buffer -------------------------------------------------------------------------------

// The runs the hub can find for an interest list (already validated), in list order.
std::vector<Run> resolveInterests(State &s, const uint8_t *list, uint32_t count);
// Bytes of the runs.
uint64_t runBytes(const std::vector<Run> &runs) noexcept;
// Fills [bytes, bytes + length) with padding runs that read as no channel (no lock needed).
void writePadding(uint8_t *bytes, uint64_t length) noexcept;

// What one update writes, gathered under the registry lock and written without it. The runs
// are the connection's own, read under its mutex, which the update holds throughout.
struct PlannedDriver {
    DriverRegistration registration;
    bool begun = false;  // its begin function has been called in this update
};
// Kept by its connection from one update to the next, so that a steady subscription plans
// without allocating: its drivers in the order of their first run (a few dozen: looked up from
// the last one found, as a driver's runs come together).
struct UpdatePlan {
    std::vector<std::pair<uint64_t, PlannedDriver>> drivers;
    ValueTable values;
    bool usePending = false;
    std::vector<uint8_t> pending;

    PlannedDriver *driver(uint64_t driverID) noexcept {
        if (last < drivers.size() && drivers[last].first == driverID) return &drivers[last].second;
        for (size_t i = 0; i < drivers.size(); ++i)
            if (drivers[i].first == driverID) {
                last = i;
                return &drivers[i].second;
            }
        return nullptr;
    }
    size_t last = 0;
};

struct Connection {
    std::mutex mutex;  // serialises the calls on this connection
    bool closed = false;
    bool configured = false;
    uint64_t token = 0;
    std::vector<Run> runs;
    void *mapAddress = nullptr;
    uint32_t mapMemoryType = 0;  // the memory type the mapping was made for
    size_t mapLength = 0;        // bytes mapped (whole pages)
    uint64_t reportedSize = 0;  // bytes reported to the client
    UpdatePlan plan;            // the last update's, its room kept for the next
};

// Plans the connection's next update into its plan (under the registry lock).
void makeUpdatePlan(State &s, Connection &connection);
// Writes the plan into the connection's mapping; calls the drivers' functions (no lock held but
// the connection's own).
void writeUpdate(Connection &connection, UpdatePlan &plan);

}  // namespace qel

namespace qel {

// Runs body and turns an escaping exception (std::bad_alloc from the registry's own containers)
// into the given failure result, so nothing crosses the C interface.
template <class R, class F>
R guarded(R failure, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}
template <class F>
void guardedVoid(F &&body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace qel
