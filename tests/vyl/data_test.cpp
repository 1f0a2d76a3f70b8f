// Byte buffers: copies, no-copy wrappers, mutable buffers.
#include <vector>

#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Checks who owns the bytes behind a data object and which calls may change them. Creating from
// bytes or copying gives an object its own storage, the no-copy form points at the caller's
// memory, and mutable buffers can be written, resized and appended to. Refused calls show up as
// null, false or zero, and the last test repeats the growth path under injected allocation
// failures.
class DataTest : public korvane_test::LeakCheckTest {};

TEST_F(DataTest, CreateCopiesTheBytes) {
    uint8_t bytes[] = {1, 2, 3};
    Ref<VylDataRef> d(VylDataCreate(nullptr, bytes, 3));
    // Changing the array after the create tells a copy from a borrowed pointer: byte 0 must still
    // read 1.
    bytes[0] = 9;
    EXPECT_EQ(VylDataGetLength(d.get()), 3);
    EXPECT_EQ(VylDataGetBytePtr(d.get())[0], 1);
    EXPECT_EQ(VylDataGetMutableBytePtr(const_cast<VylMutableDataRef>(d.get())), nullptr); // immutable
    EXPECT_EQ(VylDataCreate(nullptr, nullptr, 3), nullptr);
    EXPECT_EQ(VylDataCreate(nullptr, bytes, -1), nullptr);
    EXPECT_EQ(VylDataGetLength(nullptr), 0);
    EXPECT_EQ(VylDataGetBytePtr(nullptr), nullptr);
}

TEST_F(DataTest, NoCopyWrapsAndNeverFrees) {
    uint8_t onStack[16] = {0xAB, 0xCD};
    int64_t before = VylRuntimeGetLiveAllocationCount();
    VylDataRef d = VylDataCreateWithBytesNoCopy(nullptr, onStack, sizeof onStack);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1); // the wrapper only
    EXPECT_EQ(VylDataGetBytePtr(d), onStack);
    EXPECT_EQ(VylDataGetLength(d), 16);
    EXPECT_EQ(VylDataGetMutableBytePtr(const_cast<VylMutableDataRef>(d)), nullptr);
    // Made while the wrapper is alive and read after its release, so it has to hold bytes of its
    // own.
    Ref<VylMutableDataRef> copy(VylDataCreateMutableCopy(nullptr, 0, d));
    VylRelease(d); // frees the wrapper; freeing stack memory would abort under the sanitizers
    EXPECT_EQ(onStack[0], 0xAB);
    EXPECT_EQ(VylDataGetBytePtr(copy.get())[1], 0xCD);
    EXPECT_NE(VylDataGetBytePtr(copy.get()), onStack);
}

TEST_F(DataTest, MutableBuffers) {
    uint8_t bytes[] = {1, 2, 3, 4};
    Ref<VylDataRef> source(VylDataCreate(nullptr, bytes, 4));
    Ref<VylMutableDataRef> m(VylDataCreateMutableCopy(nullptr, 0, source.get()));
    uint8_t *p = VylDataGetMutableBytePtr(m.get());
    ASSERT_NE(p, nullptr);
    p[0] = 100;
    EXPECT_EQ(VylDataGetBytePtr(source.get())[0], 1); // the copy is its own
    EXPECT_FALSE(VylEqual(m.get(), source.get()));
    // Putting the old byte back restores equality, so a mutable and an immutable object compare by
    // content.
    p[0] = 1;
    EXPECT_TRUE(VylEqual(m.get(), source.get()));
    EXPECT_TRUE(VylDataSetLength(m.get(), 8));
    const uint8_t *q = VylDataGetBytePtr(m.get());
    EXPECT_EQ(std::vector<uint8_t>(q, q + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_TRUE(VylDataAppendBytes(m.get(), bytes, 2));
    // The length is 8 + 2 = 10 here, and appending those ten bytes again gives 20. The source
    // pointer lies inside the buffer that grows, so the append must cope with its own storage
    // moving.
    EXPECT_TRUE(VylDataAppendBytes(m.get(), VylDataGetBytePtr(m.get()), 10)); // its own bytes
    // Fetched again because growing may have moved the buffer.
    q = VylDataGetBytePtr(m.get());
    EXPECT_EQ(VylDataGetLength(m.get()), 20);
    EXPECT_EQ(std::vector<uint8_t>(q + 10, q + 20), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 1, 2}));
    EXPECT_TRUE(VylDataSetLength(m.get(), 2));
    EXPECT_EQ(VylDataGetLength(m.get()), 2);
    EXPECT_FALSE(VylDataSetLength(m.get(), -1));
    EXPECT_FALSE(VylDataAppendBytes(const_cast<VylMutableDataRef>(source.get()), bytes, 1));
    EXPECT_FALSE(VylDataSetLength(const_cast<VylMutableDataRef>(source.get()), 1));
    Ref<VylMutableDataRef> empty(VylDataCreateMutable(nullptr, 0));
    EXPECT_EQ(VylDataGetLength(empty.get()), 0);
    EXPECT_EQ(take(VylCopyDescription(empty.get())), "<>");
}

TEST_F(DataTest, AllocationFailures) {
    uint8_t bytes[100] = {7};
    korvane_test::sweepAllocationFailures([&](auto fired) {
        VylMutableDataRef m = VylDataCreateMutable(nullptr, 4);
        bool ok = m && VylDataAppendBytes(m, bytes, 4) && VylDataAppendBytes(m, bytes, 100);
        if (fired()) {
            EXPECT_FALSE(ok);
            // With m made, the failure struck an append. The first four bytes fit the capacity
            // asked for, so the refused append of 100 must leave the length at 4.
            if (m) { EXPECT_EQ(VylDataGetLength(m), 4); }
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(VylDataGetLength(m), 104);
        }
        if (m) VylRelease(m);
    });
}

}  // namespace
