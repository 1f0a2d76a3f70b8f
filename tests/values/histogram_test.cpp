// Histogram buckets: counts, bucket values, smallest and largest value, bucket bounds.
#include "sample_builder.h"

namespace values_test {
namespace {

// The bucket count lives in the type word, apart from the elements and the configuration, so the
// tests below can make these disagree on purpose.
constexpr uint64_t histogramType(uint16_t buckets) { return typeWord(KorvaneFormatHistogram, buckets, 0x8); }

// Each element holds four words: hits, smallest value, largest value and sum, in that order. The
// getters are asked for a different bucket each, so a wrong word or a wrong element gives a
// different number: word 1 of {5, 6, 7, 8} is 6, word 2 of {9, 10, 11, 12} is 11.
TEST_F(ValuesTest, BucketValuesStayInsideTheElements) {
    auto sample = makeSample(1, histogramType(4), {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
    EXPECT_EQ(KorvaneHistogramGetBucketHits(sample.get(), 0), 1);
    EXPECT_EQ(KorvaneHistogramGetBucketMinValue(sample.get(), 1), 6);
    EXPECT_EQ(KorvaneHistogramGetBucketMaxValue(sample.get(), 2), 11);
    EXPECT_EQ(KorvaneHistogramGetBucketSum(sample.get(), 3), 16);
    int64_t values[4] = {};
    ASSERT_EQ(korvane::_getHistogramValues(sample.get(), 3, values), korvane::StatusOK);
    EXPECT_EQ(values[0], 13);
    EXPECT_EQ(values[3], 16);
    // Valid indexes are 0 to 3, so -1 and 4 are the nearest misses. The two extremes would
    // overflow a 32-bit offset computed before the range check. The internal reader reports a bad
    // index by status, the public getters by NoValue.
    for (int32_t index : {-1, 4, 5, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(korvane::_getHistogramValues(sample.get(), index, values), korvane::StatusError);
        EXPECT_EQ(KorvaneHistogramGetBucketHits(sample.get(), index), NoValue) << index;
        EXPECT_EQ(KorvaneHistogramGetBucketMinValue(sample.get(), index), NoValue) << index;
        EXPECT_EQ(KorvaneHistogramGetBucketMaxValue(sample.get(), index), NoValue) << index;
        EXPECT_EQ(KorvaneHistogramGetBucketSum(sample.get(), index), NoValue) << index;
    }
}

TEST_F(ValuesTest, InconsistentHistogramSamplesHaveNoValues) {
    const std::vector<Words> four = {{1, 1, 1, 1}, {1, 2, 2, 2}, {1, 3, 3, 3}, {1, 4, 4, 4}};
    // The type word announces five buckets but four elements follow. Buckets 0 to 3 have data and
    // still give NoValue, because a mismatch rejects the sample as a whole.
    auto fewer = makeChannel(1, histogramType(5));
    setRawBytes(fewer.get(), elementBytes(elements(1, histogramType(5), four)));
    // Here the channel says histogram while its elements are tagged as an array; the next record
    // has the opposite disagreement. Both type words have to agree before a value is read.
    auto otherFormat = makeChannel(2, histogramType(4));
    setRawBytes(otherFormat.get(), elementBytes(elements(2, typeWord(KorvaneFormatArray, 4), four)));
    auto typeNotHistogram = makeChannel(3, typeWord(KorvaneFormatState, 4));
    setRawBytes(typeNotHistogram.get(), elementBytes(elements(3, histogramType(4), four)));
    auto noElements = makeChannel(4, histogramType(4));
    for (auto *record : {fewer.get(), otherFormat.get(), typeNotHistogram.get(), noElements.get()}) {
        // Five indexes cover the four stored elements and the fifth bucket that the first record
        // merely announces.
        for (int32_t index = 0; index < 5; ++index) {
            EXPECT_EQ(KorvaneHistogramGetBucketHits(record, index), NoValue);
            EXPECT_EQ(KorvaneHistogramGetBucketMinValue(record, index), NoValue);
            EXPECT_EQ(KorvaneHistogramGetBucketMaxValue(record, index), NoValue);
            EXPECT_EQ(KorvaneHistogramGetBucketSum(record, index), NoValue);
        }
        EXPECT_EQ(KorvaneHistogramGetMinValue(record), NoValue);
        EXPECT_EQ(KorvaneHistogramGetMaxValue(record), NoValue);
    }
    // The bucket count is taken from the channel's type word, so it is still answered when the
    // elements don't match it.
    EXPECT_EQ(KorvaneHistogramGetBucketCount(fewer.get()), 5);
}

// Buckets without hits are left out of both searches. In the first sample buckets 2 and 4 have
// hits, so the minimum is 30 and not the 1 of bucket 0, and the maximum is 55.
TEST_F(ValuesTest, HistogramMinimumAndMaximum) {
    auto sample = makeSample(1, histogramType(5),
                             {{0, 1, 10, 0}, {0, 2, 20, 0}, {3, 30, 35, 0}, {0, 4, 40, 0}, {2, 50, 55, 0}});
    EXPECT_EQ(KorvaneHistogramGetMinValue(sample.get()), 30);
    EXPECT_EQ(KorvaneHistogramGetMaxValue(sample.get()), 55);
    auto idle = makeSample(2, histogramType(3), {{0, 1, 10, 0}, {0, 2, 20, 0}, {0, 3, 30, 0}});
    EXPECT_EQ(KorvaneHistogramGetMinValue(idle.get()), NoValue);
    EXPECT_EQ(KorvaneHistogramGetMaxValue(idle.get()), NoValue);
    // A hit count of -1 still counts as used, so the test for an idle bucket is equality with 0,
    // not "greater than 0". If the idle second bucket were included, the maximum would be 0
    // instead of -2.
    auto negative = makeSample(3, histogramType(2), {{-1, -8, -2, 0}, {0, 0, 0, 0}});  // hits not 0
    EXPECT_EQ(KorvaneHistogramGetMinValue(negative.get()), -8);
    EXPECT_EQ(KorvaneHistogramGetMaxValue(negative.get()), -2);
    // One element with 5 hits is stored, but the type word announces no buckets, so that element
    // must not be read.
    auto empty = makeSample(4, histogramType(0), {{5, 1, 2, 3}});
    EXPECT_EQ(KorvaneHistogramGetMinValue(empty.get()), NoValue);
    EXPECT_EQ(KorvaneHistogramGetMaxValue(empty.get()), NoValue);
}

// ---- Bucket bounds ------------------------------------------------------------------------

struct Segment {
    // Unsigned, so a base of 0x80000000 or more is a large positive bound and not a negative one.
    uint32_t base;
    int32_t progression;
    // Number of bounds this segment adds; zero or a negative count adds none and does not make the
    // configuration invalid.
    int32_t count;
};

// Packs each segment into a 16-byte record in host byte order: base at offset 0, progression at 4,
// an ignored word at 8 and count at 12. No segments give an empty vector.
std::vector<uint8_t> configBytes(const std::vector<Segment> &segments) {
    std::vector<uint8_t> bytes(segments.size() * 16);
    for (size_t i = 0; i < segments.size(); ++i) {
        // Not zero, so code that took the word at offset 8 for the count would produce visibly
        // different bounds.
        const int32_t unused = 0x5A5A5A5A;
        std::memcpy(bytes.data() + i * 16, &segments[i].base, 4);
        std::memcpy(bytes.data() + i * 16 + 4, &segments[i].progression, 4);
        std::memcpy(bytes.data() + i * 16 + 8, &unused, 4);
        std::memcpy(bytes.data() + i * 16 + 12, &segments[i].count, 4);
    }
    return bytes;
}

Ref<VylMutableDictionaryRef> configInfo(const std::vector<uint8_t> &config) {
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    Ref<VylDataRef> data(VylDataCreate(nullptr, config.data(), static_cast<VylIndex>(config.size())));
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(VylDictionarySetValue(info.get(), korvane::key::KorvaneChannelConfig, data.get()));
    return info;
}

// No elements are attached: bucket bounds depend on the type word and the configuration alone.
Ref<VylMutableDictionaryRef> histogramWithConfig(uint16_t buckets, const std::vector<uint8_t> &config) {
    auto info = configInfo(config);
    return makeChannel(1, histogramType(buckets), info.get());
}

// Every upper bound the record gives, from bucket 0 up to the first that has none.
std::vector<int64_t> upperBounds(VylDictionaryRef channel, int32_t limit) {
    std::vector<int64_t> bounds;
    for (int32_t i = 0; i < limit; ++i) {
        int64_t high = 0;
        // The upper bound has to be requested. With just the lower one, the index right after the
        // last bound also succeeds, and the loop would run one step too far.
        if (KorvaneHistogramGetBucketBounds(channel, i, nullptr, &high) != korvane::StatusOK) break;
        bounds.push_back(high);
    }
    return bounds;
}

// Within a segment, k counts from 1. A linear segment gives base * k, an exponential one base to
// the power k, and neither continues from the previous segment: {31, Exponential, 2} gives 31 and
// 961 whatever came before.
constexpr int32_t Linear = 0;
constexpr int32_t Exponential = 1;

// Bounds must rise as unsigned 64-bit numbers. 0xFFFFFFFF squared is 0xFFFFFFFE00000001, which is
// negative once returned as int64_t; a signed comparison would see the bounds fall and refuse a
// valid configuration.
TEST_F(ValuesTest, BucketBoundsFromConfigurations) {
    struct Case {
        const char *name;
        uint16_t buckets;
        std::vector<Segment> segments;
        std::vector<int64_t> bounds;
    } cases[] = {
        {"linear", 5, {{10, Linear, 5}}, {10, 20, 30, 40, 50}},
        {"exponential", 4, {{2, Exponential, 4}}, {2, 4, 8, 16}},
        {"any nonzero progression is exponential", 3, {{3, -7, 3}}, {3, 9, 27}},
        {"mixed", 5, {{10, Linear, 3}, {31, Exponential, 2}}, {10, 20, 30, 31, 961}},
        {"fewer bounds than buckets", 8, {{10, Linear, 3}}, {10, 20, 30}},
        {"empty segments add nothing", 4, {{10, Linear, 0}, {99, Linear, -3}, {5, Linear, 2}}, {5, 10}},
        {"exponential in 64 bits", 2, {{0x80000000u, Exponential, 2}}, {int64_t{1} << 31, int64_t{1} << 62}},
        {"largest exponential", 2, {{0xFFFFFFFFu, Exponential, 2}},
         {0xFFFFFFFF, static_cast<int64_t>(0xFFFFFFFE00000001ull)}},
        {"largest linear", 1, {{0xFFFFFFFFu, Linear, 1}}, {0xFFFFFFFF}},
    };
    for (const Case &c : cases) {
        auto channel = histogramWithConfig(c.buckets, configBytes(c.segments));
        // The limit goes two past the bucket count, so surplus bounds would show up in the
        // comparison instead of being cut off.
        EXPECT_EQ(upperBounds(channel.get(), c.buckets + 2), c.bounds) << c.name;
        // The array exists because upperBounds has just queried the channel; the first successful
        // query stores it. It holds the bounds themselves without padding, so 3 entries for the
        // case with 8 buckets.
        VylArrayRef cache =
            korvane::asArray(VylDictionaryGetValue(channel.get(), korvane::key::ProcessedChannelConfig));
        ASSERT_NE(cache, nullptr) << c.name;
        EXPECT_EQ(VylArrayGetCount(cache), static_cast<VylIndex>(c.bounds.size())) << c.name;
    }
}

// Each bound must be greater than the one before, and the first greater than 0. Linear products
// are 32-bit: 0x80000001 * 2 wraps to 2, which is below the first bound. Exponential powers are
// 64-bit: 0x80000000 cubed is 2 to the 93rd and wraps to 0. One bad bound refuses the whole
// configuration, including the good bounds ahead of it.
TEST_F(ValuesTest, RefusedConfigurationsStoreNothing) {
    std::vector<uint8_t> fifteen = configBytes({{10, Linear, 5}});
    // One byte short of a whole record, with the cut inside the count field.
    fifteen.resize(15);
    struct Case {
        const char *name;
        uint16_t buckets;
        std::vector<uint8_t> config;
    } cases[] = {
        {"not rising across segments", 5, configBytes({{10, Linear, 3}, {10, Exponential, 2}})},
        {"more bounds than buckets", 4, configBytes({{10, Linear, 5}})},
        {"more bounds than buckets over segments", 4, configBytes({{10, Linear, 2}, {100, Linear, 3}})},
        {"a channel without buckets", 0, configBytes({{10, Linear, 1}})},
        {"linear product wraps in 32 bits", 2, configBytes({{0x80000001u, Linear, 2}})},
        {"exponential power wraps to 0", 3, configBytes({{0x80000000u, Exponential, 3}})},
        {"base 1 does not rise", 3, configBytes({{1, Exponential, 2}})},
        {"base 0", 3, configBytes({{0, Linear, 1}})},
        {"15 bytes", 5, fifteen},
        {"no bytes", 5, {}},
    };
    for (const Case &c : cases) {
        auto channel = histogramWithConfig(c.buckets, c.config);
        int64_t low = -7, high = -7;
        EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 0, &low, &high), korvane::StatusError) << c.name;
        // Passing no outputs doesn't skip the validation, so the status alone tells whether bounds
        // exist.
        EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 0, nullptr, nullptr), korvane::StatusError)
            << c.name;
        EXPECT_FALSE(VylDictionaryContainsKey(channel.get(), korvane::key::ProcessedChannelConfig)) << c.name;
    }
    // No configuration, or a record that is not a histogram.
    auto bare = makeChannel(2, histogramType(4));
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(bare.get(), 0, nullptr, nullptr), korvane::StatusError);
    // This configuration is valid for four buckets, so the refusal below can come only from the
    // channel's type.
    auto info = configInfo(configBytes({{10, Linear, 4}}));
    auto state = makeChannel(3, typeWord(KorvaneFormatState, 4), info.get());
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(state.get(), 0, nullptr, nullptr), korvane::StatusError);
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(nullptr, 0, nullptr, nullptr), korvane::StatusError);
}

// 40 / 16 gives 2 whole records and 8 bytes left over. Leftover bytes are tolerated after at least
// one whole record, unlike the 15-byte case above.
TEST_F(ValuesTest, FortyBytesAreTwoRecords) {
    std::vector<uint8_t> config = configBytes({{10, Linear, 2}, {100, Linear, 1}});
    config.resize(40, 0xEE);  // a partial third record that must be ignored
    // Six buckets leave room for more than three bounds, so it is not the bucket limit that ends
    // the list.
    auto channel = histogramWithConfig(6, config);
    EXPECT_EQ(upperBounds(channel.get(), 6), (std::vector<int64_t>{10, 20, 100}));
}

// Bucket i runs from bound i - 1 to bound i, and bucket 0 starts at 0. Bucket 3 therefore runs
// from 30 to 40.
TEST_F(ValuesTest, LowAndHighBounds) {
    auto channel = histogramWithConfig(5, configBytes({{10, Linear, 5}}));
    struct Case {
        int32_t index;
        int32_t status;
        int64_t low, high;
    } cases[] = {{0, korvane::StatusOK, 0, 10},
                 {3, korvane::StatusOK, 30, 40},
                 {4, korvane::StatusOK, 40, 50},
                 {5, korvane::StatusError, -1, -1},
                 {-1, korvane::StatusError, -1, -1},
                 {INT32_MAX, korvane::StatusError, -1, -1}};
    for (const Case &c : cases) {
        // Reset for each case, so the -1 expected on failure proves that neither output was
        // written. At index 5 this matters for low: its value 50 exists, but the missing upper
        // bound fails the call before anything is stored.
        int64_t low = -1, high = -1;
        EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), c.index, &low, &high), c.status) << c.index;
        EXPECT_EQ(low, c.low) << c.index;
        EXPECT_EQ(high, c.high) << c.index;
    }
    // Past the last bound only the lower bound exists.
    int64_t low = -1;
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 5, &low, nullptr), korvane::StatusOK);
    EXPECT_EQ(low, 50);
    // The lower bound of index 6 would be bound 5, and the bounds end at 4.
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 6, &low, nullptr), korvane::StatusError);
}

TEST_F(ValuesTest, BoundsCacheIsBuiltOnceAndUsedUnchanged) {
    auto channel = histogramWithConfig(5, configBytes({{10, Linear, 5}}));
    EXPECT_FALSE(VylDictionaryContainsKey(channel.get(), korvane::key::ProcessedChannelConfig));
    // Even a query without outputs builds and stores the cache.
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 2, nullptr, nullptr), korvane::StatusOK);
    // Kept for an identity check further down: the same pointer means the array was not rebuilt or
    // replaced.
    const void *cache = VylDictionaryGetValue(channel.get(), korvane::key::ProcessedChannelConfig);
    ASSERT_NE(korvane::asArray(cache), nullptr);

    // Neither the configuration nor the type word is looked at again.
    VylDictionaryRemoveValue(channel.get(), korvane::key::KorvaneChannelInfo);
    int64_t low = 0, high = 0;
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 1, &low, &high), korvane::StatusOK);
    EXPECT_EQ(low, 10);
    EXPECT_EQ(high, 20);
    EXPECT_EQ(VylDictionaryGetValue(channel.get(), korvane::key::ProcessedChannelConfig), cache);

    // A cache that is not an array always fails.
    ASSERT_TRUE(VylDictionarySetValue(channel.get(), korvane::key::ProcessedChannelConfig, VYLSTR("bounds")));
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 0, nullptr, nullptr), korvane::StatusError);
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 0, &low, &high), korvane::StatusError);

    // A cache element that is not a number has no bound.
    Ref<VylNumberRef> ten(korvane::createInt64(10));
    // Element 1 is the upper bound of bucket 1 and the lower bound of bucket 2, so both of those
    // queries must fail, while bucket 0 needs just element 0 and still works.
    const void *items[] = {ten.get(), VYLSTR("x")};
    Ref<VylArrayRef> odd(VylArrayCreate(nullptr, items, 2));
    ASSERT_TRUE(VylDictionarySetValue(channel.get(), korvane::key::ProcessedChannelConfig, odd.get()));
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 1, nullptr, &high), korvane::StatusError);
    // Reset so that the 10 checked below must come from the next call.
    high = -1;
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 0, &low, &high), korvane::StatusOK);
    EXPECT_EQ(high, 10);
    EXPECT_EQ(KorvaneHistogramGetBucketBounds(channel.get(), 2, &low, nullptr), korvane::StatusError);
}

TEST_F(ValuesTest, BoundsSurviveAllocationFailures) {
    auto channel = histogramWithConfig(5, configBytes({{10, Linear, 5}}));
    // The same channel serves each round, so a round has to leave it without a cache or the next
    // one would not build the bounds again.
    korvane_test::sweepAllocationFailures([&](auto fired) {
        int64_t low = -1, high = -1;
        const int32_t status = KorvaneHistogramGetBucketBounds(channel.get(), 4, &low, &high);
        // Asked after the query, since it tells whether an allocation failed during it. A failure
        // must give an error and leave no partly filled cache behind.
        if (fired()) {
            EXPECT_EQ(status, korvane::StatusError);
            EXPECT_FALSE(VylDictionaryContainsKey(channel.get(), korvane::key::ProcessedChannelConfig));
            return;
        }
        EXPECT_EQ(status, korvane::StatusOK);
        EXPECT_EQ(low, 40);
        EXPECT_EQ(high, 50);
        // Puts the channel back to its unparsed state; otherwise a later round would read the
        // stored bounds and skip the allocations under test.
        VylDictionaryRemoveValue(channel.get(), korvane::key::ProcessedChannelConfig);
    });
}

}  // namespace
}  // namespace values_test
