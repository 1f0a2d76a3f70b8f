// Host drivers: each publishes one registry entry whose legend names the channels a kernel
// statistics source has on this host, and fills those channels' elements on every update.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/QelProvider.h"

namespace qel_linux {

inline constexpr int64_t NoValue = INT64_MIN;

// Unit words: base unit in the top byte, scale below.
inline constexpr uint64_t UnitEvents = 100ull << 56;
inline constexpr uint64_t UnitPackets = 101ull << 56;
inline constexpr uint64_t UnitBytes = (9ull << 56) | 0x820000000000ull;     // 8 bits
inline constexpr uint64_t UnitKiB = (9ull << 56) | 0x8C0000000000ull;       // 2^13 bits
inline constexpr uint64_t UnitMilliseconds = (1ull << 56) | 0x7C00000000ull;
inline constexpr uint64_t UnitMicroseconds = (1ull << 56) | 0x7900000000ull;
inline constexpr uint64_t UnitNanoseconds = (1ull << 56) | 0x7600000000ull;
inline constexpr uint64_t UnitMicrojoules = (3ull << 56) | 0x7900000000ull;
// Seconds divided by a factor below 2^31 (e.g. clock ticks per second).
inline constexpr uint64_t unitSecondsDividedBy(uint64_t factor) {
    return (1ull << 56) | 0x80000000ull | (factor & 0x7FFFFFFFull);
}

// Category bits of the host's channels.
inline constexpr uint16_t CategoryCPU = 0x1;
inline constexpr uint16_t CategoryMemory = 0x2;
inline constexpr uint16_t CategoryNetwork = 0x4;
inline constexpr uint16_t CategoryStorage = 0x8;
inline constexpr uint16_t CategoryEnergy = 0x10;
inline constexpr uint16_t CategoryPressure = 0x20;
inline constexpr uint16_t CategoryHub = 0x40;

// Channel type words.
inline constexpr uint64_t channelType(uint8_t format, uint16_t categories, uint16_t elements) {
    return uint64_t(format) | (uint64_t(categories) << 16) | (uint64_t(elements) << 32);
}
inline constexpr uint64_t simpleType(uint16_t categories) { return channelType(1, categories, 1); }

// An ID made of up to eight ASCII characters, the first the most significant byte, so that it
// prints as its text.
uint64_t tagID(std::string_view text);

// A legend under construction: groups of channels that share a unit.
class Legend {
public:
    // `config` becomes the group's "KorvaneChannelConfig" (histogram bucket records) when not empty.
    void group(std::string group, std::string subgroup, uint64_t unit, std::vector<uint8_t> config = {});
    void channel(uint64_t id, uint64_t type, std::string name);
    bool empty() const { return groups_.empty(); }
    // The legend as a runtime array (the caller releases it), or null when it cannot be made.
    VylArrayRef create() const;

private:
    struct Channel {
        uint64_t id, type;
        std::string name;
    };
    struct Group {
        std::string group, subgroup;
        uint64_t unit;
        std::vector<uint8_t> config;
        std::vector<Channel> channels;
    };
    std::vector<Group> groups_;
};

class HostDriver {
public:
    virtual ~HostDriver() = default;
    virtual const char *entryName() const = 0;
    // Describes the channels the source has now; false (or an empty legend) when it is absent.
    virtual bool describe(Legend &legend) = 0;
    // Reads the source once for this update.
    virtual void beginUpdate() = 0;
    // Fills one channel's elements from what beginUpdate read; false leaves it out.
    virtual bool fill(uint64_t channelID, uint64_t channelType, uint8_t *elements, uint32_t count) = 0;
};

// Reads a whole file below root; false when it cannot be read.
bool readFile(const std::string &root, const std::string &path, std::string &text);
// How many files readFile has opened in this process (tests check that an update reads each
// source once, and only for subscribed channels).
uint64_t fileReadCount();
// The first line of a file below root ("" for an empty file), or nullopt when it cannot be read.
std::optional<std::string> readFirstLine(const std::string &root, const std::string &path);
// The first line of a file below root read as an unsigned decimal count, or nullopt.
std::optional<uint64_t> readCountFile(const std::string &root, const std::string &path);
// File names in a directory below root, sorted; empty when it cannot be read.
std::vector<std::string> listDirectory(const std::string &root, const std::string &path);

// Element word access.
void setWord(uint8_t *element, size_t offset, uint64_t value);

std::unique_ptr<HostDriver> makeCpuTimeDriver(const std::string &root);
std::unique_ptr<HostDriver> makeCpuFrequencyDriver(const std::string &root);
std::unique_ptr<HostDriver> makeCpuIdleDriver(const std::string &root);
std::unique_ptr<HostDriver> makeNetworkDriver(const std::string &root);
std::unique_ptr<HostDriver> makeBlockDriver(const std::string &root);
std::unique_ptr<HostDriver> makeMemoryDriver(const std::string &root);
std::unique_ptr<HostDriver> makePressureDriver(const std::string &root);
std::unique_ptr<HostDriver> makeEnergyDriver(const std::string &root);
std::unique_ptr<HostDriver> makeHubLatencyDriver(const std::string &root);

}  // namespace qel_linux
