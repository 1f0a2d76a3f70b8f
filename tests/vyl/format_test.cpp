// VylStringCreateWithFormat: printf conversions rebuilt one by one, and %@ of every kind.
#include <cmath>
#include <functional>
#include <string>

#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Compares formatted strings with expected texts, first for printf conversions, then for %@
// values, and last for appending to a mutable string. Table rows pair an expected text with a
// value or with a deferred call; a loop makes the string and passes it to take for comparison.
// Other tests pin down ownership, the number of allocations and the result when an allocation
// fails. Those rely on order: the failure state is read or reset before further strings are made.
struct FormatCase {
    const char *expected;
    std::function<VylStringRef()> make;
};

// Arguments differ in number and type from row to row, so each row hides its call in a lambda that
// runs when the loop reaches it. The lambda captures nothing, so the arguments must be constants
// or literals, not locals of the test.
#define FMT(expected, fmt, ...) \
    FormatCase { expected, [] { return VylStringCreateWithFormat(nullptr, VYLSTR(fmt), __VA_ARGS__); } }
// Separate from FMT because an empty argument list there would leave a comma before the closing
// bracket.
#define FMT0(expected, fmt) \
    FormatCase { expected, [] { return VylStringCreateWithFormat(nullptr, VYLSTR(fmt)); } }

class FormatTest : public korvane_test::LeakCheckTest {};

TEST_F(FormatTest, PrintfConversions) {
    // Short length modifiers wrap the value: 300 as %hhd is 300 - 256 = 44, and 70000 as %hd is
    // 70000 - 65536 = 4464. A width is a minimum, so the 20 characters of INT64_MIN pass through
    // %12lld uncut, and the 0x prefix counts towards it (%#04x of 5 gives 0x05). A star width of
    // -5 means left-aligned in 5 columns, while a star precision of -1 counts as none, giving the
    // default six decimals. A trailing bar in the format makes padding on the right visible.
    const FormatCase cases[] = {
        FMT0("plain text", "plain text"),
        FMT0("100%", "100%%"),
        FMT("42", "%d", 42),
        FMT("-7", "%i", -7),
        FMT("   42", "%5d", 42),
        FMT("42   |", "%-5d|", 42),
        FMT("00042", "%05d", 42),
        FMT("+42", "%+d", 42),
        FMT(" 42", "% d", 42),
        FMT("44", "%hhd", 300),
        FMT("4464", "%hd", 70000),
        FMT("-123456789012", "%ld", -123456789012L),
        FMT("-9223372036854775808", "%lld", INT64_MIN),
        FMT("-9223372036854775808", "%12lld", INT64_MIN),
        FMT("         -42", "%12lld", -42LL),
        FMT("9223372036854775808", "%-8llu", 0x8000000000000000ULL),
        FMT("5       |", "%-8llu|", 5ULL),
        FMT("123", "%zu", static_cast<size_t>(123)),
        FMT("-5", "%zd", static_cast<ptrdiff_t>(-5)),
        FMT("-9", "%jd", static_cast<intmax_t>(-9)),
        FMT("-3", "%td", static_cast<ptrdiff_t>(-3)),
        FMT("18446744073709551615", "%ju", UINTMAX_MAX),
        FMT("4294967295", "%u", 4294967295u),
        FMT("255", "%hhu", 511),
        FMT("65535", "%hu", 131071),
        FMT("10", "%o", 8),
        FMT("010", "%#o", 8),
        FMT("ff", "%x", 255),
        FMT("FF", "%X", 255),
        FMT("0xff", "%#x", 255),
        FMT("0X1234", "%#llX", 0x1234ULL),
        FMT("0x05", "%#04x", 5),
        FMT("0xdeadbeefcafe", "%#lx", 0xdeadbeefcafeUL),
        FMT("7", "%Ld", 7LL),
        FMT("A", "%c", 'A'),
        FMT("  A", "%3c", 'A'),
        FMT("text", "%s", "text"),
        FMT("      text", "%10s", "text"),
        FMT("text  |", "%-6s|", "text"),
        FMT("ab", "%.2s", "abc"),
        FMT("(null)", "%s", static_cast<const char *>(nullptr)),
        FMT("0x1234", "%p", reinterpret_cast<void *>(0x1234)),
        FMT("1.234568e+04", "%e", 12345.678),
        FMT("1.234568E+04", "%E", 12345.678),
        FMT("3.500000", "%f", 3.5),
        FMT("3.14", "%.2f", 3.14159),
        FMT("  3.14", "%6.2f", 3.14159),
        FMT("+3.1", "%+.1f", 3.14159),
        FMT("INF", "%F", INFINITY),
        FMT("0.0001", "%g", 0.0001),
        FMT("1E-10", "%G", 1e-10),
        FMT("3.", "%#.0f", 3.0),
        FMT("0x1p+0", "%a", 1.0),
        FMT("0X1P+0", "%A", 1.0),
        FMT("2.500000", "%Lf", 2.5L),
        FMT("2.5", "%lg", 2.5),
        FMT("   42", "%*d", 5, 42),
        FMT("42   |", "%-*d|", 5, 42),
        FMT("42   |", "%*d|", -5, 42),
        FMT("3.14", "%.*f", 2, 3.14159),
        FMT("3.141590", "%.*f", -1, 3.14159),
        FMT("  3.1", "%*.*f", 5, 1, 3.14159),
        FMT("ab|", "%.*s|", 2, "abcdef"),
        FMT("a1b2.50c", "a%db%.2fc", 1, 2.5),
    };
    size_t i = 0;
    for (const FormatCase &c : cases) {
        // Counted before the check, so the number in a failure message starts at 1 for the first
        // row.
        ++i;
        EXPECT_EQ(take(c.make()), c.expected) << "case " << i;
    }
}

TEST_F(FormatTest, RenderingLine) {
    // "Energy" has 6 characters, so %32s puts 26 spaces before it. 1234 gets 8 spaces from %12lld,
    // after the one that stands in the format.
    EXPECT_EQ(take(VylStringCreateWithFormat(nullptr, VYLSTR("%s%32s = { %12lld %@ }\n"), "> ", "Energy", 1234LL,
                                             VYLSTR("mJ"))),
              "> " + std::string(26, ' ') + "Energy = {         1234 mJ }\n");
    // INT64_MIN converted to unsigned is 2^63, so both halves show the same digits and differ in
    // the sign. Both are wider than their fields and get no padding.
    EXPECT_EQ(take(VylStringCreateWithFormat(nullptr, VYLSTR("%-8llu|%12lld"), static_cast<unsigned long long>(INT64_MIN),
                                             INT64_MIN)),
              "9223372036854775808|-9223372036854775808");
}

TEST_F(FormatTest, ValueConversions) {
    Ref<VylMutableStringRef> mutableText(VylStringCreateMutable(nullptr, 0));
    VylStringAppendCString(mutableText.get(), "grown", kVylStringEncodingUTF8);
    // Doubles drop needless digits: 0.25 stays short and 3.0 prints as 3, while 1/3 needs 17
    // significant digits to be told apart from its neighbours. 1 << 40 does not fit in 32 bits, so
    // it shows that the full 64-bit value is printed.
    Ref<VylNumberRef> i(i32(-12)), l(i64(1LL << 40)), quarter(f64(0.25)), third(f64(1.0 / 3.0)), whole(f64(3.0));
    const uint8_t bytes[] = {0x00, 0xff, 0x10};
    Ref<VylDataRef> data(VylDataCreate(nullptr, bytes, 3));
    Ref<VylDataRef> empty(VylDataCreate(nullptr, nullptr, 0));
    // 70 bytes exceed the 64 that a data value prints, so its text must be cut and end in dots.
    uint8_t longBytes[70];
    for (int k = 0; k < 70; ++k) longBytes[k] = static_cast<uint8_t>(k);
    Ref<VylDataRef> longData(VylDataCreate(nullptr, longBytes, 70));
    const void *items[] = {i.get(), VYLSTR("x")};
    Ref<VylArrayRef> array(VylArrayCreate(nullptr, items, 2));
    Ref<VylArrayRef> emptyArray(VylArrayCreate(nullptr, nullptr, 0));
    const void *keys[] = {VYLSTR("a"), VYLSTR("b")};
    // The array is a value of the dictionary and holds a number and a string itself, so containers
    // must describe their contents recursively.
    const void *values[] = {quarter.get(), array.get()};
    Ref<VylDictionaryRef> dict(VylDictionaryCreate(nullptr, keys, values, 2));
    Ref<VylDictionaryRef> emptyDict(VylDictionaryCreate(nullptr, nullptr, nullptr, 0));

    std::string longHex;
    // Builds the 128 hex digits of the first 64 bytes; bytes 64 to 69 are left to the dots.
    for (int k = 0; k < 64; ++k) {
        char h[3];
        snprintf(h, sizeof h, "%02x", k);
        longHex += h;
    }
    // The value pointers are borrowed from the Ref variables above, which outlive the loop.
    struct Case {
        VylTypeRef value;
        std::string expected;
    } cases[] = {
        {VYLSTR("constant"), "constant"},
        {mutableText.get(), "grown"},
        {i.get(), "-12"},
        {l.get(), "1099511627776"},
        {quarter.get(), "0.25"},
        {third.get(), "0.33333333333333331"},
        {whole.get(), "3"},
        {kVylBooleanTrue, "true"},
        {kVylBooleanFalse, "false"},
        {data.get(), "<00ff10>"},
        {empty.get(), "<>"},
        {longData.get(), "<" + longHex + "...>"},
        {array.get(), "( -12, x )"},
        {emptyArray.get(), "( )"},
        {dict.get(), "{ a = 0.25; b = ( -12, x ); }"},
        {emptyDict.get(), "{ }"},
        {nullptr, "(null)"},
    };
    for (const Case &c : cases) {
        // The brackets show that the value lands between the literal parts of the format without
        // extra spaces.
        EXPECT_EQ(take(VylStringCreateWithFormat(nullptr, VYLSTR("[%@]"), c.value)), "[" + c.expected + "]");
        // Asking for the description directly must give the same text as %@, even for null, where
        // the result is the string "(null)" and not a null pointer.
        EXPECT_EQ(take(VylCopyDescription(c.value)), c.expected);
    }
}

TEST_F(FormatTest, ErrorAndInstanceValues) {
    const void *keys[] = {kVylErrorLocalizedFailureReasonKey};
    const void *values[] = {VYLSTR("disk full")};
    Ref<VylErrorRef> error(VylErrorCreateWithUserInfoKeysAndValues(nullptr, kVylErrorDomainKernel, 5, keys, values, 1));
    EXPECT_EQ(take(VylStringCreateWithFormat(nullptr, VYLSTR("%@"), error.get())),
              "The operation couldn't be completed. (VylErrorDomainKernel error 5 - disk full)");

    // Static, so the class record stays at its address after the test ends, since registration is
    // given a pointer to it.
    static const VylRuntimeClass cls = {0, "FormatThing", nullptr};
    VylTypeID type = VylRuntimeRegisterClass(&cls);
    Ref<VylTypeRef> instance(VylRuntimeCreateInstance(nullptr, type, 8, nullptr));
    char expected[64];
    // The address changes from run to run, so the expected text is made from the instance itself.
    snprintf(expected, sizeof expected, "<FormatThing %p>", instance.get());
    EXPECT_EQ(take(VylStringCreateWithFormat(nullptr, VYLSTR("%@"), instance.get())), expected);
}

TEST_F(FormatTest, StringValueIsItselfAndFormatIsAString) {
    Ref<VylStringRef> s(str("same"));
    VylStringRef d = VylCopyDescription(s.get());
    EXPECT_EQ(d, s.get()); // an immutable string's text is the string itself
    // Being the same object does not make d a borrowed pointer: the copy call added a reference
    // that must be given back, apart from the one s holds.
    VylRelease(d);
    EXPECT_EQ(VylStringCreateWithFormat(nullptr, nullptr), nullptr);
    EXPECT_EQ(VylStringCreateWithFormat(nullptr, reinterpret_cast<VylStringRef>(kVylBooleanTrue)), nullptr);
}

TEST_F(FormatTest, LongOutputMovesToTheHeap) {
    std::string big(3000, 'q');
    // The text is 3602 characters long: two brackets, 3000 copied ones and a field of 600. It
    // covers growth through a long argument and then through padding, where 599 spaces must
    // precede the 1.
    EXPECT_EQ(take(VylStringCreateWithFormat(nullptr, VYLSTR("<%s>%600d"), big.c_str(), 1)),
              "<" + big + ">" + std::string(599, ' ') + "1");
}

TEST_F(FormatTest, OneAllocationForTheResult) {
    // Taken before the call, as the base for the check that the result is the one allocation left.
    int64_t before = VylRuntimeGetLiveAllocationCount();
    VylRuntimeSetAllocationFailure(2); // a second allocation would fail the call
    VylStringRef s = VylStringCreateWithFormat(nullptr, VYLSTR("%s %d %@"), "abc", 12, VYLSTR("v"));
    // Asked before the setting is reset, while the answer still belongs to the format call.
    EXPECT_FALSE(VylRuntimeAllocationFailureFired());
    // Switched off before take and the remaining checks, so the armed failure cannot hit an
    // unrelated allocation.
    VylRuntimeSetAllocationFailure(0);
    // Must be checked while s is still held, since take gives the string up.
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1);
    EXPECT_EQ(take(s), "abc 12 v");
}

TEST_F(FormatTest, AllocationFailuresGiveNullAndLeakNothing) {
    std::string big(2000, 'z');
    // The number and the array are made outside the sweep, so the failures hit the formatting call
    // and not its arguments.
    Ref<VylNumberRef> n(f64(1.5));
    const void *items[] = {n.get(), VYLSTR("k")};
    Ref<VylArrayRef> array(VylArrayCreate(nullptr, items, 2));
    for (const char *payload : {"small", big.c_str()}) {
        long made = korvane_test::sweepAllocationFailures([&](auto fired) {
            VylStringRef s = VylStringCreateWithFormat(nullptr, VYLSTR("%s|%@|%d"), payload, array.get(), 3);
            if (fired()) {
                EXPECT_EQ(s, nullptr);
            } else {
                // take gets a copy because s itself is released further down; handing it s would
                // release it twice.
                EXPECT_EQ(take(VylStringCreateCopy(nullptr, s)), std::string(payload) + "|( 1.5, k )|3");
            }
            if (s) VylRelease(s);
        });
        // Without at least one allocation the sweep would have tested no failure and passed for
        // nothing.
        EXPECT_GE(made, 1);
    }
}

// ---- Appending with a format --------------------------------------------------------------

// The text that VylStringCreateWithFormat makes, appended in place, the string itself as an
// argument included.
TEST_F(FormatTest, AppendFormatAppendsTheFormattedText) {
    Ref<VylMutableStringRef> s(VylStringCreateMutableCopy(nullptr, 0, VYLSTR("head ")));
    // "Temp" gets 28 spaces to fill 32 columns and 42 gets 10 to fill 12. The empty %s adds
    // nothing, so "head " is followed directly by the padding.
    ASSERT_TRUE(VylStringAppendFormat(s.get(), VYLSTR("%s%32s = { %12lld %@ }\n"), "", "Temp", 42LL, VYLSTR("W")));
    EXPECT_EQ(take(VylStringCreateCopy(nullptr, s.get())),
              "head " + std::string(28, ' ') + "Temp = { " + std::string(10, ' ') + "42 W }\n");
    Ref<VylMutableStringRef> twice(VylStringCreateMutableCopy(nullptr, 0, VYLSTR("ab")));
    // The target is also an argument, so %@ must see the text from before the call: "ab" and not a
    // half-appended "ab-". The result is then "ab" + "-ab-7".
    ASSERT_TRUE(VylStringAppendFormat(twice.get(), VYLSTR("-%@-%d"), twice.get(), 7));
    EXPECT_EQ(take(VylStringCreateCopy(nullptr, twice.get())), "ab-ab-7");
}

TEST_F(FormatTest, AppendFormatRefusesWhatItCannotAppendAndLeavesTheStringAsItWas) {
    Ref<VylMutableStringRef> s(VylStringCreateMutableCopy(nullptr, 0, VYLSTR("keep")));
    EXPECT_FALSE(VylStringAppendFormat(nullptr, VYLSTR("%d"), 1));
    // The cast gets a constant string past the compiler, so the refusal must rest on the object
    // itself being immutable.
    EXPECT_FALSE(VylStringAppendFormat(const_cast<VylMutableStringRef>(VYLSTR("immutable")), VYLSTR("%d"), 1));
    EXPECT_FALSE(VylStringAppendFormat(s.get(), nullptr));
    EXPECT_FALSE(VylStringAppendFormat(s.get(), reinterpret_cast<VylStringRef>(kVylBooleanTrue)));
    // 6 is the greatest length this string may reach; "abc" uses 3 of it.
    Ref<VylMutableStringRef> limited(VylStringCreateMutable(nullptr, 6));
    ASSERT_TRUE(VylStringAppendFormat(limited.get(), VYLSTR("%s"), "abc"));
    EXPECT_FALSE(VylStringAppendFormat(limited.get(), VYLSTR("%04d"), 5));  // 7 units: over the limit
    // Appending is all or nothing: the string is not filled up to its limit with the part that
    // would have fitted, which would give "abc000".
    EXPECT_EQ(take(VylStringCreateCopy(nullptr, limited.get())), "abc");
    EXPECT_EQ(take(VylStringCreateCopy(nullptr, s.get())), "keep");
}

// A short line needs no allocation but the string's own buffer; every failure leaves the
// string unchanged and nothing behind.
TEST_F(FormatTest, AppendFormatUnderAllocationFailures) {
    std::string big(2000, 'z');
    for (const char *payload : {"small", big.c_str()}) {
        long made = korvane_test::sweepAllocationFailures([&](auto fired) {
            // Made inside the sweep, so its allocations are among those that fail and count
            // towards the total checked at the end.
            Ref<VylMutableStringRef> s(VylStringCreateMutableCopy(nullptr, 0, VYLSTR("x")));
            if (!s) {  // the string and its first buffer come first
                EXPECT_TRUE(fired());
                return;
            }
            const bool ok = VylStringAppendFormat(s.get(), VYLSTR("%s|%@|%d"), payload, VYLSTR("k"), 3);
            // Read before the copy below, which makes a string of its own and could otherwise blur
            // which call the failure belongs to.
            const bool failed = fired();
            const std::string now = take(VylStringCreateCopy(nullptr, s.get()));
            if (failed) {
                EXPECT_FALSE(ok);
                // A failed append must leave the old text whole, even when the failure comes after
                // part of the line has been formatted.
                EXPECT_EQ(now, "x");
            } else {
                EXPECT_TRUE(ok);
                EXPECT_EQ(now, "x" + std::string(payload) + "|k|3");
            }
        });
        // A short line costs nothing beyond the string and its buffer; a long one also its text.
        if (payload == big.c_str())
            EXPECT_GE(made, 3);
        else
            EXPECT_EQ(made, 2);
    }
}

}  // namespace
