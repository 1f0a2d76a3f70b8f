// Simple values with their unit, and array values by index.
#include "sample_builder.h"

namespace values_test {
namespace {

// Lays out raw elements by hand and checks what the simple and array getters read from them. Each
// test builds records with the sample builders, which can give the record and its elements
// different type words or leave the buffer out. It then reads them through the getters, expecting
// NoValue, or -1 for a count, where a record can't be read.
constexpr uint64_t SimpleType = typeWord(KorvaneFormatSimple, 1);

TEST_F(ValuesTest, SimpleValueAndUnit) {
    Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(0x0100000000000003ull));
    ASSERT_TRUE(info);
    // The value is the first word; the other three differ from it, so reading the wrong word would
    // show.
    auto sample = makeSample(1, SimpleType, {{-42, 7, 8, 9}}, {}, info.get());
    uint64_t unit = 0;
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(sample.get(), &unit), -42);
    EXPECT_EQ(unit, 0x0100000000000003ull);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(sample.get(), nullptr), -42);

    // Without channel information the unit reads as no unit.
    auto bare = makeSample(2, SimpleType, {{5, 0, 0, 0}});
    // `unit` still holds the first sample's unit here, so the next check proves that it gets
    // overwritten.
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(bare.get(), &unit), 5);
    EXPECT_EQ(unit, static_cast<uint64_t>(NoValue));
}

TEST_F(ValuesTest, SimpleWithoutOneSimpleElementHasNoValue) {
    auto two = makeSample(1, SimpleType, {{1, 0, 0, 0}, {2, 0, 0, 0}});
    // One element of the right size, so only its format rules it out.
    auto state = makeSample(2, typeWord(KorvaneFormatState, 1), {{1, 0, 0, 0}});
    auto plain = makeChannel(3, SimpleType);
    auto shortBuffer = makeChannel(4, SimpleType);
    std::vector<uint8_t> bytes = elementBytes(elements(4, SimpleType, {{9, 0, 0, 0}}));
    // One byte short of a 64-byte element, so the buffer holds no whole element.
    bytes.resize(63);
    setRawBytes(shortBuffer.get(), bytes);
    const VylDictionaryRef records[] = {two.get(), state.get(), plain.get(), shortBuffer.get(), nullptr};
    for (VylDictionaryRef record : records) {
        // Set afresh for each record, so a write made for one can't carry over to the next.
        uint64_t unit = 0x1234;
        EXPECT_EQ(KorvaneSimpleGetIntegerValue(record, &unit), NoValue);
        EXPECT_EQ(unit, 0x1234u) << "the unit location stays untouched";
    }
}

TEST_F(ValuesTest, SimpleReadsTheElementsNotTheTypeWord) {
    // A record of format 0 whose element says simple still reads.
    auto sample = makeChannel(1, 0);
    setRawBytes(sample.get(), elementBytes(elements(1, SimpleType, {{77, 0, 0, 0}})));
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(sample.get(), nullptr), 77);
}

TEST_F(ValuesTest, ArrayValuesByIndex) {
    const uint64_t type = typeWord(KorvaneFormatArray, 2);
    auto sample = makeSample(1, type, {{10, 11, 12, 13}, {14, 15, 16, 17}});
    // Four values per element: index 5 is word 1 of element 1, which is 15, and 8 is the first
    // index past the end.
    struct Case {
        int32_t index;
        int64_t value;
    } cases[] = {{0, 10}, {3, 13}, {4, 14}, {5, 15}, {7, 17}, {8, NoValue}, {-1, NoValue},
                 {INT32_MAX, NoValue}, {INT32_MIN, NoValue}};
    for (const Case &c : cases)
        EXPECT_EQ(KorvaneArrayGetValueAtIndex(sample.get(), c.index), c.value) << "index " << c.index;
    EXPECT_EQ(KorvaneArrayGetValueAtIndex(nullptr, 0), NoValue);
    EXPECT_EQ(KorvaneArrayGetValueCount(sample.get()), 8);
    EXPECT_EQ(KorvaneArrayGetValueCount(nullptr), -1);
}

TEST_F(ValuesTest, ArrayIgnoresTheTypeCountButNotTheFormat) {
    // The type word says 1 element; both elements present are read.
    auto sample = makeChannel(1, typeWord(KorvaneFormatArray, 1));
    setRawBytes(sample.get(), elementBytes(elements(1, typeWord(KorvaneFormatArray, 1),
                                                    {{1, 2, 3, 4}, {5, 6, 7, 8}})));
    EXPECT_EQ(KorvaneArrayGetValueAtIndex(sample.get(), 7), 8);
    EXPECT_EQ(KorvaneArrayGetValueCount(sample.get()), 8);  // the elements, not the type word's 1
    auto simple = makeSample(2, SimpleType, {{1, 2, 3, 4}});
    EXPECT_EQ(KorvaneArrayGetValueAtIndex(simple.get(), 0), NoValue);
    EXPECT_EQ(KorvaneArrayGetValueCount(simple.get()), -1);
    // Without a buffer the count is -1, not 0.
    auto plain = makeChannel(3, typeWord(KorvaneFormatArray, 1));
    EXPECT_EQ(KorvaneArrayGetValueAtIndex(plain.get(), 0), NoValue);
    EXPECT_EQ(KorvaneArrayGetValueCount(plain.get()), -1);
}

}  // namespace
}  // namespace values_test
