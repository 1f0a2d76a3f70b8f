// Common value operations: immortal constants, reference counts, allocation counting and the
// allocation-failure control, VylShow.
#include <unistd.h>

#include <thread>
#include <vector>

#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Checks what holds for any Vyl value: type IDs, retain and release, the count of live
// allocations, and the controls that make allocations fail. The live count and the failure
// controls take no object or handle, so their state outlasts the call that sets it. A test
// therefore compares the count with a start value, and sets the control back to 0 before it needs
// allocations to work again.
class ObjectTest : public korvane_test::LeakCheckTest {};

TEST_F(ObjectTest, ImmortalConstantsIgnoreRetainAndRelease) {
    // These live in read-only memory: a write would fault.
    VylStringRef constants[] = {VYLSTR("Immortal"), key::RawElements, kVylErrorDomainKernel};
    for (VylStringRef s : constants) {
        for (int i = 0; i < 1000; ++i) EXPECT_EQ(VylRetain(s), s);
        // Twice as many releases as retains: an ordinary count would pass through zero and free
        // the string, but a constant's count still reads 1.
        for (int i = 0; i < 2000; ++i) VylRelease(s);
        EXPECT_EQ(VylGetRetainCount(s), 1);
        EXPECT_NE(VylHash(s), 0u);
    }
    VylRetain(kVylBooleanTrue);
    VylRelease(kVylBooleanTrue);
    VylRelease(kVylBooleanFalse);
    EXPECT_EQ(VylGetRetainCount(kVylBooleanTrue), 1);
    EXPECT_TRUE(VylBooleanGetValue(kVylBooleanTrue));
    EXPECT_FALSE(VylBooleanGetValue(kVylBooleanFalse));
    // Null reads as false.
    EXPECT_FALSE(VylBooleanGetValue(nullptr));
    EXPECT_FALSE(VylEqual(kVylBooleanTrue, kVylBooleanFalse));
    // 11 is the length of the text without its NUL. A constant has to hash like any other string
    // with the same bytes, since the two compare equal.
    EXPECT_EQ(VylHash(key::RawElements), vylHashBytes("RawElements", 11));
}

TEST_F(ObjectTest, TypeIdentities) {
    Ref<VylNumberRef> n(i64(1));
    EXPECT_EQ(VylGetTypeID(nullptr), static_cast<VylTypeID>(kVylTypeIDNone));
    EXPECT_EQ(VylGetTypeID(VYLSTR("s")), VylStringGetTypeID());
    EXPECT_EQ(VylGetTypeID(n.get()), VylNumberGetTypeID());
    EXPECT_EQ(VylGetTypeID(kVylBooleanTrue), VylBooleanGetTypeID());
    EXPECT_EQ(VylStringGetTypeID(), static_cast<VylTypeID>(kVylTypeIDString));
    EXPECT_EQ(VylDictionaryGetTypeID(), static_cast<VylTypeID>(kVylTypeIDDictionary));
    EXPECT_EQ(VylArrayGetTypeID(), static_cast<VylTypeID>(kVylTypeIDArray));
    EXPECT_EQ(VylDataGetTypeID(), static_cast<VylTypeID>(kVylTypeIDData));
    EXPECT_EQ(VylErrorGetTypeID(), static_cast<VylTypeID>(kVylTypeIDError));
    // Null passes through all three calls: retain hands it back, release accepts it and its count
    // is 0.
    EXPECT_EQ(VylRetain(nullptr), nullptr);
    VylRelease(nullptr);
    EXPECT_EQ(VylGetRetainCount(nullptr), 0);
}

TEST_F(ObjectTest, LiveAllocationsAreCounted) {
    int64_t start = VylRuntimeGetLiveAllocationCount();
    VylStringRef s = str("counted");
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), start + 1); // header and bytes in one block
    VylMutableArrayRef a = VylArrayCreateMutable(nullptr, 0);
    VylArrayAppendValue(a, s);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), start + 2); // its first values live in the array's block
    // The append took a reference of its own, so the string outlives this release and goes only
    // with the array, when the count drops by two blocks at once.
    VylRelease(s);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), start + 2); // the array still holds it
    VylRelease(a);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), start);
    void *block = VylAllocatorAllocate(nullptr, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), start + 1);
    VylAllocatorDeallocate(nullptr, block);
    // Deallocating null must not lower the count, which the next check would show.
    VylAllocatorDeallocate(nullptr, nullptr);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), start);
}

TEST_F(ObjectTest, FailureControlFailsTheNthAllocationOnce) {
    // The 3 counts from this call on: a and b succeed, c is the third and gets null, and d
    // succeeds again.
    VylRuntimeSetAllocationFailure(3);
    void *a = VylAllocatorAllocate(nullptr, 8);
    void *b = VylAllocatorAllocate(nullptr, 8);
    EXPECT_FALSE(VylRuntimeAllocationFailureFired());
    void *c = VylAllocatorAllocate(nullptr, 8);
    EXPECT_TRUE(VylRuntimeAllocationFailureFired());
    void *d = VylAllocatorAllocate(nullptr, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr); // once only
    VylRuntimeSetAllocationFailure(1);
    EXPECT_FALSE(VylRuntimeAllocationFailureFired()); // re-arming clears the last result
    VylRuntimeSetAllocationFailure(0);               // cancelled
    void *e = VylAllocatorAllocate(nullptr, 8);
    EXPECT_NE(e, nullptr);
    EXPECT_FALSE(VylRuntimeAllocationFailureFired());
    // c is left out because it is the null from the failed allocation.
    for (void *p : {a, b, d, e}) VylAllocatorDeallocate(nullptr, p);
}

TEST_F(ObjectTest, PersistentFailureFailsEveryAllocationFromTheNth) {
    // With 2, the first allocation succeeds, and the second and those after it fail until the
    // control is reset.
    VylRuntimeSetAllocationFailurePersistent(2);
    void *a = VylAllocatorAllocate(nullptr, 8);
    EXPECT_FALSE(VylRuntimeAllocationFailureFired());
    void *failed[3];
    for (void *&p : failed) p = VylAllocatorAllocate(nullptr, 8);
    EXPECT_TRUE(VylRuntimeAllocationFailureFired());
    int64_t n = 1;
    // Creating an object under failure gives null, just as the raw allocator does.
    EXPECT_EQ(VylNumberCreate(nullptr, kVylNumberSInt64Type, &n), nullptr);
    EXPECT_EQ(VylDictionaryCreateMutable(nullptr, 0), nullptr);
    VylRuntimeSetAllocationFailure(0);  // the plain control ends the persistent failure too
    void *b = VylAllocatorAllocate(nullptr, 8);
    EXPECT_NE(a, nullptr);
    for (void *p : failed) EXPECT_EQ(p, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_FALSE(VylRuntimeAllocationFailureFired());
    VylRuntimeSetAllocationFailurePersistent(1);
    void *c = VylAllocatorAllocate(nullptr, 8);
    VylRuntimeSetAllocationFailurePersistent(0);
    void *d = VylAllocatorAllocate(nullptr, 8);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    for (void *p : {a, b, d}) VylAllocatorDeallocate(nullptr, p);
}

// A mutable container that must grow while every allocation fails stays as it was.
TEST_F(ObjectTest, PersistentFailureLeavesAGrowingContainerIntact) {
    Ref<VylMutableArrayRef> array(VylArrayCreateMutable(nullptr, 0));
    ASSERT_TRUE(array);
    // The array and the string have to exist before the failure is armed, or they could not be
    // created.
    Ref<VylStringRef> s(str("kept"));
    ASSERT_TRUE(VylArrayAppendValue(array.get(), s.get()));
    VylRuntimeSetAllocationFailurePersistent(1);
    int failures = 0;
    // Some appends may still succeed, as long as the array has spare room and needs no new block;
    // the rest return false.
    for (int i = 0; i < 100; ++i) failures += !VylArrayAppendValue(array.get(), s.get());
    VylRuntimeSetAllocationFailure(0);
    EXPECT_GT(failures, 0);
    // One value from before plus the appends that worked: if 7 fitted, failures is 93 and the
    // count is 101 - 93 = 8.
    EXPECT_EQ(VylArrayGetCount(array.get()), 101 - failures);
    for (VylIndex i = 0; i < VylArrayGetCount(array.get()); ++i)
        EXPECT_EQ(VylArrayGetValueAtIndex(array.get(), i), s.get());
}

TEST_F(ObjectTest, ReferenceCountsAcrossThreads) {
    Ref<VylStringRef> s(str("shared"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each pass is balanced, so a lost update in the count would leave it off 1 or free
            // the string early. The block in between puts the allocation counter under the same
            // load.
            for (int i = 0; i < 10000; ++i) {
                VylRetain(s.get());
                void *block = VylAllocatorAllocate(nullptr, 16);
                VylAllocatorDeallocate(nullptr, block);
                VylRelease(s.get());
            }
        });
    }
    // The threads hold s by reference, so they must end before the count is read and before s goes
    // out of scope.
    for (auto &t : threads) t.join();
    EXPECT_EQ(VylGetRetainCount(s.get()), 1);
}

TEST_F(ObjectTest, ShowWritesTheTextAndALineEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    const void *keys[] = {VYLSTR("k")};
    const void *values[] = {VYLSTR("v")};
    Ref<VylDictionaryRef> d(VylDictionaryCreate(nullptr, keys, values, 1));
    VylShow(d.get());
    VylShow(nullptr);
    // Restoring stderr also drops the copy of the write end that sat there. Once fds[1] is closed
    // too, read returns 0 instead of blocking if nothing was written.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[1]);
    char buffer[128] = {};
    // One read is enough: both texts, 18 bytes in all, are already in the pipe.
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "{ k = v; }\n(null)\n");
}

}  // namespace
