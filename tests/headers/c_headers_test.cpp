// The C side of the public headers: a constant string made by VYLSTR in C behaves like the
// library's constant keys.
#include <gtest/gtest.h>

#include "foundation/values/keys.h"
#include "support/leak_check.h"
#include "vyl/Vyl.h"

extern "C" VylStringRef cHeadersDriverIDKey(void);

namespace {

class CHeadersTest : public korvane_test::LeakCheckTest {};

TEST_F(CHeadersTest, ConstantStringFromC) {
    VylStringRef key = cHeadersDriverIDKey();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(VylGetTypeID(key), VylStringGetTypeID());
    EXPECT_STREQ(VylStringGetCStringPtr(key, kVylStringEncodingUTF8), "DriverID");
    EXPECT_EQ(VylStringGetLength(key), 8);
    // C leaves the hash to the runtime, which computes it without storing into read-only memory.
    auto *storage = reinterpret_cast<const VylConstantStringStorage *>(key);
    EXPECT_EQ(storage->hash, 0u);
    EXPECT_EQ(VylHash(key), vylHashBytes("DriverID", 8));
    EXPECT_EQ(storage->hash, 0u);
    EXPECT_TRUE(VylEqual(key, korvane::key::DriverID));
    VylRetain(key);
    VylRelease(key);
    VylRelease(key);
    EXPECT_EQ(VylGetRetainCount(key), 1);

    VylMutableDictionaryRef d = VylDictionaryCreateMutable(nullptr, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(VylDictionarySetValue(d, korvane::key::DriverID, kVylBooleanTrue));
    EXPECT_EQ(VylDictionaryGetValue(d, key), kVylBooleanTrue);
    VylRelease(d);
}

}  // namespace
