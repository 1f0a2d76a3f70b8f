// The kernel sources the host drivers read: each file of this folder holds one source's parser
// and its field table. Parsers take a file's text and hand rows or sets to the driver; lines of
// an unexpected shape are skipped, never half-read. The fuzz target and the tests call them.
#pragma once

#include <string_view>

#include "linux/state_driver.h"
#include "linux/table_driver.h"

namespace qel_linux {

// /proc/stat: CPU time per CPU and the counters beside it.
inline constexpr int CpuStateCount = 10;
bool parseProcStat(std::string_view text, StateSets &sets);
// /proc/net/dev: sixteen counters per interface.
bool parseNetDev(std::string_view text, TableRows &rows);
// /proc/diskstats, every device.
bool parseDiskStats(std::string_view text, TableRows &rows);
// /proc/meminfo
bool parseMemInfo(std::string_view text, TableRows &rows, FieldIndex &index);
// /proc/buddyinfo
bool parseBuddyInfo(std::string_view text, TableRows &rows);
// /proc/pressure/<resource>: the row's totals and averages.
bool parsePressure(std::string_view text, uint64_t *row);
// cpufreq stats/time_in_state and stats/trans_table of one policy.
bool parseTimeInState(std::string_view text, uint64_t *kHz, uint64_t *time, uint32_t states);
uint32_t countTimeInState(std::string_view text);
bool parseTransTable(std::string_view text, const uint64_t *kHz, uint64_t *into, uint32_t states);

// Field tables the tests read.
const TableShape &memInfoShape();
const char *const *memInfoKeys();  // the file's key of each field

std::unique_ptr<HostDriver> makeCpuTimeDriver(const Root &root);
std::unique_ptr<HostDriver> makeCpuFrequencyDriver(const Root &root);
std::unique_ptr<HostDriver> makeCpuIdleDriver(const Root &root);
std::unique_ptr<HostDriver> makeNetworkDriver(const Root &root);
std::unique_ptr<HostDriver> makeBlockDriver(const Root &root);
std::unique_ptr<HostDriver> makeMemoryDriver(const Root &root);
std::unique_ptr<HostDriver> makeBuddyDriver(const Root &root);
std::unique_ptr<HostDriver> makePressureDriver(const Root &root);
std::unique_ptr<HostDriver> makeEnergyDriver(const Root &root);

}  // namespace qel_linux
