// Arrays: appends, replacement at and past the end, refusals, growth failures.
#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

class ArrayTest : public korvane_test::LeakCheckTest {};

TEST_F(ArrayTest, SetAtCountAppendsAndOutOfRangeIsRefused) {
    Own<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    Own<VylNumberRef> one(i64(1)), two(i64(2)), three(i64(3));
    EXPECT_TRUE(VylArraySetValueAtIndex(a, 0, one)); // index == count appends
    EXPECT_TRUE(VylArrayAppendValue(a, two));
    EXPECT_TRUE(VylArraySetValueAtIndex(a, 2, three));
    EXPECT_EQ(VylArrayGetCount(a), 3);
    EXPECT_FALSE(VylArraySetValueAtIndex(a, 4, one));
    EXPECT_FALSE(VylArraySetValueAtIndex(a, -1, one));
    EXPECT_FALSE(VylArrayInsertValueAtIndex(a, 4, one));
    EXPECT_FALSE(VylArrayAppendValue(a, nullptr));
    EXPECT_EQ(VylArrayGetValueAtIndex(a, 3), nullptr);
    EXPECT_EQ(VylArrayGetValueAtIndex(a, -1), nullptr);
    VylArrayRemoveValueAtIndex(a, 3);  // no-op
    VylArrayRemoveValueAtIndex(a, -1); // no-op
    EXPECT_EQ(VylArrayGetCount(a), 3);
    EXPECT_TRUE(VylArraySetValueAtIndex(a, 1, one)); // replaces
    EXPECT_EQ(VylGetRetainCount(two), 1);
    EXPECT_EQ(VylGetRetainCount(one), 3);
    EXPECT_EQ(VylArrayGetValueAtIndex(a, 1), one.get());
    EXPECT_TRUE(VylArrayInsertValueAtIndex(a, 0, two));
    VylArrayRemoveValueAtIndex(a, 2);
    EXPECT_EQ(take(VylCopyDescription(a)), "( 2, 1, 3 )");
    VylArrayRemoveAllValues(a);
    EXPECT_EQ(VylArrayGetCount(a), 0);
    EXPECT_EQ(VylGetRetainCount(one), 1);
    EXPECT_EQ(VylGetRetainCount(two), 1);
    EXPECT_EQ(VylArrayGetCount(nullptr), 0);
}

TEST_F(ArrayTest, ImmutableArraysAndCopies) {
    Own<VylNumberRef> one(i64(1)), two(i64(2));
    const void *values[] = {one.get(), two.get()};
    Own<VylArrayRef> fixed(VylArrayCreate(nullptr, values, 2));
    auto *asMutable = const_cast<VylMutableArrayRef>(fixed.get());
    EXPECT_FALSE(VylArrayAppendValue(asMutable, one));
    EXPECT_FALSE(VylArraySetValueAtIndex(asMutable, 0, two));
    EXPECT_FALSE(VylArrayInsertValueAtIndex(asMutable, 0, two));
    VylArrayRemoveValueAtIndex(asMutable, 0);
    VylArrayRemoveAllValues(asMutable);
    EXPECT_EQ(VylArrayGetCount(fixed), 2);
    EXPECT_EQ(VylArrayGetValueAtIndex(fixed, 0), one.get());

    Own<VylMutableArrayRef> copy(VylArrayCreateMutableCopy(nullptr, 0, fixed));
    EXPECT_TRUE(VylEqual(copy, fixed));
    EXPECT_TRUE(VylArrayAppendValue(copy, one));
    EXPECT_FALSE(VylEqual(copy, fixed));
    EXPECT_EQ(VylArrayGetCount(fixed), 2);
    const void *withNull[] = {one.get(), nullptr};
    EXPECT_EQ(VylArrayCreate(nullptr, withNull, 2), nullptr);
    EXPECT_EQ(VylArrayCreateMutableCopy(nullptr, 0, nullptr), nullptr);
}

TEST_F(ArrayTest, GrowsGeometrically) {
    Own<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    int64_t before = VylRuntimeGetLiveAllocationCount();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(VylArrayAppendValue(a, kVylBooleanTrue));
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1); // one value block
    EXPECT_EQ(VylArrayGetCount(a), 1000);
    EXPECT_EQ(VylArrayGetValueAtIndex(a, 999), kVylBooleanTrue);
}

TEST_F(ArrayTest, AllocationFailuresOfAppendGrowth) {
    Own<VylNumberRef> value(i64(7));
    korvane_test::sweepAllocationFailures([&](auto fired) {
        VylMutableArrayRef a = VylArrayCreateMutable(nullptr, 0);
        int appended = 0;
        bool refused = false;
        for (int i = 0; a && i < 100; ++i) {
            if (!VylArrayAppendValue(a, value)) {
                refused = true;
                break;
            }
            ++appended;
        }
        bool failed = fired();
        EXPECT_EQ(refused || !a, failed);
        if (a) {
            EXPECT_EQ(VylArrayGetCount(a), appended);
            EXPECT_EQ(VylGetRetainCount(value), 1 + appended); // a refused append took no reference
            VylRelease(a);
        }
    });
}

}  // namespace
