// The hub's shared buffer: finding the channels of an interest list in their drivers' legends,
// and writing one run of elements per found channel on every update.
#include <cstring>
#include <unordered_map>

#include "qel/qel_internal.h"

namespace qel {
namespace {

// Turns an interest list into runs of elements and fills a connection's mapping with them.
// resolveInterests finds each channel's type word in its driver's legend and makes the Runs, and
// runBytes gives the room they need. For each update, makeUpdatePlan copies what is needed out of
// State, and writeUpdate then works from the connection and that plan alone. The functions that
// take a State do not lock it, so the caller must hold s.mutex.
VylStringRef legendKey() noexcept { return VYLSTR(kQelLegendKey); }
VylStringRef channelsKey() noexcept { return VYLSTR(kQelLegendChannelsKey); }

void put64(uint8_t *at, uint64_t value) noexcept { QelWireStoreWord(at, value); }

// The type word of each channel ID of the driver's legend (its first channel of that ID), or
// NoValue when that channel's type cannot be read; IDs that cannot be read are left out. An
// interest list is resolved against it in one pass over the legend, not one per interest: a
// process table has thousands of channels.
using ChannelTypes = std::unordered_map<uint64_t, uint64_t>;
ChannelTypes channelTypes(const Entry &driver) {
    ChannelTypes types;
    VylTypeRef legend = VylDictionaryGetValue(static_cast<VylDictionaryRef>(driver.properties.get()), legendKey());
    if (!isArray(legend)) return types;
    const VylIndex groups = VylArrayGetCount(static_cast<VylArrayRef>(legend));
    for (VylIndex g = 0; g < groups; ++g) {
        VylTypeRef group = VylArrayGetValueAtIndex(static_cast<VylArrayRef>(legend), g);
        if (!isDictionary(group)) continue;
        VylTypeRef channels = VylDictionaryGetValue(static_cast<VylDictionaryRef>(group), channelsKey());
        if (!isArray(channels)) continue;
        const VylIndex count = VylArrayGetCount(static_cast<VylArrayRef>(channels));
        for (VylIndex c = 0; c < count; ++c) {
            VylTypeRef channel = VylArrayGetValueAtIndex(static_cast<VylArrayRef>(channels), c);
            if (!isArray(channel) || VylArrayGetCount(static_cast<VylArrayRef>(channel)) < 2) continue;
            int64_t id = 0, type = 0;
            if (!readInt64(VylArrayGetValueAtIndex(static_cast<VylArrayRef>(channel), 0), &id)) continue;
            if (!readInt64(VylArrayGetValueAtIndex(static_cast<VylArrayRef>(channel), 1), &type))
                type = kNoValue;
            types.try_emplace(static_cast<uint64_t>(id), static_cast<uint64_t>(type));
        }
    }
    return types;
}

// Gives each element a full header and marks its value words kNoValue, so elements that get no
// value later do not show bytes from an earlier update.
void writeHeaders(uint8_t *run, const Run &r) noexcept {
    for (uint32_t i = 0; i < r.count; ++i) {
        uint8_t *e = run + static_cast<size_t>(i) * kElementSize;
        put64(e + kQelElementDriverID, r.driverID);
        put64(e + kQelElementChannelID, r.channelID);
        put64(e + kQelElementChannelType, r.typeWord);
        put64(e + kQelElementStamp, 0);
        for (unsigned w = 0; w < kQelElementValueWords; ++w) put64(e + QelElementWord(w), static_cast<uint64_t>(kNoValue));
    }
}

void applyValues(uint8_t *run, const Run &r, const ValueTable &values) noexcept {
    auto it = values.find({r.driverID, r.channelID});
    if (it == values.end()) return;
    for (const auto &item : it->second) {
        // Stopping here, rather than skipping, relies on the indexes coming in ascending order.
        // With a count of 4, index 4 ends the loop.
        if (item.first >= r.count) break;  // indexes beyond the channel's elements are ignored
        uint8_t *e = run + static_cast<size_t>(item.first) * kElementSize;
        put64(e + kQelElementStamp, item.second.stamp);
        for (unsigned w = 0; w < kQelElementValueWords; ++w)
            put64(e + QelElementWord(w), static_cast<uint64_t>(item.second.words[w]));
    }
}

}  // namespace

std::vector<Run> resolveInterests(State &s, const uint8_t *list, uint32_t count) {
    std::vector<Run> runs;
    std::unordered_map<uint64_t, ChannelTypes> legends;  // by driver, made on its first interest
    for (uint32_t i = 0; i < count; ++i) {
        const QelInterestEntry interest = QelInterestListGetEntry(list, i);
        Run r;
        r.driverID = interest.driverID;
        r.channelID = interest.channelID;
        auto driver = s.entries.find(r.driverID);
        if (driver == s.entries.end()) continue;
        // The type word comes from the legend, whatever the interest carried.
        auto known = legends.find(r.driverID);
        if (known == legends.end()) known = legends.emplace(r.driverID, channelTypes(driver->second)).first;
        auto type = known->second.find(r.channelID);
        if (type == known->second.end() || type->second == static_cast<uint64_t>(kNoValue)) continue;
        r.typeWord = type->second;
        r.count = QelTypeElementCount(r.typeWord);
        if (r.count == 0) continue;
        runs.push_back(r);
    }
    return runs;
}

uint64_t runBytes(const std::vector<Run> &runs) noexcept {
    uint64_t bytes = 0;
    // Widened before multiplying, so a large count cannot overflow 32 bits.
    for (const Run &r : runs) bytes += static_cast<uint64_t>(r.count) * kElementSize;
    return bytes;
}

// Zeroes the whole range, including a tail shorter than one element, then describes the whole
// elements as padding runs. Only the first element of each run gets a header. For kMaxRunElements
// + 3 elements that makes one full run and one of 3.
void writePadding(uint8_t *bytes, uint64_t length) noexcept {
    std::memset(bytes, 0, static_cast<size_t>(length));
    uint64_t elements = length / kElementSize;
    while (elements > 0) {
        // The cap keeps a run's length within what one type word describes, as the count is passed
        // to it as 16 bits.
        const uint64_t n = elements < kMaxRunElements ? elements : kMaxRunElements;
        // A run of no driver: driver ID 0, channel ID NoValue, no report format.
        put64(bytes + kQelElementChannelID, static_cast<uint64_t>(kNoValue));
        put64(bytes + kQelElementChannelType, QelTypeWord(kQelFormatNone, 0, static_cast<uint16_t>(n)));
        bytes += n * kElementSize;
        elements -= n;
    }
}

void makeUpdatePlan(State &s, Connection &connection) {
    UpdatePlan &plan = connection.plan;
    plan.drivers.clear();
    plan.values.clear();
    plan.usePending = false;
    plan.last = 0;
    uint64_t lastDriver = 0;
    const DriverRegistration *registration = nullptr;  // of lastDriver, if it has one
    for (const Run &r : connection.runs) {
        if (r.driverID != lastDriver || plan.drivers.empty()) {
            lastDriver = r.driverID;
            auto d = s.drivers.find(r.driverID);
            registration = d != s.drivers.end() ? &d->second : nullptr;
            if (registration && !plan.driver(r.driverID)) plan.drivers.emplace_back(r.driverID, PlannedDriver{*registration, false});
        }
        // A driver that fills its channels does not use the value table.
        if (registration && registration->fill) continue;
        auto v = s.values.find({r.driverID, r.channelID});
        if (v != s.values.end()) plan.values.emplace(v->first, v->second);
    }
    if (!s.pendingBuffers.empty() && connection.mapAddress) {
        plan.usePending = true;
        plan.pending.swap(s.pendingBuffers.front());
        s.pendingBuffers.pop_front();
    }
}

void writeUpdate(Connection &connection, UpdatePlan &plan) {
    auto *base = static_cast<uint8_t *>(connection.mapAddress);
    if (!base) return;
    const uint64_t size = connection.reportedSize;
    if (plan.usePending) {
        std::memset(base, 0, connection.mapLength);
        const uint64_t length = plan.pending.size() < size ? plan.pending.size() : size;
        if (length) std::memcpy(base, plan.pending.data(), static_cast<size_t>(length));
        return;
    }
    uint64_t used = 0;
    for (const Run &r : connection.runs) {
        const uint64_t bytes = static_cast<uint64_t>(r.count) * kElementSize;
        if (used + bytes > size) continue;  // does not fit a mapping made for an earlier list
        uint8_t *run = base + used;
        writeHeaders(run, r);
        bool keep = true;
        PlannedDriver *planned = plan.driver(r.driverID);
        const DriverRegistration *driver = planned ? &planned->registration : nullptr;
        if (driver && driver->begin && !planned->begun) {
            planned->begun = true;
            driver->begin(driver->context);
        }
        if (driver && driver->fill)
            keep = driver->fill(driver->context, r.channelID, r.typeWord, run, r.count);
        else
            applyValues(run, r, plan.values);
        if (keep) used += bytes;  // a channel without values now is left out; later runs move up
    }
    writePadding(base + used, size - used);
}

}  // namespace qel
