// Metric names and labels from channel names, and the escaping of the exposition formats.
#include "serve/naming.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace korvane_serve {

namespace {

// Turns the group, subgroup and name of a channel into metric names and labels, and appends text
// in the form the exposition wants. placeChannel splits a channel into a stem and an instance,
// building the stem with snakeCase and appendWords; familyName then takes that stem, moves the
// unit to its end and adds what the metric type calls for. The append functions write to the end
// of the caller's string and leave what it holds. Nothing is kept between calls.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return isLower(c) || isUpper(c) || isDigit(c); }

// The loop goes one step past the end, so the last word is pushed as well. Empty words are kept:
// "a__b" gives "a", "" and "b", and an empty text gives one empty word. The views point into text,
// which must outlive them.
std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '_') continue;
        words.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return words;
}

// Whether word names the unit whose base name is suffix ("bytes" also takes "bits").
bool namesUnit(std::string_view word, std::string_view suffix) {
    if (word == suffix) return true;
    // The singular counts too: "second" for "seconds". The size test comes first because back()
    // needs a non-empty suffix.
    if (suffix.size() > 1 && suffix.back() == 's' && word == suffix.substr(0, suffix.size() - 1)) return true;
    if (suffix == "bytes") return word == "bits" || word == "bit";
    // Cutting the 's' off "henries" leaves "henrie", so the singular needs a case of its own.
    if (suffix == "henries") return word == "henry";
    return false;
}

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Labels the exporter sets itself, or that Prometheus gives every series of a target.
bool isReservedLabel(std::string_view name) {
    for (std::string_view reserved : {"state", "mode", "type", "index", "driver", "le", "quantile", "instance", "job"})
        if (name == reserved) return true;
    return false;
}

// Appends snake_case words, leaving out a first word that repeats the last one already there
// ("hub_update" + "update_latency" -> "hub_update_latency").
void appendWords(std::string &out, std::string_view words) {
    const size_t lastStart = out.rfind('_') == std::string::npos ? 0 : out.rfind('_') + 1;
    // This view points into out, so it must not be used once out has grown.
    const std::string_view last = std::string_view(out).substr(lastStart);
    const size_t firstEnd = words.find('_');
    if (!last.empty() && words.substr(0, firstEnd) == last)
        words = firstEnd == std::string_view::npos ? std::string_view() : words.substr(firstEnd + 1);
    // Nothing is left when the words were just the repeated one: "hub_update" + "update" stays
    // "hub_update", without a trailing '_'.
    if (words.empty()) return;
    if (!out.empty()) out += '_';
    out += words;
}

// One word that ends in a digit (cpu0, policy3, nvme0n1) names an instance, not a measurement.
bool namesInstance(std::string_view name) {
    if (name.empty() || !isDigit(name.back())) return false;
    for (char c : name)
        if (!isWordChar(c)) return false;
    return true;
}

}  // namespace

// A separator is only remembered, and written before the next word character. Runs of separators
// thus become one '_', and those at either end leave none: " rx  bytes " gives "rx_bytes".
std::string snakeCase(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    bool pendingBreak = false;
    char previous = 0;
    for (char c : text) {
        if (!isWordChar(c)) {
            pendingBreak = !out.empty();
            previous = 0;
            continue;
        }
        // previous holds the character as it was read, not lower-cased, so a run of capitals stays
        // one word: "DMA32Foo" breaks only before the 'F' and gives "dma32_foo".
        if (isUpper(c) && (isLower(previous) || isDigit(previous))) pendingBreak = true;
        if (pendingBreak) out += '_';
        pendingBreak = false;
        out += isUpper(c) ? char(c - 'A' + 'a') : c;
        previous = c;
    }
    return out;
}

// The match is exact and minds the case. The result views a literal, so callers may keep it.
std::string_view unitSuffix(std::string_view baseUnit) {
    static constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"s", "seconds"}, {"W", "watts"},   {"J", "joules"},   {"A", "amperes"}, {"V", "volts"},
        {"F", "farads"},  {"H", "henries"}, {"Hz", "hertz"},   {"B", "bytes"},   {"C", "celsius"},
        {"packets", "packets"},
    };
    for (const auto &[label, word] : words)
        if (label == baseUnit) return word;
    return "";
}

// A text without any letter or digit gives "channel". A leading digit is not allowed in a label
// name, so "3d" becomes "group_3d"; "driver" becomes "driver_name", since a series must not carry
// one label twice.
std::string labelName(std::string_view text) {
    std::string name = snakeCase(text);
    if (name.empty()) return "channel";
    if (isDigit(name[0])) name.insert(0, "group_");
    if (isReservedLabel(name)) name += "_name";
    return name;
}

namespace {

// The instance label node_exporter users know for a group's instances.
std::string instanceLabelOf(std::string_view group) {
    static constexpr std::pair<std::string_view, std::string_view> conventions[] = {
        {"CPU", "cpu"},
        {"Network", "device"},
        {"Storage", "device"},
        {"Latency", "device"},
        {"File systems", "mountpoint"},
        {"Pressure", "resource"},
        {"Network protocols", "protocol"},
        {"Energy", "zone"},
        {"Sensors", "sensor"},
        {"Cgroups", "cgroup"},
    };
    if (group.empty()) return "channel";
    for (const auto &[name, label] : conventions)
        if (name == group) return std::string(label);
    return labelName(group);
}

// "cpu3" -> "3" when the word is prefix and a number.
bool numberAfter(std::string_view word, std::string_view prefix, std::string_view &number) {
    if (word.size() <= prefix.size() || word.substr(0, prefix.size()) != prefix) return false;
    for (char c : word.substr(prefix.size()))
        if (!isDigit(c)) return false;
    number = word.substr(prefix.size());
    return true;
}

// A kernel's own name for a kind of event, in capitals: "TIMER", "NET_RX".
bool isKernelName(std::string_view text) {
    bool upper = false;
    for (char c : text) {
        if (isLower(c) || !(isWordChar(c) || c == '_')) return false;
        upper = upper || isUpper(c);
    }
    return upper;
}

bool sameWord(std::string_view a, std::string_view b) {
    auto singular = [](std::string_view w) { return w.size() > 1 && w.back() == 's' ? w.substr(0, w.size() - 1) : w; };
    return singular(a) == singular(b);
}

// Whether every word of `part` is a word of `whole` (plural or not).
bool wordsWithin(std::string_view part, std::string_view whole) {
    const std::string partWords = snakeCase(part), wholeWords = snakeCase(whole);
    if (partWords.empty()) return false;
    for (std::string_view word : splitWords(partWords)) {
        bool found = false;
        for (std::string_view other : splitWords(wholeWords)) found = found || sameWord(word, other);
        if (!found) return false;
    }
    return true;
}

bool hasWord(std::string_view stem, std::string_view word) {
    for (std::string_view w : splitWords(stem))
        if (w == word) return true;
    return false;
}

// Names of channels that say too little on their own, and what their families say instead.
std::string_view renamed(const ChannelFacts &facts) {
    if (facts.group == "Memory" && facts.subgroup == "HugePages" && facts.name == "pages") return "total pages";
    return facts.name;
}

}  // namespace

ChannelPlace placeChannel(const ChannelFacts &facts) {
    ChannelPlace place;
    place.stem = "korvane";
    appendWords(place.stem, snakeCase(facts.group));
    place.what = std::string(facts.group);
    place.unit = std::string(unitSuffix(facts.baseUnit));
    place.stateLabel = facts.group == "CPU" && facts.subgroup == "Time" ? "mode" : "state";
    auto addWhat = [&place](std::string_view words) {
        if (words.empty()) return;
        if (!place.what.empty()) place.what += ' ';
        place.what += words;
    };
    const std::string_view subgroup = facts.subgroup;
    const std::string_view name = renamed(facts);
    const bool subgroupLeads = !subgroup.empty() && name.substr(0, subgroup.size()) == subgroup &&
                               (name.size() == subgroup.size() || name[subgroup.size()] == ' ');
    auto measure = [&](std::string_view words) {
        appendWords(place.stem, snakeCase(words));
        addWhat(words);
    };
    bool aggregate = false;
    auto instance = [&](std::string_view value) {
        std::string_view number;
        if (facts.group == "CPU" && value == "cpu") {
            aggregate = true;  // every CPU together: a family of its own
        } else if ((facts.group == "CPU" || facts.group == "Latency") && numberAfter(value, "cpu", number)) {
            place.labels.emplace_back("cpu", number);
        } else if (facts.group == "CPU" && numberAfter(value, "policy", number)) {
            place.labels.emplace_back("policy", number);
        } else if (const size_t space = value.find(' ');
                   facts.group == "Memory" && space != std::string_view::npos &&
                   numberAfter(value.substr(0, space), "node", number)) {
            place.labels.emplace_back("node", number);  // "node0 DMA32": a NUMA node's zone
            place.labels.emplace_back("zone", value.substr(space + 1));
        } else {
            place.labels.emplace_back(instanceLabelOf(facts.group), value);
        }
    };
    // A cgroup's I/O on one device: "system.slice sda bytes read" in the device's subgroup "sda".
    size_t device = std::string_view::npos;
    if (facts.group == "Cgroups" && !subgroupLeads && !subgroup.empty())
        for (size_t at = name.rfind(subgroup); at != std::string_view::npos && at > 0;
             at = name.rfind(subgroup, at - 1)) {
            const size_t end = at + subgroup.size();
            if (name[at - 1] == ' ' && end < name.size() && name[end] == ' ') {
                device = at;
                break;
            }
        }
    if (device != std::string_view::npos) {
        // A family of its own ("device" in its name), so that summing the cgroup's families
        // counts each byte once.
        place.labels.emplace_back(instanceLabelOf(facts.group), name.substr(0, device - 1));
        place.labels.emplace_back("device", subgroup);
        measure("device");
        measure(name.substr(device + subgroup.size() + 1));
    } else if (subgroupLeads) {
        instance(subgroup);
        std::string_view rest = name.substr(subgroup.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        measure(rest);
    } else if (!subgroup.empty()) {
        // A subgroup the channel name already says ("Tasks" of "runnable tasks") is said once.
        if (wordsWithin(subgroup, name) && !namesInstance(name)) addWhat(subgroup);
        else measure(subgroup);
        const size_t space = name.find(' ');
        std::string_view window;
        if (facts.format == 1 && endsWith(place.stem, "_load") && numberAfter(name, "avg", window)) {
            place.stem += window;  // a load average over a window: korvane_cpu_load1
            addWhat(name);
        } else if (facts.format == 2 || facts.format == 4 || namesInstance(name) || facts.group == "Sensors") {
            instance(name);
        } else if (space != std::string_view::npos && namesInstance(name.substr(0, space))) {
            // "cpu3 TIMER": an instance, then what is counted of it, as the kernel names it.
            instance(name.substr(0, space));
            const std::string_view rest = name.substr(space + 1);
            if (isKernelName(rest)) place.labels.emplace_back("type", rest);
            else measure(rest);
        } else {
            measure(name);
        }
    } else if (!facts.group.empty()) {
        instance(name);
    } else {
        measure(name);
    }
    if (aggregate) {
        place.stem += "_all";
        addWhat("of all CPUs together");
    }
    // A word that names what is counted says the unit: "datagrams in", not "datagrams in packets".
    if (place.unit == "packets" && (hasWord(place.stem, "datagrams") || hasWord(place.stem, "segments")))
        place.unit.clear();
    // The kernel's pressure averages are percentages ("some avg10=1.25").
    const size_t lastSpace = name.rfind(' ');
    std::string_view last = lastSpace == std::string_view::npos ? name : name.substr(lastSpace + 1), window;
    if (facts.level && facts.baseUnit.empty() && numberAfter(last, "avg", window) && hasWord(place.stem, "pressure"))
        place.unit = "percent";
    return place;
}

// The stem "korvane_disk_bytes_read" with unit "bytes" loses its third word, gets "_bytes" at the
// end and, as a counter, becomes "korvane_disk_read_bytes_total".
std::string familyName(std::string_view stem, std::string_view unit, MetricType type) {
    std::string name;
    name.reserve(stem.size() + unit.size() + 8);
    bool first = true;
    for (std::string_view word : splitWords(stem)) {
        // The first word stays even if it names the unit, so that the name keeps its beginning.
        if (!first && !unit.empty() && namesUnit(word, unit)) continue;
        if (word.empty()) continue;
        if (!first) name += '_';
        name += word;
        first = false;
    }
    if (!unit.empty()) {
        name += '_';
        name += unit;
    }
    if (type == MetricType::Counter) {
        // The plan cuts these six characters off again for the OpenMetrics family name, so a
        // counter has to end in them exactly once.
        if (!endsWith(name, "_total")) name += "_total";
    } else if (type == MetricType::Gauge) {
        for (std::string_view reserved : {"_count", "_sum", "_bucket", "_created"})
            if (endsWith(name, reserved)) {
                name += "_value";
                break;
            }
    }
    return name;
}

void appendLabelValue(std::string &out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

void appendHelp(std::string &out, std::string_view help, bool openMetrics) {
    for (char c : help) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '"':
                if (openMetrics) out += "\\\"";
                else out += c;
                break;
            default: out += c;
        }
    }
}

void appendNumber(std::string &out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    char text[32];
    // Whole numbers (most counters) the short way: the same text for every one below 10^15.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        // The cast is in range because the value is below 10^15. 100000 is written "100000", where
        // the shortest form of the double would be "1e+05"; negative zero becomes "0".
        auto [end, error] = std::to_chars(text, text + sizeof text, int64_t(value));
        if (error == std::errc()) {
            out.append(text, end);
            return;
        }
    }
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    if (error != std::errc()) {
        out += "NaN";
        return;
    }
    out.append(text, end);
}

}  // namespace korvane_serve
