// CPU frequency from cpufreq statistics: one state channel per policy, a state per frequency,
// residency from time_in_state (10 ms units), in-transitions from trans_table where present.
#include <cstdio>

#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

namespace {

const char *const Base = "/sys/devices/system/cpu/cpufreq/";

// "2400MHz": a state ID that prints as its frequency.
uint64_t frequencyTag(uint64_t kHz) {
    char text[32];
    std::snprintf(text, sizeof text, "%lluMHz", (unsigned long long)(kHz / 1000));
    return tagID(text);
}

// The channel ID of a policy directory ("policyN"), or nullopt for other names. Up to
// "policy99" the ID prints as the directory's name; an ID holds only eight characters, so longer
// names (policy100 on a host of many CPUs) become "polN", which no short name can equal.
std::optional<uint64_t> policyID(const std::string &policy) {
    if (policy.rfind("policy", 0) != 0 || !parseCount(std::string_view(policy).substr(6))) return std::nullopt;
    if (policy.size() <= 8) return tagID(policy);
    if (policy.size() > 11) return std::nullopt;
    return tagID("pol" + policy.substr(6));
}

class CpuFrequencyDriver final : public HostDriver {
public:
    explicit CpuFrequencyDriver(std::string root) : root_(std::move(root)) {}
    const char *entryName() const override { return "KorvaneCPUFrequency"; }

    bool describe(Legend &legend) override {
        for (const std::string &policy : listDirectory(root_, Base)) {
            const std::optional<uint64_t> id = policyID(policy);
            if (!id) continue;
            std::string text;
            if (!readFile(root_, Base + policy + "/stats/time_in_state", text)) continue;
            auto rows = parseTimeInState(text);
            if (rows.empty() || rows.size() > 0xFFFF) continue;
            if (policies_.empty()) legend.group("CPU", "Frequency", unitSecondsDividedBy(100));
            Policy p{policy, *id, {}};
            for (const FrequencyTime &row : rows) p.frequencies.push_back(row.kHz);
            legend.channel(*id, channelType(2, CategoryCPU, uint16_t(rows.size())), "");
            policies_.push_back(std::move(p));
        }
        return !policies_.empty();
    }

    void beginUpdate() override {}

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        for (const Policy &p : policies_) {
            if (p.id != channelID) continue;
            std::string text;
            if (!readFile(root_, Base + p.name + "/stats/time_in_state", text)) return false;
            auto rows = parseTimeInState(text);
            if (rows.size() != count || count != p.frequencies.size()) return false;
            std::optional<std::vector<uint64_t>> into;
            if (readFile(root_, Base + p.name + "/stats/trans_table", text)) into = parseTransTable(text, p.frequencies);
            for (uint32_t i = 0; i < count; ++i) {
                if (rows[i].kHz != p.frequencies[i]) return false;
                uint8_t *element = elements + 64 * i;
                setWord(element, 32, frequencyTag(rows[i].kHz));
                setWord(element, 40, into ? (*into)[i] : 0);
                setWord(element, 48, rows[i].time);
            }
            return true;
        }
        return false;
    }

private:
    struct Policy {
        std::string name;
        uint64_t id;
        std::vector<uint64_t> frequencies;
    };
    std::string root_;
    std::vector<Policy> policies_;
};

}  // namespace

std::unique_ptr<HostDriver> makeCpuFrequencyDriver(const std::string &root) {
    return std::make_unique<CpuFrequencyDriver>(root);
}

}  // namespace qel_linux
