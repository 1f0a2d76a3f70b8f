// Energy counters of /sys/class/powercap zones, in microjoules. The kernel's counter wraps at
// max_energy_range_uj (every few minutes under load); the source extends it to a 64-bit count
// that never goes backwards, so deltas stay right across a wrap.
#include <map>

#include "linux/sources/sources.h"

namespace qel_linux {

namespace {

const Field Fields[] = {{"", UnitMicrojoules}};
const TableShape Shape = {"KorvaneEnergy", "Energy", "", CategoryEnergy, Fields, 1};

class EnergySource final : public TableSource {
public:
    const TableShape &shape() const override { return Shape; }
    bool listsRows() const override { return false; }

    void scan(const Root &root) override {
        FileCarry carry;
        for (Zone &zone : zones_) carry.put(std::move(zone.file));
        std::vector<Zone> zones;
        const std::string base = "/sys/class/powercap/";
        for (const std::string &zone : root.list(base)) {
            auto energy = root.readCount(base + zone + "/energy_uj");
            auto range = root.readCount(base + zone + "/max_energy_range_uj");
            // A reading above the range is not believed (read refuses it too); taken as the
            // start it would make the first wrap step backwards past zero.
            if (!energy || !range || *range == 0 || *energy > *range) continue;
            auto line = root.readLine(base + zone + "/name");
            const std::string name = channelName(line && !line->empty() ? *line : zone, "(" + zone + ")");
            // A zone seen before keeps its running count.
            Zone z{name, carry.take(root.path(base + zone + "/energy_uj")), *range, *energy, *energy};
            for (const Zone &old : zones_)
                if (old.name == name && old.range == *range) z.last = old.last, z.total = old.total;
            zones.push_back(std::move(z));
        }
        zones_ = std::move(zones);
    }

    bool read(const Root &, TableRows &rows) override {
        for (Zone &zone : zones_) {
            uint64_t raw = 0;
            const ReadResult result = zone.file.readCount(raw);
            if (result == ReadResult::Missing) continue;  // the zone has left
            uint64_t *row = rows.row(zone.name);
            if (result != ReadResult::Ok || raw > zone.range) continue;
            // A reading below the last one means the counter went past its range and wrapped once.
            zone.total += raw >= zone.last ? raw - zone.last : zone.range - zone.last + raw + 1;
            zone.last = raw;
            row[0] = zone.total;
        }
        return !zones_.empty();
    }

private:
    struct Zone {
        std::string name;
        File file;
        uint64_t range, last, total;
    };
    std::vector<Zone> zones_;
};

}  // namespace

std::unique_ptr<HostDriver> makeEnergyDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<EnergySource>());
}

}  // namespace qel_linux
