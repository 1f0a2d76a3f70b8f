// Fixture drivers for the readings tests: legends published in a registry of their own (the
// host's drivers are removed), values set per update through the value table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qel/QelWire.h"
#include "korvane/Korvane.h"
#include "qel/QelProviderTestControls.h"
#include "support/leak_check.h"

namespace readings_test {

// Passed as a word to set(), it marks a slot that holds nothing, which is different from 0: a
// counter set to 0 still reads 0.
constexpr int64_t NoValue = KorvaneNoValue;
// Packs a channel's type word: the format in the low byte, categories from bit 16, elements from
// bit 32. type(2, 3) gives 0x300000002. The casts come before the shifts because a 16-bit value
// promoted to int can't be shifted by 32.
constexpr uint64_t type(uint8_t format, uint16_t elements, uint16_t categories = 0) {
    return format | (uint64_t(categories) << 16) | (uint64_t(elements) << 32);
}
// Unit words.
constexpr uint64_t Plain = 0;
// A marker for GroupSpec::unit: legendGroup() compares against it and leaves the unit key out.
// Plain is 0 and still gets published.
constexpr uint64_t NoUnit = uint64_t(KorvaneNoValue);
// Words of one quantity share the top byte, 1 for the times and 9 for KiB and bytes; the bits
// below it set the scale.
constexpr uint64_t Milliseconds = (1ull << 56) | 0x7C00000000ull;
constexpr uint64_t Nanoseconds = (1ull << 56) | 0x7600000000ull;
constexpr uint64_t KiB = (9ull << 56) | 0x8C0000000000ull;
constexpr uint64_t Bytes = (9ull << 56) | 0x820000000000ull;
constexpr uint64_t MilliCelsius = (10ull << 56) | 0x7C00000000ull;
constexpr uint64_t HwTicks = (1ull << 56) | 0x1000000000000ull;

// Returns a new string that the caller owns; the callers here hand it straight to a vyl::Ref.
inline VylStringRef text(const std::string &t) {
    return VylStringCreateWithCString(nullptr, t.c_str(), kVylStringEncodingUTF8);
}
inline VylNumberRef number(int64_t v) { return VylNumberCreate(nullptr, kVylNumberSInt64Type, &v); }

struct ChannelSpec {
    int64_t id;
    uint64_t type;
    std::string name;
};
struct GroupSpec {
    std::string group{}, subgroup{};
    uint64_t unit = Plain;  // NoUnit: no "KorvaneChannelUnit"
    // When false the kind key is left out altogether, and the channels then read as counters.
    bool level = false;
    // Raw bytes as buckets() makes them; an empty vector publishes no configuration.
    std::vector<uint8_t> config{};
    std::vector<ChannelSpec> channels{};
    std::vector<std::pair<int64_t, std::string>> stateNames{};  // "KorvaneStateNames": [ID, full name]
};

// Linear (progression 0) or exponential bucket records.
inline std::vector<uint8_t> buckets(uint32_t base, uint32_t progression, int32_t count) {
    // Sixteen zeroed bytes, with base at offset 0, progression at 4 and count at 12; bytes 8 to 11
    // stay zero. buckets(10, 0, 4) stores 10, 0, 0, 4 as 32-bit words in the host's byte order.
    std::vector<uint8_t> record(16, 0);
    std::memcpy(record.data(), &base, 4);
    std::memcpy(record.data() + 4, &progression, 4);
    std::memcpy(record.data() + 12, &count, 4);
    return record;
}

// Builds the legend from the inside out: the channel list, the information shared by the group's
// channels, then the group dictionary that holds both.
inline vyl::Ref<VylDictionaryRef> legendGroup(const GroupSpec &g) {
    vyl::Ref<VylMutableArrayRef> list(VylArrayCreateMutable(nullptr, 0));
    for (const ChannelSpec &c : g.channels) {
        // The type word passes through int64_t because number() stores signed 64-bit values; the
        // bits stay the same.
        vyl::Ref<VylNumberRef> id(number(c.id)), t(number(int64_t(c.type)));
        vyl::Ref<VylStringRef> n(text(c.name));
        // Position carries the meaning here: ID, type, name.
        const void *items[] = {id.get(), t.get(), n.get()};
        vyl::Ref<VylArrayRef> channel(VylArrayCreate(nullptr, items, 3));
        VylArrayAppendValue(list.get(), channel.get());
    }
    vyl::Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    if (g.unit != NoUnit) {
        vyl::Ref<VylNumberRef> unit(number(int64_t(g.unit)));
        VylDictionarySetValue(info.get(), VYLSTR(kQelLegendChannelUnitKey), unit.get());
    }
    if (g.level) VylDictionarySetValue(info.get(), VYLSTR(kQelLegendChannelKindKey), VYLSTR("Level"));
    if (!g.config.empty()) {
        vyl::Ref<VylDataRef> config(VylDataCreate(nullptr, g.config.data(), VylIndex(g.config.size())));
        VylDictionarySetValue(info.get(), VYLSTR(kQelLegendChannelConfigKey), config.get());
    }
    if (!g.stateNames.empty()) {
        vyl::Ref<VylMutableArrayRef> names(VylArrayCreateMutable(nullptr, 0));
        for (const auto &[id, name] : g.stateNames) {
            vyl::Ref<VylNumberRef> n(number(id));
            vyl::Ref<VylStringRef> t(text(name));
            const void *items[] = {n.get(), t.get()};
            vyl::Ref<VylArrayRef> pair(VylArrayCreate(nullptr, items, 2));
            VylArrayAppendValue(names.get(), pair.get());
        }
        VylDictionarySetValue(info.get(), VYLSTR(kQelLegendStateNamesKey), names.get());
    }
    vyl::Ref<VylMutableDictionaryRef> group(VylDictionaryCreateMutable(nullptr, 0));
    vyl::Ref<VylStringRef> groupName(text(g.group));
    VylDictionarySetValue(group.get(), VYLSTR(kQelLegendGroupNameKey), groupName.get());
    // An empty subgroup is published as a missing key, not as an empty string.
    if (!g.subgroup.empty()) {
        vyl::Ref<VylStringRef> sub(text(g.subgroup));
        VylDictionarySetValue(group.get(), VYLSTR(kQelLegendSubGroupNameKey), sub.get());
    }
    VylDictionarySetValue(group.get(), VYLSTR(kQelLegendChannelInfoKey), info.get());
    VylDictionarySetValue(group.get(), VYLSTR(kQelLegendChannelsKey), list.get());
    // Hands the single reference over from the mutable wrapper to the returned one.
    return vyl::Ref<VylDictionaryRef>(group.release());
}

// Publishes a driver entry with these legend groups.
inline void publish(const char *name, uint64_t driverID, const std::vector<GroupSpec> &groups) {
    vyl::Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, 0));
    for (const GroupSpec &g : groups) {
        vyl::Ref<VylDictionaryRef> group = legendGroup(g);
        VylArrayAppendValue(legend.get(), group.get());
    }
    const void *keys[] = {VYLSTR(kQelLegendPublicKey), VYLSTR(kQelLegendKey)};
    const void *values[] = {kVylBooleanTrue, legend.get()};
    vyl::Ref<VylDictionaryRef> properties(VylDictionaryCreate(nullptr, keys, values, 2));
    // A fatal assertion leaves only this helper, so the calling test runs on after a failed
    // publish.
    ASSERT_EQ(QelProviderPublishEntry(name, driverID, nullptr, properties.get(), nullptr), kQelReturnSuccess);
}

// Sets one element of a channel. The words depend on the format: a simple channel uses w0 alone, a
// state takes ID, transitions and residency, a histogram bucket takes count, minimum, maximum and
// sum, and an array element takes four values.
inline void set(uint64_t driver, int64_t channel, uint32_t index, int64_t w0, int64_t w1 = NoValue,
                int64_t w2 = NoValue, int64_t w3 = NoValue, uint64_t stamp = 0) {
    ASSERT_EQ(QelProviderSetElement(driver, uint64_t(channel), index, stamp, w0, w1, w2, w3), kQelReturnSuccess);
}

// A registry with only the hub and the test's drivers; checks that nothing is left behind.
class RegistryTest : public korvane_test::LeakCheckTest {
protected:
    // The registry is brought to hub-only before the base's SetUp, and TearDown restores that same
    // state before the base's TearDown, so both base calls meet an equal registry.
    void SetUp() override {
        QelProviderResetRegistry();
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        LeakCheckTest::SetUp();
    }
    // The registry's own copies of the published legends go with the drivers.
    void TearDown() override {
        QelProviderResetRegistry();
        QelProviderInstallHub();
        LeakCheckTest::TearDown();
        // Drops the hub as well, once the base class has finished.
        QelProviderResetRegistry();
    }
};

// Subscribes to every channel and takes samples on request.
struct Subscribed {
    vyl::Ref<VylMutableDictionaryRef> channels, subscribed;
    vyl::Ref<KorvaneSubscriptionRef> subscription;
    // Discovery happens once, here. A driver published later is not in this subscription; a test
    // that needs it makes another Subscribed.
    Subscribed() {
        channels.reset(KorvaneCopyAllChannels(0, nullptr));
        VylMutableDictionaryRef out = nullptr;
        subscription.reset(KorvaneCreateSubscription(nullptr, channels.get(), &out, 0, nullptr));
        // Takes over the dictionary the library returned through the out parameter; it stays null
        // if nothing was written there.
        subscribed.reset(out);
    }
    // Reads the values as they are at the call; the caller owns the result.
    vyl::Ref<VylMutableDictionaryRef> sample() const {
        return vyl::Ref<VylMutableDictionaryRef>(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
    }
};

}  // namespace readings_test
