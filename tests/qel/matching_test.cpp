// Matching dictionaries, the consumed reference, iterators and their invalidation.
#include "qel_fixture.h"

namespace qel_test {
namespace {

class Matching : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        vyl::Ref<VylTypeRef> one = num(int64_t{1}), two = num(int64_t{2});
        vyl::Ref<VylTypeRef> pa = dict({{VYLSTR("Kind"), one.get()}, {VYLSTR("Public"), kVylBooleanTrue}});
        vyl::Ref<VylTypeRef> pb = dict({{VYLSTR("Kind"), two.get()}, {VYLSTR("Public"), kVylBooleanTrue}});
        vyl::Ref<VylTypeRef> pc = dict({{VYLSTR("Kind"), one.get()}});
        ASSERT_EQ(QelProviderPublishEntry("Alpha", 0, "ClassA", D(pa), nullptr), kQelReturnSuccess);
        ASSERT_EQ(QelProviderPublishEntry("Beta", 0, "ClassB", D(pb), nullptr), kQelReturnSuccess);
        ASSERT_EQ(QelProviderPublishEntry("Gamma", 0, nullptr, D(pc), nullptr), kQelReturnSuccess);
    }
};

TEST_F(Matching, SelectsByPropertyClassAndName) {
    vyl::Ref<VylTypeRef> one = num(int64_t{1}), alpha = str("Alpha"), classA = str("ClassA"), nobody = str("Nobody");
    vyl::Ref<VylTypeRef> kindOne = dict({{VYLSTR("Kind"), one.get()}});
    vyl::Ref<VylTypeRef> isPublic = dict({{VYLSTR("Public"), kVylBooleanTrue}});
    vyl::Ref<VylTypeRef> both = dict({{VYLSTR("Kind"), one.get()}, {VYLSTR("Public"), kVylBooleanTrue}});
    vyl::Ref<VylTypeRef> absentKey = dict({{VYLSTR("Missing"), one.get()}});
    vyl::Ref<VylTypeRef> empty = dict({});
    struct Case {
        const char *what;
        vyl::Ref<VylTypeRef> matching;
        std::vector<std::string> names;
    };
    Case cases[] = {
        {"property", dict({{kQelPropertyMatchKey, kindOne.get()}}), {"Alpha", "Gamma"}},
        {"property true", dict({{kQelPropertyMatchKey, isPublic.get()}}), {"Alpha", "Beta"}},
        {"every property", dict({{kQelPropertyMatchKey, both.get()}}), {"Alpha"}},
        {"absent property", dict({{kQelPropertyMatchKey, absentKey.get()}}), {}},
        {"property not a dictionary", dict({{kQelPropertyMatchKey, one.get()}}), {}},
        {"class", dict({{kQelProviderClassKey, classA.get()}}), {"Alpha"}},
        {"class unknown", dict({{kQelProviderClassKey, nobody.get()}}), {}},
        {"name", dict({{kQelNameMatchKey, alpha.get()}}), {"Alpha"}},
        {"name and class", dict({{kQelNameMatchKey, alpha.get()}, {kQelProviderClassKey, classA.get()}}), {"Alpha"}},
        {"name and other class", dict({{kQelNameMatchKey, alpha.get()}, {kQelProviderClassKey, nobody.get()}}), {}},
        {"unknown key", dict({{VYLSTR("QelSomethingElse"), alpha.get()}}), {}},
        {"unknown key beside a good one", dict({{kQelNameMatchKey, alpha.get()}, {VYLSTR("Other"), one.get()}}), {}},
        {"name not a string", dict({{kQelNameMatchKey, one.get()}}), {}},
        {"empty", dict({}), {"Alpha", "Beta", "Gamma"}},
        {"not a dictionary", str("Alpha"), {}},
        {"service matching", vyl::Ref<VylTypeRef>(QelServiceMatching("ClassB")), {"Beta"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(matchNames((VylDictionaryRef)c.matching.release()), c.names);
    }
}

TEST_F(Matching, ServiceMatchingMakesAClassRequest) {
    vyl::Ref<VylTypeRef> m(QelServiceMatching("KorvaneHub"));
    ASSERT_NE(m.get(), nullptr);
    EXPECT_TRUE(isMutable(m.get()));
    EXPECT_EQ(VylDictionaryGetCount(D(m)), 1);
    EXPECT_TRUE(VylEqual(VylDictionaryGetValue(D(m), kQelProviderClassKey), VYLSTR("KorvaneHub")));
    EXPECT_EQ(QelServiceMatching(nullptr), nullptr);
    korvane_test::sweepAllocationFailures([](auto fired) {
        vyl::Ref<VylTypeRef> made(QelServiceMatching("KorvaneHub"));
        if (fired()) EXPECT_EQ(made.get(), nullptr);
        else EXPECT_NE(made.get(), nullptr);
    });
}

TEST_F(Matching, ConsumesExactlyOneReferenceWhateverTheOutcome) {
    vyl::Ref<VylTypeRef> alpha = str("Alpha");
    vyl::Ref<VylTypeRef> matching = dict({{kQelNameMatchKey, alpha.get()}});
    const VylIndex count = VylGetRetainCount(matching.get());
    QelIteratorRef it = 0;

    VylRetain(matching.get());
    ASSERT_EQ(QelServiceGetMatchingServices(0, D(matching), &it), kQelReturnSuccess);
    EXPECT_EQ(VylGetRetainCount(matching.get()), count);
    QelObjectRelease(it);

    VylRetain(matching.get());
    EXPECT_EQ(QelServiceGetMatchingServices(0, D(matching), nullptr), kQelReturnBadArgument);
    EXPECT_EQ(VylGetRetainCount(matching.get()), count);

    VylRetain(matching.get());
    QelServiceRef s = QelServiceGetMatchingService(0, D(matching));
    EXPECT_NE(s, 0u);
    EXPECT_EQ(VylGetRetainCount(matching.get()), count);
    QelObjectRelease(s);

    vyl::Ref<VylTypeRef> nobody = str("Nobody");
    vyl::Ref<VylTypeRef> none = dict({{kQelNameMatchKey, nobody.get()}});
    const VylIndex noneCount = VylGetRetainCount(none.get());
    VylRetain(none.get());
    EXPECT_EQ(QelServiceGetMatchingService(0, D(none)), 0u);
    EXPECT_EQ(VylGetRetainCount(none.get()), noneCount);

    EXPECT_EQ(QelServiceGetMatchingServices(0, nullptr, &it), kQelReturnBadArgument);
    EXPECT_EQ(it, 0u);
}

TEST_F(Matching, IteratorsBecomeInvalidWhenTheRegistryChanges) {
    using Change = void (*)();
    const std::pair<const char *, Change> changes[] = {
        {"publish", [] { QelProviderPublishEntry("Delta", 0, nullptr, nullptr, nullptr); }},
        {"property", [] { QelProviderSetEntryProperty(0x100000000ull, VYLSTR("Kind"), kVylBooleanFalse); }},
        {"remove", [] { QelProviderRemoveEntry(0x100000002ull); }},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.first);
        vyl::Ref<VylTypeRef> all = dict({});
        QelIteratorRef it = 0;
        ASSERT_EQ(QelServiceGetMatchingServices(0, (VylDictionaryRef)all.release(), &it), kQelReturnSuccess);
        EXPECT_TRUE(QelIteratorIsValid(it));
        change.second();
        EXPECT_FALSE(QelIteratorIsValid(it));
        QelIteratorReset(it);
        EXPECT_TRUE(QelIteratorIsValid(it));
        QelObjectRelease(it);
    }
}

TEST_F(Matching, IteratorSkipsRemovedEntriesAndResetSeesNewOnes) {
    vyl::Ref<VylTypeRef> all = dict({});
    QelIteratorRef it = 0;
    ASSERT_EQ(QelServiceGetMatchingServices(0, (VylDictionaryRef)all.release(), &it), kQelReturnSuccess);
    ASSERT_EQ(QelProviderRemoveEntry(0x100000001ull), kQelReturnSuccess);  // Beta
    std::vector<std::string> seen;
    while (QelObjectRef e = QelIteratorNext(it)) {
        QelName name;
        QelRegistryEntryGetName(e, name);
        seen.emplace_back(name);
        QelObjectRelease(e);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Alpha", "Gamma"}));
    EXPECT_EQ(QelIteratorNext(it), 0u);
    ASSERT_EQ(QelProviderPublishEntry("Delta", 0, nullptr, nullptr, nullptr), kQelReturnSuccess);
    QelIteratorReset(it);
    int count = 0;
    while (QelObjectRef e = QelIteratorNext(it)) {
        ++count;
        QelObjectRelease(e);
    }
    EXPECT_EQ(count, 3);
    QelObjectRelease(it);
    EXPECT_FALSE(QelIteratorIsValid(it));  // a released iterator is no iterator
    EXPECT_EQ(QelIteratorNext(0), 0u);
}

TEST_F(Matching, ChangeAfterReadsInvalidatesAfterTheNthEntry) {
    vyl::Ref<VylTypeRef> all = dict({});
    QelIteratorRef it = 0;
    ASSERT_EQ(QelServiceGetMatchingServices(0, (VylDictionaryRef)all.release(), &it), kQelReturnSuccess);
    QelProviderChangeRegistryAfterReads(2);
    QelObjectRef e1 = QelIteratorNext(it);
    EXPECT_TRUE(QelIteratorIsValid(it));
    QelObjectRef e2 = QelIteratorNext(it);
    EXPECT_FALSE(QelIteratorIsValid(it));
    QelObjectRef e3 = QelIteratorNext(it);  // reading goes on from the snapshot
    EXPECT_NE(e3, 0u);
    QelIteratorReset(it);
    EXPECT_TRUE(QelIteratorIsValid(it));
    QelObjectRef e4 = QelIteratorNext(it);  // the control fired once
    EXPECT_TRUE(QelIteratorIsValid(it));
    for (QelObjectRef e : {e1, e2, e3, e4}) QelObjectRelease(e);

    QelProviderChangeRegistryAfterReads(1);
    QelProviderChangeRegistryAfterReads(0);  // cancelled
    QelObjectRef e5 = QelIteratorNext(it);
    EXPECT_TRUE(QelIteratorIsValid(it));
    QelObjectRelease(e5);
    QelObjectRelease(it);
}

}  // namespace
}  // namespace qel_test
