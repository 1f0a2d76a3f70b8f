// The current frequency of each cpufreq policy (scaling_cur_freq, kHz) as a level, beside the
// residency state channels. Where there is no cpufreq (most virtual machines), each CPU's
// "cpu MHz" from /proc/cpuinfo instead.
//
// /proc/cpuinfo is the costliest file of an update (the kernel formats every CPU's whole block,
// flags and all, for the one number: 0.2-0.35 ms for 15 CPUs), so it is read only while its
// "cpu MHz" can change. An x86 kernel prints there a measured frequency only for CPUs with the
// aperfmperf feature; without it, and without a cpufreq policy, every CPU shows cpu_khz, the
// TSC's rate, calibrated once at boot (refined within seconds of it) and fixed after. So when
// the last read found a "flags" line without "aperfmperf" in every CPU's block, the host has been
// up a minute, /sys/devices/system/cpu/cpufreq holds no policy directory, the file is not made by
// a FUSE server (LXCFS renumbers a container's CPUs) and the online CPUs
// (/sys/devices/system/cpu/online) are those of that read, the update hands over that read's
// values again, which are exactly what the kernel would print: each update checks those two
// cheap files (one pread, one stat) and reads /proc/cpuinfo again when either differs, or when
// the online list cannot be read. Anywhere else (aperfmperf, other architectures, fixture trees
// without the online file) /proc/cpuinfo is read on every update, once.
#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

// Both paths of read write this one column as row[0], so the cpuinfo path has to convert MHz to
// the kHz that scaling_cur_freq gives.
const Field Fields[] = {{"", UnitKilohertz, Kind::Level}};
const TableShape Shape = {"KorvaneCPUCurrentFrequency", "CPU", "Current frequency", CategoryCPU, Fields, 1};
const char *const Base = "/sys/devices/system/cpu/cpufreq/";

class CurrentFrequencySource final : public TableSource {
public:
    explicit CurrentFrequencySource(const Root &root)
        : cpuInfo_(root.path("/proc/cpuinfo")),
          online_(root.path("/sys/devices/system/cpu/online")),
          cpufreqDir_(root.path(Base)) {}
    const TableShape &shape() const override { return Shape; }
    // /proc/cpuinfo lists every CPU; policies are directories, looked for now and then.
    bool listsRows() const override { return policies_.empty(); }

    void scan(const Root &root) override {
        fixed_ = false;  // a description reads /proc/cpuinfo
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
        if (policies_.empty()) return readCpuInfo(rows);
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
    // The rows of the last read of /proc/cpuinfo, kept to be handed over again.
    class Recorded final : public TableRows {
    public:
        explicit Recorded(std::vector<std::pair<std::string, uint64_t>> &rows) : rows_(rows) {}
        uint64_t *row(std::string_view name) override {
            rows_.emplace_back(std::string(name), Absent);
            return &rows_.back().second;
        }

    private:
        std::vector<std::pair<std::string, uint64_t>> &rows_;
    };

    // The number of subdirectories of the cpufreq directory (a policy each), from its link count;
    // 0 when there is no such directory.
    long cpufreqPolicies() const {
        struct stat st;
        if (::stat(cpufreqDir_.c_str(), &st) != 0) return 0;
        if (st.st_nlink != 1) return st.st_nlink > 2 ? long(st.st_nlink - 2) : 0;
        // A file system that does not count subdirectories in the link count (btrfs, for a
        // fixture tree): the directory's listing decides.
        long subdirectories = 0;
        if (DIR *dir = ::opendir(cpufreqDir_.c_str())) {
            while (dirent *entry = ::readdir(dir))
                subdirectories += entry->d_type == DT_DIR && entry->d_name[0] != '.';
            ::closedir(dir);
        }
        return subdirectories;
    }

    // A /proc/cpuinfo made by a FUSE server (LXCFS shows a container the CPUs of its cpuset,
    // renumbered, which change without the host's online list): read on every update.
    bool servedByFuse() const {
        struct statfs fs;
        return ::statfs(cpuInfo_.path().c_str(), &fs) != 0 || fs.f_type == FUSE_SUPER_MAGIC;
    }

    // Whether the values of the last read are still the kernel's: see the header comment.
    bool stillFixed() {
        if (online_.read(onlineNow_) != ReadResult::Ok) return false;
        return onlineNow_.view() == std::string_view(onlineText_) && cpufreqPolicies() == 0;
    }

    bool readCpuInfo(TableRows &rows) {
        if (!(fixed_ && stillFixed())) {
            fixed_ = false;
            recorded_.clear();
            Recorded record(recorded_);
            if (cpuInfo_.read(buffer_) != ReadResult::Ok || !parseCpuInfoMHz(buffer_.view(), record, memo_)) {
                recorded_.clear();
                return false;
            }
            timespec up{};
            const bool upAMinute = ::clock_gettime(CLOCK_BOOTTIME, &up) == 0 && up.tv_sec >= 60;
            if (upAMinute && cpuInfoFrequencyFixed(buffer_.view()) && cpufreqPolicies() == 0 && !servedByFuse() &&
                online_.read(onlineNow_) == ReadResult::Ok) {
                onlineText_.assign(onlineNow_.view());
                fixed_ = true;
            }
        }
        for (const auto &[name, kHz] : recorded_) rows.row(name)[0] = kHz;
        return true;
    }

    std::vector<Policy> policies_;
    File cpuInfo_, online_;
    std::string cpufreqDir_;
    Buffer buffer_, onlineNow_;
    Memo memo_;
    std::vector<std::pair<std::string, uint64_t>> recorded_;  // (row, kHz) of the last read
    std::string onlineText_;  // the online CPUs at the last read
    bool fixed_ = false;      // the last read's values hold while the online CPUs and cpufreq stay
};

// "2445.414" MHz in kHz.
bool parseMHz(std::string_view text, uint64_t &kHz) {
    // Without a dot, find gives npos and substr(0, npos) is the whole text, so "2445" parses as
    // whole MHz.
    const size_t dot = text.find('.');
    uint64_t whole;
    // The bound leaves room for the sum below: whole * 1000 is at most UINT64_MAX - 1000, and the
    // fraction adds at most 999.
    if (!parseCount(text.substr(0, dot), whole) || whole > UINT64_MAX / 1000 - 1) return false;
    uint64_t fraction = 0;
    if (dot != std::string_view::npos) {
        const std::string_view digits = text.substr(dot + 1);
        if (digits.empty()) return false;
        // Every digit is checked but only the first three count, so "2445.4149" is cut to 2445414
        // kHz, not rounded.
        for (size_t i = 0; i < digits.size(); ++i) {
            if (digits[i] < '0' || digits[i] > '9') return false;
            if (i < 3) fraction = fraction * 10 + uint64_t(digits[i] - '0');
        }
        // Short fractions are padded to thousandths: "2445.4" gives 4, then 40, then 400, and so
        // 2445400 kHz.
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
            char row[24];
            rows.row(std::string_view(row, numberedName(row, "cpu", cpu)))[0] = kHz;
            inCpu = false;  // one reading per block
            any = true;
        }
    }
    return any;
}

bool cpuInfoFrequencyFixed(std::string_view text) {
    // Each "processor" block needs its "flags" line, without the aperfmperf word.
    Lines lines(text);
    Line line;
    bool any = false, inCpu = false, flagged = false;
    while (lines.next(line)) {
        Line key(line.until(':'));
        const std::string_view name = key.rest();
        if (name == "processor") {
            if (inCpu && !flagged) return false;
            inCpu = any = true;
            flagged = false;
        } else if (name == "flags" && inCpu) {
            for (std::string_view flag = line.field(); !flag.empty(); flag = line.field())
                if (flag == "aperfmperf") return false;
            flagged = true;
        }
    }
    return any && flagged;
}

std::unique_ptr<HostDriver> makeCurrentFrequencyDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<CurrentFrequencySource>(root));
}

}  // namespace qel_linux
