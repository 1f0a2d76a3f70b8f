// Host drivers: each publishes one registry entry whose legend names the channels a kernel
// statistics source has on this host, fills those channels' elements on every update, and
// publishes a new legend when the source's set of instances changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/root.h"
#include "qel/QelProvider.h"
#include "qel/QelWire.h"
#include "qel/legend.h"

namespace qel_linux {

inline constexpr int64_t NoValue = kQelNoValue;

// Unit words of the host's channels.
inline constexpr uint64_t UnitNone = QelUnitWord(kQelUnitNone, 0);
inline constexpr uint64_t UnitEvents = QelUnitWord(kQelUnitEvents, 0);
inline constexpr uint64_t UnitPackets = QelUnitWord(kQelUnitPackets, 0);
inline constexpr uint64_t UnitBytes = QelUnitWord(kQelUnitBits, kQelScaleBytes);
inline constexpr uint64_t UnitKiB = QelUnitWord(kQelUnitBits, kQelScaleKibibytes);
inline constexpr uint64_t UnitSeconds = QelUnitWord(kQelUnitSeconds, 0);
inline constexpr uint64_t UnitMilliseconds = QelUnitWord(kQelUnitSeconds, kQelScaleMilli);
inline constexpr uint64_t UnitMicroseconds = QelUnitWord(kQelUnitSeconds, kQelScaleMicro);
inline constexpr uint64_t UnitNanoseconds = QelUnitWord(kQelUnitSeconds, kQelScaleNano);
inline constexpr uint64_t UnitMicrojoules = QelUnitWord(kQelUnitJoules, kQelScaleMicro);
inline constexpr uint64_t UnitMicrowatts = QelUnitWord(kQelUnitWatts, kQelScaleMicro);
inline constexpr uint64_t UnitMillivolts = QelUnitWord(kQelUnitVolts, kQelScaleMilli);
inline constexpr uint64_t UnitMilliamperes = QelUnitWord(kQelUnitAmperes, kQelScaleMilli);
inline constexpr uint64_t UnitHertz = QelUnitWord(kQelUnitHertz, 0);
inline constexpr uint64_t UnitKilohertz = QelUnitWord(kQelUnitHertz, kQelScaleKilo);
inline constexpr uint64_t UnitMegahertz = QelUnitWord(kQelUnitHertz, kQelScaleMega);
inline constexpr uint64_t UnitMillicelsius = QelUnitWord(kQelUnitCelsius, kQelScaleMilli);
// A plain number divided by 100: percentages and load averages with two decimals.
inline constexpr uint64_t UnitHundredths = QelUnitWord(kQelUnitNone, QelScaleDividedBy(100));
// Seconds divided by a factor below 2^31 (e.g. clock ticks per second).
inline constexpr uint64_t unitSecondsDividedBy(uint64_t factor) {
    return QelUnitWord(kQelUnitSeconds, QelScaleDividedBy(uint32_t(factor)));
}

// Category bits of the host's channels.
inline constexpr uint16_t CategoryCPU = kQelCategoryCPU;
inline constexpr uint16_t CategoryMemory = kQelCategoryMemory;
inline constexpr uint16_t CategoryNetwork = kQelCategoryNetwork;
inline constexpr uint16_t CategoryStorage = kQelCategoryStorage;
inline constexpr uint16_t CategoryEnergy = kQelCategoryEnergy;
inline constexpr uint16_t CategoryPressure = kQelCategoryPressure;
inline constexpr uint16_t CategoryHub = kQelCategoryHub;
inline constexpr uint16_t CategorySensors = kQelCategorySensors;

// Channel type words.
inline constexpr uint64_t channelType(uint8_t format, uint16_t categories, uint16_t elements) {
    return QelTypeWord(format, categories, elements);
}
inline constexpr uint64_t simpleType(uint16_t categories) { return QelTypeWord(kQelFormatSimple, categories, 1); }

// An ID made of up to eight ASCII characters, the first the most significant byte, so that it
// prints as its text.
uint64_t tagID(std::string_view text);

// Whether a channel counts (its deltas are rates) or reads a level (its value is the reading).
using Kind = qel::LegendKind;

// A legend under construction, by qel's builder, whose names are the kernel's bytes made text
// (nameText): one name that is not UTF-8 then keeps its channels, shown escaped, instead of
// failing its driver's whole legend.
class Legend : public qel::Legend {
public:
    Legend();
};

class HostDriver {
public:
    virtual ~HostDriver() = default;
    virtual const char *entryName() const = 0;
    // Looks at the source as it is now and describes its channels; false (or an empty legend)
    // when it is absent. Moves shapeVersion() when the channels differ from the last description.
    virtual bool describe(Legend &legend) = 0;
    // Reads the source once for this update.
    virtual void beginUpdate() = 0;
    // Fills one channel's elements from what beginUpdate read; false leaves it out.
    virtual bool fill(uint64_t channelID, uint64_t channelType, uint8_t *elements, uint32_t count) = 0;
    // True once an update found the source's instances changed: it is described again.
    bool reshapeWanted() const { return reshape_; }
    uint64_t shapeVersion() const { return shapeVersion_; }

protected:
    void wantReshape() { reshape_ = true; }
    // Called by describe with a digest of what it found.
    void described(uint64_t digest) {
        reshape_ = false;
        if (digest != digest_ || shapeVersion_ == 0) ++shapeVersion_;
        digest_ = digest;
    }

private:
    bool reshape_ = false;
    uint64_t digest_ = 0, shapeVersion_ = 0;
};

// Running digest of a shape (names, counts) for change detection.
inline uint64_t digestAdd(uint64_t digest, uint64_t value) {
    digest ^= value + 0x9E3779B97F4A7C15ull + (digest << 6) + (digest >> 2);
    return digest;
}
uint64_t digestAdd(uint64_t digest, std::string_view text);

// Directory-based sources look for instances that arrived at most this often (nanoseconds,
// monotonic); an instance that leaves is noticed at once by its failing read. Tests set 0.
void setRescanInterval(int64_t nanoseconds);
bool rescanDue(int64_t &lastScan);
int64_t monotonicNanos();

// Element word access.
inline void setWord(uint8_t *element, size_t offset, uint64_t value) { QelWireStoreWord(element + offset, value); }

// Every source, in the order their entries are published.
using DriverMaker = std::unique_ptr<HostDriver> (*)(const Root &root);
struct DriverMakers {
    const DriverMaker *makers;
    size_t count;
};
DriverMakers driverMakers();

}  // namespace qel_linux
