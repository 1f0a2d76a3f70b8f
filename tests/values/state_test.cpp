// State tables: counts, IDs, transitions, residencies, duty cycles, current state, names.
#include <bit>
#include <cmath>

#include "sample_builder.h"

namespace values_test {
namespace {

// Covers reading state tables out of channel records. The state count comes from the record's type
// word and the per-state values from its raw elements, and several tests make the two disagree to
// fix what happens then. What cannot be read gives NoValue, a quiet NaN, -1 or null, depending on
// the accessor. Name lookups also write to the record: they store an array of all the names under
// StateNames and serve later calls from it, so those tests look at the record as well as at the
// result.
constexpr uint64_t stateType(uint16_t count) { return typeWord(KorvaneFormatState, count, 0x20); }
constexpr uint64_t QuietNaN = 0x7FF8000000000000ull;

// A NaN compares unequal even to itself, so the tests compare bit patterns, which also fixes the
// sign and payload of the NaN returned.
uint64_t bitsOf(double value) { return std::bit_cast<uint64_t>(value); }

// A state channel's state count and a histogram's bucket count come from the element count of
// the type word, and only for their own format.
TEST_F(ValuesTest, StateAndBucketCountsComeFromTheTypeWord) {
    struct Case {
        const char *name;
        int32_t (*count)(VylDictionaryRef);
        uint64_t own, other, widest;  // a type of 6 elements of the format, of the other one, of 0xFFFF
        int32_t widestCount;
    };
    const Case cases[] = {
        {"state", KorvaneStateGetCount, stateType(6), typeWord(KorvaneFormatHistogram, 6), stateType(0xFFFF), 0xFFFF},
        {"histogram", KorvaneHistogramGetBucketCount, typeWord(KorvaneFormatHistogram, 6, 0x8),
         typeWord(KorvaneFormatState, 6), typeWord(KorvaneFormatHistogram, 16, 0x8), 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No raw buffer is set on this record, so the count of 6 has to come from the type word.
        auto plain = makeChannel(1, c.own);
        EXPECT_EQ(c.count(plain.get()), 6);
        auto other = makeChannel(2, c.other);
        EXPECT_EQ(c.count(other.get()), -1);
        auto untyped = makeUntypedChannel(3);
        EXPECT_EQ(c.count(untyped.get()), -1);
        EXPECT_EQ(c.count(nullptr), -1);
        auto widest = makeChannel(4, c.widest);
        // 0xFFFF must come back as 65535. Read as a signed 16-bit number it would be -1, the same
        // as the answer for a record without a count.
        EXPECT_EQ(c.count(widest.get()), c.widestCount);
    }
}

TEST_F(ValuesTest, StateValuesReadPerState) {
    // The words of a state are its ID, its transitions in, its residency and a fourth word that
    // only _getStateValues returns here. All twelve numbers differ, so a mix-up of words or states
    // would show.
    auto sample = makeSample(1, stateType(3), {{7, 1, 100, -5}, {9, 2, 200, -6}, {11, 3, 300, -7}});
    int64_t values[4] = {};
    ASSERT_EQ(korvane::_getStateValues(sample.get(), 1, values), korvane::StatusOK);
    EXPECT_EQ(values[0], 9);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(values[2], 200);
    EXPECT_EQ(values[3], -6);
    EXPECT_EQ(KorvaneStateGetIDForIndex(sample.get(), 2), 11);
    EXPECT_EQ(KorvaneStateGetInTransitions(sample.get(), 0), 1);
    EXPECT_EQ(KorvaneStateGetResidency(sample.get(), 2), 300);
    // With three states, 3 is the first index past the end. The int32_t extremes must be refused
    // in the same way.
    for (int32_t index : {-1, 3, 4, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(korvane::_getStateValues(sample.get(), index, values), korvane::StatusError);
        EXPECT_EQ(KorvaneStateGetIDForIndex(sample.get(), index), NoValue) << index;
        EXPECT_EQ(KorvaneStateGetInTransitions(sample.get(), index), NoValue) << index;
        EXPECT_EQ(KorvaneStateGetResidency(sample.get(), index), NoValue) << index;
        EXPECT_TRUE(std::isnan(KorvaneStateGetDutyCycle(sample.get(), index))) << index;
    }
}

// Records whose elements cannot be read per state: every per-state accessor has no value.
TEST_F(ValuesTest, InconsistentStateSamplesHaveNoValues) {
    auto fewer = makeChannel(1, stateType(3));  // type says 3, two elements present
    // The stamps 1 and 2 would make state 1 the current one if these elements were accepted, so
    // the -1 expected below comes from refusing the record and not from unset stamps.
    setRawBytes(fewer.get(), elementBytes(elements(1, stateType(3), {{7, 1, 1, 0}, {9, 1, 3, 0}}, {1, 2})));
    auto more = makeChannel(2, stateType(1));  // type says 1, two present
    setRawBytes(more.get(), elementBytes(elements(2, stateType(1), {{7, 1, 1, 0}, {9, 1, 3, 0}}, {1, 2})));
    auto otherFormat = makeChannel(3, stateType(2));  // elements of the histogram format
    // The element count agrees with the type here; only the format inside the elements is wrong.
    // The next record turns this round, with state elements under an array type.
    setRawBytes(otherFormat.get(),
                elementBytes(elements(3, typeWord(KorvaneFormatHistogram, 2), {{7, 1, 1, 0}, {9, 1, 3, 0}}, {1, 2})));
    auto typeNotState = makeChannel(4, typeWord(KorvaneFormatArray, 2));  // state elements, array type
    setRawBytes(typeNotState.get(), elementBytes(elements(4, stateType(2), {{7, 1, 1, 0}, {9, 1, 3, 0}}, {1, 2})));
    auto noElements = makeChannel(5, stateType(2));
    auto notData = makeChannel(6, stateType(2));
    // A string sits where the data object belongs, so the getters have to check the type of the
    // entry before they read bytes from it.
    ASSERT_TRUE(VylDictionarySetValue(notData.get(), korvane::key::RawElements, VYLSTR("bytes")));

    for (auto *record : {fewer.get(), more.get(), otherFormat.get(), typeNotState.get(), noElements.get(),
                         notData.get()}) {
        for (int32_t index : {0, 1}) {
            EXPECT_EQ(KorvaneStateGetIDForIndex(record, index), NoValue);
            EXPECT_EQ(KorvaneStateGetInTransitions(record, index), NoValue);
            EXPECT_EQ(KorvaneStateGetResidency(record, index), NoValue);
            EXPECT_EQ(bitsOf(KorvaneStateGetDutyCycle(record, index)), QuietNaN);
            EXPECT_EQ(KorvaneStateGetNameForIndex(record, index), nullptr);
        }
        EXPECT_EQ(KorvaneStateGetCurrent(record), -1);
        // ID 7 is in the first element of the records that have elements, so a search that
        // accepted them could find it.
        EXPECT_EQ(KorvaneStateGetIndexForID(record, 7), -1);
    }
    // The count still works on these records because it does not look at the elements.
    EXPECT_EQ(KorvaneStateGetCount(fewer.get()), 3);
    EXPECT_EQ(KorvaneStateGetCount(more.get()), 1);
    // The failed name lookups above must leave no cache behind, because a stored cache is served
    // from then on, even if the elements change.
    EXPECT_FALSE(VylDictionaryContainsKey(fewer.get(), korvane::key::StateNames));
}

TEST_F(ValuesTest, IndexForIDSearchesFromTheLastState) {
    // ID 7 is at both 0 and 2; searching from the end finds 2 first.
    auto sample = makeSample(1, stateType(3), {{7, 0, 0, 0}, {9, 0, 0, 0}, {7, 0, 0, 0}});
    EXPECT_EQ(KorvaneStateGetIndexForID(sample.get(), 7), 2);
    EXPECT_EQ(KorvaneStateGetIndexForID(sample.get(), 9), 1);
    EXPECT_EQ(KorvaneStateGetIndexForID(sample.get(), 8), -1);
    EXPECT_EQ(KorvaneStateGetIndexForID(sample.get(), NoValue), -1);
    EXPECT_EQ(KorvaneStateGetIndexForID(nullptr, 7), -1);

    // Unreadable states all count as having the ID NoValue.
    auto plain = makeChannel(2, stateType(4));
    // None of the four states has an element, so the search for NoValue matches at the last index,
    // 3, at once. Searching for 0 finds nothing, as a missing ID does not read as zero.
    EXPECT_EQ(KorvaneStateGetIndexForID(plain.get(), NoValue), 3);
    EXPECT_EQ(KorvaneStateGetIndexForID(plain.get(), 0), -1);
    auto empty = makeChannel(3, stateType(0));
    // With a count of 0 there is no index to try, so even NoValue is not found.
    EXPECT_EQ(KorvaneStateGetIndexForID(empty.get(), NoValue), -1);
}

TEST_F(ValuesTest, DutyCycles) {
    // A duty cycle is the state's residency over the sum of all residencies: 1 / (1 + 3) = 0.25
    // and 3 / 4 = 0.75. Both are exact in binary, so they can be compared with EXPECT_EQ.
    auto sample = makeSample(1, stateType(2), {{1, 0, 1, 0}, {2, 0, 3, 0}});
    EXPECT_EQ(KorvaneStateGetDutyCycle(sample.get(), 0), 0.25);
    EXPECT_EQ(KorvaneStateGetDutyCycle(sample.get(), 1), 0.75);

    auto idle = makeSample(2, stateType(3), {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}});
    // A sum of zero must give this exact NaN. A plain 0.0 / 0.0 may come out with the sign bit set
    // on some processors.
    for (int32_t index : {0, 1, 2}) EXPECT_EQ(bitsOf(KorvaneStateGetDutyCycle(idle.get(), index)), QuietNaN);
    auto none = makeSample(3, stateType(0), {{1, 0, 5, 0}});  // type says no states
    EXPECT_EQ(bitsOf(KorvaneStateGetDutyCycle(none.get(), 0)), QuietNaN);
    EXPECT_EQ(bitsOf(KorvaneStateGetDutyCycle(nullptr, 0)), QuietNaN);

    // Residencies add as unsigned 64-bit words and divide as unsigned values.
    auto huge = makeSample(4, stateType(2), {{1, 0, -1, 0}, {2, 0, 1, 0}});  // 2^64 - 1 and 1: sum 0
    EXPECT_EQ(bitsOf(KorvaneStateGetDutyCycle(huge.get(), 0)), QuietNaN);
    auto high = makeSample(5, stateType(2), {{1, 0, INT64_MIN, 0}, {2, 0, INT64_MIN, 0}});  // 2^63 each
    EXPECT_EQ(bitsOf(KorvaneStateGetDutyCycle(high.get(), 0)), QuietNaN);  // sum wraps to 0
    auto half = makeSample(6, stateType(2), {{1, 0, INT64_MIN, 0}, {2, 0, 0, 0}});
    // The sum is 2^63, which sets the top bit but does not wrap, so the division goes ahead: 2^63
    // / 2^63 = 1.
    EXPECT_EQ(KorvaneStateGetDutyCycle(half.get(), 0), 1.0);
}

TEST_F(ValuesTest, CurrentStateByStamp) {
    // The state with the highest stamp is current, a tie goes to the lower index, and a stamp of 0
    // does not count. So {5, 9, 9} gives 1 and {0, 0, 0} gives -1. Stamps compare as unsigned: in
    // {0, UINT64_MAX, 7} a signed compare would see -1 at index 1 and pick index 2.
    struct Case {
        std::vector<uint64_t> stamps;
        int32_t current;
    } cases[] = {{{5, 9, 9}, 1}, {{0, 0, 0}, -1}, {{3}, 0}, {{1, 2, 3}, 2},
                 {{0, UINT64_MAX, 7}, 1}, {{4, 0, 0}, 0}};
    int64_t channel = 1;
    for (const Case &c : cases) {
        std::vector<Words> words(c.stamps.size(), Words{1, 0, 0, 0});
        // The type's count follows the number of stamps, because a record whose type and elements
        // disagree has no current state.
        auto sample = makeSample(channel, stateType(static_cast<uint16_t>(c.stamps.size())), words, c.stamps);
        EXPECT_EQ(KorvaneStateGetCurrent(sample.get()), c.current) << "case " << channel;
        ++channel;
    }
    EXPECT_EQ(KorvaneStateGetCurrent(nullptr), -1);
}

// An ID holds the characters of its name from the high byte down: 0x49 I, 0x44 D, 0x4C L, 0x45 E.
constexpr int64_t IdleID = 0x49444C45;    // "IDLE"
// From the high byte down the bytes are 00 52 00 55 4E 00. The zero bytes are skipped wherever
// they stand, which leaves R, U, N.
constexpr int64_t RunID = 0x0052'0055'4E00;  // "RUN" with zero bytes between

TEST_F(ValuesTest, StateNamesAreBuiltOnceAndServedFromTheCache) {
    auto sample = makeSample(1, stateType(2), {{IdleID, 0, 0, 0}, {RunID, 0, 0, 0}});
    // The name belongs to the cache in the record, so the test keeps a plain pointer and does not
    // release it.
    VylStringRef idle = KorvaneStateGetNameForIndex(sample.get(), 0);
    ASSERT_NE(idle, nullptr);
    EXPECT_STREQ(VylStringGetCStringPtr(idle, kVylStringEncodingUTF8), "IDLE");
    VylStringRef run = KorvaneStateGetNameForIndex(sample.get(), 1);
    ASSERT_NE(run, nullptr);
    EXPECT_STREQ(VylStringGetCStringPtr(run, kVylStringEncodingUTF8), "RUN");

    VylArrayRef cache = korvane::asArray(VylDictionaryGetValue(sample.get(), korvane::key::StateNames));
    ASSERT_NE(cache, nullptr);
    // Asking for the name of state 0 alone has already built the names of both states.
    EXPECT_EQ(VylArrayGetCount(cache), 2);
    EXPECT_EQ(KorvaneStateGetNameForIndex(sample.get(), 0), idle) << "the same object on the second call";
    EXPECT_EQ(VylDictionaryGetValue(sample.get(), korvane::key::StateNames), cache);
    EXPECT_EQ(KorvaneStateGetNameForIndex(sample.get(), 2), nullptr);
    EXPECT_EQ(KorvaneStateGetNameForIndex(sample.get(), -1), nullptr);

    // Once cached, the names stay even when the elements change.
    setRawBytes(sample.get(), elementBytes(elements(1, stateType(2), {{0x01, 0, 0, 0}, {0x02, 0, 0, 0}})));
    // The new IDs 0x01 and 0x02 are unprintable and would give no names if they were read again,
    // so getting the same object shows that the cache answered.
    EXPECT_EQ(KorvaneStateGetNameForIndex(sample.get(), 1), run);
}

TEST_F(ValuesTest, OneUnprintableStateIDGivesNoNames) {
    // 0x1F is just below the space character, 0 has no character at all, and 0x41FF has a
    // printable A followed by an unprintable 0xFF. One such ID is enough to withhold the names of
    // states 0 and 2 too, since the names are built all together or not at all.
    for (int64_t bad : {int64_t{0x1F}, int64_t{0}, int64_t{0x41FF}, NoValue}) {
        auto sample = makeSample(1, stateType(3), {{IdleID, 0, 0, 0}, {bad, 0, 0, 0}, {RunID, 0, 0, 0}});
        for (int32_t index : {0, 1, 2}) EXPECT_EQ(KorvaneStateGetNameForIndex(sample.get(), index), nullptr);
        EXPECT_FALSE(VylDictionaryContainsKey(sample.get(), korvane::key::StateNames)) << std::hex << bad;
    }
}

TEST_F(ValuesTest, StateNamesEdgeRecords) {
    auto empty = makeChannel(1, stateType(0));
    EXPECT_EQ(KorvaneStateGetNameForIndex(empty.get(), 0), nullptr);
    // The lookup gave null because index 0 is out of range, not because building failed, so the
    // empty array is still stored.
    VylArrayRef cache = korvane::asArray(VylDictionaryGetValue(empty.get(), korvane::key::StateNames));
    ASSERT_NE(cache, nullptr) << "a channel without states gets an empty cache";
    EXPECT_EQ(VylArrayGetCount(cache), 0);

    auto wrongCache = makeSample(2, stateType(1), {{IdleID, 0, 0, 0}});
    ASSERT_TRUE(VylDictionarySetValue(wrongCache.get(), korvane::key::StateNames, VYLSTR("IDLE")));
    // The ID itself is printable, but an entry of the wrong type under the cache key gives null
    // and the names are not built from the elements instead.
    EXPECT_EQ(KorvaneStateGetNameForIndex(wrongCache.get(), 0), nullptr);

    auto notState = makeSample(3, typeWord(KorvaneFormatHistogram, 1), {{IdleID, 0, 0, 0}});
    EXPECT_EQ(KorvaneStateGetNameForIndex(notState.get(), 0), nullptr);
    EXPECT_FALSE(VylDictionaryContainsKey(notState.get(), korvane::key::StateNames));
    EXPECT_EQ(KorvaneStateGetNameForIndex(nullptr, 0), nullptr);
}

TEST_F(ValuesTest, StateNamesSurviveAllocationFailures) {
    auto sample = makeSample(1, stateType(2), {{IdleID, 0, 0, 0}, {RunID, 0, 0, 0}});
    // All runs of this callback share one sample, so a cache left by a failed run would let the
    // next run answer without allocating and hide later failure points.
    const long allocations = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylStringRef name = KorvaneStateGetNameForIndex(sample.get(), 1);
        if (fired()) {
            EXPECT_EQ(name, nullptr);
            // A failure partway, such as on the second name, must not leave a partly filled array
            // in the record.
            EXPECT_FALSE(VylDictionaryContainsKey(sample.get(), korvane::key::StateNames));
            return;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(VylStringGetCStringPtr(name, kVylStringEncodingUTF8), "RUN");
        // Dropping the cache puts the record back as the callback found it.
        VylDictionaryRemoveValue(sample.get(), korvane::key::StateNames);
    });
    EXPECT_GE(allocations, 3);  // the array and two names
}

}  // namespace
}  // namespace values_test
