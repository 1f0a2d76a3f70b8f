// Dictionaries: insert/replace semantics, key matching, large dictionaries, copies, failures.
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vyl_test_util.h"

using namespace vyl_test;

namespace {

// Exercises dictionaries from single inserts up to thousands of keys, and above all the mutable
// copies that borrow entries from their source. Most tests start from makeRecord, whose values
// give away their storage place, and read the results back through intValue or numbersOf.
// Ownership is checked from outside, by retain counts and by the number of live allocations before
// and after. Where an order of release matters, objects are held as raw pointers and released by
// hand, otherwise a Ref holds them. The failure sweeps check that a refused call hands back
// nothing or leaves its dictionary unchanged.
class DictionaryTest : public korvane_test::LeakCheckTest {};

// An 8-entry record keyed by constant strings.
VylMutableDictionaryRef makeRecord() {
    // Entry i holds the number i * 10, so a value tells its place: Format is entry 4 and holds 40,
    // StateName is entry 7 and holds 70. Later tests spell out these numbers, so a change to the
    // key order or the count breaks them. The caller owns the returned reference.
    VylMutableDictionaryRef d = VylDictionaryCreateMutable(nullptr, 0);
    const VylStringRef keys[] = {key::DriverID,    key::DriverName, key::ChannelName,
                                 key::UnitLabel,   key::Format,     key::Unit,
                                 key::RawElements, key::StateName};
    for (int i = 0; i < 8; ++i) {
        // The Ref gives up its reference at the end of the pass, which leaves the dictionary as
        // the holder of the number. Tests that expect a dropped value to be freed at once depend
        // on this.
        Ref<VylNumberRef> n(i64(i * 10));
        VylDictionarySetValue(d, keys[i], n.get());
    }
    return d;
}

// Reads a value as a 64-bit integer, with -999 standing for another type or a failed conversion.
// The tests store no -999 themselves, so it cannot be mistaken for a stored number.
int64_t intValue(const void *v) {
    int64_t out = -1;
    if (VylGetTypeID(v) != kVylTypeIDNumber || !VylNumberGetValue(static_cast<VylNumberRef>(v), kVylNumberSInt64Type, &out))
        return -999;
    return out;
}

TEST_F(DictionaryTest, SetReplacesAddKeepsTheFirstValue) {
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    Ref<VylNumberRef> one(i64(1)), two(i64(2)), three(i64(3));
    // The three values are separate objects, so the pointer comparisons below show which one the
    // dictionary holds, and the retain counts show which ones it has taken or let go.
    EXPECT_TRUE(VylDictionaryAddValue(d.get(), VYLSTR("k"), one.get()));
    EXPECT_TRUE(VylDictionaryAddValue(d.get(), VYLSTR("k"), two.get())); // present: stays, still true
    EXPECT_EQ(VylDictionaryGetValue(d.get(), VYLSTR("k")), one.get());
    EXPECT_TRUE(VylDictionarySetValue(d.get(), VYLSTR("k"), three.get()));
    EXPECT_EQ(VylDictionaryGetValue(d.get(), VYLSTR("k")), three.get());
    EXPECT_EQ(VylDictionaryGetCount(d.get()), 1);
    EXPECT_EQ(VylGetRetainCount(one.get()), 1);   // released when replaced
    EXPECT_EQ(VylGetRetainCount(two.get()), 1);   // never taken
    EXPECT_EQ(VylGetRetainCount(three.get()), 2); // held
    // The count must stay at 2, one for the test's Ref and one for the dictionary. A replace that
    // forgot to release the old value would leave 3, and one that forgot to retain the new value
    // would leave 1.
    EXPECT_TRUE(VylDictionarySetValue(d.get(), VYLSTR("k"), three.get())); // replacing with itself
    EXPECT_EQ(VylGetRetainCount(three.get()), 2);
    // A null key, a null value and a null dictionary are each refused with false.
    EXPECT_FALSE(VylDictionarySetValue(d.get(), nullptr, one.get()));
    EXPECT_FALSE(VylDictionarySetValue(d.get(), VYLSTR("k"), nullptr));
    EXPECT_FALSE(VylDictionaryAddValue(nullptr, VYLSTR("k"), one.get()));
}

// A taken value's reference goes to the dictionary when it is stored (inserted, replacing, or
// replacing a borrowed entry of a copy) and stays the caller's when it is refused.
TEST_F(DictionaryTest, SetTakenValueTakesTheCallersReference) {
    // The targets cover an owner of its entries, a copy that borrows from it, an immutable
    // dictionary and null. The copy has to be made before the cases run, so that its entries are
    // still the borrowed ones.
    Ref<VylMutableDictionaryRef> d(makeRecord());
    Ref<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, d.get()));
    Ref<VylDictionaryRef> fixed(VylDictionaryCreate(nullptr, nullptr, nullptr, 0));
    struct Case {
        VylMutableDictionaryRef into;
        VylStringRef key;
        bool stored;
    };
    // For both d and its copy there is one key that is already present and one that is new, since
    // replacing and inserting hand over the reference by different steps.
    const Case cases[] = {{d.get(), VYLSTR("new"), true},     {d.get(), key::Unit, true},
                          {copy.get(), key::Format, true},    {copy.get(), VYLSTR("new"), true},
                          {const_cast<VylMutableDictionaryRef>(fixed.get()), VYLSTR("new"), false},
                          {nullptr, VYLSTR("new"), false}};
    for (const Case &c : cases) {
        VylNumberRef value = i64(77);
        EXPECT_EQ(VylDictionarySetTakenValue(c.into, c.key, value), c.stored);
        // The count is 1 whether the value was stored or refused, but the owner differs. After a
        // store the dictionary holds that one reference, and after a refusal it is still the
        // test's. Storing with an extra retain would show as 2.
        EXPECT_EQ(VylGetRetainCount(value), 1);
        if (!c.stored) {
            // Released on refusal alone. Doing the same after a store would take away the
            // reference the dictionary now relies on.
            VylRelease(value);
            continue;
        }
        EXPECT_EQ(VylDictionaryGetValue(c.into, c.key), value);
    }
    EXPECT_EQ(intValue(VylDictionaryGetValue(d.get(), key::Format)), 40);  // the copy's change is its own
    EXPECT_FALSE(VylDictionarySetTakenValue(d.get(), VYLSTR("k"), nullptr));
}

TEST_F(DictionaryTest, EqualKeysFindEachOther) {
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    // A string built at run time is another object than the constant key, so the lookups below
    // succeed by content and not by address.
    Ref<VylStringRef> made(str("DriverID"));
    VylDictionarySetValue(d.get(), made.get(), kVylBooleanTrue);
    EXPECT_EQ(VylDictionaryGetValue(d.get(), key::DriverID), kVylBooleanTrue);
    EXPECT_EQ(VylDictionaryGetValue(d.get(), VYLSTR("DriverID")), kVylBooleanTrue);
    // A mutable string put together from two parts also finds the entry, since its content at the
    // time of the lookup is what counts.
    Ref<VylMutableStringRef> m(VylStringCreateMutableCopy(nullptr, 0, VYLSTR("Driver")));
    VylStringAppendCString(m.get(), "ID", kVylStringEncodingUTF8);
    EXPECT_TRUE(VylDictionaryContainsKey(d.get(), m.get()));
    // Differs from the stored key in the case of the last letter, which is enough to make it
    // another key.
    EXPECT_FALSE(VylDictionaryContainsKey(d.get(), VYLSTR("DriverId")));
    // Setting through an equal key replaces the value of the existing entry, so the count stays at
    // 1 and the first key object finds the new value.
    EXPECT_TRUE(VylDictionarySetValue(d.get(), key::DriverID, kVylBooleanFalse));
    EXPECT_EQ(VylDictionaryGetCount(d.get()), 1);
    EXPECT_EQ(VylDictionaryGetValue(d.get(), made.get()), kVylBooleanFalse);
}

// A hint only ever speeds a lookup up: whatever it holds, the value found is the plain
// lookup's, and the hint ends where the key is (or -1).
TEST_F(DictionaryTest, HintedLookupsFindWhatPlainLookupsFind) {
    Ref<VylMutableDictionaryRef> record(makeRecord());  // RawElements is entry 6
    Ref<VylMutableDictionaryRef> large(VylDictionaryCreateMutable(nullptr, 0));
    // Inserted in order, so key-i sits at storage place i and key-39 must end with the hint 39.
    // Forty entries also take the lookup past the small record's size.
    for (int i = 0; i < 40; ++i) {
        Ref<VylStringRef> k(VylStringCreateWithFormat(nullptr, VYLSTR("key-%d"), i));
        Ref<VylNumberRef> v(i64(i));
        ASSERT_TRUE(VylDictionarySetValue(large.get(), k.get(), v.get()));
    }
    Ref<VylStringRef> madeKey(str("RawElements"));  // equal to the constant key, another object
    Ref<VylStringRef> key39(str("key-39"));
    // Each row gives a starting hint and the hint expected afterwards. In the small record
    // RawElements is found as 60 at place 6 from a missing, right, wrong, too large or negative
    // hint, and an absent key sets the hint to -1.
    struct Case {
        const char *what;
        VylDictionaryRef dictionary;
        const void *key;
        VylIndex hint;
        int64_t value;     // -1: no value
        VylIndex hintAfter;
    } cases[] = {
        {"no hint yet", record.get(), key::RawElements, -1, 60, 6},
        {"the right hint", record.get(), key::RawElements, 6, 60, 6},
        {"another key's place", record.get(), key::RawElements, 0, 60, 6},
        {"past the end", record.get(), key::RawElements, 8, 60, 6},
        {"far past the end", record.get(), key::RawElements, INT32_MAX, 60, 6},
        {"negative", record.get(), key::RawElements, -7, 60, 6},
        {"an equal key object", record.get(), madeKey.get(), 6, 60, 6},
        {"an absent key", record.get(), VYLSTR("Absent"), 3, -1, -1},
        {"an indexed dictionary", large.get(), key39.get(), 0, 39, 39},
    };
    for (const Case &c : cases) {
        // The call writes the place it found back through the pointer, so it works on a local and
        // the table row stays as it was.
        VylIndex hint = c.hint;
        const void *found = VylDictionaryGetValueWithHint(c.dictionary, c.key, &hint);
        // Compared as pointers, so the hinted lookup must give the same object as the plain one
        // and not just an equal number.
        EXPECT_EQ(found, VylDictionaryGetValue(c.dictionary, c.key)) << c.what;
        EXPECT_EQ(found ? intValue(found) : -1, c.value) << c.what;
        EXPECT_EQ(hint, c.hintAfter) << c.what;
    }
    // No hint is a plain lookup; what is no dictionary, or no key, finds nothing.
    EXPECT_EQ(intValue(VylDictionaryGetValueWithHint(record.get(), key::DriverName, nullptr)), 10);
    // Refused arguments must leave the hint alone, so it is still 2 after the three calls. An
    // absent key in a real dictionary is different: it sets the hint to -1, as the table shows.
    VylIndex hint = 2;
    EXPECT_EQ(VylDictionaryGetValueWithHint(nullptr, key::DriverName, &hint), nullptr);
    // A string passed as a dictionary compiles because of the cast, so the refusal has to come
    // from a type check at run time.
    EXPECT_EQ(VylDictionaryGetValueWithHint(reinterpret_cast<VylDictionaryRef>(VYLSTR("text")), key::DriverName, &hint), nullptr);
    EXPECT_EQ(VylDictionaryGetValueWithHint(record.get(), nullptr, &hint), nullptr);
    EXPECT_EQ(hint, 2);
    // A hint follows the key when entries move.
    hint = -1;
    EXPECT_EQ(intValue(VylDictionaryGetValueWithHint(record.get(), key::StateName, &hint)), 70);
    EXPECT_EQ(hint, 7);
    // Removing entry 0 moves the later entries down by one, so StateName goes from place 7 to 6.
    // The old hint 7 now lies past the seven remaining entries, and the lookup must still find 70
    // and correct the hint to 6.
    VylDictionaryRemoveValue(record.get(), key::DriverID);
    EXPECT_EQ(intValue(VylDictionaryGetValueWithHint(record.get(), key::StateName, &hint)), 70);
    EXPECT_EQ(hint, 6);
}

TEST_F(DictionaryTest, NumbersAsKeys) {
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    // Five is made as a 32-bit integer, a double and a 64-bit integer. They count as one key,
    // because numbers match by value whatever type they were made from.
    Ref<VylNumberRef> five(i32(5)), fiveDouble(f64(5.0)), fiveLong(i64(5)), half(f64(5.5));
    VylDictionarySetValue(d.get(), five.get(), VYLSTR("five"));
    VylDictionarySetValue(d.get(), half.get(), VYLSTR("half"));
    EXPECT_EQ(take(VylCopyDescription(VylDictionaryGetValue(d.get(), fiveDouble.get()))), "five");
    EXPECT_EQ(take(VylCopyDescription(VylDictionaryGetValue(d.get(), fiveLong.get()))), "five");
    // A second object for 5.5 shows that a fraction matches by value too and is not cut down to 5,
    // which would have found the other entry.
    Ref<VylNumberRef> otherHalf(f64(5.5));
    EXPECT_EQ(take(VylCopyDescription(VylDictionaryGetValue(d.get(), otherHalf.get()))), "half");
    // The text 5 is no match for the number 5, as keys of different kinds are not converted to
    // each other.
    EXPECT_EQ(VylDictionaryGetValue(d.get(), VYLSTR("5")), nullptr);
}

TEST_F(DictionaryTest, ThousandsOfKeys) {
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        Ref<VylStringRef> key(VylStringCreateWithFormat(nullptr, VYLSTR("key-%d"), i));
        Ref<VylNumberRef> value(i64(i));
        // Stops at the first failed insert, since the counts and lookups further down would have
        // no meaning with keys missing.
        ASSERT_TRUE(VylDictionarySetValue(d.get(), key.get(), value.get()));
    }
    EXPECT_EQ(VylDictionaryGetCount(d.get()), n);
    // Takes out the even keys, 1500 of the 3000. Lookups for the odd keys then have to work
    // although many entries around them are gone.
    for (int i = 0; i < n; i += 2) {
        Ref<VylStringRef> key(VylStringCreateWithFormat(nullptr, VYLSTR("key-%d"), i));
        VylDictionaryRemoveValue(d.get(), key.get());
    }
    EXPECT_EQ(VylDictionaryGetCount(d.get()), n / 2);
    for (int i = 0; i < n; ++i) {
        char key[32];
        snprintf(key, sizeof key, "key-%d", i);
        Ref<VylStringRef> k(str(key));
        // Odd keys must still give their own number, and even ones must be gone. Checking both
        // sides catches a removal that takes out a neighbour or leaves a stale entry that can
        // still be found.
        if (i % 2) EXPECT_EQ(intValue(VylDictionaryGetValue(d.get(), k.get())), i) << key;
        else EXPECT_FALSE(VylDictionaryContainsKey(d.get(), k.get())) << key;
    }
    // Numbers as keys in a large dictionary.
    Ref<VylMutableDictionaryRef> byNumber(VylDictionaryCreateMutable(nullptr, 0));
    for (int i = 0; i < 1000; ++i) {
        Ref<VylNumberRef> key(i64(i));
        Ref<VylNumberRef> value(i64(i * 2));
        VylDictionaryAddValue(byNumber.get(), key.get(), value.get());
    }
    for (int i = 0; i < 1000; ++i) {
        // The keys went in as 64-bit integers and are looked up as doubles, so numbers that
        // compare equal must lead to the same entry in a large dictionary as well.
        Ref<VylNumberRef> key(f64(i));
        EXPECT_EQ(intValue(VylDictionaryGetValue(byNumber.get(), key.get())), i * 2);
    }
    // A copy of a large dictionary holds the same pairs.
    Ref<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, byNumber.get()));
    EXPECT_TRUE(VylEqual(copy.get(), byNumber.get()));
    Ref<VylNumberRef> k999(i64(999));
    EXPECT_EQ(intValue(VylDictionaryGetValue(copy.get(), k999.get())), 1998);
}

TEST_F(DictionaryTest, ImmutableDictionariesRefuseChanges) {
    Ref<VylNumberRef> one(i64(1)), two(i64(2));
    const void *keys[] = {VYLSTR("a"), VYLSTR("b"), VYLSTR("a")};
    const void *values[] = {one.get(), two.get(), two.get()};
    Ref<VylDictionaryRef> d(VylDictionaryCreate(nullptr, keys, values, 3));
    EXPECT_EQ(VylDictionaryGetCount(d.get()), 2);                      // a repeated key keeps the last value
    EXPECT_EQ(VylDictionaryGetValue(d.get(), VYLSTR("a")), two.get());
    // The cast only gets the calls past the compiler. The dictionary itself has to know that it is
    // immutable and refuse at run time.
    auto *asMutable = const_cast<VylMutableDictionaryRef>(d.get());
    EXPECT_FALSE(VylDictionarySetValue(asMutable, VYLSTR("c"), one.get()));
    EXPECT_FALSE(VylDictionaryAddValue(asMutable, VYLSTR("c"), one.get()));
    // No result of the two removal calls is looked at, so the count of 2 afterwards is what shows
    // that they did nothing.
    VylDictionaryRemoveValue(asMutable, VYLSTR("a"));
    VylDictionaryRemoveAllValues(asMutable);
    EXPECT_EQ(VylDictionaryGetCount(d.get()), 2);
    // One null key makes the whole create fail, even though the pair before it is good. A caller
    // gets a complete dictionary or null.
    const void *badKeys[] = {VYLSTR("a"), nullptr};
    EXPECT_EQ(VylDictionaryCreate(nullptr, badKeys, values, 2), nullptr);
    // Null arrays with a count of 1 are refused, since there would be a pair to read.
    EXPECT_EQ(VylDictionaryCreate(nullptr, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(VylDictionaryGetValue(reinterpret_cast<VylDictionaryRef>(one.get()), VYLSTR("a")), nullptr);
    EXPECT_EQ(VylDictionaryGetCount(nullptr), 0);
}

TEST_F(DictionaryTest, MutableCopyIsOneAllocationAndShallow) {
    Ref<VylMutableDictionaryRef> record(makeRecord());
    const void *value = VylDictionaryGetValue(record.get(), key::Format);
    // Taken before the copy is made, so an unchanged count shows that copying does not retain the
    // values one by one.
    VylIndex held = VylGetRetainCount(value);
    // Made before the allocation count is read, so that the difference below comes from the copy
    // alone.
    Ref<VylNumberRef> other(i64(-1));
    int64_t before = VylRuntimeGetLiveAllocationCount();
    VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopy(nullptr, 0, record.get());
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1);
    // The copy borrows the record's entries: one retain of the record, none of its values.
    EXPECT_EQ(VylGetRetainCount(record.get()), 2);
    EXPECT_EQ(VylGetRetainCount(value), held);
    EXPECT_EQ(VylDictionaryGetValue(copy, key::Format), value); // same values
    EXPECT_TRUE(VylEqual(copy, record.get()));
    // The copy changes alone.
    EXPECT_TRUE(VylDictionarySetValue(copy, key::Format, other.get()));
    EXPECT_TRUE(VylDictionarySetValue(copy, key::BucketHits, other.get()));
    EXPECT_EQ(VylDictionaryGetValue(record.get(), key::Format), value);
    EXPECT_FALSE(VylDictionaryContainsKey(record.get(), key::BucketHits));
    EXPECT_FALSE(VylEqual(copy, record.get()));
    // Releasing the copy must undo all it took: the value's count is as before, the record is back
    // to one reference and the live count is back at its start.
    VylRelease(copy);
    EXPECT_EQ(VylGetRetainCount(value), held);
    EXPECT_EQ(VylGetRetainCount(record.get()), 1);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before);
    EXPECT_EQ(VylDictionaryCreateMutableCopy(nullptr, 0, nullptr), nullptr);
}

// The values of every entry, as numbers (-999 for another kind), in storage order.
std::vector<int64_t> numbersOf(VylDictionaryRef d) {
    // Sized before the call, because the fill call is given no length and writes one pointer for
    // each entry.
    std::vector<const void *> values(static_cast<size_t>(VylDictionaryGetCount(d)));
    // A null keys array means that the keys are not wanted.
    VylDictionaryGetKeysAndValues(d, nullptr, values.data());
    std::vector<int64_t> out;
    for (const void *v : values) out.push_back(intValue(v));
    return out;
}

// A copy made with a copy of some data under a key: one block for the two, each a value of its
// own. However they end (the copy first, the data first, the data moved to a bigger buffer of
// its own), the block goes with the last of them and nothing is left behind.
TEST_F(DictionaryTest, MutableCopyWithDataSharesOneBlock) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    Ref<VylDataRef> source(VylDataCreate(nullptr, bytes, sizeof bytes));
    Ref<VylNumberRef> other(i64(-1));
    enum Ending { CopyFirst, DataRemovedFirst, DataReplacedFirst, DataGrownThenCopy };
    // Each ending runs on a fresh record, so a changed or half-released copy cannot affect the
    // next one.
    for (Ending ending : {CopyFirst, DataRemovedFirst, DataReplacedFirst, DataGrownThenCopy}) {
        SCOPED_TRACE(ending);
        Ref<VylMutableDictionaryRef> record(makeRecord());
        // Read after the record is made and while it stays alive for the whole pass, so the
        // difference covers the copy and its data and nothing else.
        const int64_t before = VylRuntimeGetLiveAllocationCount();
        VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopyWithData(nullptr, 0, record.get(),
                                                                              key::RawElements, source.get());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1);
        // The lookup returns a const pointer, but the data made by this call is mutable, as the
        // check of its mutable byte pointer below confirms.
        auto data = static_cast<VylMutableDataRef>(const_cast<void *>(VylDictionaryGetValue(copy, key::RawElements)));
        ASSERT_EQ(VylGetTypeID(data), kVylTypeIDData);
        EXPECT_NE(data, source.get());
        EXPECT_TRUE(VylEqual(data, source.get()));
        // The copy holds the sole reference. An ending that uses the data after the copy is
        // released must therefore retain it first.
        EXPECT_EQ(VylGetRetainCount(data), 1);
        ASSERT_NE(VylDataGetMutableBytePtr(data), nullptr);
        // The other entries are the record's, and the record keeps its own value under the key.
        EXPECT_EQ(numbersOf(record.get()), (std::vector<int64_t>{0, 10, 20, 30, 40, 50, 60, 70}));
        // The data takes the place of entry 6 instead of being added at the end. It is no number,
        // so numbersOf shows it as -999 between 50 and 70.
        EXPECT_EQ(numbersOf(copy), (std::vector<int64_t>{0, 10, 20, 30, 40, 50, -999, 70}));
        switch (ending) {
            case CopyFirst:
                // This extra reference keeps the data, and with it the shared block, alive past
                // the release of the copy.
                VylRetain(data);
                VylRelease(copy);
                // Writes into the block after the dictionary in it has ended. If the copy's
                // release had freed the block, this would touch freed memory, which the sanitizers
                // report.
                VylDataGetMutableBytePtr(data)[4] = 9;
                EXPECT_EQ(VylDataGetBytePtr(data)[4], 9);
                EXPECT_EQ(VylDataGetBytePtr(source.get())[4], 5);
                VylRelease(data);
                break;
            case DataRemovedFirst:
                // Drops the data's last reference while the copy still lives in the same block, so
                // ending the data must not free the block. Seven of the eight entries remain.
                VylDictionaryRemoveValue(copy, key::RawElements);
                EXPECT_EQ(VylDictionaryGetCount(copy), 7);
                VylRelease(copy);
                break;
            case DataReplacedFirst:
                // Replacing ends the data in the same way as removing it. The new value belongs to
                // a Ref outside the loop, so it does not disturb the allocation count.
                ASSERT_TRUE(VylDictionarySetValue(copy, key::RawElements, other.get()));
                EXPECT_EQ(intValue(VylDictionaryGetValue(copy, key::RawElements)), -1);
                VylRelease(copy);
                break;
            case DataGrownThenCopy: {
                const std::vector<uint8_t> more(1000, 7);
                VylRetain(data);
                // 5 + 1000 bytes make 1005, with the last one at index 1004. The data moves to a
                // buffer of its own, so its bytes must outlast the copy, and both the buffer and
                // the shared block must be freed in the end.
                ASSERT_TRUE(VylDataAppendBytes(data, more.data(), static_cast<VylIndex>(more.size())));
                VylRelease(copy);
                EXPECT_EQ(VylDataGetLength(data), 1005);
                EXPECT_EQ(VylDataGetBytePtr(data)[0], 1);
                EXPECT_EQ(VylDataGetBytePtr(data)[1004], 7);
                VylRelease(data);
                break;
            }
        }
        // The record is still alive here, so a return to the starting number means that the block,
        // and any larger buffer, went with the last value.
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before);
    }
}

// The same with bytes given directly: the data is immutable, and the block still goes with the
// last of the two values.
TEST_F(DictionaryTest, MutableCopyWithBytesHoldsAnImmutableCopyInOneBlock) {
    const uint8_t bytes[] = {9, 8, 7};
    Ref<VylMutableDictionaryRef> record(makeRecord());
    // Runs once with the copy ending first and once with the data ending first, since either of
    // the two may be the last to leave the block.
    for (bool copyFirst : {true, false}) {
        SCOPED_TRACE(copyFirst);
        const int64_t before = VylRuntimeGetLiveAllocationCount();
        VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record.get(),
                                                                               key::RawElements, bytes, sizeof bytes);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1);
        auto data = static_cast<VylDataRef>(VylDictionaryGetValue(copy, key::RawElements));
        ASSERT_EQ(VylGetTypeID(data), kVylTypeIDData);
        ASSERT_EQ(VylDataGetLength(data), 3);
        EXPECT_EQ(std::vector<uint8_t>(VylDataGetBytePtr(data), VylDataGetBytePtr(data) + 3),
                  (std::vector<uint8_t>{9, 8, 7}));
        // A null mutable pointer marks the data as immutable, unlike the data that the WithData
        // form puts into its copy.
        EXPECT_EQ(VylDataGetMutableBytePtr(const_cast<VylMutableDataRef>(data)), nullptr);
        EXPECT_EQ(numbersOf(copy), (std::vector<int64_t>{0, 10, 20, 30, 40, 50, -999, 70}));
        if (copyFirst) {
            // Retained before the copy goes, because the copy's reference was the only one keeping
            // the data.
            VylRetain(data);
            VylRelease(copy);
            EXPECT_EQ(VylDataGetBytePtr(data)[2], 7);
            VylRelease(data);
        } else {
            VylDictionaryRemoveValue(copy, key::RawElements);
            VylRelease(copy);
        }
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before);
    }
    {
        // Such a copy has room for its data's entry only: a key added later moves its entries to a
        // block of their own, and the data stays readable.
        Ref<VylNumberRef> extra(i64(5));
        const int64_t before = VylRuntimeGetLiveAllocationCount();
        VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record.get(),
                                                                               key::RawElements, bytes, sizeof bytes);
        ASSERT_NE(copy, nullptr);
        ASSERT_TRUE(VylDictionarySetValue(copy, key::BucketHits, extra.get()));
        // Eight entries with the data in place of RawElements, plus the added key, make nine.
        EXPECT_EQ(VylDictionaryGetCount(copy), 9);
        EXPECT_EQ(intValue(VylDictionaryGetValue(copy, key::BucketHits)), 5);
        EXPECT_EQ(VylDataGetBytePtr(static_cast<VylDataRef>(VylDictionaryGetValue(copy, key::RawElements)))[0], 9);
        VylRelease(copy);
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before);
    }
    // A null pointer is accepted when the length is 0 and gives an empty data value. The same null
    // with a length of 3 is refused below, since there would be bytes to read.
    Ref<VylMutableDictionaryRef> empty(
        VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record.get(), key::BucketHits, nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(VylDataGetLength(static_cast<VylDataRef>(VylDictionaryGetValue(empty.get(), key::BucketHits))), 0);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, nullptr, key::RawElements, bytes, 3), nullptr);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record.get(), nullptr, bytes, 3), nullptr);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record.get(), key::RawElements, nullptr, 3), nullptr);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record.get(), key::RawElements, bytes, -1), nullptr);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithBytes(nullptr, -1, record.get(), key::RawElements, bytes, 3), nullptr);
    // The record is made outside the sweep, so the result of 1 speaks for this call alone and
    // agrees with the single block. With one allocation there is no half-built state to undo: the
    // call gives a complete copy or null.
    const long allocations = korvane_test::sweepAllocationFailures([&](auto fired) {
        Ref<VylMutableDictionaryRef> made(
            VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record.get(), key::RawElements, bytes, 3));
        EXPECT_EQ(!made, fired());
    });
    EXPECT_EQ(allocations, 1);
}

// With mutable bytes the caller gets the data the copy holds, and may write and grow it.
TEST_F(DictionaryTest, MutableCopyWithMutableBytesHandsOutTheDataItHolds) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    Ref<VylMutableDictionaryRef> record(makeRecord());
    const int64_t before = VylRuntimeGetLiveAllocationCount();
    // Filled in by the call below. The pointer is borrowed, as the retain count of 1 is the
    // copy's, so the test does not release it.
    VylMutableDataRef data = nullptr;
    VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopyWithMutableBytes(
        nullptr, 0, record.get(), key::RawElements, bytes, sizeof bytes, &data);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before + 1);
    EXPECT_EQ(VylDictionaryGetValue(copy, key::RawElements), data);
    EXPECT_EQ(VylGetRetainCount(data), 1);
    ASSERT_NE(VylDataGetMutableBytePtr(data), nullptr);
    // Written before the data grows, so the 7 also shows that growing carries changed bytes over
    // to the new buffer.
    VylDataGetMutableBytePtr(data)[0] = 7;
    const uint8_t more[] = {5, 6};
    ASSERT_TRUE(VylDataAppendBytes(data, more, sizeof more));  // grows out of the shared block
    EXPECT_EQ(std::vector<uint8_t>(VylDataGetBytePtr(data), VylDataGetBytePtr(data) + 6),
              (std::vector<uint8_t>{7, 2, 3, 4, 5, 6}));
    // Growing moves the bytes but not the data object, so the copy still holds it as entry 6 and
    // its other entries are untouched.
    EXPECT_EQ(numbersOf(copy), (std::vector<int64_t>{0, 10, 20, 30, 40, 50, -999, 70}));
    // The copy holds the only reference to the data, so this one release must free the grown
    // buffer as well as the shared block. The data pointer must not be used after it.
    VylRelease(copy);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before);
    // The out pointer may be null when the caller does not need the data. The key is absent from
    // the record, so the copy has nine entries.
    Ref<VylMutableDictionaryRef> unasked(VylDictionaryCreateMutableCopyWithMutableBytes(
        nullptr, 0, record.get(), key::BucketHits, bytes, sizeof bytes, nullptr));
    ASSERT_TRUE(unasked);
    EXPECT_EQ(VylDictionaryGetCount(unasked.get()), 9);
    // Starts as null and must still be null after both refused calls, so a failure hands out no
    // pointer to data that does not exist.
    VylMutableDataRef untouched = nullptr;
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithMutableBytes(nullptr, 0, record.get(), key::RawElements, nullptr, 3,
                                                             &untouched),
              nullptr);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithMutableBytes(nullptr, 0, nullptr, key::RawElements, bytes, 3,
                                                             &untouched),
              nullptr);
    EXPECT_EQ(untouched, nullptr);
    const long allocations = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylMutableDataRef made = nullptr;
        Ref<VylMutableDictionaryRef> copied(VylDictionaryCreateMutableCopyWithMutableBytes(
            nullptr, 0, record.get(), key::RawElements, bytes, 3, &made));
        const bool failed = fired();
        EXPECT_EQ(!copied, failed);
        // The out pointer and the returned copy go together: both are set on success and both are
        // null on failure.
        EXPECT_EQ(made == nullptr, failed);
    });
    EXPECT_EQ(allocations, 1);
}

TEST_F(DictionaryTest, MutableCopyWithDataAddsAnAbsentKeyAndRefusesBadArguments) {
    const uint8_t bytes[] = {42};
    Ref<VylDataRef> source(VylDataCreate(nullptr, bytes, sizeof bytes));
    Ref<VylMutableDictionaryRef> record(makeRecord());
    // The record has no entry under this key, so the data is added as a ninth entry instead of
    // replacing one, and the record itself does not gain it.
    Ref<VylMutableDictionaryRef> copy(
        VylDictionaryCreateMutableCopyWithData(nullptr, 0, record.get(), key::BucketHits, source.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(VylDictionaryGetCount(copy.get()), 9);
    EXPECT_TRUE(VylEqual(VylDictionaryGetValue(copy.get(), key::BucketHits), source.get()));
    EXPECT_FALSE(VylDictionaryContainsKey(record.get(), key::BucketHits));
    Ref<VylNumberRef> number(i64(1));
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithData(nullptr, 0, nullptr, key::RawElements, source.get()), nullptr);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithData(nullptr, 0, record.get(), nullptr, source.get()), nullptr);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithData(nullptr, 0, record.get(), key::RawElements, nullptr), nullptr);
    // A number passed off as data is refused, so the kind of the source is checked at run time.
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithData(nullptr, 0, record.get(), key::RawElements, static_cast<VylDataRef>(static_cast<const void *>(number.get()))), nullptr);
    EXPECT_EQ(VylDictionaryCreateMutableCopyWithData(nullptr, -1, record.get(), key::RawElements, source.get()), nullptr);
    // The record and the source data are made beforehand, so the sweep sees the allocations of
    // this call alone. One allocation has to cover the dictionary and the bytes together.
    const long allocations = korvane_test::sweepAllocationFailures([&](auto fired) {
        Ref<VylMutableDictionaryRef> made(
            VylDictionaryCreateMutableCopyWithData(nullptr, 0, record.get(), key::RawElements, source.get()));
        if (fired()) {
            EXPECT_FALSE(made);
        } else {
            EXPECT_TRUE(VylEqual(VylDictionaryGetValue(made.get(), key::RawElements), source.get()));
        }
    });
    EXPECT_EQ(allocations, 1);
}


// Values the source replaces or removes while a copy borrows them stay alive for the copy, and
// nothing outlives both.
TEST_F(DictionaryTest, ACopyKeepsWhatTheSourceDropsWhileItBorrows) {
    const std::vector<int64_t> original{0, 10, 20, 30, 40, 50, 60, 70};
    // Change 0 replaces two entries, 1 removes the first of the middle entries and the last one,
    // and 2 clears the record. In each case the source lets go of numbers that the copy still
    // reads.
    for (int change = 0; change < 3; ++change) {
        SCOPED_TRACE(change);
        // Read before the record is made, because both dictionaries are released by hand inside
        // the pass and have to be gone at the final check.
        const int64_t start = VylRuntimeGetLiveAllocationCount();
        VylMutableDictionaryRef record = makeRecord();
        VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopy(nullptr, 0, record);
        Ref<VylNumberRef> other(i64(-1));
        if (change == 0) {
            for (VylStringRef k : {key::DriverID, key::Format})
                ASSERT_TRUE(VylDictionarySetValue(record, k, other.get()));
        } else if (change == 1) {
            VylDictionaryRemoveValue(record, key::DriverName);
            VylDictionaryRemoveValue(record, key::StateName);
        } else {
            VylDictionaryRemoveAllValues(record);
        }
        // The copy must read the full original list although the source has already dropped some
        // or all of it.
        EXPECT_EQ(numbersOf(copy), original);
        // Released in either order, the two leave nothing behind.
        if (change == 1) {
            VylRelease(copy);
            // Places 1 and 7 were removed, so 10 and 70 are missing. The record stays usable after
            // its borrower has gone.
            EXPECT_EQ(numbersOf(record), (std::vector<int64_t>{0, 20, 30, 40, 50, 60}));
            VylRelease(record);
        } else {
            // The test's reference to the source goes first here, so the entries the copy borrowed
            // must stay alive until the copy itself is released.
            VylRelease(record);
            EXPECT_EQ(numbersOf(copy), original);
            VylRelease(copy);
        }
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), start + 1);  // `other` alone
    }
}

// A copy changes its borrowed entries alone, and once the copies are gone the source releases
// what it drops at once.
TEST_F(DictionaryTest, BorrowedEntriesChangeInTheCopyAlone) {
    Ref<VylMutableDictionaryRef> record(makeRecord());
    const std::vector<int64_t> original{0, 10, 20, 30, 40, 50, 60, 70};
    Ref<VylNumberRef> other(i64(-1));
    {
        Ref<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, record.get()));
        ASSERT_TRUE(VylDictionarySetValue(copy.get(), key::Format, other.get()));
        VylDictionaryRemoveValue(copy.get(), key::DriverID);
        ASSERT_TRUE(VylDictionarySetValue(copy.get(), key::BucketHits, other.get()));
        // Starting from 0 to 70, Format at place 4 becomes -1, removing DriverID drops the leading
        // 0 and moves the rest down, and the new key goes to the end as the last -1.
        EXPECT_EQ(numbersOf(copy.get()), (std::vector<int64_t>{10, 20, 30, -1, 50, 60, 70, -1}));
        // A copy of the copy, and a copy of that, borrow in a chain.
        Ref<VylMutableDictionaryRef> second(VylDictionaryCreateMutableCopy(nullptr, 0, copy.get()));
        Ref<VylMutableDictionaryRef> third(VylDictionaryCreateMutableCopy(nullptr, 0, second.get()));
        // Clears the middle of the chain while two later copies depend on it. The third copy must
        // still show the contents from before the clear, and the record at the start must not
        // notice.
        VylDictionaryRemoveAllValues(copy.get());
        EXPECT_EQ(numbersOf(third.get()), (std::vector<int64_t>{10, 20, 30, -1, 50, 60, 70, -1}));
        EXPECT_EQ(numbersOf(record.get()), original);
    }
    // The copies are gone with the block above, so the count of 1 is the test's own Ref. A copy
    // that kept a reference to the value would raise it.
    EXPECT_EQ(VylGetRetainCount(other.get()), 1);
    const int64_t live = VylRuntimeGetLiveAllocationCount();
    // With no borrower left, nothing has to be kept aside. The removed number had the record as
    // its only holder, so the live count drops by one at once.
    VylDictionaryRemoveValue(record.get(), key::Unit);
    EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), live - 1);
}

// Copies chained deeper than a copy borrows hold their own references and still read right.
TEST_F(DictionaryTest, LongChainsOfCopies) {
    Ref<VylMutableDictionaryRef> record(makeRecord());
    std::vector<Ref<VylMutableDictionaryRef>> chain;
    VylDictionaryRef from = record.get();
    // Each pass copies the copy made just before, which gives a chain of twelve and not twelve
    // copies of the record.
    for (int i = 0; i < 12; ++i) {
        chain.emplace_back(VylDictionaryCreateMutableCopy(nullptr, 0, from));
        from = chain.back().get();
    }
    Ref<VylNumberRef> other(i64(-1));
    // Changes every copy after the chain is complete, so the earlier ones replace an entry that
    // later copies may be borrowing from them.
    for (auto &copy : chain) ASSERT_TRUE(VylDictionarySetValue(copy.get(), key::DriverID, other.get()));
    // Lets go of the six oldest copies, which lie between the record and the rest of the chain.
    // The last copy must still reach its values: its own -1 at place 0 and the record's numbers
    // after it.
    chain.erase(chain.begin(), chain.begin() + 6);
    EXPECT_EQ(numbersOf(chain.back().get()), (std::vector<int64_t>{-1, 10, 20, 30, 40, 50, 60, 70}));
}

// A source that must keep a dropped value and cannot get memory for it stays as it was.
TEST_F(DictionaryTest, ALentEntryThatCannotBeKeptIsNotDropped) {
    Ref<VylMutableDictionaryRef> record(makeRecord());
    // The live copy is what makes the changes below need memory, because a value dropped by the
    // source has to be kept for the borrower.
    Ref<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, record.get()));
    Ref<VylNumberRef> other(i64(-1));
    // The dictionaries and the replacement value already exist at this point, so the failures
    // strike the three changes and not the setup.
    VylRuntimeSetAllocationFailurePersistent(1);
    EXPECT_FALSE(VylDictionarySetValue(record.get(), key::Format, other.get()));
    // Removal is not checked by a result here, so a refused removal shows only in the contents
    // compared below.
    VylDictionaryRemoveValue(record.get(), key::Unit);
    VylDictionaryRemoveAllValues(record.get());
    // Turned off before the sweep, which builds new dictionaries and sets up failures of its own.
    VylRuntimeSetAllocationFailure(0);
    EXPECT_EQ(numbersOf(record.get()), (std::vector<int64_t>{0, 10, 20, 30, 40, 50, 60, 70}));
    korvane_test::sweepAllocationFailures([&](auto fired) {
        Ref<VylMutableDictionaryRef> source(makeRecord());
        Ref<VylMutableDictionaryRef> borrower(VylDictionaryCreateMutableCopy(nullptr, 0, source.get()));
        const bool set = borrower && VylDictionarySetValue(source.get(), key::Format, other.get());
        // A failure may strike while the source is being filled, and makeRecord then goes on
        // without that entry. The contents are not predictable in such a run, so values are
        // checked only in a run without a failure.
        if (fired()) return;
        ASSERT_TRUE(set);
        EXPECT_EQ(intValue(VylDictionaryGetValue(borrower.get(), key::Format)), 40);
    });
}

// Copies of one dictionary made and released on several threads at once.
TEST_F(DictionaryTest, CopiesOfOneSourceOnSeveralThreads) {
    Ref<VylMutableDictionaryRef> record(makeRecord());
    std::vector<std::thread> threads;
    // The threads share the record as a source to copy from and change nothing but their own
    // copies. What is put under strain is the shared bookkeeping of borrowing and giving back.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&record] {
            Ref<VylNumberRef> mine(i64(7));
            for (int i = 0; i < 2000; ++i) {
                Ref<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, record.get()));
                VylDictionarySetValue(copy.get(), key::Unit, mine.get());
                // A copy of a changed copy has to see the 7 set there and not the record's 50.
                Ref<VylMutableDictionaryRef> second(VylDictionaryCreateMutableCopy(nullptr, 0, copy.get()));
                // Ends the whole program on a wrong value, so a mismatch in a worker thread cannot
                // go unnoticed.
                if (intValue(VylDictionaryGetValue(second.get(), key::Unit)) != 7) std::abort();
            }
        });
    // Joined before the count is read and before the record, which the threads hold by reference,
    // goes out of scope.
    for (std::thread &t : threads) t.join();
    // Six threads make 2000 direct copies each. After these 12000 borrowings the count is 1 again
    // only if none of the retains or releases was lost.
    EXPECT_EQ(VylGetRetainCount(record.get()), 1);
}

TEST_F(DictionaryTest, ApplyFunctionVisitsInStorageOrder) {
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    // Out of alphabetical order on purpose of the check: the result zmb shows the order of
    // insertion, with a removed, and a sorted visit would give bmz.
    const char *names[] = {"z", "a", "m", "b"};
    for (const char *name : names) {
        Ref<VylStringRef> k(str(name));
        // The same object serves as key and value, so the visit can tell whether it is given
        // matching pairs.
        VylDictionarySetValue(d.get(), k.get(), k.get());
    }
    VylDictionaryRemoveValue(d.get(), VYLSTR("a"));
    std::string seen;
    // The lambda captures nothing, as it is passed as a plain callback, and reaches the string
    // through the context pointer.
    VylDictionaryApplyFunction(
        d.get(), [](const void *key, const void *value, void *context) {
            // Compared by address, so the dictionary must hold the key object it was given and not
            // a duplicate of it.
            EXPECT_EQ(key, value);
            *static_cast<std::string *>(context) += text(static_cast<VylStringRef>(key));
        },
        &seen);
    EXPECT_EQ(seen, "zmb");
    const void *keys[3] = {};
    const void *values[3] = {};
    // Keys and values are fetched by separate calls, and the results must still line up by index.
    // Three slots are enough for the three entries left after the removal.
    VylDictionaryGetKeysAndValues(d.get(), keys, nullptr);
    VylDictionaryGetKeysAndValues(d.get(), nullptr, values);
    EXPECT_EQ(text(static_cast<VylStringRef>(keys[2])), "b");
    EXPECT_EQ(values[1], keys[1]);
    VylDictionaryRemoveAllValues(d.get());
    EXPECT_EQ(VylDictionaryGetCount(d.get()), 0);
    // A cleared dictionary must take new entries again, starting from a count of 0.
    EXPECT_TRUE(VylDictionarySetValue(d.get(), VYLSTR("again"), kVylBooleanTrue));
    EXPECT_EQ(VylDictionaryGetCount(d.get()), 1);
}

TEST_F(DictionaryTest, ContentEquality) {
    Ref<VylMutableDictionaryRef> a(makeRecord());
    Ref<VylMutableDictionaryRef> b(VylDictionaryCreateMutable(nullptr, 0));
    // Same pairs, other order and other (equal) objects.
    const void *keys[8];
    const void *values[8];
    VylDictionaryGetKeysAndValues(a.get(), keys, values);
    // Goes backwards through the entries, so the second dictionary stores the same pairs in the
    // opposite order.
    for (int i = 7; i >= 0; --i) {
        Ref<VylStringRef> k(str(text(static_cast<VylStringRef>(keys[i])).c_str()));
        // Guards the test itself: with shared key objects, equality could be found by address and
        // would say nothing about content.
        ASSERT_NE(k.get(), keys[i]);
        Ref<VylNumberRef> v(i64(intValue(values[i])));
        VylDictionarySetValue(b.get(), k.get(), v.get());
    }
    EXPECT_TRUE(VylEqual(a.get(), b.get()));
    Ref<VylNumberRef> changed(i64(12345));
    // The key is already there, so both dictionaries keep eight entries and differ in one value
    // alone. A comparison of counts or keys would not notice this.
    VylDictionarySetValue(b.get(), key::Unit, changed.get());
    EXPECT_FALSE(VylEqual(a.get(), b.get()));
}

TEST_F(DictionaryTest, AllocationFailuresOfMutableCopy) {
    Ref<VylMutableDictionaryRef> small(makeRecord());
    Ref<VylMutableDictionaryRef> large(VylDictionaryCreateMutable(nullptr, 0));
    for (int i = 0; i < 40; ++i) {
        Ref<VylNumberRef> k(i64(i));
        VylDictionarySetValue(large.get(), k.get(), k.get());
    }
    // The 8-entry and the 40-entry sources stand for a small and a large copy. Both are built
    // before the sweep, so failures strike the copying alone.
    for (VylMutableDictionaryRef source : {small.get(), large.get()}) {
        korvane_test::sweepAllocationFailures([&](auto fired) {
            VylMutableDictionaryRef copy = VylDictionaryCreateMutableCopy(nullptr, 0, source);
            if (fired()) {
                // A failed copy gives null and not a dictionary with some of its entries missing.
                EXPECT_EQ(copy, nullptr);
            } else {
                EXPECT_TRUE(VylEqual(copy, source));
            }
            if (copy) VylRelease(copy);
        });
    }
}

// A value refused for want of memory stays the caller's to release.
TEST_F(DictionaryTest, AllocationFailuresOfSetTakenValue) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        VylMutableDictionaryRef d = VylDictionaryCreateMutable(nullptr, 0);
        bool refused = false;
        // Stops at the first refusal, since one failed step is enough to decide the outcome of the
        // run.
        for (int i = 0; d && !refused && i < 20; ++i) {
            Ref<VylStringRef> k(VylStringCreateWithFormat(nullptr, VYLSTR("k%d"), i));
            // Without a key there is no value either, so a failed key counts as a refusal in the
            // check below and no number is left to release.
            VylNumberRef v = k ? i64(i) : nullptr;
            if (!v || !VylDictionarySetTakenValue(d, k.get(), v)) {
                refused = true;
                // The value is still the test's after a refusal. In a pass that stores it there is
                // no release, because the dictionary has taken the reference.
                VylRelease(v);
            }
        }
        const bool failed = fired();
        // Matched in both directions: an injected failure must surface as a refusal or a missing
        // dictionary, and without one nothing may be refused.
        EXPECT_EQ(refused || !d, failed);
        VylRelease(d);
    });
}

TEST_F(DictionaryTest, AllocationFailuresWhileGrowing) {
    // Growing from 0 to 40 entries crosses the inline block, several regrowths and the index.
    korvane_test::sweepAllocationFailures([](auto fired) {
        VylMutableDictionaryRef d = VylDictionaryCreateMutable(nullptr, 0);
        int added = 0;
        bool refused = false;
        for (int i = 0; d && i < 40; ++i) {
            Ref<VylStringRef> k(VylStringCreateWithFormat(nullptr, VYLSTR("k%d"), i));
            if (!k || !VylDictionarySetValue(d, k.get(), kVylBooleanTrue)) {
                refused = true;
                // Leaving at the first refusal means that the keys stored are exactly k0 up to the
                // one before the refused key, which the check below counts on.
                break;
            }
            ++added;
        }
        bool failed = fired();
        if (d) {
            EXPECT_EQ(VylDictionaryGetCount(d), added); // a refused insert leaves the dictionary as it was
            // Looks up the keys added before the failure, since growth that gives up half way
            // could keep the count right and still lose entries or make them unreachable.
            for (int i = 0; i < added; ++i) {
                Ref<VylStringRef> k(VylStringCreateWithFormat(nullptr, VYLSTR("k%d"), i));
                EXPECT_EQ(VylDictionaryGetValue(d, k.get()), kVylBooleanTrue);
            }
            VylRelease(d);
        }
        // Without an injected failure the 40 inserts must go through, and with one the run must
        // have reported it.
        EXPECT_EQ(refused || !d, failed);
    });
}

}  // namespace
