// The C side of the public headers: a constant string made by VYLSTR in C behaves like the
// library's constant keys.
#include <gtest/gtest.h>

#include "foundation/values/keys.h"
#include "support/leak_check.h"
#include "qel/QelWire.h"
#include "vyl/Vyl.h"

extern "C" VylStringRef cHeadersDriverIDKey(void);
extern "C" uint64_t cHeadersTypeWord(void);
extern "C" uint64_t cHeadersUnitWord(void);
extern "C" size_t cHeadersInterestListSize(uint32_t count);
extern "C" int cHeadersWireLayout(void);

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

// The wire format's builders give the same words from C as from C++, and both match the words
// written out by hand.
TEST_F(CHeadersTest, WireFormatFromC) {
    EXPECT_EQ(cHeadersTypeWord(), 0x0000000800040003ull);
    static_assert(QelTypeWord(kQelFormatHistogram, 4, 8) == 0x0000000800040003ull);
    EXPECT_EQ(cHeadersUnitWord(), 0x0100007980000018ull);  // seconds, "24Mticks"
    static_assert(QelUnitWord(kQelUnitSeconds, QelScalePowerOfTen(-6) | QelScaleDividedBy(24)) ==
                  (0x0100000000000000ull | kQelScale24MegaTicks));
    static_assert(QelScalePowerOfTen(-3) == kQelScaleMilli && QelScalePowerOfTen(3) == kQelScaleKilo);
    static_assert(QelScalePowerOfTwo(13) == kQelScaleKibibytes && QelScalePowerOfTwo(3) == kQelScaleBytes);
    EXPECT_EQ(cHeadersInterestListSize(3), 80u);
    EXPECT_EQ(QelInterestListSize(3), 80u);
    EXPECT_EQ(cHeadersWireLayout(), 1);
}

}  // namespace
