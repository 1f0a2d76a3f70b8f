// CPU idle states from cpuidle: one state channel per CPU, a state per idle state (named from
// its name file), residency from time (microseconds), in-transitions from usage.
#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

namespace {

const char *const Base = "/sys/devices/system/cpu/";

// The directory layout is scanned once per describe and kept in cpus_; fill then turns a channel
// ID back into paths and reads the counters themselves.
class CpuIdleDriver final : public HostDriver {
public:
    explicit CpuIdleDriver(std::string root) : root_(std::move(root)) {}
    const char *entryName() const override { return "KorvaneCPUIdle"; }

    bool describe(Legend &legend) override {
        for (const std::string &cpu : listDirectory(root_, Base)) {
            // The length limit admits cpu0 to cpu99999: at most eight characters, so tagID keeps
            // the whole name and no two CPUs share an ID. The rest must parse as a count, which
            // leaves out neighbours such as cpufreq.
            if (cpu.size() < 4 || cpu.size() > 8 || cpu.rfind("cpu", 0) != 0 || !parseCount(cpu.substr(3))) continue;
            Cpu entry{cpu, {}};
            for (const std::string &state : listDirectory(root_, Base + cpu + "/cpuidle")) {
                if (state.rfind("state", 0) != 0 || !parseCount(state.substr(5))) continue;
                // A state whose name can't be read is skipped; one whose name is empty is kept
                // under its directory name.
                auto name = readFirstLine(root_, Base + cpu + "/cpuidle/" + state + "/name");
                if (!name) continue;
                entry.states.push_back({state, tagID(name->empty() ? state : *name)});
            }
            // The channel type word holds the element count in 16 bits, so a larger count would be
            // cut short.
            if (entry.states.empty() || entry.states.size() > 0xFFFF) continue;
            // The group is opened just before the first channel, so a host without idle states
            // leaves the legend empty.
            if (cpus_.empty()) legend.group("CPU", "Idle", UnitMicroseconds);
            legend.channel(tagID(cpu), channelType(2, CategoryCPU, uint16_t(entry.states.size())), "");
            cpus_.push_back(std::move(entry));
        }
        return !cpus_.empty();
    }

    void beginUpdate() override {}

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        for (const Cpu &cpu : cpus_) {
            if (tagID(cpu.name) != channelID) continue;
            // The caller's buffer must have one element for each state found by describe, in the
            // same order.
            if (count != cpu.states.size()) return false;
            for (uint32_t i = 0; i < count; ++i) {
                const std::string dir = Base + cpu.name + "/cpuidle/" + cpu.states[i].directory;
                auto time = readCountFile(root_, dir + "/time"), usage = readCountFile(root_, dir + "/usage");
                // One unreadable counter gives up the whole channel, even if earlier elements are
                // already written.
                if (!time || !usage) return false;
                // Elements are 64 bytes apart: state index 2 starts at byte 128, with its ID at
                // 160, usage at 168 and time at 176.
                uint8_t *element = elements + 64 * i;
                setWord(element, 32, cpu.states[i].id);
                setWord(element, 40, *usage);
                setWord(element, 48, *time);
            }
            return true;
        }
        return false;
    }

private:
    struct State {
        // Kept beside the ID because the paths need the directory name, while the ID comes from
        // the name file.
        std::string directory;
        uint64_t id;
    };
    struct Cpu {
        std::string name;
        std::vector<State> states;
    };
    std::string root_;
    std::vector<Cpu> cpus_;
};

}  // namespace

std::unique_ptr<HostDriver> makeCpuIdleDriver(const std::string &root) {
    return std::make_unique<CpuIdleDriver>(root);
}

}  // namespace qel_linux
