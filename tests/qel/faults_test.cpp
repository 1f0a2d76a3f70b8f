// Fault controls of the client calls: the nth call, every call from the nth, the count across
// kinds, what each failing call gives back, and scripted buffers for consecutive updates.
#include "qel/QelWire.h"
#include "hub_fixture.h"

namespace qel_test {
namespace {

// The tests take a result equal to this as proof that the armed fault was served, not an error of
// the call's own.
constexpr QelReturn kFault = static_cast<QelReturn>(0xE00002D5);

// Faults are armed through free functions and outlive the test body, so this fixture clears them
// after each test.
class Faults : public HubTest {
protected:
    // Faults go first: one still armed could otherwise hit a call made by the base class's
    // clean-up.
    void TearDown() override {
        QelProviderResetFaults();
        HubTest::TearDown();
    }
};

// Makes exactly one call of the kind kQelCallGetEntryID and drops the ID, so tests can step the
// fault counter by one and look at the status alone.
QelReturn entryID(QelObjectRef entry) {
    uint64_t id = 0;
    return QelRegistryEntryGetRegistryEntryID(entry, &id);
}

TEST_F(Faults, TheNthCallFailsOnceOrFromThenOn) {
    QelObjectRef a = QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching("KorvaneHub"));
    ASSERT_NE(a, 0u);
    // The count starts at this arming: the first entryID() below passes, the second fails, and
    // with false as last argument the third passes again.
    QelProviderFailCall(kQelCallGetEntryID, 2, kFault, false);
    EXPECT_EQ(entryID(a), kQelReturnSuccess);
    // kQelCallAny here means that no call has failed yet.
    EXPECT_EQ(QelProviderGetFailedCall(), kQelCallAny);
    EXPECT_EQ(entryID(a), kFault);
    EXPECT_EQ(QelProviderGetFailedCall(), kQelCallGetEntryID);
    EXPECT_EQ(entryID(a), kQelReturnSuccess);
    EXPECT_EQ(QelProviderGetFailedCallCount(), 1);

    // Arming again restarts both counters. The failed count below is therefore 3, for calls 2 to
    // 4, without the failure from the first part.
    QelProviderFailCall(kQelCallGetName, 2, kFault, true);
    QelName name;
    EXPECT_EQ(QelRegistryEntryGetName(a, name), kQelReturnSuccess);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(QelRegistryEntryGetName(a, name), kFault);
    EXPECT_EQ(QelProviderGetFailedCallCount(), 3);
    QelProviderFailCall(kQelCallGetName, 0, 0, false);  // cancels
    EXPECT_EQ(QelRegistryEntryGetName(a, name), kQelReturnSuccess);
    EXPECT_STREQ(name, "KorvaneHub");
    // Cancelling also cleared the number of failed calls.
    EXPECT_EQ(QelProviderGetFailedCallCount(), 0);

    // A status of 0 arms nothing.
    QelProviderFailCall(kQelCallGetName, 1, 0, false);
    // This would be the first counted call, so it would fail if the fault had been armed.
    EXPECT_EQ(QelRegistryEntryGetName(a, name), kQelReturnSuccess);
    QelObjectRelease(a);
}

TEST_F(Faults, AnyCountsEveryKindButTheReleasingOnes) {
    // Earlier calls, such as those of the set-up, are already in the totals, so the test compares
    // differences.
    const long before = QelProviderGetCallCount(kQelCallAny);
    const long releases = QelProviderGetCallCount(kQelCallObjectRelease);
    QelObjectRef a = QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching("KorvaneHub"));
    QelObjectRelease(a);
    EXPECT_EQ(QelProviderGetCallCount(kQelCallAny), before + 2);  // matching, get matching service
    EXPECT_EQ(QelProviderGetCallCount(kQelCallObjectRelease), releases + 1);

    a = QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching("KorvaneHub"));
    // Armed after the lookup, so that the matching calls do not use up the count of 3.
    QelProviderFailCall(kQelCallAny, 3, kFault, false);
    EXPECT_EQ(QelObjectGetUserRetainCount(a), 1u);  // 1st
    // A handle that does not exist gives the call's own error. Had this release been counted, the
    // fault would have hit entryID() below instead of the retain.
    EXPECT_EQ(QelObjectRelease(QelObjectRef(0x7fffffff)), kQelReturnBadArgument);  // not counted
    EXPECT_EQ(entryID(a), kQelReturnSuccess);  // 2nd
    EXPECT_EQ(QelObjectRetain(a), kFault);      // 3rd: nothing retained
    EXPECT_EQ(QelProviderGetFailedCall(), kQelCallObjectRetain);
    EXPECT_EQ(QelObjectGetUserRetainCount(a), 1u);
    // One release is enough, because the failed retain added no reference.
    QelObjectRelease(a);
}

// These calls have no status to return, so a fault shows as null, 0 or false. Each fault is armed
// for a single call, which lets the same call work right after.
TEST_F(Faults, EachCallWithoutAStatusFailsAsDocumented) {
    QelObjectRef hub = QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching("KorvaneHub"));
    ASSERT_NE(hub, 0u);
    QelProviderFailCall(kQelCallServiceMatching, 1, kFault, false);
    EXPECT_EQ(QelServiceMatching("KorvaneHub"), nullptr);
    QelProviderFailCall(kQelCallGetMatchingService, 1, kFault, false);
    // The inner QelServiceMatching is another kind of call, so it neither fails nor uses up the
    // count.
    EXPECT_EQ(QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching("KorvaneHub")), 0u);
    QelProviderFailCall(kQelCallGetUserRetainCount, 1, kFault, false);
    EXPECT_EQ(QelObjectGetUserRetainCount(hub), 0u);
    QelProviderFailCall(kQelCallCreateProperty, 1, kFault, false);
    EXPECT_EQ(QelRegistryEntryCreateVylProperty(hub, VYLSTR(kQelLegendKey), nullptr, 0), nullptr);

    // A value other than 0, so the check below proves that the failing call clears the output.
    QelIteratorRef it = 99;
    QelProviderFailCall(kQelCallGetMatchingServices, 1, kFault, false);
    EXPECT_EQ(QelServiceGetMatchingServices(kQelMainPortDefault, QelServiceMatching("KorvaneHub"), &it), kFault);
    EXPECT_EQ(it, 0u);
    ASSERT_EQ(QelServiceGetMatchingServices(kQelMainPortDefault, QelServiceMatching("KorvaneHub"), &it), 0);
    QelProviderFailCall(kQelCallIteratorIsValid, 1, kFault, false);
    EXPECT_FALSE(QelIteratorIsValid(it));
    EXPECT_TRUE(QelIteratorIsValid(it));
    QelProviderFailCall(kQelCallIteratorNext, 1, kFault, false);
    EXPECT_EQ(QelIteratorNext(it), 0u);
    QelObjectRef again = QelIteratorNext(it);  // the failed call did not move the position
    EXPECT_NE(again, 0u);
    EXPECT_EQ(entryID(again), kQelReturnSuccess);
    QelObjectRelease(again);

    QelProviderFailCall(kQelCallObjectRelease, 1, kFault, false);
    EXPECT_EQ(QelObjectRelease(it), kFault);
    EXPECT_EQ(QelObjectGetUserRetainCount(it), 1u);  // still there
    // The failed release kept the reference, so the iterator has to be released again.
    QelObjectRelease(it);
    QelObjectRelease(hub);
}

TEST_F(Faults, HubCallsFailPerSelectorAndTheReleasingOnesKeepTheirObject) {
    Session s;
    QelProviderFailCall(kQelCallServiceOpen, 1, kFault, false);
    EXPECT_EQ(s.open(), kFault);
    EXPECT_EQ(s.connect, 0u);
    // Opening a session takes two calls, the service open and then selector 0. The first fault hit
    // the former, this one lets it pass and hits the latter.
    QelProviderFailCall(kQelCallSelectorOpen, 1, kFault, false);
    EXPECT_EQ(s.open(), kFault);
    ASSERT_EQ(s.open(), 0);
    QelProviderFailCall(kQelCallSelectorConfigure, 1, kFault, false);
    EXPECT_EQ(s.configure(interestList({{0x2a, 0x10, 0}})), kFault);
    ASSERT_EQ(s.configure(interestList({{0x2a, 0x10, 0}})), 0);
    QelProviderFailCall(kQelCallMapMemory, 1, kFault, false);
    EXPECT_EQ(s.map(), kFault);
    EXPECT_EQ(s.address, 0u);
    ASSERT_EQ(s.map(), 0);
    // With true the fault stays: update 1 passes, updates 2 and 3 fail, and so would later ones
    // until the reset.
    QelProviderFailCall(kQelCallSelectorUpdate, 2, kFault, true);
    EXPECT_EQ(s.update(), 0);
    EXPECT_EQ(s.update(), kFault);
    EXPECT_EQ(s.update(), kFault);
    QelProviderResetFaults();
    EXPECT_EQ(s.update(), 0);

    QelProviderFailCall(kQelCallUnmapMemory, 1, kFault, false);
    EXPECT_EQ(s.unmap(), kFault);
    // A failed unmap must leave the pages in place, and the session can go on to use them.
    EXPECT_TRUE(pageMapped(s.address));
    QelProviderFailCall(kQelCallServiceClose, 1, kFault, false);
    // Kept aside so that the handle can be put back after the failed close, whatever the session
    // does with its own copy.
    const QelConnectRef connect = s.connect;
    EXPECT_EQ(s.close(), kFault);
    s.connect = connect;  // still open: the session's own close ends it
    EXPECT_EQ(s.update(), 0);
    EXPECT_EQ(s.close(), 0);
    // The successful close also removes the mapping that the failed unmap had left.
    EXPECT_FALSE(pageMapped(s.address));
}

TEST_F(Faults, EveryKindHasAName) {
    EXPECT_STREQ(QelProviderGetCallName(kQelCallIteratorNext), "QelIteratorNext");
    EXPECT_STREQ(QelProviderGetCallName(kQelCallSelectorConfigure), "selector 2");
    EXPECT_STREQ(QelProviderGetCallName(kQelCallUnmapMemory), "QelConnectUnmapMemory");
    // kQelCallCount lies past the last kind, so this checks that an unknown value gets a fallback
    // text.
    EXPECT_STREQ(QelProviderGetCallName(kQelCallCount), "unknown call");
}

TEST_F(Faults, QueuedBuffersServeConsecutiveUpdatesThenRunsAgain) {
    // Different lengths and fill bytes show which buffer an update wrote and where it ended.
    std::vector<uint8_t> first(128, 0x11), second(200, 0x22), third(64, 0x33);
    // Queued before the session starts, because the mapping's size is fixed then. The single
    // element of channel 0x10 would need just 64 bytes.
    ASSERT_EQ(QelProviderHubQueueBuffer(first.data(), first.size()), 0);
    ASSERT_EQ(QelProviderHubQueueBuffer(second.data(), second.size()), 0);
    ASSERT_EQ(QelProviderHubQueueBuffer(third.data(), third.size()), 0);
    EXPECT_EQ(QelProviderHubGetQueuedBufferCount(), 3u);
    Session s;
    ASSERT_EQ(s.start({{0x2a, 0x10, 0}}), 0);
    EXPECT_EQ(s.size, 200u);  // the longest queued buffer
    const auto *mapped = reinterpret_cast<const uint8_t *>(s.address);
    ASSERT_EQ(s.update(), 0);
    EXPECT_EQ(mapped[0], 0x11);
    EXPECT_EQ(mapped[127], 0x11);
    // The first buffer has 128 bytes, so the remaining 72 of the mapping are zeroed.
    EXPECT_EQ(mapped[128], 0);
    ASSERT_EQ(s.update(), 0);
    EXPECT_EQ(mapped[0], 0x22);
    EXPECT_EQ(mapped[199], 0x22);
    ASSERT_EQ(s.update(), 0);
    EXPECT_EQ(mapped[63], 0x33);
    // The previous update left 0x22 here, so a zero proves that a shorter buffer clears the old
    // tail.
    EXPECT_EQ(mapped[64], 0);
    EXPECT_EQ(QelProviderHubGetQueuedBufferCount(), 0u);
    ASSERT_EQ(s.update(), 0);  // runs again
    // With the queue empty the hub writes its own runs again: word 0 is the driver ID and word 1
    // the channel ID.
    EXPECT_EQ(word(s.address, 0, 0), 0x2au);
    EXPECT_EQ(word(s.address, 0, 1), 0x10u);

    // Setting the next buffer replaces whatever was queued.
    ASSERT_EQ(QelProviderHubQueueBuffer(first.data(), first.size()), 0);
    ASSERT_EQ(QelProviderHubSetNextBuffer(third.data(), third.size()), 0);
    EXPECT_EQ(QelProviderHubGetQueuedBufferCount(), 1u);
    ASSERT_EQ(s.update(), 0);
    // The 0x11 buffer was queued earlier, so reading 0x33 shows that it was dropped, not just
    // moved back.
    EXPECT_EQ(mapped[0], 0x33);
    // A null pointer with a length above 0 is refused.
    EXPECT_EQ(QelProviderHubQueueBuffer(nullptr, 1), kQelReturnBadArgument);
}

}  // namespace
}  // namespace qel_test
