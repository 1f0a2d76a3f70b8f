// CPU idle states from cpuidle: one state channel per CPU, a state per idle state (named from
// its name file), residency from time (microseconds), entries from usage.
#include <algorithm>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

// Reports how long and how often each CPU has been in each of its idle states. A scan walks the
// cpuN directories and their stateN subdirectories and keeps each state's name, ID and two counter
// files in cpus_. Each read then takes fresh counts from those files and copies them into the set
// of that CPU. stateNames draws on the same list, so scan has to run before either has anything to
// give.
const char *const Base = "/sys/devices/system/cpu/";

class CpuIdleSource final : public StateSource {
public:
    const StateShape &shape() const override { return Shape; }
    // read visits just the CPUs found by the last scan, so a new one appears only after another
    // scan.
    bool listsSets() const override { return false; }

    void scan(const Root &root) override {
        // The files must be moved out of cpus_ before the clear below destroys them.
        FileCarry carry;
        for (Cpu &cpu : cpus_)
            for (State &state : cpu.states) {
                carry.put(std::move(state.time));
                carry.put(std::move(state.usage));
            }
        cpus_.clear();
        for (const std::string &cpu : root.list(Base)) {
            uint64_t number;
            // Accepts "cpu" and one to five digits, so the ID keeps within eight characters:
            // "cpu12" passes, while "cpufreq" has a fitting length but fails on "freq".
            if (cpu.size() < 4 || cpu.size() > 8 || cpu.rfind("cpu", 0) != 0 ||
                !parseCount(std::string_view(cpu).substr(3), number))
                continue;
            Cpu entry{cpu, tagID(cpu), {}};
            for (const std::string &state : root.list(Base + cpu + "/cpuidle")) {
                if (state.rfind("state", 0) != 0 || !parseCount(std::string_view(state).substr(5), number)) continue;
                const std::string dir = Base + cpu + "/cpuidle/" + state;
                auto name = root.readLine(dir + "/name");
                if (!name) continue;
                // An empty name file falls back to the directory name, such as "state0".
                std::string full = name->empty() ? state : *name;
                // Taken before the next statement moves the string away.
                const uint64_t id = tagID(full);
                entry.states.push_back({id, std::move(full), carry.take(root.path(dir + "/time")),
                                        carry.take(root.path(dir + "/usage"))});
            }
            if (entry.states.empty() || entry.states.size() > 0xFFFF) continue;
            cpus_.push_back(std::move(entry));
        }
    }

    bool read(const Root &, StateSets &sets) override {
        bool any = false;
        for (Cpu &cpu : cpus_) {
            const uint32_t count = uint32_t(cpu.states.size());
            // The scratch arrays only grow, so entries past count may be left from another CPU.
            if (time_.size() < count) time_.resize(count), usage_.resize(count);
            // Read first: a CPU whose files are gone (offline, removed) is not handed over.
            bool ok = true;
            // The first failed read ends the loop, and the whole CPU is skipped for this update.
            for (uint32_t i = 0; i < count && ok; ++i)
                ok = cpu.states[i].time.readCount(time_[i]) == ReadResult::Ok &&
                     cpu.states[i].usage.readCount(usage_[i]) == ReadResult::Ok;
            StateValues values;
            if (!ok || !sets.set(cpu.name, cpu.id, count, values)) continue;
            for (uint32_t i = 0; i < count; ++i) {
                values.ids[i] = cpu.states[i].id;
                values.entries[i] = usage_[i];
                values.residency[i] = time_[i];
            }
            any = true;
        }
        return any;
    }

    // Each ID once, in the order of the first CPU that has it.
    void stateNames(std::vector<std::pair<uint64_t, std::string>> &names) const override {
        for (const Cpu &cpu : cpus_)
            for (const State &state : cpu.states)
                if (std::none_of(names.begin(), names.end(), [&](const auto &n) { return n.first == state.id; }))
                    names.emplace_back(state.id, state.name);
    }

private:
    static constexpr StateShape Shape = {"KorvaneCPUIdle", "CPU", "Idle", UnitMicroseconds, CategoryCPU};
    struct State {
        uint64_t id;
        std::string name;
        File time, usage;
    };
    struct Cpu {
        std::string name;
        uint64_t id;
        std::vector<State> states;
    };

    std::vector<Cpu> cpus_;
    std::vector<uint64_t> time_, usage_;
};

}  // namespace

std::unique_ptr<HostDriver> makeCpuIdleDriver(const Root &root) {
    return makeStateDriver(root, std::make_unique<CpuIdleSource>());
}

}  // namespace qel_linux
