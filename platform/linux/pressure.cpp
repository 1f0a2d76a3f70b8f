// Pressure stall information from /proc/pressure/{cpu,memory,io}: total stall time, some and
// full, in microseconds. Each file is read at most once per update, when asked for.
#include <iterator>

#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

namespace {

// Offers the stall totals of three resources as channels and fills them from values cached for one
// update. A channel ID is the index in this table shifted left by one, with bit 0 clear for some
// and set for full, so 3 is memory full. describe() and fill() both go through read(), which
// parses a file on its first use after beginUpdate() clears the flags.
const char *const Resources[] = {"cpu", "memory", "io"};
constexpr size_t ResourceCount = std::size(Resources);

class PressureDriver final : public HostDriver {
public:
    explicit PressureDriver(std::string root) : root_(std::move(root)) {}
    const char *entryName() const override { return "KorvanePressure"; }

    bool describe(Legend &legend) override {
        beginUpdate();
        bool any = false;
        for (size_t r = 0; r < ResourceCount; ++r) {
            const Pressure &p = read(r);
            // A resource without either total gets no group; if that holds for all of them,
            // describe() returns false.
            if (!p.someTotal && !p.fullTotal) continue;
            legend.group("Pressure", Resources[r], UnitMicroseconds);
            if (p.someTotal) legend.channel((r << 1) | 0, simpleType(CategoryPressure), std::string(Resources[r]) + " some");
            if (p.fullTotal) legend.channel((r << 1) | 1, simpleType(CategoryPressure), std::string(Resources[r]) + " full");
            any = true;
        }
        return any;
    }

    void beginUpdate() override {
        for (bool &r : read_) r = false;
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        const size_t r = size_t(channelID >> 1);
        if (count != 1 || r >= ResourceCount) return false;
        const Pressure &p = read(r);
        const std::optional<uint64_t> &total = (channelID & 1) ? p.fullTotal : p.someTotal;
        // A total that has since vanished makes the fill fail instead of reporting 0.
        if (!total) return false;
        setWord(elements, 32, *total);
        return true;
    }

private:
    const Pressure &read(size_t r) {
        if (!read_[r]) {
            std::string text;
            values_[r] = readFile(root_, std::string("/proc/pressure/") + Resources[r], text) ? parsePressure(text)
                                                                                              : Pressure{};
            // Set whether or not the file could be read: a failure is cached as an empty Pressure
            // until the next update.
            read_[r] = true;
        }
        return values_[r];
    }

    std::string root_;
    bool read_[ResourceCount] = {};
    Pressure values_[ResourceCount];
};

}  // namespace

std::unique_ptr<HostDriver> makePressureDriver(const std::string &root) {
    return std::make_unique<PressureDriver>(root);
}

}  // namespace qel_linux
