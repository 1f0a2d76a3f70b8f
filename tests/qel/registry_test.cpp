// Registry entries: publishing, IDs, names, handles, property copies and reset.
#include "qel_fixture.h"

namespace qel_test {
namespace {

using Registry = RegistryTest;

QelRegistryEntryRef entryNamed(const char *name) {
    vyl::Ref<VylTypeRef> n = str(name);
    vyl::Ref<VylTypeRef> matching = dict({{kQelNameMatchKey, n.get()}});
    return QelServiceGetMatchingService(kQelMainPortDefault, (VylDictionaryRef)matching.release());
}

TEST_F(Registry, PublishAssignsIDsFromTheCounterAndRefusesBadInput) {
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_EQ(QelProviderPublishEntry("A", 0, nullptr, nullptr, &a), kQelReturnSuccess);
    ASSERT_EQ(QelProviderPublishEntry("B", 0x100000001ull, nullptr, nullptr, &b), kQelReturnSuccess);
    ASSERT_EQ(QelProviderPublishEntry("C", 0, nullptr, nullptr, &c), kQelReturnSuccess);
    EXPECT_EQ(a, 0x100000000ull);
    EXPECT_EQ(b, 0x100000001ull);
    EXPECT_EQ(c, 0x100000002ull);  // the counter skips an ID already given
    EXPECT_EQ(QelProviderPublishEntry("dup", a, nullptr, nullptr, nullptr), kQelReturnBadArgument);
    EXPECT_EQ(QelProviderPublishEntry(nullptr, 0, nullptr, nullptr, nullptr), kQelReturnBadArgument);
    vyl::Ref<VylTypeRef> notDict = str("x");
    EXPECT_EQ(QelProviderPublishEntry("bad", 0, nullptr, (VylDictionaryRef)notDict.get(), nullptr),
              kQelReturnBadArgument);
    EXPECT_EQ(QelProviderRemoveEntry(0x77), kQelReturnNotFound);
    EXPECT_EQ(QelProviderRemoveEntry(b), kQelReturnSuccess);
}

TEST_F(Registry, NameIsCutAt127BytesAndIDIsRead) {
    struct {
        QelName name;
        char guard[16];
    } out;
    for (size_t length : {0u, 1u, 126u, 127u, 128u, 300u}) {
        const std::string name(length, 'n');
        uint64_t id = 0;
        ASSERT_EQ(QelProviderPublishEntry(name.c_str(), 0, nullptr, nullptr, &id), kQelReturnSuccess);
        vyl::Ref<VylTypeRef> matching = dict({});
        QelIteratorRef it = 0;
        ASSERT_EQ(QelServiceGetMatchingServices(0, (VylDictionaryRef)matching.release(), &it), kQelReturnSuccess);
        QelObjectRef e = QelIteratorNext(it);
        std::memset(&out, 'g', sizeof out);
        ASSERT_EQ(QelRegistryEntryGetName(e, out.name), kQelReturnSuccess);
        const size_t expected = length < 127 ? length : 127;
        EXPECT_EQ(std::string(out.name), name.substr(0, expected));
        EXPECT_EQ(out.guard[0], 'g');
        uint64_t read = 0;
        EXPECT_EQ(QelRegistryEntryGetRegistryEntryID(e, &read), kQelReturnSuccess);
        EXPECT_EQ(read, id);
        EXPECT_EQ(QelRegistryEntryGetRegistryEntryID(e, nullptr), kQelReturnBadArgument);
        EXPECT_EQ(QelRegistryEntryGetName(e, nullptr), kQelReturnBadArgument);
        QelObjectRelease(e);
        QelObjectRelease(it);
        ASSERT_EQ(QelProviderRemoveEntry(id), kQelReturnSuccess);
    }
}

TEST_F(Registry, HandlesCountUserReferencesAndDieWithTheirEntry) {
    uint64_t id = 0;
    ASSERT_EQ(QelProviderPublishEntry("Sensor", 0x2a, "SensorClass", nullptr, &id), kQelReturnSuccess);
    QelRegistryEntryRef e = entryNamed("Sensor");
    ASSERT_NE(e, 0u);
    EXPECT_EQ(QelObjectGetUserRetainCount(e), 1u);
    EXPECT_EQ(QelObjectRetain(e), kQelReturnSuccess);
    EXPECT_EQ(QelObjectGetUserRetainCount(e), 2u);
    // Retaining raises the count on the handle to 2 but creates no handle, so the live count stays
    // at 1.
    EXPECT_EQ(QelProviderGetLiveHandleCount(), 1);
    // Each lookup makes its own handle with its own count, even for an entry that already has one.
    QelRegistryEntryRef second = entryNamed("Sensor");  // another handle on the same entry
    EXPECT_NE(second, e);
    EXPECT_EQ(QelProviderGetLiveHandleCount(), 2);
    EXPECT_EQ(QelObjectRelease(second), kQelReturnSuccess);

    // The entry goes away: the handle stays the caller's but names nothing.
    ASSERT_EQ(QelProviderRemoveEntry(0x2a), kQelReturnSuccess);
    QelName name;
    uint64_t read = 0;
    // The handle is still alive but its entry is gone, which reports not found. Once the handle
    // itself is dead, the same calls report a bad argument.
    EXPECT_EQ(QelRegistryEntryGetName(e, name), kQelReturnNotFound);
    EXPECT_EQ(QelRegistryEntryGetRegistryEntryID(e, &read), kQelReturnNotFound);
    EXPECT_EQ(QelRegistryEntryCreateVylProperty(e, VYLSTR("x"), nullptr, 0), nullptr);
    // Republishing the same ID makes a different entry; the old handle does not name it.
    ASSERT_EQ(QelProviderPublishEntry("Sensor", 0x2a, nullptr, nullptr, nullptr), kQelReturnSuccess);
    EXPECT_EQ(QelRegistryEntryGetName(e, name), kQelReturnNotFound);

    // Two releases balance the lookup and the explicit retain, taking the count from 2 to 1 to 0.
    // Losing the entry did not alter that debt.
    EXPECT_EQ(QelObjectRelease(e), kQelReturnSuccess);
    EXPECT_EQ(QelObjectGetUserRetainCount(e), 1u);
    EXPECT_EQ(QelObjectRelease(e), kQelReturnSuccess);
    EXPECT_EQ(QelObjectGetUserRetainCount(e), 0u);
    EXPECT_EQ(QelObjectRelease(e), kQelReturnBadArgument);
    EXPECT_EQ(QelObjectRetain(e), kQelReturnBadArgument);
    EXPECT_EQ(QelRegistryEntryGetName(e, name), kQelReturnBadArgument);
    EXPECT_EQ(QelRegistryEntryGetRegistryEntryID(e, &read), kQelReturnBadArgument);
    // Zero and a number that was never a handle read as count 0 instead of being an error.
    EXPECT_EQ(QelObjectGetUserRetainCount(0), 0u);
    EXPECT_EQ(QelObjectGetUserRetainCount(0xdeadbeef), 0u);
}

TEST_F(Registry, PropertyCopiesAreDeepMutableAndIsolated) {
    const uint8_t bytes[] = {1, 2, 3};
    vyl::Ref<VylTypeRef> data(VylDataCreate(nullptr, bytes, 3));
    vyl::Ref<VylTypeRef> leaf = str("leaf");
    vyl::Ref<VylTypeRef> inner = array({leaf.get(), data.get()});
    vyl::Ref<VylTypeRef> nested = dict({{VYLSTR("Inner"), inner.get()}});
    vyl::Ref<VylTypeRef> mutableText(VylStringCreateMutableCopy(nullptr, 0, VYLSTR("before")));
    vyl::Ref<VylTypeRef> props = dict({{VYLSTR("Nested"), nested.get()}, {VYLSTR("Text"), mutableText.get()}});
    ASSERT_EQ(QelProviderPublishEntry("E", 0x10, nullptr, D(props), nullptr), kQelReturnSuccess);
    // Changing what was published changes nothing stored.
    VylDictionarySetValue(MD(props), VYLSTR("Later"), kVylBooleanTrue);
    VylStringAppendCString((VylMutableStringRef)mutableText.get(), "!", kVylStringEncodingUTF8);

    QelRegistryEntryRef e = entryNamed("E");
    vyl::Ref<VylTypeRef> copy(QelRegistryEntryCreateVylProperty(e, VYLSTR("Nested"), nullptr, 0));
    ASSERT_EQ(VylGetTypeID(copy.get()), kVylTypeIDDictionary);
    EXPECT_TRUE(isMutable(copy.get()));
    EXPECT_NE(copy.get(), nested.get());
    EXPECT_TRUE(VylEqual(copy.get(), nested.get()));
    auto copiedInner = (VylMutableArrayRef)VylDictionaryGetValue(D(copy), VYLSTR("Inner"));
    ASSERT_EQ(VylGetTypeID(copiedInner), kVylTypeIDArray);
    EXPECT_TRUE(isMutable(copiedInner));
    auto copiedData = (VylMutableDataRef)VylArrayGetValueAtIndex(copiedInner, 1);
    ASSERT_EQ(VylGetTypeID(copiedData), kVylTypeIDData);
    EXPECT_TRUE(isMutable(copiedData));
    ASSERT_NE(VylDataGetMutableBytePtr(copiedData), nullptr);

    // Changing the copy at every level leaves the stored value as published.
    VylDataGetMutableBytePtr(copiedData)[0] = 9;
    VylArrayAppendValue(copiedInner, kVylBooleanFalse);
    VylDictionaryRemoveValue((VylMutableDictionaryRef)copy.get(), VYLSTR("Inner"));
    vyl::Ref<VylTypeRef> again(QelRegistryEntryCreateVylProperty(e, VYLSTR("Nested"), nullptr, 0));
    EXPECT_TRUE(VylEqual(again.get(), nested.get()));
    vyl::Ref<VylTypeRef> text(QelRegistryEntryCreateVylProperty(e, VYLSTR("Text"), nullptr, 0));
    EXPECT_TRUE(VylEqual(text.get(), VYLSTR("before")));
    EXPECT_EQ(QelRegistryEntryCreateVylProperty(e, VYLSTR("Later"), nullptr, 0), nullptr);
    EXPECT_EQ(QelRegistryEntryCreateVylProperty(e, VYLSTR("Absent"), nullptr, 0), nullptr);
    EXPECT_EQ(QelRegistryEntryCreateVylProperty(e, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(QelRegistryEntryCreateVylProperty(0, VYLSTR("Nested"), nullptr, 0), nullptr);
    QelObjectRelease(e);
}

TEST_F(Registry, PropertyCopyFailsCleanlyWhenAllocationFails) {
    vyl::Ref<VylTypeRef> one = num(int64_t{1}), two = str("two");
    vyl::Ref<VylTypeRef> inner = array({one.get(), two.get()});
    vyl::Ref<VylTypeRef> nested = dict({{VYLSTR("A"), inner.get()}, {VYLSTR("B"), one.get()}});
    vyl::Ref<VylTypeRef> props = dict({{VYLSTR("Nested"), nested.get()}});
    ASSERT_EQ(QelProviderPublishEntry("E", 0x10, nullptr, D(props), nullptr), kQelReturnSuccess);
    QelRegistryEntryRef e = entryNamed("E");
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        vyl::Ref<VylTypeRef> copy(QelRegistryEntryCreateVylProperty(e, VYLSTR("Nested"), nullptr, 0));
        if (fired())
            EXPECT_EQ(copy.get(), nullptr);
        else
            EXPECT_TRUE(VylEqual(copy.get(), nested.get()));
    });
    EXPECT_GE(made, 2);
    QelObjectRelease(e);
}

TEST_F(Registry, PublishAndSetPropertyFailCleanlyWhenAllocationFails) {
    vyl::Ref<VylTypeRef> one = num(int64_t{1});
    vyl::Ref<VylTypeRef> inner = array({one.get()});
    vyl::Ref<VylTypeRef> props = dict({{VYLSTR("A"), inner.get()}});
    korvane_test::sweepAllocationFailures([&](auto fired) {
        const QelReturn status = QelProviderPublishEntry("E", 0x10, nullptr, D(props), nullptr);
        if (fired()) {
            EXPECT_EQ(status, kQelReturnNoMemory);
            EXPECT_EQ(QelProviderRemoveEntry(0x10), kQelReturnNotFound);
        } else {
            EXPECT_EQ(status, kQelReturnSuccess);
            EXPECT_EQ(QelProviderRemoveEntry(0x10), kQelReturnSuccess);
        }
    });
    ASSERT_EQ(QelProviderPublishEntry("E", 0x10, nullptr, D(props), nullptr), kQelReturnSuccess);
    korvane_test::sweepAllocationFailures([&](auto fired) {
        const QelReturn status = QelProviderSetEntryProperty(0x10, VYLSTR("B"), inner.get());
        if (fired()) {
            EXPECT_EQ(status, kQelReturnNoMemory);
        } else {
            EXPECT_EQ(status, kQelReturnSuccess);
            EXPECT_EQ(QelProviderSetEntryProperty(0x10, VYLSTR("B"), nullptr), kQelReturnSuccess);
        }
    });
    QelProviderRemoveEntry(0x10);
}

TEST_F(Registry, SetEntryPropertyReplacesAndRemoves) {
    ASSERT_EQ(QelProviderPublishEntry("E", 0x10, nullptr, nullptr, nullptr), kQelReturnSuccess);
    const uint64_t before = QelProviderGetGeneration();
    vyl::Ref<VylTypeRef> v1 = num(int64_t{1}), v2 = num(int64_t{2});
    EXPECT_EQ(QelProviderSetEntryProperty(0x10, VYLSTR("P"), v1.get()), kQelReturnSuccess);
    EXPECT_EQ(QelProviderSetEntryProperty(0x10, VYLSTR("P"), v2.get()), kQelReturnSuccess);
    EXPECT_GT(QelProviderGetGeneration(), before);
    QelRegistryEntryRef e = entryNamed("E");
    vyl::Ref<VylTypeRef> read(QelRegistryEntryCreateVylProperty(e, VYLSTR("P"), nullptr, 0));
    EXPECT_TRUE(VylEqual(read.get(), v2.get()));
    EXPECT_EQ(QelProviderSetEntryProperty(0x10, VYLSTR("P"), nullptr), kQelReturnSuccess);
    EXPECT_EQ(QelRegistryEntryCreateVylProperty(e, VYLSTR("P"), nullptr, 0), nullptr);
    EXPECT_EQ(QelProviderSetEntryProperty(0x99, VYLSTR("P"), v1.get()), kQelReturnNotFound);
    EXPECT_EQ(QelProviderSetEntryProperty(0x10, nullptr, v1.get()), kQelReturnBadArgument);
    QelObjectRelease(e);
}

TEST_F(Registry, ResetRemovesEverythingAndKillsHandles) {
    publishDriver("Driver", 0x2a, {{1, typeWord(1, 1)}});
    ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
    ASSERT_EQ(QelProviderRegisterDriver(0x2a, nullptr, nullptr, nullptr), kQelReturnSuccess);
    ASSERT_EQ(QelProviderSetElement(0x2a, 1, 0, 5, 1, 2, 3, 4), kQelReturnSuccess);
    QelProviderHubFailOpen(kQelReturnError);
    QelProviderChangeRegistryAfterReads(3);
    QelRegistryEntryRef e = entryNamed("Driver");
    QelIteratorRef it = 0;
    vyl::Ref<VylTypeRef> all = dict({});
    ASSERT_EQ(QelServiceGetMatchingServices(0, (VylDictionaryRef)all.release(), &it), kQelReturnSuccess);
    ASSERT_EQ(QelProviderGetLiveHandleCount(), 2);
    const uint64_t generation = QelProviderGetGeneration();

    QelProviderResetRegistry();
    EXPECT_EQ(QelProviderGetLiveHandleCount(), 0);
    EXPECT_EQ(QelObjectGetUserRetainCount(e), 0u);
    EXPECT_EQ(QelObjectGetUserRetainCount(it), 0u);
    EXPECT_FALSE(QelIteratorIsValid(it));
    EXPECT_EQ(QelIteratorNext(it), 0u);
    EXPECT_EQ(QelObjectRelease(e), kQelReturnBadArgument);
    EXPECT_GT(QelProviderGetGeneration(), generation);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), baseline_);
    EXPECT_EQ(QelProviderUnregisterDriver(0x2a), kQelReturnNotFound);
    // The registry is empty, the counter starts again and nothing comes back by itself.
    vyl::Ref<VylTypeRef> none = dict({});
    EXPECT_TRUE(matchNames((VylDictionaryRef)none.release()).empty());
    uint64_t id = 0;
    ASSERT_EQ(QelProviderPublishEntry("New", 0, nullptr, nullptr, &id), kQelReturnSuccess);
    EXPECT_EQ(id, 0x100000000ull);
    QelServiceRef hub = QelServiceGetMatchingService(0, QelServiceMatching("KorvaneHub"));
    EXPECT_EQ(hub, 0u);
}

}  // namespace
}  // namespace qel_test
