// Subscriptions against the in-process reporting hub: the interest list, each failing step with
// its status and message, the release order, and full discover-subscribe-update-sample cycles.
#include <string>
#include <vector>

#include "qel/QelProviderTestControls.h"
#include "sampling_support.h"
#include "support/text.h"

using namespace sampling_test;
using vyl::Ref;
using korvane_test::kNullReason;

namespace {

constexpr int32_t kBadArgument = KorvaneStatusBadArgument;
constexpr int32_t kNoMemory = KorvaneStatusNoMemory;
constexpr int32_t kNotFound = KorvaneStatusNotFound;
constexpr QelReturn kHubFault = static_cast<QelReturn>(0xE00002D5);

// The middle argument agrees with the number of elements setValues writes for the type: one, three
// and two. A kState3 run therefore takes 3 * 64 = 192 bytes of a sample.
constexpr uint64_t kSimple = typeWord(1, 1, 2);
constexpr uint64_t kState3 = typeWord(2, 3, 4);
constexpr uint64_t kArray2 = typeWord(4, 2, 8);

// A subscription to `aggregate` and its subscribed aggregate, both released with the pair.
struct Subscribed {
    Ref<KorvaneSubscriptionRef> subscription;
    Ref<VylMutableDictionaryRef> subscribed;
};
// The raw out pointer goes into a Ref only after the call has filled it. A failed call leaves it
// null, so callers check `subscription` before they use the pair.
Subscribed subscribe(VylMutableDictionaryRef aggregate) {
    VylMutableDictionaryRef subscribed = nullptr;
    Ref<KorvaneSubscriptionRef> subscription(KorvaneCreateSubscription(nullptr, aggregate, &subscribed, 0, nullptr));
    return {std::move(subscription), Ref<VylMutableDictionaryRef>(subscribed)};
}

// Reads the hub's log since its last reset, in order. The vector starts with 64 slots and the
// returned count cuts it down, so it compares directly with an expected list.
std::vector<QelHubEvent> hubEvents() {
    std::vector<QelHubEvent> events(64);
    events.resize(QelProviderHubCopyEvents(events.data(), events.size()));
    return events;
}

// Gives each test a fresh registry with one hub and two drivers. handles_ is counted once these
// exist, so TearDown sees only what the test itself added or lost.
class SubscriptionTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        QelProviderResetRegistry();
        LeakCheckTest::SetUp();
        ASSERT_EQ(QelProviderInstallHub(), 0);
        driverA_ = publishDriver("SensorA", 0x100, {{1, kSimple}, {2, kState3}});
        driverB_ = publishDriver("SensorB", 0x200, {{7, kArray2}, {8, kSimple}});
        handles_ = QelProviderGetLiveHandleCount();
        // Installing and publishing come before this reset, so a test that expects an empty log or
        // an exact list of events sees only its own calls.
        QelProviderHubResetEvents();
    }
    void TearDown() override {
        // Compared before the registry is reset, while the hub and drivers counted in SetUp are
        // still in place. A test that removes the hub has to install it again.
        EXPECT_EQ(QelProviderGetLiveHandleCount(), handles_) << "registry handles left behind";
        QelProviderResetRegistry();
        LeakCheckTest::TearDown();
    }

    // The driver's channels as discovery finds them; channel 8 has no type yet (format 0).
    VylMutableDictionaryRef channels(int32_t options = 1) {
        // The driver IDs are the entry IDs publishDriver returned. Channel 8 is published as
        // kSimple but entered here with type 0, so a test can watch it take its type from a
        // sample. The caller owns the result.
        return buildAggregate({{static_cast<int64_t>(driverA_), 1, kSimple},
                               {static_cast<int64_t>(driverA_), 2, kState3},
                               {static_cast<int64_t>(driverB_), 7, kArray2},
                               {static_cast<int64_t>(driverB_), 8, 0}},
                              options);
    }

    uint64_t driverA_ = 0, driverB_ = 0;
    long handles_ = 0;
};

struct Failure {
    int64_t code;
    std::string reason;
};

// A null error gives code 0 and "<no error>", so a call that failed without filling its error
// shows up in the comparison. The reference stays with the caller, who releases it through a Ref.
Failure failureOf(VylErrorRef error) {
    if (!error) return {0, "<no error>"};
    return {VylErrorGetCode(error), failureReason(error)};
}

TEST_F(SubscriptionTest, BadArgumentsAndBadAggregatesMakeNoHubCall) {
    Ref<VylMutableDictionaryRef> good(channels());
    Ref<VylMutableDictionaryRef> empty(KorvaneCreateAggregate(0));
    Ref<VylMutableDictionaryRef> malformed(KorvaneCreateAggregate(0));
    VylDictionarySetValue(malformed.get(), korvane::key::KorvaneChannels, VYLSTR("not an array"));
    Ref<VylMutableDictionaryRef> untyped(channels(0));
    // KorvaneNoValue differs from type 0: channels() holds a channel of type 0 and can be
    // subscribed, while a channel with this value makes the interest list fail.
    const uint64_t noType = static_cast<uint64_t>(KorvaneNoValue);
    ASSERT_EQ(korvane::setChannelType(recordsOf(untyped.get())[1], &noType), 0);
    Ref<VylMutableDictionaryRef> noDriver(channels(0));
    VylDictionaryRemoveValue(recordsOf(noDriver.get())[2], korvane::key::DriverID);

    // An address that is never dereferenced. Starting from it rather than from null shows that a
    // failed call leaves the out parameter untouched, since writing null would change it too.
    VylMutableDictionaryRef sentinel = reinterpret_cast<VylMutableDictionaryRef>(0x1);
    VylMutableDictionaryRef subscribed = sentinel;
    struct Case {
        const char *name;
        VylDictionaryRef channels;
        VylMutableDictionaryRef *subscribed;
        // A record the interest list cannot use is reported as kNoMemory, not kBadArgument: the
        // builder answers with a null pointer alone, and the subscription call gives that one
        // status for it.
        int64_t code;
        const char *reason;
    } cases[] = {
        {"null channels", nullptr, &subscribed, kBadArgument, "bad arguments"},
        {"null subscribed", good.get(), nullptr, kBadArgument, "bad arguments"},
        {"malformed", malformed.get(), &subscribed, kBadArgument, "iteration error"},
        {"no channels", empty.get(), &subscribed, kBadArgument, "no channels"},
        {"a channel without type", untyped.get(), &subscribed, kNoMemory, "createInterestList() failed"},
        {"a channel without driver ID", noDriver.get(), &subscribed, kNoMemory, "createInterestList() failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneCreateSubscription(nullptr, c.channels, c.subscribed, 0, &error), nullptr);
        Ref<VylErrorRef> hold(error);
        const Failure f = failureOf(error);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.reason, c.reason);
        EXPECT_EQ(subscribed, sentinel);
    }
    // The arguments and the interest list are checked before the hub is opened, so even the cases
    // that fail in the list leave the log empty.
    EXPECT_TRUE(hubEvents().empty());
}

TEST_F(SubscriptionTest, InterestListOfThreeChannels) {
    Ref<VylMutableDictionaryRef> three(buildAggregate({{static_cast<int64_t>(driverA_), 1, kSimple},
                                                       {static_cast<int64_t>(driverA_), 2, kState3},
                                                       {static_cast<int64_t>(driverB_), 7, kArray2}},
                                                      1));
    VylMutableDictionaryRef subscribed = nullptr;
    Ref<KorvaneSubscriptionRef> subscription(KorvaneCreateSubscription(nullptr, three.get(), &subscribed, 0, nullptr));
    Ref<VylMutableDictionaryRef> holdSubscribed(subscribed);
    ASSERT_TRUE(subscription);

    uint8_t list[256] = {};
    // An 8-byte header and three 24-byte entries give 8 + 3 * 24 = 80 bytes. The first four bytes
    // of the header hold the count.
    ASSERT_EQ(QelProviderHubCopyLastInterestList(list, sizeof list), 80u);
    uint32_t count = 0;
    std::memcpy(&count, list, 4);
    EXPECT_EQ(count, 3u);
    const std::vector<VylMutableDictionaryRef> order = recordsOf(three.get());
    ASSERT_EQ(order.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Entry i starts at 8 + 24 * i, so at bytes 8, 32 and 56. The entries have to follow the
        // walk order of the aggregate.
        const uint8_t *entry = list + 8 + 24 * i;
        EXPECT_EQ(static_cast<int64_t>(getWord(entry)), KorvaneChannelGetDriverID(order[i]));
        EXPECT_EQ(static_cast<int64_t>(getWord(entry + 8)), KorvaneChannelGetChannelID(order[i]));
        EXPECT_EQ(getWord(entry + 16), channelType(order[i]));
    }
    EXPECT_EQ((std::vector<QelHubEvent>{kQelHubEventOpen, kQelHubEventAccept, kQelHubEventConfigure,
                                        kQelHubEventMap}),
              hubEvents());
    EXPECT_NE(subscription.get()->connection, 0u);
    EXPECT_EQ(static_cast<uint32_t>(subscription.get()->token) != 0, true);
    EXPECT_GE(subscription.get()->bufferSize, 5u * 64);
}

TEST_F(SubscriptionTest, InterestListBuilderRefusesCountsThatDoNotFit) {
    Ref<VylMutableDictionaryRef> four(channels());
    // The aggregate has four channels and only a count of 4 is accepted. With 3 a channel would be
    // left over, with 5 an entry would stay unfilled; 0, -1 and one past MaxInterestCount are
    // refused as well.
    for (int32_t count : {0, -1, 3, 5, static_cast<int32_t>(korvane::MaxInterestCount + 1)}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(korvane::createInterestList(four.get(), count), nullptr);
    }
    uint8_t *list = korvane::createInterestList(four.get(), 4);
    ASSERT_NE(list, nullptr);
    VylAllocatorDeallocate(nullptr, list);
}

TEST_F(SubscriptionTest, EachFailingStepGivesItsStatusAndClosesTheConnection) {
    using E = std::vector<QelHubEvent>;
    struct Case {
        const char *name;
        void (*arm)();
        int64_t code;
        const char *reason;
        // The teardown depends on how far the steps got. A failed open leaves nothing to close,
        // and a failed selector 0 is followed by a close alone. From selector 2 on an unmap comes
        // before the close, even when no mapping was made.
        E events;
    } cases[] = {
        {"no hub", [] { QelProviderRemoveHub(); }, kNotFound, kNullReason, E{}},
        {"open fails", [] { QelProviderHubFailOpen(kHubFault); }, kHubFault, "Could not open KorvaneHub",
         E{kQelHubEventOpen}},
        {"selector 0 fails", [] { QelProviderHubFailSelector(0, kHubFault); }, kHubFault,
         "kKorvaneUserClientOpen failed", E{kQelHubEventOpen, kQelHubEventAccept, kQelHubEventClose}},
        {"selector 2 fails", [] { QelProviderHubFailSelector(2, kHubFault); }, kHubFault,
         "kKorvaneUserClientConfigureInterests failed",
         E{kQelHubEventOpen, kQelHubEventAccept, kQelHubEventConfigure, kQelHubEventUnmap, kQelHubEventClose}},
        {"mapping fails", [] { QelProviderHubFailMapping(kHubFault); }, kHubFault, "QelConnectMapMemory() failed",
         E{kQelHubEventOpen, kQelHubEventAccept, kQelHubEventConfigure, kQelHubEventMap, kQelHubEventUnmap,
           kQelHubEventClose}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the row before: the first row takes the hub away, the others arm a fault, and a
        // status of 0 disarms it. Otherwise a later row could stop at an earlier step.
        QelProviderInstallHub();
        QelProviderHubFailOpen(0);
        QelProviderHubFailSelector(0, 0);
        QelProviderHubFailSelector(2, 0);
        QelProviderHubFailMapping(0);
        const long handles = QelProviderGetLiveHandleCount();
        c.arm();
        QelProviderHubResetEvents();

        Ref<VylMutableDictionaryRef> aggregate(channels());
        VylMutableDictionaryRef sentinel = reinterpret_cast<VylMutableDictionaryRef>(0x1);
        VylMutableDictionaryRef subscribed = sentinel;
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribed, 0, &error), nullptr);
        Ref<VylErrorRef> hold(error);
        const Failure f = failureOf(error);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.reason, c.reason);
        EXPECT_EQ(subscribed, sentinel);
        EXPECT_EQ(hubEvents(), c.events);
        // A bound and not an equality, because the count is taken before c.arm() and the first
        // row's arm removes the hub, which can lower it.
        EXPECT_LE(QelProviderGetLiveHandleCount(), handles);  // service and connection handles gone
    }
    QelProviderInstallHub();
    QelProviderHubFailSelector(2, 0);
    QelProviderHubFailMapping(0);
    QelProviderHubFailOpen(0);
    QelProviderHubFailSelector(0, 0);
}

TEST_F(SubscriptionTest, ReleasingTheLastReferenceUnmapsThenCloses) {
    Ref<VylMutableDictionaryRef> aggregate(channels());
    VylMutableDictionaryRef subscribed = nullptr;
    // A raw pointer instead of a Ref, so the test decides when each reference goes. Creation gives
    // one, the retain makes two, the first release leaves one, and the second has to tear the
    // connection down.
    KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribed, 0, nullptr);
    Ref<VylMutableDictionaryRef> holdSubscribed(subscribed);
    ASSERT_NE(subscription, nullptr);
    EXPECT_STREQ(VylRuntimeGetClassName(VylGetTypeID(subscription)), "KorvaneSubscription");
    EXPECT_EQ(VylGetTypeID(subscription), korvane::subscriptionTypeID());
    VylRetain(subscription);
    VylRelease(subscription);
    // The log is cleared between the two releases. Had the first one already closed the
    // connection, its events would be gone here and the final list would come out empty.
    QelProviderHubResetEvents();
    VylRelease(subscription);
    EXPECT_EQ(hubEvents(), (std::vector<QelHubEvent>{kQelHubEventUnmap, kQelHubEventClose}));
}

TEST_F(SubscriptionTest, SubscribedIsACloneOfShallowCopies) {
    Ref<VylMutableDictionaryRef> aggregate(channels());
    VylMutableDictionaryRef subscribed = nullptr;
    Ref<KorvaneSubscriptionRef> subscription(
        KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribed, 0, nullptr));
    Ref<VylMutableDictionaryRef> holdSubscribed(subscribed);
    ASSERT_TRUE(subscription);
    ASSERT_TRUE(subscribed);
    EXPECT_NE(subscribed, aggregate.get());
    EXPECT_EQ(KorvaneGetChannelCount(subscribed), 4);
    EXPECT_FALSE(VylDictionaryContainsKey(subscribed, korvane::key::QueryOpts));
    std::map<std::pair<int64_t, int64_t>, VylMutableDictionaryRef> source;
    for (VylMutableDictionaryRef r : recordsOf(aggregate.get()))
        source[{KorvaneChannelGetDriverID(r), KorvaneChannelGetChannelID(r)}] = r;
    for (VylMutableDictionaryRef copy : recordsOf(subscribed)) {
        // For a pair of IDs the source lacks, operator[] inserts a null value, which the assertion
        // below catches.
        VylMutableDictionaryRef r = source[{KorvaneChannelGetDriverID(copy), KorvaneChannelGetChannelID(copy)}];
        ASSERT_TRUE(r);
        EXPECT_NE(copy, r);
        // Compares addresses, not contents: both records point to the same legend channel object.
        // This sharing is why a type learned through one aggregate shows in the others.
        EXPECT_EQ(VylDictionaryGetValue(copy, korvane::key::LegendChannel),
                  VylDictionaryGetValue(r, korvane::key::LegendChannel));
    }
}

TEST_F(SubscriptionTest, CreateSamplesBadArgumentsAndFailingUpdate) {
    Ref<VylMutableDictionaryRef> aggregate(channels());
    VylMutableDictionaryRef subscribed = nullptr;
    Ref<KorvaneSubscriptionRef> subscription(
        KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribed, 0, nullptr));
    Ref<VylMutableDictionaryRef> holdSubscribed(subscribed);
    ASSERT_TRUE(subscription);
    struct Case {
        KorvaneSubscriptionRef subscription;
        VylDictionaryRef subscribed;
    } cases[] = {{nullptr, subscribed}, {subscription.get(), nullptr}};
    for (const Case &c : cases) {
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneCreateSamples(c.subscription, c.subscribed, &error), nullptr);
        Ref<VylErrorRef> hold(error);
        const Failure f = failureOf(error);
        EXPECT_EQ(f.code, kBadArgument);
        EXPECT_EQ(f.reason, kNullReason);
    }
    // Selector 3 is the update. Its fault comes back as the error's code, and the log holds the
    // update alone: a failed update neither unmaps nor closes, so the subscription stays with its
    // owner.
    QelProviderHubFailSelector(3, kHubFault);
    QelProviderHubResetEvents();
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCreateSamples(subscription.get(), subscribed, &error), nullptr);
    Ref<VylErrorRef> hold(error);
    const Failure f = failureOf(error);
    EXPECT_EQ(f.code, kHubFault);
    EXPECT_EQ(f.reason, kNullReason);
    EXPECT_EQ(hubEvents(), (std::vector<QelHubEvent>{kQelHubEventUpdate}));
    QelProviderHubFailSelector(3, 0);
}

// Reads one 64-bit word at a byte offset inside a 64-byte element: element 1, offset 40 is byte
// 104 and needs 128 bytes of data. Missing or shorter data gives -1, which the expected sample
// values never equal.
int64_t word(VylDictionaryRef sample, size_t element, size_t offset) {
    VylDataRef raw = korvane::asData(VylDictionaryGetValue(sample, korvane::key::RawElements));
    if (!raw || static_cast<size_t>(VylDataGetLength(raw)) < (element + 1) * 64) return -1;
    return static_cast<int64_t>(getWord(VylDataGetBytePtr(raw) + element * 64 + offset));
}

// Returns the first match in walk order, or null. No reference is taken, so the aggregate has to
// outlive the result. Works on source and subscribed aggregates as well.
VylDictionaryRef findSample(VylDictionaryRef samples, int64_t driverID, int64_t channelID) {
    for (VylMutableDictionaryRef r : recordsOf(samples))
        if (KorvaneChannelGetDriverID(r) == driverID && KorvaneChannelGetChannelID(r) == channelID) return r;
    return nullptr;
}

// Sets every channel's values from `base`: simple and array words, and state residencies.
void setValues(uint64_t a, uint64_t b, int64_t base) {
    // The fourth argument lands at byte 24 of the element, the last four at 32, 40, 48 and 56.
    // With base 1000, state element 2 gets 102, 1002 and 10002 in its first three value words.
    QelProviderSetElement(a, 1, 0, 0, base + 1, 0, 0, 0);
    for (uint32_t i = 0; i < 3; ++i)
        QelProviderSetElement(a, 2, i, i == 1 ? 9 : 1, 100 + i, base + i, base * 10 + i, 0);
    QelProviderSetElement(b, 7, 0, 0, base + 70, base + 71, base + 72, base + 73);
    QelProviderSetElement(b, 7, 1, 0, base + 74, base + 75, base + 76, base + 77);
    QelProviderSetElement(b, 8, 0, 0, base + 8, 0, 0, 0);
}

TEST_F(SubscriptionTest, FullCycleSamplesOutliveUpdatesAndTheSubscription) {
    const int64_t a = static_cast<int64_t>(driverA_), b = static_cast<int64_t>(driverB_);
    Ref<VylMutableDictionaryRef> aggregate(channels());
    Subscribed subscribedPair = subscribe(aggregate.get());
    // References into the pair, not copies, so the reset further down drops the pair's own
    // reference and the connection closes while the samples are still held.
    auto &subscription = subscribedPair.subscription;
    auto &subscribed = subscribedPair.subscribed;
    ASSERT_TRUE(subscription);
    ASSERT_TRUE(subscribed);

    setValues(driverA_, driverB_, 1000);
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> first(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    ASSERT_TRUE(first) << failureOf(error).reason;
    EXPECT_EQ(KorvaneGetChannelCount(first.get()), 4);

    // The second update overwrites the shared buffer while `first` is still held. Were a sample
    // only a view of that buffer, `first` would now show the values of base 2000.
    setValues(driverA_, driverB_, 2000);
    Ref<VylMutableDictionaryRef> second(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
    ASSERT_TRUE(second);
    subscription.reset();  // unmaps the shared buffer: the samples hold copies

    for (auto [samples, base] : {std::pair{first.get(), int64_t{1000}}, std::pair{second.get(), int64_t{2000}}}) {
        SCOPED_TRACE(base);
        VylDictionaryRef simple = findSample(samples, a, 1);
        ASSERT_TRUE(simple);
        EXPECT_EQ(word(simple, 0, 32), base + 1);
        EXPECT_EQ(static_cast<uint64_t>(word(simple, 0, 16)), kSimple);
        VylDictionaryRef state = findSample(samples, a, 2);
        ASSERT_TRUE(state);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(word(state, i, 32), static_cast<int64_t>(100 + i));
            EXPECT_EQ(word(state, i, 48), base * 10 + static_cast<int64_t>(i));
        }
        EXPECT_EQ(word(state, 1, 24), 9);
        VylDictionaryRef array = findSample(samples, b, 7);
        ASSERT_TRUE(array);
        // For i = 5 this reads element 1 at byte offset 40 and expects base + 75.
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(word(array, i / 4, 32 + 8 * (i % 4)), base + 70 + static_cast<int64_t>(i));
        // Channel 8 had no type: it took the type its run carries, as did the aggregates sharing it.
        VylDictionaryRef learned = findSample(samples, b, 8);
        ASSERT_TRUE(learned);
        EXPECT_EQ(word(learned, 0, 32), base + 8);
        EXPECT_EQ(channelType(learned), kSimple);
    }
    EXPECT_EQ(channelType(findSample(aggregate.get(), b, 8)), kSimple);
    EXPECT_EQ(channelType(findSample(subscribed.get(), b, 8)), kSimple);
}

TEST_F(SubscriptionTest, ChannelsTheHubCannotFindAreLeftOut) {
    const int64_t a = static_cast<int64_t>(driverA_);
    // One published channel, one unknown channel of a known driver, and one unknown driver.
    // Subscribing accepts all three; the gaps show only in the samples, and without an error.
    Ref<VylMutableDictionaryRef> aggregate(buildAggregate({{a, 1, kSimple}, {a, 99, kSimple}, {0x999, 1, kSimple}}));
    Subscribed subscribedPair = subscribe(aggregate.get());
    auto &subscription = subscribedPair.subscription;
    auto &subscribed = subscribedPair.subscribed;
    ASSERT_TRUE(subscription);
    QelProviderSetElement(driverA_, 1, 0, 0, 42, 0, 0, 0);
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
    ASSERT_TRUE(samples);
    EXPECT_EQ(error, nullptr);
    const std::vector<VylMutableDictionaryRef> found = recordsOf(samples.get());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(KorvaneChannelGetChannelID(found[0]), 1);
    EXPECT_EQ(word(found[0], 0, 32), 42);
}

TEST_F(SubscriptionTest, HubBufferOfExactBytes) {
    const int64_t a = static_cast<int64_t>(driverA_);
    Ref<VylMutableDictionaryRef> aggregate(buildAggregate({{a, 1, kSimple}, {a, 2, kState3}}));
    Subscribed subscribedPair = subscribe(aggregate.get());
    auto &subscription = subscribedPair.subscription;
    auto &subscribed = subscribedPair.subscribed;
    ASSERT_TRUE(subscription);
    // A zero-count run ahead of channel 2's run fails the update's samples.
    const std::vector<uint8_t> bytes = buildBuffer({{a, 1, kSimple, 1}, {5, 5, kSimple, 0}, {a, 2, kState3, 3}});
    // The 320 bytes hold channel 1's run at 0, the zero-count element at 64 and channel 2's run at
    // 128. A count of zero gives no length to step over, so channel 2 is out of reach, and the
    // sample of channel 1 is given up too.
    ASSERT_EQ(QelProviderHubSetNextBuffer(bytes.data(), bytes.size()), 0);
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error), nullptr);
    Ref<VylErrorRef> hold(error);
    EXPECT_EQ(failureOf(error).code, KorvaneStatusError);
    EXPECT_EQ(failureOf(error).reason, "couldn't create samples");
    // The next update writes runs again.
    Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription.get(), subscribed.get(), nullptr));
    ASSERT_TRUE(samples);
    EXPECT_EQ(KorvaneGetChannelCount(samples.get()), 2);
}

TEST_F(SubscriptionTest, AllocationFailuresWhileSubscribing) {
    Ref<VylMutableDictionaryRef> aggregate(channels());
    // Runs the whole call again under the sweep; fired() tells whether an allocation was made to
    // fail in this run. An ASSERT in here returns from the lambda, not from the test.
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylMutableDictionaryRef sentinel = reinterpret_cast<VylMutableDictionaryRef>(0x1);
        VylMutableDictionaryRef subscribed = sentinel;
        VylErrorRef error = nullptr;
        KorvaneSubscriptionRef subscription = KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribed, 0, &error);
        const bool failed = fired();
        Ref<VylErrorRef> hold(error);
        if (!subscription) {
            // Null is allowed only when an allocation really failed. The reverse is not demanded:
            // a call may lose an allocation and still succeed, but then it has to meet all the
            // checks of the other branch.
            ASSERT_TRUE(failed);
            EXPECT_EQ(subscribed, sentinel);
            const Failure f = failureOf(error);
            // The accepted pairs of code and reason. The last one equals the result with no hub
            // installed, so to a caller a failed allocation can look like a missing hub.
            const bool documented = (f.code == kNoMemory && (f.reason == "createInterestList() failed" ||
                                                             f.reason == "cloneAggregate() failed" ||
                                                             f.reason == kNullReason)) ||
                                    (f.code == kNotFound && f.reason == kNullReason);
            EXPECT_TRUE(documented) << f.code << " " << f.reason;
        } else {
            // A success always delivers the subscribed aggregate, with every channel.
            EXPECT_EQ(error, nullptr);
            ASSERT_NE(subscribed, sentinel);
            ASSERT_NE(subscribed, nullptr);
            EXPECT_EQ(KorvaneGetChannelCount(subscribed), 4);
            VylRelease(subscribed);
            VylRelease(subscription);
        }
        EXPECT_EQ(QelProviderGetLiveHandleCount(), handles_);
    });
    EXPECT_GT(made, 3);
}

TEST_F(SubscriptionTest, AllocationFailuresWhileSampling) {
    Ref<VylMutableDictionaryRef> aggregate(channels());
    Subscribed subscribedPair = subscribe(aggregate.get());
    auto &subscription = subscribedPair.subscription;
    auto &subscribed = subscribedPair.subscribed;
    ASSERT_TRUE(subscription);
    setValues(driverA_, driverB_, 5);
    // Points into the subscribed aggregate, which lives through the whole sweep. The one
    // subscription also serves every run, so a failed call must not spoil the next.
    VylDictionaryRef untyped = findSample(subscribed.get(), static_cast<int64_t>(driverB_), 8);
    ASSERT_TRUE(untyped);
    // Written back as the type after each run. The aggregates share the legend channel, so that
    // one write undoes what sampling learned, and the next run goes through the type write again.
    const uint64_t none = 0;

    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription.get(), subscribed.get(), &error));
        const bool failed = fired();
        Ref<VylErrorRef> hold(error);
        if (!samples) {
            ASSERT_TRUE(failed);
            const Failure f = failureOf(error);
            if (f.code == kNoMemory) {
                EXPECT_EQ(f.reason, kNullReason);  // the wrapper of the shared buffer not made
            } else {
                EXPECT_TRUE(f.code == KorvaneStatusError || f.code == kNotFound) << f.code;
                EXPECT_EQ(f.reason, "couldn't create samples");
            }
        } else {
            EXPECT_EQ(error, nullptr);
            // Success means all four samples, even when an allocation failed on the way; a shorter
            // aggregate is not accepted.
            EXPECT_EQ(KorvaneGetChannelCount(samples.get()), 4);
            VylDictionaryRef learned = findSample(samples.get(), static_cast<int64_t>(driverB_), 8);
            ASSERT_TRUE(learned);
            // setValues stored base + 8 for channel 8, so 5 + 8 = 13.
            EXPECT_EQ(word(learned, 0, 32), 13);
            // Only a failure inside the type write leaves the type unlearned; the sample stands.
            if (!failed) {
                EXPECT_EQ(channelType(learned), kSimple);
            }
        }
        // Start the next run with the channel untyped again.
        ASSERT_EQ(korvane::setChannelType(untyped, &none), 0);
    });
    EXPECT_GT(made, 4);
}

}  // namespace
