// Fuzzes the Linux sources' parsers: the input's first byte picks one parser of
// platform/linux/sources/sources.h and the rest is handed to it as the file's text (for cpufreq,
// time_in_state up to the first NUL byte and trans_table after it). Sinks have
// fixed room, so a parser writing past a row or set shows up under the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "linux/sources/sources.h"

using namespace qel_linux;

namespace {

constexpr size_t Width = 256;       // words of every row handed out
constexpr uint32_t MaxStates = 64;  // states of every set handed out

struct Rows final : TableRows {
    uint64_t words[Width];
    uint64_t *row(std::string_view) override {
        for (uint64_t &w : words) w = Absent;
        return words;
    }
};

struct Sets final : StateSets {
    uint64_t ids[MaxStates], entries[MaxStates], residency[MaxStates], extra[Width];
    bool set(std::string_view, uint64_t, uint32_t states, StateValues &values) override {
        if (states > MaxStates) return false;
        values = {ids, entries, residency};
        return true;
    }
    uint64_t *extras() override { return extra; }
};

struct Mounts final : MountSink {
    std::string point;
    void mount(std::string_view, std::string_view field, std::string_view) override { unescapeMountField(field, point); }
};

// Keys of the keyed parsers' fields; the indexes live across inputs, as they do across updates.
const char *const VmKeys[] = {"pgfault", "pgmajfault", "pgpgin", "pgpgout", "pswpin", "pswpout", "oom_kill"};
const char *const SnmpKeys[] = {"Tcp:ActiveOpens", "Tcp:CurrEstab", "Udp:InDatagrams", "TcpExt:TCPTimeouts"};
const Field NoFields[8] = {};

void parseTimes(std::string_view text) {
    const size_t nul = text.find('\0');
    const std::string_view times = text.substr(0, nul), table = nul == text.npos ? "" : text.substr(nul + 1);
    uint64_t kHz[MaxStates], time[MaxStates], trans[MaxStates];
    const uint32_t states = countTimeInState(times);
    const uint32_t n = states < MaxStates ? states : MaxStates;
    if (parseTimeInState(times, kHz, time, n)) parseTransTable(table, kHz, trans, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static FieldIndex memIndex(memInfoShape().fields, memInfoShape().fieldCount, memInfoKeys());
    static FieldIndex vmIndex(NoFields, 7, VmKeys);
    static FieldIndex snmpIndex(NoFields, 4, SnmpKeys);
    static SoftIrqTable softIrqs;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    Rows rows;
    Sets sets;
    Mounts mounts;
    int64_t value;
    ProcessStat stat;
    ProcessStatus status;
    ProcessIo io;
    switch (data[0] % 20) {
    case 0: parseProcStat(text, sets); break;
    case 1: parseNetDev(text, rows); break;
    case 2: parseDiskStats(text, rows); break;
    case 3: parseMemInfo(text, rows, memIndex); break;
    case 4: parseBuddyInfo(text, rows); break;
    case 5: parsePressure(text, rows.row("")); break;
    case 6: parseLoadAvg(text, rows.row("")); break;
    case 7: parseVmStat(text, rows.row(""), vmIndex); break;
    case 8: parseTimes(text); break;
    case 9: parseSensorValue(text, value); break;
    case 10: parseMounts(text, mounts); break;
    case 11: parseNetSnmp(text, rows.row(""), snmpIndex); break;
    case 12: parseCpuInfoMHz(text, rows); break;
    case 13: parseCgroupCpuStat(text, rows.row("")); break;
    case 14: parseCgroupIoStat(text, rows.row("")); break;
    case 15: parseSoftIrqs(text, rows, softIrqs); break;
    case 16: parseProcessStat(text, stat); break;
    case 17: parseProcessStatus(text, status); break;
    case 18: parseProcessIo(text, io); break;
    default: (void)commandLineText(text), (void)cgroupPath(text); break;
    }
    return 0;
}
