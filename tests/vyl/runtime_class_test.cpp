// Runtime classes: registration, zeroed instances, finaliser on the last release.
#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Registers classes with the runtime and follows their instances from creation to finaliser. A
// class is registered first, and the ID this returns is then used to create instances. The
// finaliser leaves its traces in globals shared by the tests, so a test that counts finaliser runs
// sets gFinalized to 0 beforehand.
class RuntimeClassTest : public korvane_test::LeakCheckTest {};

int gFinalized = 0;
const void *gFinalizedInstance = nullptr;
int gFinalizedPayload = 0;

// Reads the int that starts right after the VylRuntimeBase header, so an instance that reaches it
// needs at least sizeof(int) extra bytes.
void finalizeThing(VylTypeRef instance) {
    ++gFinalized;
    gFinalizedInstance = instance;
    gFinalizedPayload = *reinterpret_cast<const int *>(static_cast<const VylRuntimeBase *>(instance) + 1);
}

const VylRuntimeClass kThingClass = {0, "Thing", finalizeThing};

TEST_F(RuntimeClassTest, InstancesAreZeroedAndFinalizedOnce) {
    VylTypeID type = VylRuntimeRegisterClass(&kThingClass);
    ASSERT_GE(type, static_cast<VylTypeID>(kVylTypeIDFirstClass));
    EXPECT_STREQ(VylRuntimeGetClassName(type), "Thing");
    // The 256 is the size beyond the header; those bytes start one VylRuntimeBase past the
    // instance.
    VylTypeRef t = VylRuntimeCreateInstance(nullptr, type, 256, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VylGetTypeID(t), type);
    EXPECT_EQ(VylGetRetainCount(t), 1);
    auto *extra = reinterpret_cast<unsigned char *>(const_cast<VylRuntimeBase *>(static_cast<const VylRuntimeBase *>(t)) + 1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(extra[i], 0) << i;
    *reinterpret_cast<int *>(extra) = 1234;
    gFinalized = 0;
    VylRetain(t);
    VylRelease(t);
    // The count went from 1 to 2 and back to 1, so the finaliser must not have run yet.
    EXPECT_EQ(gFinalized, 0);
    VylRelease(t);
    EXPECT_EQ(gFinalized, 1);
    EXPECT_EQ(gFinalizedInstance, t);
    EXPECT_EQ(gFinalizedPayload, 1234); // ran before the memory was freed
}

TEST_F(RuntimeClassTest, ContainersReleaseInstances) {
    VylTypeID type = VylRuntimeRegisterClass(&kThingClass);
    gFinalized = 0;
    {
        Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
        Ref<VylTypeRef> t(VylRuntimeCreateInstance(nullptr, type, sizeof(int), nullptr));
        VylArrayAppendValue(a.get(), t.get());
        Ref<VylTypeRef> other(VylRuntimeCreateInstance(nullptr, type, sizeof(int), nullptr));
        EXPECT_FALSE(VylEqual(t.get(), other.get())); // instances compare by identity
        EXPECT_TRUE(VylEqual(t.get(), t.get()));
    }
    // other dies with its Ref, while t lives until the array lets go of it; the array was declared
    // first and so is destroyed last.
    EXPECT_EQ(gFinalized, 2);
}

TEST_F(RuntimeClassTest, BadInput) {
    EXPECT_EQ(VylRuntimeRegisterClass(nullptr), static_cast<VylTypeID>(kVylTypeIDNone));
    // Built-in types can't be instantiated through this call, nor can an ID without a class, nor a
    // negative extra size.
    EXPECT_EQ(VylRuntimeCreateInstance(nullptr, kVylTypeIDString, 0, nullptr), nullptr);
    EXPECT_EQ(VylRuntimeCreateInstance(nullptr, kVylTypeIDFirstClass + 250, 0, nullptr), nullptr);
    VylTypeID type = VylRuntimeRegisterClass(&kThingClass);
    EXPECT_EQ(VylRuntimeCreateInstance(nullptr, type, -1, nullptr), nullptr);
    EXPECT_EQ(VylRuntimeGetClassName(kVylTypeIDDictionary), nullptr);
    // Armed only after the registration, so the instance's own block is the one that fails.
    VylRuntimeSetAllocationFailure(1);
    EXPECT_EQ(VylRuntimeCreateInstance(nullptr, type, 8, nullptr), nullptr);
    EXPECT_TRUE(VylRuntimeAllocationFailureFired());
}

TEST_F(RuntimeClassTest, RegistrationAllocatesNothing) {
    static const VylRuntimeClass other = {0, "Other", nullptr};
    int64_t before = VylRuntimeGetLiveAllocationCount();
    VylRuntimeSetAllocationFailure(1);
    VylTypeID type = VylRuntimeRegisterClass(&other);
    // The flag also catches a block that was allocated and freed again, which the live count below
    // would miss.
    EXPECT_FALSE(VylRuntimeAllocationFailureFired());
    VylRuntimeSetAllocationFailure(0);
    EXPECT_NE(type, static_cast<VylTypeID>(kVylTypeIDNone));
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before);
}

}  // namespace
