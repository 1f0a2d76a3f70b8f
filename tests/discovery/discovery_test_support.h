// Helpers of the discovery tests: a fixture that starts from an empty registry, builders of
// legends and registry entries, and readers of the aggregates that discovery returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "qel/QelProviderTestControls.h"
#include "support/leak_check.h"
#include "support/text.h"
#include "support/wire.h"

namespace discovery_test {

using vyl::Ref;
namespace key = korvane::key;

class DiscoveryTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        QelProviderResetRegistry();
        handlesBefore_ = QelProviderGetLiveHandleCount();
        LeakCheckTest::SetUp();
    }
    void TearDown() override {
        QelProviderChangeRegistryAfterReads(0);
        EXPECT_EQ(QelProviderGetLiveHandleCount(), handlesBefore_) << "registry handles left open";
        QelProviderResetRegistry();
        LeakCheckTest::TearDown();
    }
    long handlesBefore_ = 0;
};

using korvane_test::text;

inline Ref<VylStringRef> str(const char *s) {
    return Ref<VylStringRef>(VylStringCreateWithCString(nullptr, s, kVylStringEncodingUTF8));
}
inline Ref<VylNumberRef> num(int64_t v) { return Ref<VylNumberRef>(korvane::createInt64(v)); }

// A mutable array of the given values (borrowed; the array retains them).
inline Ref<VylMutableArrayRef> array(std::initializer_list<const void *> values) {
    Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    for (const void *v : values) VylArrayAppendValue(a.get(), v);
    return a;
}

// A legend channel [id, type] or [id, type, name].
inline Ref<VylMutableArrayRef> channel(int64_t id, uint64_t type, const char *name = nullptr) {
    auto n = num(id);
    auto t = num(static_cast<int64_t>(type));
    if (!name) return array({n.get(), t.get()});
    auto s = str(name);
    return array({n.get(), t.get(), s.get()});
}

struct GroupSpec {
    const void *group = nullptr;     // "KorvaneGroupName" value, any kind
    const void *subGroup = nullptr;  // "KorvaneSubGroupName" value, any kind
    const void *info = nullptr;      // "KorvaneChannelInfo" value, any kind
    const void *channels = nullptr;  // "KorvaneChannels" value, any kind
};

inline Ref<VylMutableDictionaryRef> group(const GroupSpec &spec) {
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    if (spec.group) VylDictionarySetValue(d.get(), key::KorvaneGroupName, spec.group);
    if (spec.subGroup) VylDictionarySetValue(d.get(), key::KorvaneSubGroupName, spec.subGroup);
    if (spec.info) VylDictionarySetValue(d.get(), key::KorvaneChannelInfo, spec.info);
    if (spec.channels) VylDictionarySetValue(d.get(), key::KorvaneChannels, spec.channels);
    return d;
}

// Publishes an entry; the legend (any value, or null for none) is copied by the registry.
inline uint64_t publish(const char *name, uint64_t entryID, const void *legend, bool isPublic = true,
                        const char *providerClass = nullptr) {
    Ref<VylMutableDictionaryRef> properties(VylDictionaryCreateMutable(nullptr, 0));
    if (isPublic) VylDictionarySetValue(properties.get(), key::KorvaneLegendPublic, kVylBooleanTrue);
    if (legend) VylDictionarySetValue(properties.get(), key::KorvaneLegend, legend);
    uint64_t published = 0;
    EXPECT_EQ(QelProviderPublishEntry(name, entryID, providerClass, properties.get(), &published), 0);
    return published;
}

// The handle of the entry with this name (the caller releases it), or 0.
inline QelServiceRef handleNamed(const char *name) {
    auto n = str(name);
    const void *keys[] = {kQelNameMatchKey};
    const void *values[] = {n.get()};
    VylDictionaryRef matching = VylDictionaryCreate(nullptr, keys, values, 1);
    return QelServiceGetMatchingService(kQelMainPortDefault, matching);  // consumes matching
}

// The channel IDs of every record of an aggregate, sorted.
inline std::vector<int64_t> channelIDs(VylDictionaryRef aggregate) {
    std::vector<int64_t> ids;
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef record) -> int32_t {
        ids.push_back(KorvaneChannelGetChannelID(record));
        return 0;
    });
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline std::string reason(VylErrorRef error) {
    Ref<VylStringRef> r(VylErrorCopyFailureReason(error));
    return text(r.get());
}

// The filtered queries over the sweeps' drivers (channels 1 to 3 of driver 0x2a, in groups
// "CPU"/"Core" and none, and channel 4 of driver 0x2b in "CPU"), with the channels each keeps.
struct Query {
    const char *what;
    VylMutableDictionaryRef (*run)(VylErrorRef *error);
    std::vector<int64_t> expected;
};
inline const std::vector<Query> &sweepQueries() {
    static const std::vector<Query> queries = {
        {"group", [](VylErrorRef *e) { return KorvaneCopyChannelsInGroup(VYLSTR("CPU"), nullptr, 0x2, e); }, {1, 2, 4}},
        {"categories", [](VylErrorRef *e) { return KorvaneCopyChannelsInCategories(0x5, 0, e); }, {1, 3, 4}},
        {"format", [](VylErrorRef *e) { return KorvaneCopyChannelsOfFormat(1, 0x1, e); }, {1, 3}},
        {"unit", [](VylErrorRef *e) { return KorvaneCopyChannelsWithUnit(0x0100007C00000000ull, 0, e); }, {1, 2}},
    };
    return queries;
}

// A simple channel type word: format, categories and element count.
constexpr uint64_t type(uint8_t format, uint16_t categories = 0, uint16_t elements = 1) {
    return korvane_test::typeWord(format, elements, categories);
}

// The sweeps' legends: "First" (0x2a) with channels 1 and 2 in "CPU"/"Core" (milliseconds) and 3
// in no group; "Second" (0x2b) with channel 4 in "CPU".
inline Ref<VylMutableArrayRef> sweepFirstLegend() {
    auto cpu = str("CPU"), core = str("Core");
    Ref<VylMutableDictionaryRef> ms(KorvaneCreateUnitInfo(0x0100007C00000000ull));
    auto g1 = group({.group = cpu.get(), .subGroup = core.get(), .info = ms.get(),
                     .channels = array({channel(1, type(1, 1), "One").get(), channel(2, type(2, 2)).get()}).get()});
    auto g2 = group({.channels = array({channel(3, type(1, 4)).get()}).get()});
    return array({g1.get(), g2.get()});
}
inline Ref<VylMutableArrayRef> sweepSecondLegend() {
    auto cpu = str("CPU");
    auto g3 = group({.group = cpu.get(), .channels = array({channel(4, type(3, 1)).get()}).get()});
    return array({g3.get()});
}

}  // namespace discovery_test
