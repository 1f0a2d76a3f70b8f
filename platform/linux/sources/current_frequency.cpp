// The current frequency of each cpufreq policy (scaling_cur_freq, kHz) as a level, beside the
// residency state channels. Where there is no cpufreq (most virtual machines), each CPU's
// "cpu MHz" from /proc/cpuinfo instead.
#include <cstdio>
#include <string>
#include <vector>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

const Field Fields[] = {{"", UnitKilohertz, Kind::Level}};
const TableShape Shape = {"KorvaneCPUCurrentFrequency", "CPU", "Current frequency", CategoryCPU, Fields, 1};
const char *const Base = "/sys/devices/system/cpu/cpufreq/";

class CurrentFrequencySource final : public TableSource {
public:
    explicit CurrentFrequencySource(const Root &root) : cpuInfo_(root.path("/proc/cpuinfo")) {}
    const TableShape &shape() const override { return Shape; }
    // /proc/cpuinfo lists every CPU; policies are directories, looked for now and then.
    bool listsRows() const override { return policies_.empty(); }

    void scan(const Root &root) override {
        FileCarry carry;
        for (Policy &policy : policies_) carry.put(std::move(policy.file));
        policies_.clear();
        for (const std::string &policy : root.list(Base)) {
            uint64_t number;
            if (policy.rfind("policy", 0) != 0 || !parseCount(std::string_view(policy).substr(6), number)) continue;
            File file = carry.take(root.path(Base + policy + "/scaling_cur_freq"));
            uint64_t kHz;
            if (file.readCount(kHz) == ReadResult::Missing) continue;
            policies_.push_back({policy, std::move(file)});
        }
    }

    bool read(const Root &, TableRows &rows) override {
        if (policies_.empty())
            return cpuInfo_.read(buffer_) == ReadResult::Ok && parseCpuInfoMHz(buffer_.view(), rows, memo_);
        for (Policy &policy : policies_) {
            uint64_t kHz;
            const ReadResult result = policy.file.readCount(kHz);
            if (result == ReadResult::Missing) continue;  // the policy has left
            uint64_t *row = rows.row(policy.name);
            if (result == ReadResult::Ok) row[0] = kHz;
        }
        return true;
    }

private:
    struct Policy {
        std::string name;
        File file;
    };
    std::vector<Policy> policies_;
    File cpuInfo_;
    Buffer buffer_;
    Memo memo_;
};

// "2445.414" MHz in kHz.
bool parseMHz(std::string_view text, uint64_t &kHz) {
    const size_t dot = text.find('.');
    uint64_t whole;
    if (!parseCount(text.substr(0, dot), whole) || whole > UINT64_MAX / 1000 - 1) return false;
    uint64_t fraction = 0;
    if (dot != std::string_view::npos) {
        const std::string_view digits = text.substr(dot + 1);
        if (digits.empty()) return false;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (digits[i] < '0' || digits[i] > '9') return false;
            if (i < 3) fraction = fraction * 10 + uint64_t(digits[i] - '0');
        }
        for (size_t i = digits.size(); i < 3; ++i) fraction *= 10;
    }
    kHz = whole * 1000 + fraction;
    return true;
}

}  // namespace

bool parseCpuInfoMHz(std::string_view text, TableRows &rows, Memo &) {
    // "processor\t: 3" opens a CPU's block; its "cpu MHz\t\t: 2445.414" follows.
    Lines lines(text);
    Line line;
    uint64_t cpu = 0;
    bool inCpu = false, any = false;
    while (lines.next(line)) {
        Line key(line.until(':'));
        const std::string_view name = key.rest();
        if (name == "processor") {
            inCpu = line.count(cpu) && line.atEnd() && cpu <= 0xFFFFFF;
        } else if (name == "cpu MHz" && inCpu) {
            uint64_t kHz;
            if (!parseMHz(line.field(), kHz) || !line.atEnd()) continue;
            char row[16];
            const int length = std::snprintf(row, sizeof row, "cpu%llu", (unsigned long long)cpu);
            rows.row(std::string_view(row, size_t(length)))[0] = kHz;
            inCpu = false;  // one reading per block
            any = true;
        }
    }
    return any;
}

std::unique_ptr<HostDriver> makeCurrentFrequencyDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<CurrentFrequencySource>(root));
}

}  // namespace qel_linux
