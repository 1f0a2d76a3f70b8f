// Errors: domain, code, failure reason and description text.
#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Exercises error objects made of a domain, a code and optional user info, reading them back
// through the getters and the calls that copy out text. What a Copy call returns is an owned
// reference, so the tests balance it with VylRelease, Ref or take. Bad input and failed
// allocations are expected to show up as null or zero results, not as crashes. The fixture adds
// nothing to its leak-checking base.
class ErrorTest : public korvane_test::LeakCheckTest {};

TEST_F(ErrorTest, ConstantNames) {
    EXPECT_EQ(text(kVylErrorDomainKernel), "VylErrorDomainKernel");
    EXPECT_EQ(text(kVylErrorLocalizedFailureReasonKey), "VylErrorLocalizedFailureReason");
    EXPECT_EQ(text(kVylErrorLocalizedDescriptionKey), "VylErrorLocalizedDescription");
    // 20 is the length of the name without its terminator, so a constant string must hash exactly
    // as its bytes do.
    EXPECT_EQ(VylHash(kVylErrorDomainKernel), vylHashBytes("VylErrorDomainKernel", 20));
}

TEST_F(ErrorTest, CodeReasonAndDescription) {
    Ref<VylStringRef> reason(str("no such channel"));
    const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
    const void *values[] = {reason.get()};
    Ref<VylErrorRef> e(
        VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, -536870212, keys, values, 1));
    ASSERT_TRUE(e);
    EXPECT_EQ(VylGetTypeID(e.get()), VylErrorGetTypeID());
    EXPECT_EQ(VylErrorGetCode(e.get()), -536870212);
    EXPECT_EQ(VylErrorGetDomain(e.get()), kVylErrorDomainKernel);
    VylStringRef r = VylErrorCopyFailureReason(e.get());
    EXPECT_EQ(r, reason.get()); // the entry itself, retained
    // Three references: the test's own, the one kept through the error's user info, and the one
    // just returned in r. Releasing r too early would make this count 2.
    EXPECT_EQ(VylGetRetainCount(reason.get()), 3);
    VylRelease(r);
    EXPECT_EQ(take(VylErrorCopyDescription(e.get())),
              "The operation couldn't be completed. (VylErrorDomainKernel error -536870212 - no such channel)");
    Ref<VylDictionaryRef> info(VylErrorCopyUserInfo(e.get()));
    // Counted after the description was made, so building that text must not add an entry of its
    // own to the user info.
    EXPECT_EQ(VylDictionaryGetCount(info.get()), 1);
    EXPECT_EQ(VylDictionaryGetValue(info.get(), kVylErrorLocalizedFailureReasonKey), reason.get());
}

TEST_F(ErrorTest, WithoutReason) {
    Ref<VylErrorRef> e(VylErrorCreate(nullptr, VYLSTR("Custom"), 42, nullptr));
    EXPECT_EQ(VylErrorCopyFailureReason(e.get()), nullptr);
    EXPECT_EQ(take(VylErrorCopyDescription(e.get())), "The operation couldn't be completed. (Custom error 42)");
    Ref<VylDictionaryRef> info(VylErrorCopyUserInfo(e.get()));
    EXPECT_EQ(VylDictionaryGetCount(info.get()), 0);
    // A reason that is not a string is no reason.
    Ref<VylNumberRef> n(i64(1));
    const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
    const void *values[] = {n.get()};
    Ref<VylErrorRef> odd(VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, 1, keys, values, 1));
    EXPECT_EQ(VylErrorCopyFailureReason(odd.get()), nullptr);
    // The code 1 in the text shows that creation accepted the number as a value. The text just
    // closes after the code, without the dash and reason.
    EXPECT_EQ(take(VylErrorCopyDescription(odd.get())), "The operation couldn't be completed. (VylErrorDomainKernel error 1)");
}

TEST_F(ErrorTest, KeepsItsOwnUserInfoAndComparesByIdentity) {
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    VylDictionarySetValue(info.get(), kVylErrorLocalizedFailureReasonKey, VYLSTR("first"));
    Ref<VylErrorRef> a(VylErrorCreate(nullptr, kVylErrorDomainKernel, 3, info.get()));
    Ref<VylErrorRef> b(VylErrorCreate(nullptr, kVylErrorDomainKernel, 3, info.get()));
    // Must come after both errors exist: it shows that creation took a snapshot, since a still
    // reads "first" afterwards.
    VylDictionarySetValue(info.get(), kVylErrorLocalizedFailureReasonKey, VYLSTR("changed later"));
    EXPECT_EQ(take(VylErrorCopyFailureReason(a.get())), "first");
    // Same domain, code and user info, yet unequal: two errors are equal when they are the same
    // object.
    EXPECT_FALSE(VylEqual(a.get(), b.get()));
    EXPECT_TRUE(VylEqual(a.get(), a.get()));
}

TEST_F(ErrorTest, BadInput) {
    EXPECT_EQ(VylErrorCreate(nullptr, nullptr, 1, nullptr), nullptr);
    // A real object of the wrong type, cast to get past the compiler, so the refusal has to come
    // from a type check at run time.
    EXPECT_EQ(VylErrorCreate(nullptr, reinterpret_cast<VylStringRef>(kVylBooleanTrue), 1, nullptr), nullptr);
    // A null error reads as code 0, so a zero code alone does not tell a caller that there is an
    // error object.
    EXPECT_EQ(VylErrorGetCode(nullptr), 0);
    EXPECT_EQ(VylErrorGetDomain(nullptr), nullptr);
    EXPECT_EQ(VylErrorCopyDescription(nullptr), nullptr);
    EXPECT_EQ(VylErrorCopyFailureReason(reinterpret_cast<VylErrorRef>(VYLSTR("x"))), nullptr);
}

TEST_F(ErrorTest, AllocationFailures) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        Ref<VylStringRef> message(str("message"));
        const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
        const void *values[] = {message.get()};
        // The string may be what failed to allocate. Creation is then skipped, because values
        // would hold a null entry, and e is null as the fired branch expects.
        VylErrorRef e = message ? VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, -5, keys,
                                                                          values, 1)
                                : nullptr;
        if (fired()) {
            EXPECT_EQ(e, nullptr);
        } else {
            EXPECT_EQ(take(VylErrorCopyDescription(e)),
                      "The operation couldn't be completed. (VylErrorDomainKernel error -5 - message)");
        }
        // e is a plain pointer, so it is released by hand; otherwise a successful round would
        // count as a leak.
        if (e) VylRelease(e);
    });
}

}  // namespace
