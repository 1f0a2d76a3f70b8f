// Memory from /proc/meminfo (the main fields, in KiB) and /proc/buddyinfo (one array channel per
// zone: free blocks per order). Each file is read at most once per update, and only when one
// of its channels is asked for.
#include <iterator>

#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

namespace {

// Offers memory totals and free block counts as channels and fills them from parsed copies of two
// kernel files. A channel ID names the file in its high half and an index in its low half: into
// this table, or into zoneNames_, which describe() builds and fill() needs. beginUpdate() only
// marks both copies stale; the first request after it reads the file again. Reordering this table
// changes the channel IDs.
const char *const MainFields[] = {"MemTotal",     "MemFree",     "MemAvailable", "Buffers",
                                  "Cached",       "SwapCached",  "Active",       "Inactive",
                                  "AnonPages",    "Mapped",      "Shmem",        "Slab",
                                  "SReclaimable", "SUnreclaim",  "KernelStack",  "PageTables",
                                  "Dirty",        "Writeback",   "SwapTotal",    "SwapFree",
                                  "CommitLimit",  "Committed_AS"};
// For example, MemFree has index 1, so its channel ID is 0x100000001.
constexpr uint64_t MemInfoChannel = 1ull << 32;  // | field index
constexpr uint64_t BuddyChannel = 2ull << 32;    // | zone index

class MemoryDriver final : public HostDriver {
public:
    explicit MemoryDriver(std::string root) : root_(std::move(root)) {}
    const char *entryName() const override { return "KorvaneMemory"; }

    bool describe(Legend &legend) override {
        beginUpdate();
        const std::vector<MemField> &fields = memInfo();
        bool any = false;
        for (uint64_t i = 0; i < std::size(MainFields); ++i) {
            // A field the kernel does not report leaves a gap in the IDs; the others keep their
            // table index.
            if (!find(fields, MainFields[i])) continue;
            if (!any) legend.group("Memory", "Usage", UnitKiB);
            any = true;
            legend.channel(MemInfoChannel | i, simpleType(CategoryMemory), MainFields[i]);
        }
        const std::vector<BuddyZone> &zones = buddyInfo();
        if (!zones.empty()) legend.group("Memory", "Free blocks", uint64_t(NoValue));
        for (size_t z = 0; z < zones.size(); ++z) {
            // The element count must fit 16 bits: 4 * 0xFFFF orders need exactly 65535 elements,
            // and one more would wrap the count to 0.
            if (zones[z].freeBlocks.empty() || zones[z].freeBlocks.size() > 4 * 0xFFFF) continue;
            // The ID uses the position in zoneNames_, not z, because skipped zones are not stored
            // there.
            zoneNames_.push_back(zones[z].name);
            // Four orders share one element, rounded up: 11 orders take (11 + 3) / 4 = 3 elements.
            legend.channel(BuddyChannel | (zoneNames_.size() - 1),
                           channelType(4, CategoryMemory, uint16_t((zones[z].freeBlocks.size() + 3) / 4)),
                           zones[z].name);
            any = true;
        }
        return any;
    }

    void beginUpdate() override { memInfoRead_ = buddyInfoRead_ = false; }

    // Returns false, with nothing written, when the ID is unknown, the count does not match or the
    // value is absent from this update's read.
    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        const uint64_t kind = channelID & ~0xFFFFFFFFull, index = channelID & 0xFFFFFFFF;
        if (kind == MemInfoChannel) {
            if (count != 1 || index >= std::size(MainFields)) return false;
            const MemField *field = find(memInfo(), MainFields[index]);
            if (field == nullptr) return false;
            setWord(elements, 32, field->kib);
            return true;
        }
        if (kind != BuddyChannel || index >= zoneNames_.size()) return false;
        // Zones are matched by name, since their position in the file may differ from the one seen
        // by describe().
        for (const BuddyZone &zone : buddyInfo()) {
            if (zone.name != zoneNames_[index]) continue;
            // This must come before the writes: a zone with more orders than described would run
            // past the caller's elements.
            if ((zone.freeBlocks.size() + 3) / 4 != count) return false;  // the zone changed shape
            // Elements are 64 bytes with their words from offset 32. Order 5 goes to element 1 at
            // offset 32 + 8 = 40; words past the last order are left untouched.
            for (size_t order = 0; order < zone.freeBlocks.size(); ++order)
                setWord(elements + 64 * (order / 4), 32 + 8 * (order % 4), zone.freeBlocks[order]);
            return true;
        }
        return false;
    }

private:
    // The pointer leads into the vector passed in, so it is good only until that vector is
    // replaced by a new read.
    static const MemField *find(const std::vector<MemField> &fields, const char *key) {
        for (const MemField &f : fields)
            if (f.key == key) return &f;
        return nullptr;
    }
    const std::vector<MemField> &memInfo() {
        if (!memInfoRead_) {
            std::string text;
            memInfo_ = readFile(root_, "/proc/meminfo", text) ? parseMemInfo(text) : std::vector<MemField>{};
            // Set after a failed read too, so a missing file yields an empty list and is not tried
            // again until the next update.
            memInfoRead_ = true;
        }
        return memInfo_;
    }
    const std::vector<BuddyZone> &buddyInfo() {
        if (!buddyInfoRead_) {
            std::string text;
            buddyInfo_ = readFile(root_, "/proc/buddyinfo", text) ? parseBuddyInfo(text) : std::vector<BuddyZone>{};
            buddyInfoRead_ = true;
        }
        return buddyInfo_;
    }

    std::string root_;
    std::vector<std::string> zoneNames_;
    bool memInfoRead_ = false, buddyInfoRead_ = false;
    std::vector<MemField> memInfo_;
    std::vector<BuddyZone> buddyInfo_;
};

}  // namespace

std::unique_ptr<HostDriver> makeMemoryDriver(const std::string &root) {
    return std::make_unique<MemoryDriver>(root);
}

}  // namespace qel_linux
