// Energy counters of /sys/class/powercap zones, in microjoules. The kernel's counter wraps at
// max_energy_range_uj (every few minutes under load); the driver extends it to a 64-bit count
// that never goes backwards, so deltas stay right across a wrap.
#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

namespace {

class EnergyDriver final : public HostDriver {
public:
    explicit EnergyDriver(std::string root) : root_(std::move(root)) {}
    const char *entryName() const override { return "KorvaneEnergy"; }

    bool describe(Legend &legend) override {
        const std::string base = "/sys/class/powercap/";
        for (const std::string &zone : listDirectory(root_, base)) {
            auto energy = readCountFile(root_, base + zone + "/energy_uj");
            auto range = readCountFile(root_, base + zone + "/max_energy_range_uj");
            // A reading above the range is not believed (fill refuses it too); taken as the
            // start it would make the first wrap step backwards past zero.
            if (!energy || !range || *range == 0 || *energy > *range) continue;
            auto line = readFirstLine(root_, base + zone + "/name");
            const std::string name = line && !line->empty() ? *line : zone;
            if (zones_.empty()) legend.group("Energy", "", UnitMicrojoules);
            legend.channel(zones_.size(), simpleType(CategoryEnergy), name + " (" + zone + ")");
            zones_.push_back({base + zone + "/energy_uj", *range, *energy, *energy});
        }
        return !zones_.empty();
    }

    void beginUpdate() override {}

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        if (count != 1 || channelID >= zones_.size()) return false;
        Zone &zone = zones_[channelID];
        auto raw = readCountFile(root_, zone.path);
        if (!raw || *raw > zone.range) return false;
        // A reading below the last one means the counter went past its range and wrapped once.
        zone.total += *raw >= zone.last ? *raw - zone.last : zone.range - zone.last + *raw + 1;
        zone.last = *raw;
        setWord(elements, 32, zone.total);
        return true;
    }

private:
    struct Zone {
        std::string path;
        uint64_t range, last, total;
    };
    std::string root_;
    std::vector<Zone> zones_;
};

}  // namespace

std::unique_ptr<HostDriver> makeEnergyDriver(const std::string &root) {
    return std::make_unique<EnergyDriver>(root);
}

}  // namespace qel_linux
