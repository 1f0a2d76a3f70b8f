// Parsers of the kernel's statistics files. Each takes the file's text and returns what it could
// read; lines of an unexpected shape are skipped, never half-read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel_linux {

// Splits on blanks and tabs.
std::vector<std::string_view> splitFields(std::string_view line);
// A whole unsigned decimal field, or nullopt.
std::optional<uint64_t> parseCount(std::string_view field);
// Lines of a text, without their line ends.
std::vector<std::string_view> splitLines(std::string_view text);

// /proc/stat
inline constexpr int CpuStateCount = 8;  // user nice system idle iowait irq softirq steal
struct CpuTimes {
    std::string name;  // "cpu" for all CPUs, "cpuN" for one
    uint64_t ticks[CpuStateCount] = {};
};
struct ProcStat {
    std::vector<CpuTimes> cpus;
    std::optional<uint64_t> interrupts, contextSwitches, forks;
};
ProcStat parseProcStat(std::string_view text);

// /proc/net/dev: the first eight receive and the first eight transmit counters.
struct NetDevice {
    std::string name;
    uint64_t receive[8] = {};   // bytes packets errs drop fifo frame compressed multicast
    uint64_t transmit[8] = {};  // bytes packets errs drop fifo colls carrier compressed
};
std::vector<NetDevice> parseNetDev(std::string_view text);

// /proc/diskstats
struct DiskStats {
    std::string name;
    uint64_t reads = 0, sectorsRead = 0, writes = 0, sectorsWritten = 0, ioMillis = 0;
};
std::vector<DiskStats> parseDiskStats(std::string_view text);

// /proc/meminfo: "Key: value kB" lines (values without a kB unit are left out).
struct MemField {
    std::string key;
    uint64_t kib = 0;
};
std::vector<MemField> parseMemInfo(std::string_view text);

// /proc/buddyinfo: free blocks per order for each zone.
struct BuddyZone {
    std::string name;  // "node0 Normal"
    std::vector<uint64_t> freeBlocks;
};
std::vector<BuddyZone> parseBuddyInfo(std::string_view text);

// /proc/pressure/*: total stall times in microseconds.
struct Pressure {
    std::optional<uint64_t> someTotal, fullTotal;
};
Pressure parsePressure(std::string_view text);

// cpufreq stats/time_in_state: frequency (kHz) and time (10 ms units) per line.
struct FrequencyTime {
    uint64_t kHz = 0;
    uint64_t time = 0;
};
std::vector<FrequencyTime> parseTimeInState(std::string_view text);
// cpufreq stats/trans_table: transitions into each of `frequencies`, or nullopt when the table
// does not name exactly those frequencies.
std::optional<std::vector<uint64_t>> parseTransTable(std::string_view text,
                                                     const std::vector<uint64_t> &frequencies);

}  // namespace qel_linux
