// Numbers: exact conversions, equality and hashing by numeric value.
#include <cmath>
#include <limits>

#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Checks how numbers stored as 32-bit, 64-bit or double convert to one another, and that equality
// and hashing follow the numeric value and not the stored type. Conversion cases describe the
// number as plain data, which make turns into a real object before it is read back in three types.
// The return value tells whether a conversion was exact, and is checked apart from the value
// written.
class NumberTest : public korvane_test::LeakCheckTest {};

// The type decides which field counts: i for the integer types, d for the double. The helpers
// below set the other one to 0.
struct Stored {
    VylNumberType type;
    int64_t i;
    double d;
};
Stored asInt32(int32_t v) { return {kVylNumberSInt32Type, v, 0}; }
Stored asInt64(int64_t v) { return {kVylNumberSInt64Type, v, 0}; }
Stored asDouble(double v) { return {kVylNumberDoubleType, 0, v}; }

VylNumberRef make(const Stored &s) {
    // The narrowing loses nothing, because asInt32 takes a 32-bit value in the first place.
    if (s.type == kVylNumberSInt32Type) return i32(static_cast<int32_t>(s.i));
    if (s.type == kVylNumberSInt64Type) return i64(s.i);
    return f64(s.d);
}

TEST_F(NumberTest, ExactnessOfConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The flags are the expected return values, and as32 and as64 what is written even when the
    // flag is false. Fractions are cut towards zero (-2.5 gives -2), values out of range stop at
    // the nearest limit, and NaN gives 0. The double 2^63 is one above INT64_MAX and so inexact,
    // while -2^63 fits.
    struct Case {
        Stored stored;
        bool exact32, exact64, exactDouble;
        int32_t as32;
        int64_t as64;
    } cases[] = {
        {asDouble(2.5), false, false, true, 2, 2},
        {asDouble(-2.5), false, false, true, -2, -2},
        {asDouble(3.0), true, true, true, 3, 3},
        {asDouble(-0.0), true, true, true, 0, 0},
        {asDouble(nan), false, false, true, 0, 0},
        {asDouble(inf), false, false, true, INT32_MAX, INT64_MAX},
        {asDouble(-inf), false, false, true, INT32_MIN, INT64_MIN},
        {asDouble(2147483648.0), false, true, true, INT32_MAX, 2147483648LL},
        {asDouble(-2147483648.0), true, true, true, INT32_MIN, INT32_MIN},
        {asDouble(9223372036854775808.0), false, false, true, INT32_MAX, INT64_MAX},
        {asDouble(-9223372036854775808.0), false, true, true, INT32_MIN, INT64_MIN},
        {asDouble(1e300), false, false, true, INT32_MAX, INT64_MAX},
        {asInt32(INT32_MIN), true, true, true, INT32_MIN, INT32_MIN},
        {asInt32(-1), true, true, true, -1, -1},
        {asInt64(INT32_MAX), true, true, true, INT32_MAX, INT32_MAX},
        {asInt64(int64_t{INT32_MAX} + 1), false, true, true, INT32_MAX, int64_t{INT32_MAX} + 1},
        {asInt64(int64_t{INT32_MIN} - 1), false, true, true, INT32_MIN, int64_t{INT32_MIN} - 1},
        {asInt64((int64_t{1} << 53) + 1), false, true, false, INT32_MAX, (int64_t{1} << 53) + 1},
        {asInt64(int64_t{1} << 53), false, true, true, INT32_MAX, int64_t{1} << 53},
        {asInt64(INT64_MAX), false, true, false, INT32_MAX, INT64_MAX},
        {asInt64(INT64_MIN), false, true, true, INT32_MIN, INT64_MIN},
    };
    int index = 0;
    for (const Case &c : cases) {
        Ref<VylNumberRef> n(make(c.stored));
        // 77 is no case's expected result, so a conversion that reports false without writing its
        // output would be noticed.
        int32_t v32 = 77;
        int64_t v64 = 77;
        double vd = 77;
        EXPECT_EQ(VylNumberGetValue(n.get(), kVylNumberSInt32Type, &v32), c.exact32) << "case " << index;
        EXPECT_EQ(VylNumberGetValue(n.get(), kVylNumberSInt64Type, &v64), c.exact64) << "case " << index;
        // Inexact for 2^53 + 1 and INT64_MAX, which need more than the 53 significant bits of a
        // double. INT64_MIN is a power of two and converts exactly.
        EXPECT_EQ(VylNumberGetValue(n.get(), kVylNumberDoubleType, &vd), c.exactDouble) << "case " << index;
        EXPECT_EQ(v32, c.as32) << "case " << index;
        EXPECT_EQ(v64, c.as64) << "case " << index;
        EXPECT_EQ(VylNumberGetType(n.get()), c.stored.type);
        EXPECT_EQ(VylNumberIsFloatType(n.get()), c.stored.type == kVylNumberDoubleType);
        ++index;
    }
}

TEST_F(NumberTest, BadInput) {
    int64_t v = 5;
    EXPECT_EQ(VylNumberCreate(nullptr, kVylNumberSInt64Type, nullptr), nullptr);
    EXPECT_EQ(VylNumberCreate(nullptr, static_cast<VylNumberType>(7), &v), nullptr);
    EXPECT_FALSE(VylNumberGetValue(nullptr, kVylNumberSInt64Type, &v));
    // A string is refused by its type; its text "5" is not parsed into a number.
    EXPECT_FALSE(VylNumberGetValue(reinterpret_cast<VylNumberRef>(VYLSTR("5")), kVylNumberSInt64Type, &v));
    Ref<VylNumberRef> n(i64(5));
    EXPECT_FALSE(VylNumberGetValue(n.get(), static_cast<VylNumberType>(7), &v));
    EXPECT_FALSE(VylNumberGetValue(n.get(), kVylNumberSInt64Type, nullptr));
    EXPECT_EQ(v, 5);
}

TEST_F(NumberTest, EqualityAndHashByValue) {
    Ref<VylNumberRef> five32(i32(5)), five64(i64(5)), fiveDouble(f64(5.0)), fiveHalf(f64(5.5)), six(i64(6));
    // Converted to double, 2^53 + 1 would round to 2^53 and seem equal to bigDouble, so a mixed
    // comparison must not simply go through double.
    Ref<VylNumberRef> big(i64((int64_t{1} << 53) + 1)), bigDouble(f64(9007199254740992.0));
    EXPECT_TRUE(VylEqual(five32.get(), five64.get()));
    EXPECT_TRUE(VylEqual(five64.get(), fiveDouble.get()));
    EXPECT_TRUE(VylEqual(fiveDouble.get(), five32.get()));
    // Equal objects must have equal hashes, or a lookup by hash would miss a key stored under
    // another number type.
    EXPECT_EQ(VylHash(five32.get()), VylHash(fiveDouble.get()));
    EXPECT_EQ(VylHash(five64.get()), VylHash(fiveDouble.get()));
    EXPECT_FALSE(VylEqual(fiveHalf.get(), five64.get()));
    EXPECT_FALSE(VylEqual(six.get(), five64.get()));
    EXPECT_FALSE(VylEqual(big.get(), bigDouble.get())); // 2^53 + 1 is not the double 2^53
    EXPECT_FALSE(VylEqual(five64.get(), VYLSTR("5")));
    // The two double zeros compare equal but differ in their sign bit, so hashing the raw bits
    // would break the rule that equal numbers hash alike. The integer zero must agree as well.
    Ref<VylNumberRef> zero(f64(0.0)), negZero(f64(-0.0)), intZero(i32(0));
    EXPECT_TRUE(VylEqual(zero.get(), negZero.get()));
    EXPECT_EQ(VylHash(negZero.get()), VylHash(intZero.get()));
}

}  // namespace
