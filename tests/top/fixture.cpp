// korvane top's tests: the fixture's drivers. Each channel's value is start + step x updates, so any
// two consecutive samples differ by exactly one step.
#include "fixture.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "qel/QelProvider.h"
#include "qel/legend.h"

namespace korvane_top {

namespace {

constexpr int64_t Level = -1;  // a step of -1 marks a level: it keeps its start value

struct Element {
    const char *state;  // state name (state channels) or null
    int64_t start, step;
};

struct Channel {
    const char *idText;  // the channel ID spells this text
    const char *name;    // legend name, or null to be named by its ID
    uint8_t format;
    std::vector<Element> elements;  // one per state or bucket; one for a simple channel
};

// A heading of the legend with the channels under it. The group and subgroup also form the entry
// name in publishFixture, and config holds the bucket layout for histograms and is empty for the
// other groups.
struct Group {
    const char *group, *subgroup;
    uint64_t unit;
    bool level;
    std::vector<uint8_t> config;
    std::vector<Channel> channels;
};

// In these unit words the top byte is the same for units of one quantity: 1 for the time units, 9
// for KiB and Bytes. The lower bits tell them apart.
constexpr uint64_t Ticks = (1ull << 56) | 0x80000000ull | 100;  // 1/100 s
constexpr uint64_t Micro = (1ull << 56) | 0x7900000000ull;
constexpr uint64_t Nano = (1ull << 56) | 0x7600000000ull;
constexpr uint64_t KiB = (9ull << 56) | 0x8C0000000000ull;
constexpr uint64_t Bytes = (9ull << 56) | 0x820000000000ull;
constexpr uint64_t Millis = (1ull << 56) | 0x7C00000000ull;
constexpr uint64_t Events = 100ull << 56;
constexpr uint64_t MicroJoules = (3ull << 56) | 0x7900000000ull;

// The arguments are steps per update, and the common start of 1000 cancels out in a difference.
// For "cpu" the steps add up to 200, so user's 40 is a share of 0.2; each of its steps is also the
// sum of those of "cpu0" and "cpu1".
std::vector<Element> cpuStates(int64_t user, int64_t nice, int64_t system, int64_t idle, int64_t iowait,
                               int64_t irq, int64_t softirq, int64_t steal) {
    return {{"user", 1000, user},     {"nice", 1000, nice}, {"system", 1000, system},
            {"idle", 1000, idle},     {"iowait", 1000, iowait}, {"irq", 1000, irq},
            {"softirq", 1000, softirq}, {"steal", 1000, steal}};
}

// Eight linear buckets of 100 ns.
std::vector<uint8_t> linearBuckets() {
    // The fields are copied to byte offsets 0, 4 and 12; bytes 8 to 11 stay zero.
    std::vector<uint8_t> record(16, 0);
    const uint32_t base = 100, progression = 0;
    const int32_t count = 8;
    std::memcpy(record.data(), &base, 4);
    std::memcpy(record.data() + 4, &progression, 4);
    std::memcpy(record.data() + 12, &count, 4);
    return record;
}

// publishFixture makes one driver of each group, which is why a group and subgroup may repeat with
// another unit. IDs need to differ only within a driver: "cpu0" is used under both Time and Idle.
// Keep ID texts and state names to eight characters, as tag drops the rest.
std::vector<Group> fixtureGroups() {
    return {
        {"CPU", "Time", Ticks, false, {},
         {{"cpu", nullptr, 2, cpuStates(40, 5, 15, 120, 5, 2, 3, 10)},
          {"cpu0", nullptr, 2, cpuStates(30, 0, 10, 50, 5, 2, 3, 0)},
          {"cpu1", nullptr, 2, cpuStates(10, 5, 5, 70, 0, 0, 0, 10)}}},
        {"CPU", "Frequency", Ticks, false, {},
         {{"policy0", nullptr, 2, {{"800MHz", 0, 25}, {"2400MHz", 0, 75}}}}},
        {"CPU", "Idle", Micro, false, {},
         {{"cpu0", nullptr, 2, {{"POLL", 0, 10}, {"C1", 0, 30}, {"C6", 0, 60}}}}},
        {"Memory", "Usage", KiB, true, {},
         {{"memtotal", "MemTotal", 1, {{nullptr, 16777216, Level}}},
          {"memfree", "MemFree", 1, {{nullptr, 4194304, Level}}},
          {"memavail", "MemAvailable", 1, {{nullptr, 8388608, Level}}},
          {"buffers", "Buffers", 1, {{nullptr, 1048576, Level}}},
          {"cached", "Cached", 1, {{nullptr, 3145728, Level}}},
          {"swaptot", "SwapTotal", 1, {{nullptr, 2097152, Level}}},
          {"swapfree", "SwapFree", 1, {{nullptr, 1572864, Level}}}}},
        {"Pressure", "cpu", Micro, false, {},
         {{"cpusome", "cpu some", 1, {{nullptr, 0, 5000}}}, {"cpufull", "cpu full", 1, {{nullptr, 0, 0}}}}},
        // Fields beside the ones the view shows, with names close to theirs: never taken for them.
        {"Pressure", "cpu", Events, true, {}, {{"cpuavg10", "cpu some avg10", 1, {{nullptr, 42, Level}}}}},
        {"Network", "eth0", Bytes, false, {},
         {{"eth0rx", "eth0 rx bytes", 1, {{nullptr, 0, 1048576}}},
          {"eth0tx", "eth0 tx bytes", 1, {{nullptr, 0, 262144}}}}},
        {"Storage", "vda", Events, false, {},
         {{"vdar", "vda reads", 1, {{nullptr, 0, 40}}}, {"vdaw", "vda writes", 1, {{nullptr, 0, 20}}}}},
        {"Storage", "vda", Bytes, false, {},
         {{"vdarb", "vda bytes read", 1, {{nullptr, 0, 4194304}}},
          {"vdawb", "vda bytes written", 1, {{nullptr, 0, 2097152}}}}},
        {"Storage", "vda", Millis, false, {},
         {{"vdaio", "vda io time", 1, {{nullptr, 0, 100}}},
          {"vdawio", "vda weighted io time", 1, {{nullptr, 0, 900}}},
          {"vdart", "vda read time", 1, {{nullptr, 0, 700}}}}},
        {"Storage", "vda", Events, false, {}, {{"vdarm", "vda reads merged", 1, {{nullptr, 0, 9}}}}},
        {"Energy", "", MicroJoules, false, {},
         {{"zone0", "package-0 (intel-rapl:0)", 1, {{nullptr, 0, 10000000}}}}},
        {"Fixture", "Latency", Nano, false, linearBuckets(),
         {{"latency", "request latency", 3,
           {{nullptr, 0, 1}, {nullptr, 0, 4}, {nullptr, 0, 10}, {nullptr, 0, 4},
            {nullptr, 0, 1}, {nullptr, 0, 0}, {nullptr, 0, 0}, {nullptr, 0, 0}}}}},
    };
}

// Packs up to eight characters into a word, the first in the top byte, so "C1" becomes
// 0x4331000000000000. The cast to uint8_t keeps a character above 0x7F from spreading its sign
// over the other bytes. Texts that share their first eight characters get the same ID.
uint64_t tag(const char *text) {
    uint64_t id = 0;
    for (std::size_t i = 0; i < 8 && text[i] != '\0'; ++i) id |= uint64_t(uint8_t(text[i])) << (56 - 8 * i);
    return id;
}

// The format sits in the lowest bits, the category from bit 16 and the element count from bit 32.
// The channel "cpu", with format 2, category 1 and 8 elements, gives 0x0000000800010002.
uint64_t typeWord(const Channel &c, uint16_t category) {
    return uint64_t(c.format) | (uint64_t(category) << 16) | (uint64_t(c.elements.size()) << 32);
}

// The legend of a driver's groups, through the registry's own legend builder.
VylArrayRef createLegend(const std::vector<Group> &groups, uint16_t category) {
    qel::Legend legend;
    // Each group is declared before its channels. IDs are made with tag here and in fill alike,
    // which is how a channel in the legend finds its values.
    for (const Group &g : groups) {
        legend.group(g.group, g.subgroup, g.unit, g.level ? qel::LegendKind::Level : qel::LegendKind::Counter,
                     g.config);
        for (const Channel &c : g.channels) legend.channel(tag(c.idText), typeWord(c, category), c.name ? c.name : "");
    }
    return legend.create();
}

// One fixture driver: its groups and how many updates it has seen.
struct Driver {
    std::vector<Group> groups;
    // The only state that changes after publishing: every counter value is computed from it, so
    // one more update moves each counter by exactly one step.
    uint64_t updates = 0;
};

// Registered together with fill, with the Driver as context. The count moves here and not in fill,
// so filling several channels, or one channel twice, between two updates gives values of the same
// moment.
void beginUpdate(void *context) { ++static_cast<Driver *>(context)->updates; }

// memcpy writes the word in the host's byte order and needs no alignment of the element.
void setWord(uint8_t *element, std::size_t offset, uint64_t value) { std::memcpy(element + offset, &value, 8); }

// Writes the current values of one channel, whose elements are 64 bytes apart, so the caller's
// buffer must hold 64 x count bytes. An unknown ID or a count other than the channel's own returns
// false before anything is written.
bool fill(void *context, uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) {
    const Driver &driver = *static_cast<Driver *>(context);
    for (const Group &g : driver.groups) {
        for (const Channel &c : g.channels) {
            if (tag(c.idText) != channelID) continue;
            if (count != c.elements.size()) return false;
            for (uint32_t k = 0; k < count; ++k) {
                const Element &el = c.elements[k];
                // A counter that starts at 1000 with step 120 reads 1120 after one update and 1240
                // after two. A level must be caught first, or its step of -1 would make it shrink.
                const uint64_t value = el.step == Level ? uint64_t(el.start) : uint64_t(el.start + el.step * int64_t(driver.updates));
                uint8_t *element = elements + 64 * k;
                if (c.format == 2) {
                    // A state element carries its name before the value, so every element of a
                    // format 2 channel needs a state that is not null.
                    setWord(element, 32, tag(el.state));
                    setWord(element, 40, driver.updates);
                    setWord(element, 48, value);
                } else if (c.format == 3) {
                    setWord(element, 32, value);            // hits
                    setWord(element, 40, 100 * k + 1);      // smallest
                    setWord(element, 48, 100 * (k + 1));    // largest
                    // The sum takes each hit at 50 above the bucket's lower edge. Bucket 2 with
                    // step 10 has after one update 10 hits between 201 and 300 and a sum of 10 x
                    // 250 = 2500.
                    setWord(element, 56, value * (100 * k + 50));  // sum
                } else {
                    setWord(element, 32, value);
                }
            }
            return true;
        }
    }
    return false;
}

}  // namespace

bool publishFixture() {
    // The registry is emptied before the hub goes in, so that only the fixture's entries remain.
    QelProviderResetRegistry();
    if (QelProviderInstallHub() != kQelReturnSuccess) return false;
    // One driver per group, as the host has one per source; they live as long as the process.
    static std::deque<Driver> drivers;
    for (const Group &g : fixtureGroups()) {
        const std::string group = g.group;
        const uint16_t category = group == "CPU" ? 0x1 : group == "Memory" ? 0x2 : group == "Network" ? 0x4
                                : group == "Storage" ? 0x8 : group == "Energy" ? 0x10 : group == "Pressure" ? 0x20 : 0x40;
        // Adding at the end of a deque leaves the earlier elements where they are, so the Driver
        // pointers already registered as contexts stay valid; a vector could move them.
        Driver *driver = &drivers.emplace_back();
        driver->groups.push_back(g);
        vyl::Ref<VylArrayRef> legend(createLegend(driver->groups, category));
        if (!legend) return false;
        vyl::Ref<VylDictionaryRef> properties(qel::Legend::properties(legend.get()));
        // The name is not unique: the four Storage groups of vda all give "FixtureStoragevda". The
        // driver is therefore tied to its entry by the id that publishing returns, which is why
        // publishing comes before registering.
        const std::string entry = "Fixture" + group + g.subgroup;
        uint64_t id = 0;
        if (!properties ||
            QelProviderPublishEntry(entry.c_str(), 0, nullptr, properties.get(), &id) != kQelReturnSuccess ||
            QelProviderRegisterDriver(id, beginUpdate, fill, driver) != kQelReturnSuccess)
            return false;
    }
    return true;
}

}  // namespace korvane_top
