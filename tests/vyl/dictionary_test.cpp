// Dictionaries: insert/replace semantics, key matching, large dictionaries, copies, failures.
#include <string>
#include <vector>

#include "foundation/values/keys.h"
#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

class DictionaryTest : public korvane_test::LeakCheckTest {};

// An 8-entry record keyed by constant strings.
VylMutableDictionaryRef makeRecord() {
    VylMutableDictionaryRef d = VylDictionaryCreateMutable(nullptr, 0);
    const VylStringRef keys[] = {korvane::key::DriverID,    korvane::key::DriverName, korvane::key::ChannelName,
                                 korvane::key::UnitLabel,   korvane::key::Format,     korvane::key::Unit,
                                 korvane::key::RawElements, korvane::key::StateName};
    for (int i = 0; i < 8; ++i) {
        Own<VylNumberRef> n(i64(i * 10));
        VylDictionarySetValue(d, keys[i], n);
    }
    return d;
}

int64_t intValue(const void *v) {
    int64_t out = -1;
    if (VylGetTypeID(v) != kVylTypeIDNumber || !VylNumberGetValue(static_cast<VylNumberRef>(v), kVylNumberSInt64Type, &out))
        return -999;
    return out;
}

TEST_F(DictionaryTest, SetReplacesAddKeepsTheFirstValue) {
    Own<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    Own<VylNumberRef> one(i64(1)), two(i64(2)), three(i64(3));
    EXPECT_TRUE(VylDictionaryAddValue(d, VYLSTR("k"), one));
    EXPECT_TRUE(VylDictionaryAddValue(d, VYLSTR("k"), two)); // present: stays, still true
    EXPECT_EQ(VylDictionaryGetValue(d, VYLSTR("k")), one.get());
    EXPECT_TRUE(VylDictionarySetValue(d, VYLSTR("k"), three));
    EXPECT_EQ(VylDictionaryGetValue(d, VYLSTR("k")), three.get());
    EXPECT_EQ(VylDictionaryGetCount(d), 1);
    EXPECT_EQ(VylGetRetainCount(one), 1);   // released when replaced
    EXPECT_EQ(VylGetRetainCount(two), 1);   // never taken
    EXPECT_EQ(VylGetRetainCount(three), 2); // held
    EXPECT_TRUE(VylDictionarySetValue(d, VYLSTR("k"), three)); // replacing with itself
    EXPECT_EQ(VylGetRetainCount(three), 2);
    EXPECT_FALSE(VylDictionarySetValue(d, nullptr, one));
    EXPECT_FALSE(VylDictionarySetValue(d, VYLSTR("k"), nullptr));
    EXPECT_FALSE(VylDictionaryAddValue(nullptr, VYLSTR("k"), one));
}

TEST_F(DictionaryTest, EqualKeysFindEachOther) {
    Own<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    Own<VylStringRef> made(str("DriverID"));
    VylDictionarySetValue(d, made, kVylBooleanTrue);
    EXPECT_EQ(VylDictionaryGetValue(d, korvane::key::DriverID), kVylBooleanTrue);
    EXPECT_EQ(VylDictionaryGetValue(d, VYLSTR("DriverID")), kVylBooleanTrue);
    Own<VylMutableStringRef> m(VylStringCreateMutableCopy(nullptr, 0, VYLSTR("Driver")));
    VylStringAppendCString(m, "ID", kVylStringEncodingUTF8);
    EXPECT_TRUE(VylDictionaryContainsKey(d, m));
    EXPECT_FALSE(VylDictionaryContainsKey(d, VYLSTR("DriverId")));
    EXPECT_TRUE(VylDictionarySetValue(d, korvane::key::DriverID, kVylBooleanFalse));
    EXPECT_EQ(VylDictionaryGetCount(d), 1);
    EXPECT_EQ(VylDictionaryGetValue(d, made), kVylBooleanFalse);
}

TEST_F(DictionaryTest, NumbersAsKeys) {
    Own<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    Own<VylNumberRef> five(i32(5)), fiveDouble(f64(5.0)), fiveLong(i64(5)), half(f64(5.5));
    VylDictionarySetValue(d, five, VYLSTR("five"));
    VylDictionarySetValue(d, half, VYLSTR("half"));
    EXPECT_EQ(take(VylCopyDescription(VylDictionaryGetValue(d, fiveDouble))), "five");
    EXPECT_EQ(take(VylCopyDescription(VylDictionaryGetValue(d, fiveLong))), "five");
    Own<VylNumberRef> otherHalf(f64(5.5));
    EXPECT_EQ(take(VylCopyDescription(VylDictionaryGetValue(d, otherHalf))), "half");
    EXPECT_EQ(VylDictionaryGetValue(d, VYLSTR("5")), nullptr);
}

TEST_F(DictionaryTest, ThousandsOfKeys) {
    Own<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        Own<VylStringRef> key(VylStringCreateWithFormat(nullptr, VYLSTR("key-%d"), i));
        Own<VylNumberRef> value(i64(i));
        ASSERT_TRUE(VylDictionarySetValue(d, key, value));
    }
    EXPECT_EQ(VylDictionaryGetCount(d), n);
    for (int i = 0; i < n; i += 2) {
        Own<VylStringRef> key(VylStringCreateWithFormat(nullptr, VYLSTR("key-%d"), i));
        VylDictionaryRemoveValue(d, key);
    }
    EXPECT_EQ(VylDictionaryGetCount(d), n / 2);
    for (int i = 0; i < n; ++i) {
        char key[32];
        snprintf(key, sizeof key, "key-%d", i);
        Own<VylStringRef> k(str(key));
        if (i % 2) EXPECT_EQ(intValue(VylDictionaryGetValue(d, k)), i) << key;
        else EXPECT_FALSE(VylDictionaryContainsKey(d, k)) << key;
    }
    // Numbers as keys in a large dictionary.
    Own<VylMutableDictionaryRef> byNumber(VylDictionaryCreateMutable(nullptr, 0));
    for (int i = 0; i < 1000; ++i) {
        Own<VylNumberRef> key(i64(i));
        Own<VylNumberRef> value(i64(i * 2));
        VylDictionaryAddValue(byNumber, key, value);
    }
    for (int i = 0; i < 1000; ++i) {
        Own<VylNumberRef> key(f64(i));
        EXPECT_EQ(intValue(VylDictionaryGetValue(byNumber, key)), i * 2);
    }
    // A copy of a large dictionary holds the same pairs.
    Own<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, byNumber));
    EXPECT_TRUE(VylEqual(copy, byNumber));
    Own<VylNumberRef> k999(i64(999));
    EXPECT_EQ(intValue(VylDictionaryGetValue(copy, k999)), 1998);
}

TEST_F(DictionaryTest, ImmutableDictionariesRefuseChanges) {
    Own<VylNumberRef> one(i64(1)), two(i64(2));
    const void *keys[] = {VYLSTR("a"), VYLSTR("b"), VYLSTR("a")};
    const void *values[] = {one.get(), two.get(), two.get()};
    Own<VylDictionaryRef> d(VylDictionaryCreate(nullptr, keys, values, 3));
    EXPECT_EQ(VylDictionaryGetCount(d), 2);                      // a repeated key keeps the last value
    EXPECT_EQ(VylDictionaryGetValue(d, VYLSTR("a")), two.get());
    auto *asMutable = const_cast<VylMutableDictionaryRef>(d.get());
    EXPECT_FALSE(VylDictionarySetValue(asMutable, VYLSTR("c"), one));
    EXPECT_FALSE(VylDictionaryAddValue(asMutable, VYLSTR("c"), one));
    VylDictionaryRemoveValue(asMutable, VYLSTR("a"));
    VylDictionaryRemoveAllValues(asMutable);
    EXPECT_EQ(VylDictionaryGetCount(d), 2);
    const void *badKeys[] = {VYLSTR("a"), nullptr};
    EXPECT_EQ(VylDictionaryCreate(nullptr, badKeys, values, 2), nullptr);
    EXPECT_EQ(VylDictionaryCreate(nullptr, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(VylDictionaryGetValue(reinterpret_cast<VylDictionaryRef>(one.get()), VYLSTR("a")), nullptr);
    EXPECT_EQ(VylDictionaryGetCount(nullptr), 0);
}

TEST_F(DictionaryTest, MutableCopyIsOneAllocationAndShallow) {
    Own<VylMutableDictionaryRef> record(makeRecord());
    const void *value = VylDictionaryGetValue(record, korvane::key::Format);
    VylIndex held = VylGetRetainCount(value);
    Own<VylNumberRef> other(i64(-1));
    int64_t before = VylRuntimeGetLiveAllocationCount();
    VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopy(nullptr, 0, record);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1);
    EXPECT_EQ(VylGetRetainCount(value), held + 1);
    EXPECT_EQ(VylDictionaryGetValue(copy, korvane::key::Format), value); // same values
    EXPECT_TRUE(VylEqual(copy, record));
    // The copy changes alone.
    EXPECT_TRUE(VylDictionarySetValue(copy, korvane::key::Format, other));
    EXPECT_TRUE(VylDictionarySetValue(copy, korvane::key::BucketHits, other));
    EXPECT_EQ(VylDictionaryGetValue(record, korvane::key::Format), value);
    EXPECT_FALSE(VylDictionaryContainsKey(record, korvane::key::BucketHits));
    EXPECT_FALSE(VylEqual(copy, record));
    VylRelease(copy);
    EXPECT_EQ(VylGetRetainCount(value), held);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before);
    EXPECT_EQ(VylDictionaryCreateMutableCopy(nullptr, 0, nullptr), nullptr);
}

TEST_F(DictionaryTest, ApplyFunctionVisitsInStorageOrder) {
    Own<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    const char *names[] = {"z", "a", "m", "b"};
    for (const char *name : names) {
        Own<VylStringRef> k(str(name));
        VylDictionarySetValue(d, k, k);
    }
    VylDictionaryRemoveValue(d, VYLSTR("a"));
    std::string seen;
    VylDictionaryApplyFunction(
        d, [](const void *key, const void *value, void *context) {
            EXPECT_EQ(key, value);
            *static_cast<std::string *>(context) += text(static_cast<VylStringRef>(key));
        },
        &seen);
    EXPECT_EQ(seen, "zmb");
    const void *keys[3] = {};
    const void *values[3] = {};
    VylDictionaryGetKeysAndValues(d, keys, nullptr);
    VylDictionaryGetKeysAndValues(d, nullptr, values);
    EXPECT_EQ(text(static_cast<VylStringRef>(keys[2])), "b");
    EXPECT_EQ(values[1], keys[1]);
    VylDictionaryRemoveAllValues(d);
    EXPECT_EQ(VylDictionaryGetCount(d), 0);
    EXPECT_TRUE(VylDictionarySetValue(d, VYLSTR("again"), kVylBooleanTrue));
    EXPECT_EQ(VylDictionaryGetCount(d), 1);
}

TEST_F(DictionaryTest, ContentEquality) {
    Own<VylMutableDictionaryRef> a(makeRecord());
    Own<VylMutableDictionaryRef> b(VylDictionaryCreateMutable(nullptr, 0));
    // Same pairs, other order and other (equal) objects.
    const void *keys[8];
    const void *values[8];
    VylDictionaryGetKeysAndValues(a, keys, values);
    for (int i = 7; i >= 0; --i) {
        Own<VylStringRef> k(str(text(static_cast<VylStringRef>(keys[i])).c_str()));
        ASSERT_NE(k.get(), keys[i]);
        Own<VylNumberRef> v(i64(intValue(values[i])));
        VylDictionarySetValue(b, k, v);
    }
    EXPECT_TRUE(VylEqual(a, b));
    Own<VylNumberRef> changed(i64(12345));
    VylDictionarySetValue(b, korvane::key::Unit, changed);
    EXPECT_FALSE(VylEqual(a, b));
}

TEST_F(DictionaryTest, AllocationFailuresOfMutableCopy) {
    Own<VylMutableDictionaryRef> small(makeRecord());
    Own<VylMutableDictionaryRef> large(VylDictionaryCreateMutable(nullptr, 0));
    for (int i = 0; i < 40; ++i) {
        Own<VylNumberRef> k(i64(i));
        VylDictionarySetValue(large, k, k);
    }
    for (VylMutableDictionaryRef source : {small.get(), large.get()}) {
        korvane_test::sweepAllocationFailures([&](auto fired) {
            VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopy(nullptr, 0, source);
            if (fired()) {
                EXPECT_EQ(copy, nullptr);
            } else {
                EXPECT_TRUE(VylEqual(copy, source));
            }
            if (copy) VylRelease(copy);
        });
    }
}

TEST_F(DictionaryTest, AllocationFailuresWhileGrowing) {
    // Growing from 0 to 40 entries crosses the inline block, several regrowths and the index.
    korvane_test::sweepAllocationFailures([](auto fired) {
        VylMutableDictionaryRef d = VylDictionaryCreateMutable(nullptr, 0);
        int added = 0;
        bool refused = false;
        for (int i = 0; d && i < 40; ++i) {
            Own<VylStringRef> k(VylStringCreateWithFormat(nullptr, VYLSTR("k%d"), i));
            if (!k || !VylDictionarySetValue(d, k, kVylBooleanTrue)) {
                refused = true;
                break;
            }
            ++added;
        }
        bool failed = fired();
        if (d) {
            EXPECT_EQ(VylDictionaryGetCount(d), added); // a refused insert leaves the dictionary as it was
            for (int i = 0; i < added; ++i) {
                Own<VylStringRef> k(VylStringCreateWithFormat(nullptr, VYLSTR("k%d"), i));
                EXPECT_EQ(VylDictionaryGetValue(d, k), kVylBooleanTrue);
            }
            VylRelease(d);
        }
        EXPECT_EQ(refused || !d, failed);
    });
}

}  // namespace
