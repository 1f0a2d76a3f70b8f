// iostat's extended statistics from the Storage counters of an interval.
#include "readings/storage.h"

#include <string_view>

namespace korvane::readings {

const char *const DiskActivityColumns[8] = {"r/s", "w/s", "rkB/s", "wkB/s", "r_await", "w_await", "aqu-sz", "%util"};

namespace {

// The enumerators index both Fields and Changes::change, so the two lists must keep the same order
// and a new counter goes before CounterCount.
enum Counter { Reads, Writes, BytesRead, BytesWritten, ReadTime, WriteTime, IoTime, WeightedIoTime, CounterCount };
constexpr std::string_view Fields[CounterCount] = {"reads",     "writes",     "bytes read", "bytes written",
                                                   "read time", "write time", "io time",    "weighted io time"};

// Gathers one device's changes before anything is divided, because a value such as r_await needs
// two counters that arrive as separate channels.
struct Changes {
    std::string device;
    Number change[CounterCount];
    double seconds = 0;
};

// part / whole x scale; 0 for a whole of 0 (no requests: no wait), empty without either.
Number ratio(Number part, Number whole, double scale) {
    if (!part.has_value() || !whole.has_value()) return std::nullopt;
    const double p = part.value_or(0), w = whole.value_or(0);
    // For example, 0.5 s of read time over 100 reads at scale 1000 gives 5 ms per read.
    return w == 0 ? 0.0 : p / w * scale;
}

}  // namespace

bool DiskActivity::zero() const noexcept {
    for (const Number *n : {&readsPerSecond, &writesPerSecond, &readKBPerSecond, &writeKBPerSecond, &readAwait,
                            &writeAwait, &queueSize, &utilization})
        if (*n && **n != 0) return false;
    return true;
}

std::vector<DiskActivity> diskActivity(const Table &table) {
    std::vector<Changes> devices;
    for (const Channel &c : table) {
        const Identity &id = c.identity;
        const Reading &r = c.reading;
        if (id.group != "Storage" || id.subgroup.empty() || !r.present || !r.interval || id.kind != Kind::Counter)
            continue;
        const std::string_view name = id.name, device = id.subgroup;
        // A name must be the device, a space and at least one more character. With device "vda",
        // "vda read time" passes and "vda1 reads" fails at the "1". The length test comes first
        // and keeps the index in range.
        if (name.size() <= device.size() + 1 || name.substr(0, device.size()) != device || name[device.size()] != ' ')
            continue;
        const std::string_view field = name.substr(device.size() + 1);
        int f = 0;
        while (f < CounterCount && Fields[f] != field) ++f;
        // An unknown field is dropped before the device is looked up, so a device with no known
        // counter gets no entry.
        if (f == CounterCount) continue;
        // Here d is the entry's index plus one, which leaves 0 to mean that the device is new.
        size_t d = devices.size();
        while (d > 0 && devices[d - 1].device != device) --d;  // from the last: a device.s channels come together
        if (d == 0) {
            devices.push_back({std::string(device), {}, r.seconds});
            d = devices.size();
        }
        devices[d - 1].change[f] = r.change;
    }
    std::vector<DiskActivity> out;
    out.reserve(devices.size());
    for (const Changes &d : devices) {
        const Number *n = d.change;
        // Without a positive length the interval is empty, and so is every value divided by it.
        // The two awaits divide by requests and can still be given.
        const Number interval = d.seconds > 0 ? Number(d.seconds) : Number();
        DiskActivity a;
        a.device = d.device;
        a.readsPerSecond = ratio(n[Reads], interval, 1);
        a.writesPerSecond = ratio(n[Writes], interval, 1);
        a.readKBPerSecond = ratio(n[BytesRead], interval, 1.0 / 1024);
        a.writeKBPerSecond = ratio(n[BytesWritten], interval, 1.0 / 1024);
        // The times are in seconds (base units): milliseconds per request.
        a.readAwait = ratio(n[ReadTime], n[Reads], 1000);
        a.writeAwait = ratio(n[WriteTime], n[Writes], 1000);
        // Weighted time of 3 s over a 2 s interval is an average of 1.5 requests.
        a.queueSize = ratio(n[WeightedIoTime], interval, 1);
        a.utilization = ratio(n[IoTime], interval, 100);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace korvane::readings
