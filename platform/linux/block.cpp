// Block devices from /proc/diskstats: reads and writes completed, bytes read and written
// (sectors of 512 bytes) and time spent on I/O.
#include <unordered_map>

#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

namespace {

// The values form the low 32 bits of a channel ID, and CounterCount is the bound that fill checks
// them against.
enum Counter : uint64_t { Reads, Writes, BytesRead, BytesWritten, IoTime, CounterCount };

class BlockDriver final : public HostDriver {
public:
    explicit BlockDriver(std::string root) : root_(std::move(root)) {}
    const char *entryName() const override { return "KorvaneBlock"; }

    // Loads the disks through beginUpdate first, so it needs no earlier update; false when none
    // could be read.
    bool describe(Legend &legend) override {
        beginUpdate();
        if (disks_.empty()) return false;
        for (size_t d = 0; d < disks_.size(); ++d) {
            names_.push_back(disks_[d].name);
            // Numbering starts at 1, so an upper half of 0 matches no disk. The second disk's
            // BytesWritten is (2 << 32) | 3, which fill splits back into disk 2, counter 3.
            const uint64_t base = (d + 1) << 32;
            legend.group("Storage", disks_[d].name, UnitEvents);
            legend.channel(base | Reads, simpleType(CategoryStorage), disks_[d].name + " reads");
            legend.channel(base | Writes, simpleType(CategoryStorage), disks_[d].name + " writes");
            legend.group("Storage", disks_[d].name, UnitBytes);
            legend.channel(base | BytesRead, simpleType(CategoryStorage), disks_[d].name + " bytes read");
            legend.channel(base | BytesWritten, simpleType(CategoryStorage), disks_[d].name + " bytes written");
            legend.group("Storage", disks_[d].name, UnitMilliseconds);
            legend.channel(base | IoTime, simpleType(CategoryStorage), disks_[d].name + " io time");
        }
        return true;
    }

    // A failed read leaves the list empty, so fill returns false for every channel until a later
    // update succeeds.
    void beginUpdate() override {
        std::string text;
        disks_ = readFile(root_, "/proc/diskstats", text) ? parseDiskStats(text) : std::vector<DiskStats>{};
        byName_.clear();
        for (size_t i = 0; i < disks_.size(); ++i) byName_[disks_[i].name] = i;
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        uint64_t disk = channelID >> 32, k = channelID & 0xFFFFFFFF;
        if (count != 1 || disk == 0 || disk > names_.size() || k >= CounterCount) return false;
        // Goes by name, not position: a disk may have moved in the list since describe, or gone,
        // which gives false.
        auto found = byName_.find(names_[disk - 1]);
        if (found == byName_.end()) return false;
        const DiskStats &d = disks_[found->second];
        uint64_t value = 0;
        switch (k) {
            case Reads: value = d.reads; break;
            case Writes: value = d.writes; break;
            case BytesRead: value = d.sectorsRead * 512; break;
            case BytesWritten: value = d.sectorsWritten * 512; break;
            // Only IoTime gets here, as larger counters were rejected above.
            default: value = d.ioMillis; break;
        }
        setWord(elements, 32, value);
        return true;
    }

private:
    std::string root_;
    // Names in describe order, kept across updates so that channel IDs go on meaning the same
    // disk.
    std::vector<std::string> names_;
    std::vector<DiskStats> disks_;
    // Index into disks_, rebuilt with it at each update.
    std::unordered_map<std::string, size_t> byName_;
};

}  // namespace

std::unique_ptr<HostDriver> makeBlockDriver(const std::string &root) {
    return std::make_unique<BlockDriver>(root);
}

}  // namespace qel_linux
