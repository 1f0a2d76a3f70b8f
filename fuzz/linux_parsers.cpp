// Fuzzes the Linux sources' parsers: the input's first byte picks one parser of
// platform/linux/sources/sources.h and the rest is handed to it as the file's text (for cpufreq,
// time_in_state up to the first NUL byte and trans_table after it). The sink has fixed room, so
// a parser writing past a row or set shows up under the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "linux/sources/sources.h"

using namespace qel_linux;

namespace {

constexpr size_t Width = 256;       // words of every row handed out
constexpr uint32_t MaxStates = 64;  // states of every set handed out

// One sink for every parser: rows and sets get fixed room, reset for each ask.
struct Sink final : TableRows {
    uint64_t words[Width];
    uint64_t ids[MaxStates], entries[MaxStates], residency[MaxStates];
    uint64_t *row(std::string_view) override {
        for (uint64_t &w : words) w = Absent;
        return words;
    }
    bool set(std::string_view, uint64_t, uint32_t states, StateValues &values) override {
        if (states > MaxStates) return false;
        values = {ids, entries, residency};
        return true;
    }
};

struct Mounts final : MountSink {
    std::string point;
    void mount(std::string_view, std::string_view field, std::string_view) override { unescapeMountField(field, point); }
};

bool parseTimes(std::string_view text, TableRows &, Memo &) {
    const size_t nul = text.find('\0');
    const std::string_view times = text.substr(0, nul), table = nul == text.npos ? "" : text.substr(nul + 1);
    uint64_t kHz[MaxStates], time[MaxStates], trans[MaxStates];
    const uint32_t states = countTimeInState(times);
    const uint32_t n = states < MaxStates ? states : MaxStates;
    return parseTimeInState(times, kHz, time, n) && parseTransTable(table, kHz, trans, n);
}

bool parseSensor(std::string_view text, TableRows &, Memo &) {
    int64_t value;
    return parseSensorValue(text, value);
}

bool parseMountPoints(std::string_view text, TableRows &, Memo &) {
    Mounts mounts;
    return parseMounts(text, mounts);
}

bool parseProcessFiles(std::string_view text, TableRows &, Memo &) {
    ProcessStat stat;
    ProcessStatus status;
    ProcessIo io;
    // Every parser of a process's files sees the input, whatever the others made of it.
    bool parsed = parseProcessStat(text, stat);
    parsed = parseProcessStatus(text, status) || parsed;
    parsed = parseProcessIo(text, io) || parsed;
    parsed = !commandLineText(text).empty() || parsed;
    return !cgroupPath(text).empty() || parsed;
}

// The parsers in the order the input's first byte picks them (its corpus files start so).
constexpr Parser Parsers[] = {
    parseProcStat,   parseNetDev,      parseDiskStats,      parseMemInfo,        parseBuddyInfo,   parsePressure,
    parseLoadAvg,    parseVmStat,      parseTimes,          parseSensor,         parseMountPoints, parseNetSnmp,
    parseCpuInfoMHz, parseCgroupCpuStat, parseCgroupIoStat, parseSoftIrqs,   parseProcessFiles, parseCgroupMemoryEvents,
};
constexpr size_t ParserCount = std::size(Parsers);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // What the parsers keep lives across inputs, as it does across updates.
    static Memo memos[ParserCount];
    const size_t pick = data[0] % ParserCount;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    Sink sink;
    Parsers[pick](text, sink, memos[pick]);
    return 0;
}
