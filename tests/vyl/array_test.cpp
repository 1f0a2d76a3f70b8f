// Arrays: appends, replacement at and past the end, refusals, growth failures.
#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Fixes how arrays treat indexes, references, storage and failed allocations. The tests read
// retain counts and the number of live blocks as well as the contents, because a stored value
// holds one reference for each slot and a refused call must hold none. A plain append retains the
// value, while a taken one uses up the caller's reference, and only if it succeeds. Failures to
// grow are forced at a chosen allocation or swept through a whole run of appends.
class ArrayTest : public korvane_test::LeakCheckTest {};

TEST_F(ArrayTest, SetAtCountAppendsAndOutOfRangeIsRefused) {
    Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    Ref<VylNumberRef> one(i64(1)), two(i64(2)), three(i64(3));
    EXPECT_TRUE(VylArraySetValueAtIndex(a.get(), 0, one.get())); // index == count appends
    EXPECT_TRUE(VylArrayAppendValue(a.get(), two.get()));
    EXPECT_TRUE(VylArraySetValueAtIndex(a.get(), 2, three.get()));
    EXPECT_EQ(VylArrayGetCount(a.get()), 3);
    // With three values, index 3 would append; 4 would leave a gap, so it is refused.
    EXPECT_FALSE(VylArraySetValueAtIndex(a.get(), 4, one.get()));
    EXPECT_FALSE(VylArraySetValueAtIndex(a.get(), -1, one.get()));
    EXPECT_FALSE(VylArrayInsertValueAtIndex(a.get(), 4, one.get()));
    EXPECT_FALSE(VylArrayAppendValue(a.get(), nullptr));
    EXPECT_EQ(VylArrayGetValueAtIndex(a.get(), 3), nullptr);
    EXPECT_EQ(VylArrayGetValueAtIndex(a.get(), -1), nullptr);
    VylArrayRemoveValueAtIndex(a.get(), 3);  // no-op
    VylArrayRemoveValueAtIndex(a.get(), -1); // no-op
    EXPECT_EQ(VylArrayGetCount(a.get()), 3);
    EXPECT_TRUE(VylArraySetValueAtIndex(a.get(), 1, one.get())); // replaces
    // Replacing a slot releases the old value and retains the new one: two is back to the
    // reference of its Ref, and one is held by its Ref and by slots 0 and 1.
    EXPECT_EQ(VylGetRetainCount(two.get()), 1);
    EXPECT_EQ(VylGetRetainCount(one.get()), 3);
    EXPECT_EQ(VylArrayGetValueAtIndex(a.get(), 1), one.get());
    // The array goes from 1, 1, 3 to 2, 1, 1, 3, and removing index 2 then leaves 2, 1, 3.
    EXPECT_TRUE(VylArrayInsertValueAtIndex(a.get(), 0, two.get()));
    VylArrayRemoveValueAtIndex(a.get(), 2);
    EXPECT_EQ(take(VylCopyDescription(a.get())), "( 2, 1, 3 )");
    VylArrayRemoveAllValues(a.get());
    EXPECT_EQ(VylArrayGetCount(a.get()), 0);
    EXPECT_EQ(VylGetRetainCount(one.get()), 1);
    EXPECT_EQ(VylGetRetainCount(two.get()), 1);
    EXPECT_EQ(VylArrayGetCount(nullptr), 0);
}

TEST_F(ArrayTest, ImmutableArraysAndCopies) {
    Ref<VylNumberRef> one(i64(1)), two(i64(2));
    const void *values[] = {one.get(), two.get()};
    Ref<VylArrayRef> fixed(VylArrayCreate(nullptr, values, 2));
    // The cast gets past the compiler, so each changing call has to refuse an immutable array at
    // run time.
    auto *asMutable = const_cast<VylMutableArrayRef>(fixed.get());
    EXPECT_FALSE(VylArrayAppendValue(asMutable, one.get()));
    EXPECT_FALSE(VylArraySetValueAtIndex(asMutable, 0, two.get()));
    EXPECT_FALSE(VylArrayInsertValueAtIndex(asMutable, 0, two.get()));
    // The remove calls report nothing, so only the count and the first value checked below show
    // that they did nothing.
    VylArrayRemoveValueAtIndex(asMutable, 0);
    VylArrayRemoveAllValues(asMutable);
    EXPECT_EQ(VylArrayGetCount(fixed.get()), 2);
    EXPECT_EQ(VylArrayGetValueAtIndex(fixed.get(), 0), one.get());

    Ref<VylMutableArrayRef> copy(VylArrayCreateMutableCopy(nullptr, 0, fixed.get()));
    // Equality goes by the contents; that one array is mutable and the other is not makes no
    // difference.
    EXPECT_TRUE(VylEqual(copy.get(), fixed.get()));
    EXPECT_TRUE(VylArrayAppendValue(copy.get(), one.get()));
    EXPECT_FALSE(VylEqual(copy.get(), fixed.get()));
    EXPECT_EQ(VylArrayGetCount(fixed.get()), 2);
    const void *withNull[] = {one.get(), nullptr};
    // One null among the values refuses the whole array, not just that slot.
    EXPECT_EQ(VylArrayCreate(nullptr, withNull, 2), nullptr);
    EXPECT_EQ(VylArrayCreateMutableCopy(nullptr, 0, nullptr), nullptr);
}

TEST_F(ArrayTest, GrowsGeometrically) {
    Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    // Taken after the array exists, so its own block is already counted. The one block more after
    // 1000 appends means that each outgrown value block was freed.
    int64_t before = VylRuntimeGetLiveAllocationCount();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(VylArrayAppendValue(a.get(), kVylBooleanTrue));
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1); // one value block
    EXPECT_EQ(VylArrayGetCount(a.get()), 1000);
    EXPECT_EQ(VylArrayGetValueAtIndex(a.get(), 999), kVylBooleanTrue);
}

// Values start in the array's own block (room for the capacity asked, at least four) and move to
// a block of their own when they outgrow it, keeping their order through inserts and removals.
TEST_F(ArrayTest, ValuesKeepTheirOrderWhenTheyLeaveTheArraysBlock) {
    struct Case {
        VylIndex capacity, count;
        int64_t blocks;  // live blocks of the array once filled
    };
    // Capacity 2 still gets room for four, so three values stay in the array's block, while a
    // fifth value at capacity 0 moves them out. Capacity 512 still fits inside; 513 has a separate
    // block even with only three values.
    const Case cases[] = {{0, 0, 1}, {0, 4, 1}, {0, 5, 2}, {2, 3, 1}, {9, 9, 1}, {9, 10, 2}, {512, 512, 1}, {513, 3, 2}};
    // Three texts in turn make a value that ends up one slot off visible.
    const VylStringRef texts[3] = {VYLSTR("x"), VYLSTR("y"), VYLSTR("z")};
    for (const Case &c : cases) {
        // Taken before the array is made, so the expected number of blocks includes the array's
        // own.
        const int64_t before = VylRuntimeGetLiveAllocationCount();
        Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, c.capacity));
        ASSERT_TRUE(a);
        for (VylIndex i = 0; i < c.count; ++i) ASSERT_TRUE(VylArrayAppendValue(a.get(), texts[i % 3]));
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + c.blocks) << c.capacity << " " << c.count;
        // Inserting at the front shifts all the values. Where the room is exactly full, as with
        // capacity 0 and four values, it also makes them move to a new block during the insert.
        ASSERT_TRUE(VylArrayInsertValueAtIndex(a.get(), 0, kVylBooleanTrue));
        ASSERT_EQ(VylArrayGetCount(a.get()), c.count + 1);
        EXPECT_EQ(VylArrayGetValueAtIndex(a.get(), 0), kVylBooleanTrue);
        VylArrayRemoveValueAtIndex(a.get(), 0);
        ASSERT_EQ(VylArrayGetCount(a.get()), c.count);
        for (VylIndex i = 0; i < c.count; ++i)
            ASSERT_EQ(VylArrayGetValueAtIndex(a.get(), i), texts[i % 3]) << c.capacity << " " << c.count;
    }
}

TEST_F(ArrayTest, AllocationFailuresOfAppendGrowth) {
    Ref<VylNumberRef> value(i64(7));
    korvane_test::sweepAllocationFailures([&](auto fired) {
        // Creating the array can be the allocation that fails, so a may be null here; the loop and
        // the checks below allow for that.
        VylMutableArrayRef a = VylArrayCreateMutable(nullptr, 0);
        int appended = 0;
        bool refused = false;
        for (int i = 0; a && i < 100; ++i) {
            if (!VylArrayAppendValue(a, value.get())) {
                refused = true;
                break;
            }
            ++appended;
        }
        bool failed = fired();
        // This holds both ways: a failed allocation must be reported to the caller, and nothing
        // may be refused without one.
        EXPECT_EQ(refused || !a, failed);
        if (a) {
            EXPECT_EQ(VylArrayGetCount(a), appended);
            // If the fifth append is refused, four slots and the test's own Ref hold the value,
            // which makes 5.
            EXPECT_EQ(VylGetRetainCount(value.get()), 1 + appended); // a refused append took no reference
            VylRelease(a);
        }
    });
}

// A taken value's reference becomes the array's: nothing retained on the way in, released with
// the array; a refused append (an immutable array, no memory to grow) leaves it with the caller.
TEST_F(ArrayTest, AppendingATakenValueHandsOverTheReference) {
    // Held as a plain pointer, because a Ref would release a reference that the array owns by the
    // end.
    VylNumberRef value = i64(7);  // this reference goes to the array
    Ref<VylNumberRef> kept(static_cast<VylNumberRef>(VylRetain(value)));  // one more, to watch it
    Ref<VylArrayRef> immutable(VylArrayCreate(nullptr, nullptr, 0));
    EXPECT_FALSE(VylArrayAppendTakenValue(const_cast<VylMutableArrayRef>(immutable.get()), value));
    EXPECT_FALSE(VylArrayAppendTakenValue(nullptr, value));
    VylMutableArrayRef a = VylArrayCreateMutable(nullptr, 0);
    EXPECT_FALSE(VylArrayAppendTakenValue(a, nullptr));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(VylArrayAppendValue(a, kept.get()));  // its inline room
    // The four inline slots are full, so the next append has to allocate, and that allocation is
    // made to fail.
    VylRuntimeSetAllocationFailure(1);
    EXPECT_FALSE(VylArrayAppendTakenValue(a, value));  // growing fails
    VylRuntimeSetAllocationFailure(0);
    // The six are the reference still to be handed over, the one in kept and the four slots. The
    // refused calls neither took nor released any.
    EXPECT_EQ(VylGetRetainCount(value), 6);
    ASSERT_TRUE(VylArrayAppendTakenValue(a, value));
    // The count stays at 6 because the reference changed owner; a plain append would have made it
    // 7.
    EXPECT_EQ(VylGetRetainCount(value), 6);
    EXPECT_EQ(VylArrayGetCount(a), 5);
    EXPECT_EQ(VylArrayGetValueAtIndex(a, 4), value);
    VylRelease(a);
    // Releasing the array drops its five slots, the taken one included, and leaves only kept.
    EXPECT_EQ(VylGetRetainCount(value), 1);
}

TEST_F(ArrayTest, GetValuesCopiesARangeAndStopsAtTheEnd) {
    Ref<VylNumberRef> n[5] = {Ref<VylNumberRef>(i64(0)), Ref<VylNumberRef>(i64(1)), Ref<VylNumberRef>(i64(2)),
                              Ref<VylNumberRef>(i64(3)), Ref<VylNumberRef>(i64(4))};
    Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    for (auto &v : n) ASSERT_TRUE(VylArrayAppendValue(a.get(), v.get()));
    struct Case {
        VylIndex start, count, copied;
    };
    // A range that runs past the end is cut short: from index 3 of five values, a request for 10
    // copies 2. A negative start copies nothing and is not moved up to 0.
    for (const Case c : {Case{0, 5, 5}, Case{1, 2, 2}, Case{3, 10, 2}, Case{4, 1, 1}, Case{5, 1, 0}, Case{-1, 2, 0},
                         Case{0, 0, 0}, Case{0, -3, 0}}) {
        // Eight null slots leave at least three free after the largest copy, so a write past the
        // end shows up in the check below.
        const void *out[8] = {};
        ASSERT_EQ(VylArrayGetValues(a.get(), c.start, c.count, out), c.copied) << c.start << "+" << c.count;
        for (VylIndex i = 0; i < c.copied; ++i) EXPECT_EQ(out[i], n[c.start + i].get());
        EXPECT_EQ(out[c.copied], nullptr);  // nothing written past what was copied
    }
    const void *out[1] = {};
    EXPECT_EQ(VylArrayGetValues(nullptr, 0, 1, out), 0);
    EXPECT_EQ(VylArrayGetValues(a.get(), 0, 1, nullptr), 0);
    EXPECT_EQ(VylGetRetainCount(n[0].get()), 2);  // copied values are not retained
}

TEST_F(ArrayTest, AppendingTakenValuesIsAllOrNothing) {
    Ref<VylNumberRef> kept(i64(9));
    // The count is now 4: the one in kept and three that are to be handed to the array.
    const void *three[3] = {VylRetain(kept.get()), VylRetain(kept.get()), VylRetain(kept.get())};
    Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    // This borrows the first of the three references. The call is refused, so that reference stays
    // with the test and can still be handed over later.
    const void *withNull[2] = {three[0], nullptr};
    EXPECT_FALSE(VylArrayAppendTakenValues(a.get(), withNull, 2));
    EXPECT_FALSE(VylArrayAppendTakenValues(a.get(), three, -1));
    EXPECT_FALSE(VylArrayAppendTakenValues(a.get(), nullptr, 1));
    Ref<VylArrayRef> immutable(VylArrayCreate(nullptr, nullptr, 0));
    EXPECT_FALSE(VylArrayAppendTakenValues(const_cast<VylMutableArrayRef>(immutable.get()), three, 3));
    // Adding zero values counts as a success and takes no reference, unlike the refused calls
    // above.
    EXPECT_TRUE(VylArrayAppendTakenValues(a.get(), three, 0));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(VylArrayAppendValue(a.get(), kept.get()));  // the inline room is full
    VylRuntimeSetAllocationFailure(1);
    EXPECT_FALSE(VylArrayAppendTakenValues(a.get(), three, 3));  // growing fails: nothing appended
    VylRuntimeSetAllocationFailure(0);
    EXPECT_EQ(VylArrayGetCount(a.get()), 4);
    // One in kept, three still with the caller and four in the slots. A call that took some of the
    // values before failing would show in the count of 4 above.
    EXPECT_EQ(VylGetRetainCount(kept.get()), 8);
    ASSERT_TRUE(VylArrayAppendTakenValues(a.get(), three, 3));
    EXPECT_EQ(VylGetRetainCount(kept.get()), 8);  // the three references went to the array
    EXPECT_EQ(VylArrayGetCount(a.get()), 7);
    EXPECT_EQ(VylArrayGetValueAtIndex(a.get(), 6), kept.get());
    a.reset();
    // The seven slots are released with the array, so 8 - 7 leaves the one in kept.
    EXPECT_EQ(VylGetRetainCount(kept.get()), 1);
}

}  // namespace
