// Shared fixture and value builders for the registry and hub tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "qel/Qel.h"
#include "qel/QelProvider.h"
#include "qel/legend.h"
#include "qel/qel_internal.h"
#include "support/leak_check.h"
#include "support/wire.h"
#include "vyl/Vyl.h"

namespace qel_test {

using qel::Owned;

// Every test starts from an empty registry and leaves no handle and no runtime value behind.
class RegistryTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        QelProviderResetRegistry();
        LeakCheckTest::SetUp();
    }
    void TearDown() override {
        EXPECT_EQ(QelProviderGetLiveHandleCount(), 0) << "handles left behind";
        QelProviderResetRegistry();
        LeakCheckTest::TearDown();
    }
};

inline Owned str(const char *text) { return Owned(VylStringCreateWithCString(nullptr, text, kVylStringEncodingUTF8)); }
inline Owned num(int64_t value) { return Owned(VylNumberCreate(nullptr, kVylNumberSInt64Type, &value)); }
inline Owned num(uint64_t value) { return num(static_cast<int64_t>(value)); }

// A dictionary of the given key/value pairs (borrowed; the dictionary retains them).
inline Owned dict(std::initializer_list<std::pair<VylTypeRef, VylTypeRef>> items) {
    VylMutableDictionaryRef d = VylDictionaryCreateMutable(nullptr, 0);
    for (const auto &kv : items) VylDictionarySetValue(d, kv.first, kv.second);
    return Owned(d);
}
inline Owned array(std::initializer_list<VylTypeRef> items) {
    VylMutableArrayRef a = VylArrayCreateMutable(nullptr, 0);
    for (VylTypeRef v : items) VylArrayAppendValue(a, v);
    return Owned(a);
}
inline VylDictionaryRef D(const Owned &o) { return static_cast<VylDictionaryRef>(o.get()); }
inline VylMutableDictionaryRef MD(const Owned &o) { return (VylMutableDictionaryRef)o.get(); }
inline VylMutableArrayRef MA(const Owned &o) { return (VylMutableArrayRef)o.get(); }
inline bool isMutable(VylTypeRef v) {
    return (static_cast<const VylObjectHeader *>(v)->flags & kVylObjectFlagMutable) != 0;
}

// Names of the entries a matching dictionary selects, in iteration order (consumes matching).
inline std::vector<std::string> matchNames(VylDictionaryRef matching) {
    std::vector<std::string> names;
    QelIteratorRef it = 0;
    if (QelServiceGetMatchingServices(kQelMainPortDefault, matching, &it) != kQelReturnSuccess) return {"<failed>"};
    while (QelObjectRef e = QelIteratorNext(it)) {
        QelName name;
        EXPECT_EQ(QelRegistryEntryGetName(e, name), kQelReturnSuccess);
        names.emplace_back(name);
        QelObjectRelease(e);
    }
    QelObjectRelease(it);
    return names;
}

using korvane_test::typeWord;

struct ChannelSpec {
    uint64_t id;
    uint64_t type;
};

// Publishes a driver whose legend has one group with the given channels.
inline uint64_t publishDriver(const char *name, uint64_t id, std::vector<ChannelSpec> channels) {
    qel::Legend legend;
    for (const ChannelSpec &c : channels) legend.channel(c.id, c.type, "ch");
    Owned groups(legend.create());
    Owned props(qel::Legend::properties(static_cast<VylArrayRef>(groups.get())));
    uint64_t published = 0;
    EXPECT_EQ(QelProviderPublishEntry(name, id, nullptr, D(props), &published), kQelReturnSuccess);
    return published;
}

}  // namespace qel_test
