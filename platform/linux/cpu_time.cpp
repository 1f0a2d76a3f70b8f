// CPU time from /proc/stat: one state channel per CPU and one for all CPUs, residency in clock
// ticks; interrupts, context switches and forks as event counters.
#include <unistd.h>

#include <unordered_map>

#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

namespace {

// Indexed together with CpuTimes::ticks in fill, so the order here must match the order of that
// array. Each name fits in the eight bytes of a tag.
const char *const StateNames[CpuStateCount] = {"user", "nice", "system", "idle",
                                               "iowait", "irq", "softirq", "steal"};

class CpuTimeDriver final : public HostDriver {
public:
    explicit CpuTimeDriver(std::string root) : root_(std::move(root)) {}
    const char *entryName() const override { return "KorvaneCPUTime"; }

    // Takes a reading first, since the channels to describe are known only from the parsed file.
    bool describe(Legend &legend) override {
        beginUpdate();
        if (!valid_ || stat_.cpus.empty()) return false;
        long ticks = ::sysconf(_SC_CLK_TCK);
        // The unit is one tick as a fraction of a second: at 100 ticks per second a residency of
        // 250 means 2.5 seconds. sysconf returns -1 on failure, hence the fallback.
        legend.group("CPU", "Time", unitSecondsDividedBy(ticks > 0 ? uint64_t(ticks) : 100));
        for (const CpuTimes &cpu : stat_.cpus)
            legend.channel(tagID(cpu.name), channelType(2, CategoryCPU, CpuStateCount), "");
        // The second group is opened only if at least one of its channels will follow, so it is
        // never left empty.
        if (stat_.interrupts || stat_.contextSwitches || stat_.forks) {
            legend.group("CPU", "Events", UnitEvents);
            if (stat_.interrupts) legend.channel(tagID("intr"), simpleType(CategoryCPU), "interrupts");
            if (stat_.contextSwitches) legend.channel(tagID("ctxt"), simpleType(CategoryCPU), "context switches");
            if (stat_.forks) legend.channel(tagID("forks"), simpleType(CategoryCPU), "forks");
        }
        return true;
    }

    // One read serves all channels of an update, so their values come from the same moment.
    void beginUpdate() override {
        std::string text;
        valid_ = readFile(root_, "/proc/stat", text);
        // A failed read clears the old figures, so fill can't report them as new.
        stat_ = valid_ ? parseProcStat(text) : ProcStat{};
        // The index holds positions in stat_.cpus, which move when a CPU disappears from the file.
        // Rebuilding both together keeps them in step, and a CPU that is gone is simply not found.
        index_.clear();
        for (size_t i = 0; i < stat_.cpus.size(); ++i) index_[tagID(stat_.cpus[i].name)] = i;
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        if (!valid_) return false;
        std::optional<uint64_t> counter;
        // The event counters are tried first; an ID that gives no counter is looked up among the
        // CPUs.
        if (channelID == tagID("intr")) counter = stat_.interrupts;
        else if (channelID == tagID("ctxt")) counter = stat_.contextSwitches;
        else if (channelID == tagID("forks")) counter = stat_.forks;
        if (counter) {
            // A simple channel has exactly one element, with its value at offset 32.
            if (count != 1) return false;
            setWord(elements, 32, *counter);
            return true;
        }
        auto found = index_.find(channelID);
        if (found == index_.end() || count != CpuStateCount) return false;
        const CpuTimes &cpu = stat_.cpus[found->second];
        for (int s = 0; s < CpuStateCount; ++s) {
            // The last state, index 7, starts at byte 448 and has its ticks at 496.
            uint8_t *element = elements + 64 * s;
            setWord(element, 32, tagID(StateNames[s]));
            setWord(element, 40, 0);  // the source does not count entries into a state
            setWord(element, 48, cpu.ticks[s]);
        }
        return true;
    }

private:
    std::string root_;
    bool valid_ = false;
    ProcStat stat_;
    // Maps a channel ID to a position in stat_.cpus, valid until the next beginUpdate.
    std::unordered_map<uint64_t, size_t> index_;
};

}  // namespace

std::unique_ptr<HostDriver> makeCpuTimeDriver(const std::string &root) {
    return std::make_unique<CpuTimeDriver>(root);
}

}  // namespace qel_linux
