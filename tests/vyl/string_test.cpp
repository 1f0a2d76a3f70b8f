// Strings: creation and validation, lengths, C string access, mutable strings.
#include <string>

#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Checks strings from creation to growth: which bytes each encoding accepts, how lengths and
// buffer sizes are counted, and how the text is read back. Three kinds of string run through the
// tests: immutable ones from the heap, constants and mutable ones. They compare and hash alike
// when their text is the same, but only mutable ones take appends, and those give no pointer from
// VylStringGetCStringPtr. Two units matter throughout: lengths count UTF-16 units, while buffers
// and hashes work on bytes.
class StringTest : public korvane_test::LeakCheckTest {};

TEST_F(StringTest, CreateValidatesTheEncoding) {
    struct Case {
        const char *bytes;
        // Whether creation should succeed when the same bytes are declared as UTF-8 and as ASCII.
        bool utf8, ascii;
    } cases[] = {
        {"", true, true},
        {"plain", true, true},
        {"caf\xC3\xA9", true, false},
        {"\xE2\x82\xAC", true, false},          // euro sign
        {"\xF0\x9F\x98\x80", true, false},      // emoji
        {"\xC3", false, false},                 // truncated
        {"\x80", false, false},                 // lone continuation
        {"\xC0\xAF", false, false},             // overlong
        {"\xE0\x80\xAF", false, false},         // overlong
        {"\xED\xA0\x80", false, false},         // surrogate
        {"\xF4\x90\x80\x80", false, false},     // above U+10FFFF
        {"\xFF", false, false},
        {"ok\xE2\x82", false, false},
    };
    for (const Case &c : cases) {
        VylStringRef u = VylStringCreateWithCString(nullptr, c.bytes, kVylStringEncodingUTF8);
        VylStringRef a = VylStringCreateWithCString(nullptr, c.bytes, kVylStringEncodingASCII);
        EXPECT_EQ(u != nullptr, c.utf8) << c.bytes;
        EXPECT_EQ(a != nullptr, c.ascii) << c.bytes;
        if (u) { EXPECT_EQ(text(u), c.bytes); }
        if (u) VylRelease(u);
        if (a) VylRelease(a);
    }
    EXPECT_EQ(VylStringCreateWithCString(nullptr, nullptr, kVylStringEncodingUTF8), nullptr);
    // An encoding the library doesn't know is refused even for plain text.
    EXPECT_EQ(VylStringCreateWithCString(nullptr, "x", 0x1234), nullptr);
    // The count limits what is read, so only the first 3 of the 6 bytes are taken.
    Ref<VylStringRef> fromBytes(VylStringCreateWithBytes(nullptr, "abcdef", 3, kVylStringEncodingUTF8));
    EXPECT_EQ(text(fromBytes.get()), "abc");
    EXPECT_EQ(VylStringCreateWithBytes(nullptr, "\xC3", 1, kVylStringEncodingUTF8), nullptr);
    EXPECT_EQ(VylStringCreateWithBytes(nullptr, nullptr, 2, kVylStringEncodingUTF8), nullptr);
}

TEST_F(StringTest, LengthCountsUTF16Units) {
    struct Case {
        const char *bytes;
        // Neither bytes nor characters: the euro sign is 3 bytes but 1 unit, and the emoji is 4
        // bytes and a surrogate pair, so "a", emoji, "z" gives 1 + 2 + 1 = 4.
        VylIndex units;
    } cases[] = {{"", 0}, {"abc", 3}, {"caf\xC3\xA9", 4}, {"\xE2\x82\xAC", 1}, {"a\xF0\x9F\x98\x80z", 4}};
    for (const Case &c : cases) {
        Ref<VylStringRef> s(str(c.bytes));
        EXPECT_EQ(VylStringGetLength(s.get()), c.units) << c.bytes;
    }
    EXPECT_EQ(VylStringGetLength(nullptr), 0);
    EXPECT_EQ(VylStringGetLength(VYLSTR("constant")), 8);
}

TEST_F(StringTest, MaximumSizeForEncoding) {
    EXPECT_EQ(VylStringGetMaximumSizeForEncoding(0, kVylStringEncodingUTF8), 0);
    // Three bytes per UTF-16 unit plus the NUL: 1 gives 4 and 10 gives 31. Three are enough, as a
    // surrogate pair needs 4 bytes for its 2 units. A length of 0 gives 0, without room for a NUL.
    EXPECT_EQ(VylStringGetMaximumSizeForEncoding(1, kVylStringEncodingUTF8), 4);
    EXPECT_EQ(VylStringGetMaximumSizeForEncoding(10, kVylStringEncodingUTF8), 31);
    EXPECT_EQ(VylStringGetMaximumSizeForEncoding(0, kVylStringEncodingASCII), 0);
    EXPECT_EQ(VylStringGetMaximumSizeForEncoding(10, kVylStringEncodingASCII), 11);
    EXPECT_EQ(VylStringGetMaximumSizeForEncoding(-1, kVylStringEncodingUTF8), 0);
    // Three times this length no longer fits the index type, so the call reports kVylNotFound
    // instead of a wrapped size.
    EXPECT_EQ(VylStringGetMaximumSizeForEncoding(INTPTR_MAX / 2, kVylStringEncodingUTF8), kVylNotFound);
}

TEST_F(StringTest, GetCStringFitRule) {
    Ref<VylStringRef> s(str("hello"));
    char buffer[8];
    // The filler shows whether a refused call has written to the buffer.
    memset(buffer, '#', sizeof buffer);
    EXPECT_FALSE(VylStringGetCString(s.get(), buffer, 5, kVylStringEncodingUTF8)); // length: no room for the NUL
    EXPECT_EQ(buffer[0], '#');                                                // untouched
    EXPECT_TRUE(VylStringGetCString(s.get(), buffer, 6, kVylStringEncodingUTF8));  // length + 1 fits
    EXPECT_STREQ(buffer, "hello");
    EXPECT_FALSE(VylStringGetCString(s.get(), nullptr, 6, kVylStringEncodingUTF8));
    EXPECT_FALSE(VylStringGetCString(s.get(), buffer, 0, kVylStringEncodingUTF8));
    Ref<VylStringRef> accented(str("\xC3\xA9t\xC3\xA9"));
    // The size is not the reason here: the text needs 5 bytes and a NUL, but its accented letters
    // have no ASCII form.
    EXPECT_FALSE(VylStringGetCString(accented.get(), buffer, 8, kVylStringEncodingASCII));
    EXPECT_TRUE(VylStringGetCString(accented.get(), buffer, 8, kVylStringEncodingUTF8));
    EXPECT_STREQ(buffer, "\xC3\xA9t\xC3\xA9");
    // Even an empty string needs one byte, for the NUL.
    EXPECT_TRUE(VylStringGetCString(VYLSTR(""), buffer, 1, kVylStringEncodingUTF8));
    EXPECT_STREQ(buffer, "");
}

TEST_F(StringTest, GetCStringPtr) {
    Ref<VylStringRef> s(str("abc"));
    Ref<VylStringRef> accented(str("\xC3\xA9"));
    EXPECT_STREQ(VylStringGetCStringPtr(s.get(), kVylStringEncodingUTF8), "abc");
    EXPECT_STREQ(VylStringGetCStringPtr(s.get(), kVylStringEncodingASCII), "abc");
    EXPECT_STREQ(VylStringGetCStringPtr(accented.get(), kVylStringEncodingUTF8), "\xC3\xA9");
    // The pointer is to the stored bytes, so it is given for ASCII only when the text is pure
    // ASCII.
    EXPECT_EQ(VylStringGetCStringPtr(accented.get(), kVylStringEncodingASCII), nullptr);
    EXPECT_STREQ(VylStringGetCStringPtr(key::DriverID, kVylStringEncodingUTF8), "DriverID");
    Ref<VylMutableStringRef> m(VylStringCreateMutableCopy(nullptr, 0, s.get()));
    EXPECT_EQ(VylStringGetCStringPtr(m.get(), kVylStringEncodingUTF8), nullptr); // deliberately none
    // Mutable text has to be copied out instead; 4 bytes are just enough for "abc" and its NUL.
    char buffer[4];
    EXPECT_TRUE(VylStringGetCString(m.get(), buffer, 4, kVylStringEncodingUTF8));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(VylStringGetCStringPtr(nullptr, kVylStringEncodingUTF8), nullptr);
}

TEST_F(StringTest, MutableStrings) {
    Ref<VylMutableStringRef> m(VylStringCreateMutable(nullptr, 0));
    EXPECT_EQ(text(m.get()), "");
    EXPECT_TRUE(VylStringAppend(m.get(), VYLSTR("ab")));
    EXPECT_TRUE(VylStringAppendCString(m.get(), "c\xC3\xA9", kVylStringEncodingUTF8));
    // The bytes must be valid in the encoding named by the caller. This refusal and the next add
    // nothing, as the full text below shows.
    EXPECT_FALSE(VylStringAppendCString(m.get(), "\xC3\xA9", kVylStringEncodingASCII));
    EXPECT_FALSE(VylStringAppendCString(m.get(), "\xFF", kVylStringEncodingUTF8));
    // Source and target are the same string, whose buffer may move as it grows; the text must
    // still be added exactly once.
    EXPECT_TRUE(VylStringAppend(m.get(), m.get())); // appending itself
    // The literal is split because a hex escape takes in every hex digit that follows, and a, b
    // and c are hex digits.
    EXPECT_EQ(text(m.get()), "abc\xC3\xA9" "abc\xC3\xA9");
    EXPECT_EQ(VylStringGetLength(m.get()), 8);
    std::string expected = text(m.get());
    // These 2000 bytes make the buffer grow well past its start; expected is built alongside to
    // catch text lost on the way.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(VylStringAppendCString(m.get(), "0123456789", kVylStringEncodingUTF8));
        expected += "0123456789";
    }
    EXPECT_EQ(text(m.get()), expected);
    // Immutable strings refuse appends.
    Ref<VylStringRef> fixed(str("x"));
    // The casts get past the compiler, so the append has to find out for itself that the string
    // can't change. For the constant it must do so before any write.
    EXPECT_FALSE(VylStringAppend(const_cast<VylMutableStringRef>(fixed.get()), VYLSTR("y")));
    EXPECT_FALSE(VylStringAppend(reinterpret_cast<VylMutableStringRef>(const_cast<void *>(
                                     static_cast<const void *>(VYLSTR("k")))),
                                 VYLSTR("y")));
    EXPECT_EQ(text(fixed.get()), "x");
}

TEST_F(StringTest, MutableMaximumLength) {
    Ref<VylMutableStringRef> m(VylStringCreateMutable(nullptr, 4));
    EXPECT_TRUE(VylStringAppendCString(m.get(), "abc", kVylStringEncodingUTF8));
    // 3 + 2 would exceed the limit of 4, and the append is refused whole rather than cut; the
    // single "d" then fills it exactly.
    EXPECT_FALSE(VylStringAppendCString(m.get(), "de", kVylStringEncodingUTF8));
    EXPECT_TRUE(VylStringAppendCString(m.get(), "d", kVylStringEncodingUTF8));
    EXPECT_EQ(text(m.get()), "abcd");
}

TEST_F(StringTest, CopiesAndEquality) {
    Ref<VylStringRef> a(str("DriverID"));
    EXPECT_TRUE(VylEqual(a.get(), key::DriverID));
    EXPECT_EQ(VylHash(a.get()), VylHash(key::DriverID));
    EXPECT_EQ(VylHash(a.get()), vylHashBytes("DriverID", 8));
    Ref<VylMutableStringRef> m(VylStringCreateMutableCopy(nullptr, 0, a.get()));
    EXPECT_TRUE(VylEqual(m.get(), a.get()));
    EXPECT_EQ(VylHash(m.get()), VylHash(a.get()));
    VylStringAppendCString(m.get(), "x", kVylStringEncodingUTF8);
    EXPECT_FALSE(VylEqual(m.get(), a.get()));
    // The hash was already asked for before the append, so a stale value would show here.
    EXPECT_EQ(VylHash(m.get()), vylHashBytes("DriverIDx", 9));
    VylStringRef same = VylStringCreateCopy(nullptr, a.get());
    EXPECT_EQ(same, a.get()); // immutable: the copy is the string itself
    // The copy added a reference to a, which needs its own release.
    VylRelease(same);
    // A mutable source could change later, so its copy is a new string, and being immutable it
    // offers a C string pointer again.
    Ref<VylStringRef> frozen(VylStringCreateCopy(nullptr, m.get()));
    EXPECT_NE(frozen.get(), static_cast<VylStringRef>(m.get()));
    EXPECT_EQ(text(frozen.get()), "DriverIDx");
    EXPECT_NE(VylStringGetCStringPtr(frozen.get(), kVylStringEncodingUTF8), nullptr);
    // Comparison is case-sensitive.
    EXPECT_FALSE(VylEqual(a.get(), VYLSTR("DriverId")));
    EXPECT_FALSE(VylEqual(a.get(), nullptr));
    EXPECT_TRUE(VylEqual(nullptr, nullptr));
}

TEST_F(StringTest, AllocationFailuresOfMutableGrowth) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        VylMutableStringRef m = VylStringCreateMutableCopy(nullptr, 0, VYLSTR("seed"));
        // If the creation failed, m is null and the append is skipped.
        bool appended = m && VylStringAppendCString(m, "-and-more-text-to-grow-the-buffer-past-its-start",
                                                    kVylStringEncodingUTF8);
        if (fired()) {
            if (m) { EXPECT_EQ(text(m), "seed"); } // a failed append leaves the text as it was
        } else {
            // No allocation failed in this run, so both steps must have worked.
            EXPECT_TRUE(appended);
            EXPECT_EQ(text(m), "seed-and-more-text-to-grow-the-buffer-past-its-start");
        }
        if (m) VylRelease(m);
    });
}

// The UTF-8 bytes of any string: immutable, constant and mutable ones, each the string's own.
TEST_F(StringTest, UTF8BytesOfEveryString) {
    VylIndex length = -1;
    Ref<VylStringRef> plain(str("caf\xc3\xa9"));
    // Comparing the pointers, not the text, shows that both calls give the same stored bytes and
    // no copy.
    EXPECT_EQ(VylStringGetUTF8Bytes(plain.get(), &length), VylStringGetCStringPtr(plain.get(), kVylStringEncodingUTF8));
    // Bytes, not UTF-16 units: the accented letter takes two, so 3 + 2 = 5 where the length in
    // units is 4.
    EXPECT_EQ(length, 5);
    EXPECT_STREQ(VylStringGetUTF8Bytes(VYLSTR("DriverID"), &length), "DriverID");
    EXPECT_EQ(length, 8);

    Ref<VylMutableStringRef> grown(VylStringCreateMutable(nullptr, 0));
    EXPECT_STREQ(VylStringGetUTF8Bytes(grown.get(), &length), "");
    EXPECT_EQ(length, 0);
    ASSERT_TRUE(VylStringAppendCString(grown.get(), "\xe2\x82\xac and more", kVylStringEncodingUTF8));
    EXPECT_EQ(VylStringGetCStringPtr(grown.get(), kVylStringEncodingUTF8), nullptr);  // no pointer for mutable text
    EXPECT_STREQ(VylStringGetUTF8Bytes(grown.get(), &length), "\xe2\x82\xac and more");
    // 3 bytes for the euro sign and 9 for " and more".
    EXPECT_EQ(length, 12);
    EXPECT_STREQ(VylStringGetUTF8Bytes(grown.get(), nullptr), "\xe2\x82\xac and more");

    EXPECT_EQ(VylStringGetUTF8Bytes(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0);
    Ref<VylNumberRef> number(i64(3));
    // Set back to -1, since the call before left 0 and a length that wasn't written would go
    // unnoticed.
    length = -1;
    // A number passed off as a string gives null and length 0, as null does.
    EXPECT_EQ(VylStringGetUTF8Bytes(reinterpret_cast<VylStringRef>(number.get()), &length), nullptr);
    EXPECT_EQ(length, 0);
}

}  // namespace
