// Errors: domain, code, failure reason and description text.
#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

class ErrorTest : public korvane_test::LeakCheckTest {};

TEST_F(ErrorTest, ConstantNames) {
    EXPECT_EQ(text(kVylErrorDomainKernel), "VylErrorDomainKernel");
    EXPECT_EQ(text(kVylErrorLocalizedFailureReasonKey), "VylErrorLocalizedFailureReason");
    EXPECT_EQ(text(kVylErrorLocalizedDescriptionKey), "VylErrorLocalizedDescription");
    EXPECT_EQ(VylHash(kVylErrorDomainKernel), vylHashBytes("VylErrorDomainKernel", 20));
}

TEST_F(ErrorTest, CodeReasonAndDescription) {
    Own<VylStringRef> reason(str("no such channel"));
    const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
    const void *values[] = {reason.get()};
    Own<VylErrorRef> e(
        VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, -536870212, keys, values, 1));
    ASSERT_TRUE(e);
    EXPECT_EQ(VylGetTypeID(e), VylErrorGetTypeID());
    EXPECT_EQ(VylErrorGetCode(e), -536870212);
    EXPECT_EQ(VylErrorGetDomain(e), kVylErrorDomainKernel);
    VylStringRef r = VylErrorCopyFailureReason(e);
    EXPECT_EQ(r, reason.get()); // the entry itself, retained
    EXPECT_EQ(VylGetRetainCount(reason), 3);
    VylRelease(r);
    EXPECT_EQ(take(VylErrorCopyDescription(e)),
              "The operation couldn't be completed. (VylErrorDomainKernel error -536870212 - no such channel)");
    Own<VylDictionaryRef> info(VylErrorCopyUserInfo(e));
    EXPECT_EQ(VylDictionaryGetCount(info), 1);
    EXPECT_EQ(VylDictionaryGetValue(info, kVylErrorLocalizedFailureReasonKey), reason.get());
}

TEST_F(ErrorTest, WithoutReason) {
    Own<VylErrorRef> e(VylErrorCreate(nullptr, VYLSTR("Custom"), 42, nullptr));
    EXPECT_EQ(VylErrorCopyFailureReason(e), nullptr);
    EXPECT_EQ(take(VylErrorCopyDescription(e)), "The operation couldn't be completed. (Custom error 42)");
    Own<VylDictionaryRef> info(VylErrorCopyUserInfo(e));
    EXPECT_EQ(VylDictionaryGetCount(info), 0);
    // A reason that is not a string is no reason.
    Own<VylNumberRef> n(i64(1));
    const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
    const void *values[] = {n.get()};
    Own<VylErrorRef> odd(VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, 1, keys, values, 1));
    EXPECT_EQ(VylErrorCopyFailureReason(odd), nullptr);
    EXPECT_EQ(take(VylErrorCopyDescription(odd)), "The operation couldn't be completed. (VylErrorDomainKernel error 1)");
}

TEST_F(ErrorTest, KeepsItsOwnUserInfoAndComparesByIdentity) {
    Own<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    VylDictionarySetValue(info, kVylErrorLocalizedFailureReasonKey, VYLSTR("first"));
    Own<VylErrorRef> a(VylErrorCreate(nullptr, kVylErrorDomainKernel, 3, info));
    Own<VylErrorRef> b(VylErrorCreate(nullptr, kVylErrorDomainKernel, 3, info));
    VylDictionarySetValue(info, kVylErrorLocalizedFailureReasonKey, VYLSTR("changed later"));
    EXPECT_EQ(take(VylErrorCopyFailureReason(a)), "first");
    EXPECT_FALSE(VylEqual(a, b));
    EXPECT_TRUE(VylEqual(a, a));
}

TEST_F(ErrorTest, BadInput) {
    EXPECT_EQ(VylErrorCreate(nullptr, nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(VylErrorCreate(nullptr, reinterpret_cast<VylStringRef>(kVylBooleanTrue), 1, nullptr), nullptr);
    EXPECT_EQ(VylErrorGetCode(nullptr), 0);
    EXPECT_EQ(VylErrorGetDomain(nullptr), nullptr);
    EXPECT_EQ(VylErrorCopyDescription(nullptr), nullptr);
    EXPECT_EQ(VylErrorCopyFailureReason(reinterpret_cast<VylErrorRef>(VYLSTR("x"))), nullptr);
}

TEST_F(ErrorTest, AllocationFailures) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        Own<VylStringRef> message(str("message"));
        const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
        const void *values[] = {message.get()};
        VylErrorRef e = message ? VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, -5, keys,
                                                                          values, 1)
                                : nullptr;
        if (fired()) {
            EXPECT_EQ(e, nullptr);
        } else {
            EXPECT_EQ(take(VylErrorCopyDescription(e)),
                      "The operation couldn't be completed. (VylErrorDomainKernel error -5 - message)");
        }
        if (e) VylRelease(e);
    });
}

}  // namespace
