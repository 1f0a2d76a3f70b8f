// CPU frequency from cpufreq statistics: one state channel per policy, a state per frequency,
// residency from time_in_state (10 ms units), entries from trans_table where present.
#include <algorithm>
#include <cstdio>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

const char *const Base = "/sys/devices/system/cpu/cpufreq/";

// "2400MHz": a state ID that prints as its frequency.
uint64_t frequencyTag(uint64_t kHz) {
    char text[32];
    std::snprintf(text, sizeof text, "%lluMHz", (unsigned long long)(kHz / 1000));
    return tagID(text);
}

// The channel ID of a policy directory ("policyN"), or 0 for other names. Up to "policy99" the
// ID prints as the directory's name; an ID holds only eight characters, so longer names
// (policy100 on a host of many CPUs) become "polN", which no short name can equal.
uint64_t policyID(const std::string &policy) {
    uint64_t number;
    if (policy.rfind("policy", 0) != 0 || !parseCount(std::string_view(policy).substr(6), number)) return 0;
    if (policy.size() <= 8) return tagID(policy);
    if (policy.size() > 11) return 0;
    return tagID("pol" + policy.substr(6));
}

class CpuFrequencySource final : public StateSource {
public:
    const StateShape &shape() const override { return Shape; }
    bool listsSets() const override { return false; }

    void scan(const Root &root) override {
        FileCarry carry;
        for (Policy &p : policies_) {
            carry.put(std::move(p.time));
            carry.put(std::move(p.trans));
        }
        policies_.clear();
        for (const std::string &policy : root.list(Base)) {
            const uint64_t id = policyID(policy);
            if (id == 0) continue;
            policies_.push_back({policy, id, carry.take(root.path(Base + policy + "/stats/time_in_state")),
                                 carry.take(root.path(Base + policy + "/stats/trans_table")), {}});
        }
    }

    bool read(const Root &, StateSets &sets) override {
        bool any = false;
        for (Policy &p : policies_) {
            if (p.time.read(buffer_) != ReadResult::Ok) continue;
            const uint32_t states = countTimeInState(buffer_.view());
            StateValues values;
            if (states == 0 || !sets.set(p.name, p.id, states, values)) continue;
            if (!parseTimeInState(buffer_.view(), values.ids, values.residency, states)) continue;
            p.kHz.assign(values.ids, values.ids + states);
            if (p.trans.read(buffer_) != ReadResult::Ok ||
                !parseTransTable(buffer_.view(), p.kHz.data(), values.entries, states))
                std::fill(values.entries, values.entries + states, 0);
            for (uint32_t s = 0; s < states; ++s) values.ids[s] = frequencyTag(p.kHz[s]);
            any = true;
        }
        return any;
    }

private:
    static constexpr StateShape Shape = {"KorvaneCPUFrequency", "CPU", "Frequency", unitSecondsDividedBy(100),
                                         CategoryCPU};
    struct Policy {
        std::string name;
        uint64_t id;
        File time, trans;
        std::vector<uint64_t> kHz;
    };
    std::vector<Policy> policies_;
    Buffer buffer_;
};

// A time_in_state line: "<kHz> <time>", the frequency not 0.
bool row(Line &line, uint64_t &kHz, uint64_t &time) {
    return line.count(kHz) && line.count(time) && line.atEnd() && kHz != 0;
}

}  // namespace

uint32_t countTimeInState(std::string_view text) {
    Lines lines(text);
    Line line;
    uint32_t n = 0;
    uint64_t f, t;
    while (lines.next(line))
        if (row(line, f, t)) ++n;
    return n > 0xFFFF ? 0 : n;
}

bool parseTimeInState(std::string_view text, uint64_t *kHz, uint64_t *time, uint32_t states) {
    Lines lines(text);
    Line line;
    uint32_t n = 0;
    uint64_t f, t;
    while (lines.next(line)) {
        if (!row(line, f, t)) continue;
        if (n == states) return false;
        kHz[n] = f;
        time[n++] = t;
    }
    return n == states;
}

bool parseTransTable(std::string_view text, const uint64_t *kHz, uint64_t *into, uint32_t states) {
    // "   From  :    To" / "         :  f1  f2 ..." / "  f1:  n11  n12 ..." ...
    std::fill(into, into + states, 0);
    Lines lines(text);
    Line line;
    bool columns = false;
    uint32_t rows = 0;
    while (lines.next(line)) {
        Line left(line.until(':'));
        if (left.atEnd()) {
            if (!line.atEnd() && std::string_view(line.rest()).find_first_not_of("0123456789 \t") ==
                                     std::string_view::npos) {
                // The header of frequencies: it must name exactly the states' frequencies.
                uint32_t j = 0;
                uint64_t f;
                for (; j < states && line.count(f); ++j)
                    if (f != kHz[j]) return false;
                if (j != states || !line.atEnd()) return false;
                columns = true;
            }
            continue;
        }
        uint64_t from;
        if (!left.count(from) || !left.atEnd()) continue;  // the "From : To" line
        if (!columns) return false;
        for (uint32_t j = 0; j < states; ++j) {
            uint64_t n;
            if (!line.count(n)) return false;
            into[j] += n;
        }
        if (!line.atEnd()) return false;
        ++rows;
    }
    return columns && rows == states;
}

std::unique_ptr<HostDriver> makeCpuFrequencyDriver(const Root &root) {
    return makeStateDriver(root, std::make_unique<CpuFrequencySource>());
}

}  // namespace qel_linux
