// Every value word of a sample in one call: the same words the per-value getters give.
#include "sample_builder.h"

namespace values_test {
namespace {

// The count goes into the type word only. One test below uses it with a record that holds fewer
// elements than this says.
constexpr uint64_t stateType(uint16_t count) { return typeWord(KorvaneFormatState, count, 0x20); }

// Lays the elements out one after another, four words each, so word k of element i is at index i *
// 4 + k. This is the layout expected from KorvaneSampleGetElementValues.
std::vector<int64_t> flat(const std::vector<Words> &words) {
    std::vector<int64_t> out;
    for (const Words &w : words) out.insert(out.end(), w.begin(), w.end());
    return out;
}

TEST_F(ValuesTest, ElementValuesReadEveryWordOfEachFormat) {
    // The words differ from one another, apart from the array index they share with nothing, so a
    // swapped word or element shows. NoValue is among them because it must be passed through like
    // any other word.
    const std::vector<Words> three = {{7, 1, 100, -5}, {9, 2, 200, NoValue}, {11, 3, 300, -7}};
    struct Case {
        const char *name;
        uint8_t format;
        uint64_t type;
        std::vector<Words> words;
    };
    const Case cases[] = {
        {"state", KorvaneFormatState, stateType(3), three},
        {"histogram", KorvaneFormatHistogram, typeWord(KorvaneFormatHistogram, 3, 0x8), three},
        {"array", KorvaneFormatArray, typeWord(KorvaneFormatArray, 3), three},
        {"simple", KorvaneFormatSimple, typeWord(KorvaneFormatSimple, 1), {{42, 0, 0, 0}}},
    };
    int64_t channel = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto sample = makeSample(channel++, c.type, c.words);
        const int32_t n = int32_t(c.words.size());
        // Room for one element more than the sample has, filled with 123. A write past the last
        // element would replace that filler.
        std::vector<int64_t> values(size_t(n) * 4 + 4, 123);
        // The capacity is counted in elements, not words, and the result is the number of elements
        // in the sample, not the capacity offered.
        ASSERT_EQ(KorvaneSampleGetElementValues(sample.get(), c.format, values.data(), n + 1), n);
        std::vector<int64_t> expected = flat(c.words);
        expected.insert(expected.end(), 4, 123);  // the spare element is left as it was
        EXPECT_EQ(values, expected);
        // The per-value getters agree word for word.
        for (int32_t i = 0; i < n; ++i) {
            const int64_t *w = &values[size_t(i) * 4];
            // A simple sample has one element and one getter, so only its first word can be
            // checked this way. For states the fourth word is covered by the comparison with the
            // expected list alone.
            if (c.format == KorvaneFormatState) {
                EXPECT_EQ(w[0], KorvaneStateGetIDForIndex(sample.get(), i));
                EXPECT_EQ(w[1], KorvaneStateGetInTransitions(sample.get(), i));
                EXPECT_EQ(w[2], KorvaneStateGetResidency(sample.get(), i));
            } else if (c.format == KorvaneFormatHistogram) {
                EXPECT_EQ(w[0], KorvaneHistogramGetBucketHits(sample.get(), i));
                EXPECT_EQ(w[1], KorvaneHistogramGetBucketMinValue(sample.get(), i));
                EXPECT_EQ(w[2], KorvaneHistogramGetBucketMaxValue(sample.get(), i));
                EXPECT_EQ(w[3], KorvaneHistogramGetBucketSum(sample.get(), i));
            } else if (c.format == KorvaneFormatArray) {
                for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(w[k], KorvaneArrayGetValueAtIndex(sample.get(), i * 4 + k));
            } else {
                EXPECT_EQ(w[0], KorvaneSimpleGetIntegerValue(sample.get(), nullptr));
            }
        }
        // Sizing and a short buffer: the count, and only the words that fit.
        EXPECT_EQ(KorvaneSampleGetElementValues(sample.get(), c.format, nullptr, 0), n);
        std::vector<int64_t> one(4, 0);
        // The result is still the full count n although one element was stored. A caller sees from
        // a result above its capacity that the buffer was too short.
        EXPECT_EQ(KorvaneSampleGetElementValues(sample.get(), c.format, one.data(), 1), n);
        EXPECT_EQ(one, std::vector<int64_t>(expected.begin(), expected.begin() + 4));
    }
}

// Samples that do not read as the format asked store nothing and give -1, exactly where the
// per-value getters have no value.
TEST_F(ValuesTest, ElementValuesOfUnreadableSamples) {
    const std::vector<Words> two = {{7, 1, 1, 0}, {9, 1, 3, 0}};
    // These records stay in named variables because the case table keeps plain pointers to them.
    auto fewer = makeChannel(1, stateType(3));  // the type says 3 states, two elements present
    setRawBytes(fewer.get(), elementBytes(elements(1, stateType(3), two)));
    auto histogramElements = makeChannel(2, stateType(2));
    // The channel type says states while the elements were built for a histogram, so the two
    // disagree within a single record.
    setRawBytes(histogramElements.get(), elementBytes(elements(2, typeWord(KorvaneFormatHistogram, 2), two)));
    auto noElements = makeChannel(3, stateType(2));
    auto state = makeSample(4, stateType(2), two);
    // The type word and the elements agree on two here, but a simple sample is readable only with
    // one.
    auto twoSimple = makeSample(5, typeWord(KorvaneFormatSimple, 2), two);
    struct Case {
        const char *name;
        VylDictionaryRef sample;
        uint8_t format;
        int32_t capacity;
        bool buffer;
    };
    const Case cases[] = {
        {"fewer elements than the type word", fewer.get(), KorvaneFormatState, 4, true},
        {"elements of another format", histogramElements.get(), KorvaneFormatState, 4, true},
        {"no elements", noElements.get(), KorvaneFormatState, 4, true},
        {"another format asked", state.get(), KorvaneFormatHistogram, 4, true},
        {"an array asked of state elements", state.get(), KorvaneFormatArray, 4, true},
        {"no format", state.get(), KorvaneFormatNone, 4, true},
        {"an unknown format", state.get(), 5, 4, true},
        {"a simple sample of two elements", twoSimple.get(), KorvaneFormatSimple, 4, true},
        {"null sample", nullptr, KorvaneFormatState, 4, true},
        {"negative capacity", state.get(), KorvaneFormatState, -1, true},
        {"no buffer for a capacity", state.get(), KorvaneFormatState, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sixteen words are enough for the largest capacity used, 4 elements of 4 words, so a
        // wrong store stays inside the vector and is seen as a changed 123.
        std::vector<int64_t> values(16, 123);
        int64_t *buffer = c.buffer ? values.data() : nullptr;
        EXPECT_EQ(KorvaneSampleGetElementValues(c.sample, c.format, buffer, c.capacity), -1);
        EXPECT_EQ(values, std::vector<int64_t>(16, 123));
    }
    // The first state is present and would read 1 if looked at alone. The per-value getter refuses
    // it too, since the sample as a whole falls short of its type word.
    EXPECT_EQ(KorvaneStateGetResidency(fewer.get(), 0), NoValue);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(twoSimple.get(), nullptr), NoValue);
}

// It allocates nothing, so failing allocations change nothing.
TEST_F(ValuesTest, ElementValuesAllocateNothing) {
    auto sample = makeSample(1, stateType(2), {{7, 1, 100, 0}, {9, 2, 200, 0}});
    // The argument that tells of an injected failure is ignored, because the same result is
    // expected in every run.
    const long allocations = korvane_test::sweepAllocationFailures([&](auto) {
        int64_t values[8] = {};
        EXPECT_EQ(KorvaneSampleGetElementValues(sample.get(), KorvaneFormatState, values, 2), 2);
        // Index 6 is the third word of the second element, 1 * 4 + 2, which holds the residency
        // 200.
        EXPECT_EQ(values[6], 200);
    });
    EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace values_test
