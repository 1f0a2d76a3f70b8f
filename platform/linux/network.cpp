// Network interfaces from /proc/net/dev: bytes, packets, errors and drops, received and sent.
#include <unordered_map>

#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

namespace {

// Counter k of an interface: receive or transmit column, unit, name.
struct Counter {
    bool transmit;
    int column;
    uint64_t unit;
    const char *name;
};
const Counter Counters[] = {
    {false, 0, UnitBytes, "rx bytes"},    {false, 1, UnitPackets, "rx packets"},
    {false, 2, UnitEvents, "rx errors"},  {false, 3, UnitEvents, "rx drops"},
    {true, 0, UnitBytes, "tx bytes"},     {true, 1, UnitPackets, "tx packets"},
    {true, 2, UnitEvents, "tx errors"},   {true, 3, UnitEvents, "tx drops"},
};
constexpr uint64_t CounterCount = sizeof Counters / sizeof Counters[0];

class NetworkDriver final : public HostDriver {
public:
    explicit NetworkDriver(std::string root) : root_(std::move(root)) {}
    const char *entryName() const override { return "KorvaneNetwork"; }

    bool describe(Legend &legend) override {
        beginUpdate();
        if (devices_.empty()) return false;
        // Channel IDs: interface number (from 1) in the high half, counter in the low half.
        for (size_t d = 0; d < devices_.size(); ++d) {
            names_.push_back(devices_[d].name);
            for (uint64_t unitGroup : {UnitBytes, UnitPackets, UnitEvents}) {
                legend.group("Network", devices_[d].name, unitGroup);
                for (uint64_t k = 0; k < CounterCount; ++k)
                    if (Counters[k].unit == unitGroup)
                        legend.channel(((d + 1) << 32) | k, simpleType(CategoryNetwork),
                                       devices_[d].name + " " + Counters[k].name);
            }
        }
        return true;
    }

    void beginUpdate() override {
        std::string text;
        devices_ = readFile(root_, "/proc/net/dev", text) ? parseNetDev(text) : std::vector<NetDevice>{};
        byName_.clear();
        for (size_t i = 0; i < devices_.size(); ++i) byName_[devices_[i].name] = i;
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        uint64_t device = channelID >> 32, k = channelID & 0xFFFFFFFF;
        if (count != 1 || device == 0 || device > names_.size() || k >= CounterCount) return false;
        // Interfaces come and go: look the interface up by name in this update's read.
        auto found = byName_.find(names_[device - 1]);
        if (found == byName_.end()) return false;
        const NetDevice &d = devices_[found->second];
        const Counter &c = Counters[k];
        setWord(elements, 32, c.transmit ? d.transmit[c.column] : d.receive[c.column]);
        return true;
    }

private:
    std::string root_;
    std::vector<std::string> names_;  // interface of each channel ID, from the legend
    std::vector<NetDevice> devices_;
    std::unordered_map<std::string, size_t> byName_;
};

}  // namespace

std::unique_ptr<HostDriver> makeNetworkDriver(const std::string &root) {
    return std::make_unique<NetworkDriver>(root);
}

}  // namespace qel_linux
