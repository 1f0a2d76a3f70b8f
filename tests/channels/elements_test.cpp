// Raw sample elements: reading a sample's element buffer and giving a record its own copy.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channels/channels.h"
#include "support/leak_check.h"

using namespace korvane;

namespace {

// Checks how a record's raw sample bytes are read and copied. elementBytes makes a byte pattern
// with a format byte in each element, and makeSample stores it in a channel record whose type word
// names a format. getRawElements returns the bytes only when the requested format fits them, and
// cloneElements gives a second record its own buffer, with the value words optionally set to
// NoValue. Failure tests compare the destination with a shallow copy taken beforehand.
class ElementsTest : public korvane_test::LeakCheckTest {};

// n elements (and extra trailing bytes) of varied content, each element with the given format
// byte.
std::vector<uint8_t> elementBytes(size_t n, uint8_t format, size_t extra = 0) {
    // With n = 0 and extra = 63 the buffer holds bytes but no whole element, which the refusal
    // test relies on.
    std::vector<uint8_t> bytes(n * ElementSize + extra);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    // Must follow the fill loop, which would otherwise overwrite the format bytes.
    for (size_t i = 0; i < n; ++i) bytes[i * ElementSize + ElementChannelType] = format;
    return bytes;
}

// A channel record of the given type word carrying the given bytes as "RawElements".
Ref<VylMutableDictionaryRef> makeSample(uint64_t type, const std::vector<uint8_t> &bytes) {
    // The format is the low byte of type, so a test passes the same number here and to
    // elementBytes when record and elements are to agree.
    Ref<VylMutableArrayRef> legend(_createLegendChannel(1, type, nullptr, nullptr));
    Ref<VylMutableDictionaryRef> record(
        _createChannel(2, VYLSTR("d"), legend.get(), nullptr, nullptr, nullptr, nullptr));
    Ref<VylDataRef> data(VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
    VylDictionarySetValue(record.get(), key::RawElements, data.get());
    return record;
}

TEST_F(ElementsTest, WordsAreReadAndWrittenUnaligned) {
    uint8_t buffer[24] = {};
    const int64_t value = 0x0102030405060708ll;
    // Offset 3 puts the word in bytes 3 to 10, so bytes 2 and 11 are the neighbours that must stay
    // zero.
    storeWord(buffer + 3, value);
    int64_t expected;
    std::memcpy(&expected, buffer + 3, sizeof expected);
    EXPECT_EQ(expected, value);
    EXPECT_EQ(loadWord(buffer + 3), value);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[11], 0);
    // Overlaps the first word in bytes 9 and 10, so it has to come after the checks of that word
    // and of byte 11.
    storeWord(buffer + 9, NoValue);
    EXPECT_EQ(loadWord(buffer + 9), NoValue);
}

TEST_F(ElementsTest, GetRawElementsCountsWholeElements) {
    // Three elements and 10 spare bytes: the incomplete tail is not counted, and it does not make
    // the call fail.
    Ref<VylMutableDictionaryRef> sample = makeSample(3, elementBytes(3, 3, 10));
    VylDataRef data = asData(VylDictionaryGetValue(sample.get(), key::RawElements));
    uint16_t count = 0;
    uint8_t *bytes = getRawElements(sample.get(), &count, 3);
    // The result points into the record's own buffer, not into a copy, so it is usable only while
    // that buffer lives.
    EXPECT_EQ(bytes, VylDataGetBytePtr(data));
    EXPECT_EQ(count, 3);
    count = 0;
    // 0x7103 has the low byte 0x03, which matches the format of the elements.
    EXPECT_EQ(getRawElements(sample.get(), &count, 0x7103), VylDataGetBytePtr(data));  // low byte only
    EXPECT_EQ(count, 3);
}

TEST_F(ElementsTest, GetRawElementsRefusals) {
    Ref<VylMutableDictionaryRef> sample = makeSample(3, elementBytes(2, 3));
    Ref<VylMutableDictionaryRef> shortOne = makeSample(3, elementBytes(0, 3, 63));
    Ref<VylMutableDictionaryRef> empty = makeSample(3, {});
    Ref<VylMutableDictionaryRef> notData = makeSample(3, elementBytes(1, 3));
    VylDictionarySetValue(notData.get(), key::RawElements, VYLSTR("bytes"));
    Ref<VylMutableDictionaryRef> none = makeSample(3, elementBytes(1, 3));
    VylDictionaryRemoveValue(none.get(), key::RawElements);
    struct Case {
        const char *what;
        VylDictionaryRef sample;
        int32_t format;
    } cases[] = {
        {"wrong format", sample.get(), 2},
        {"63 bytes", shortOne.get(), 3},
        {"no bytes", empty.get(), 3},
        {"not a byte buffer", notData.get(), 3},
        {"no RawElements", none.get(), 3},
        {"null sample", nullptr, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A recognisable start value shows that a refused call leaves the caller's count alone,
        // rather than setting it to zero.
        uint16_t count = 0xBEEF;
        EXPECT_EQ(getRawElements(c.sample, &count, c.format), nullptr);
        EXPECT_EQ(count, 0xBEEF);
    }
    // The sample and format are good here, so the missing count location alone causes the refusal.
    EXPECT_EQ(getRawElements(sample.get(), nullptr, 3), nullptr);
}

// The count is 16 bits: a buffer of more elements than that reads as 65535, never wraps to a
// small number.
TEST_F(ElementsTest, GetRawElementsCapsTheCount) {
    // 65536 is 0x10000, whose low 16 bits are 0: plain truncation would report an empty buffer.
    Ref<VylMutableDictionaryRef> sample = makeSample(4, elementBytes(65536, 4));
    uint16_t count = 0;
    ASSERT_NE(getRawElements(sample.get(), &count, 4), nullptr);
    EXPECT_EQ(count, 65535);
}

TEST_F(ElementsTest, CloneWithoutBlankingCopiesByteForByte) {
    const std::vector<uint8_t> bytes = elementBytes(3, 3);
    Ref<VylMutableDictionaryRef> source = makeSample(3, bytes);
    // The shallow copy starts out with the same RawElements object as the source, so the clone
    // must replace that entry and not write through it.
    Ref<VylMutableDictionaryRef> destination(VylDictionaryCreateMutableCopy(nullptr, 0, source.get()));
    ASSERT_EQ(cloneElements(destination.get(), source.get(), 0), StatusOK);
    VylDataRef from = asData(VylDictionaryGetValue(source.get(), key::RawElements));
    VylDataRef copy = asData(VylDictionaryGetValue(destination.get(), key::RawElements));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, from);  // a private buffer
    // The stored buffer must be mutable, since blanking changes its bytes in place.
    EXPECT_NE(VylDataGetMutableBytePtr(const_cast<VylMutableDataRef>(copy)), nullptr);
    ASSERT_EQ(VylDataGetLength(copy), static_cast<VylIndex>(bytes.size()));
    EXPECT_EQ(std::memcmp(VylDataGetBytePtr(copy), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(VylGetRetainCount(copy), 1);  // the destination holds the only reference
}

TEST_F(ElementsTest, CloneWithBlankingClearsValueWords) {
    const std::vector<uint8_t> bytes = elementBytes(3, 2);
    // The low byte 2 agrees with the elements' format byte. Blanking depends on that match; the 3
    // in bits 32 to 47 is the element count.
    Ref<VylMutableDictionaryRef> source = makeSample(0x0000000300000002ull, bytes);
    Ref<VylMutableDictionaryRef> destination(VylDictionaryCreateMutableCopy(nullptr, 0, source.get()));
    // Bit 0 asks for blanking. The additional bit 0x100 must not prevent it.
    ASSERT_EQ(cloneElements(destination.get(), source.get(), 1 | 0x100), StatusOK);
    VylDataRef copy = asData(VylDictionaryGetValue(destination.get(), key::RawElements));
    ASSERT_EQ(VylDataGetLength(copy), static_cast<VylIndex>(bytes.size()));
    const uint8_t *out = VylDataGetBytePtr(copy);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint8_t *element = out + i * ElementSize;
        // Everything before ElementWord0, including the format byte, survives. From there to the
        // end of the element each 8-byte word becomes NoValue.
        EXPECT_EQ(std::memcmp(element, bytes.data() + i * ElementSize, ElementWord0), 0);
        for (size_t w = ElementWord0; w < ElementSize; w += 8) EXPECT_EQ(loadWord(element + w), NoValue);
    }
    // The source keeps its values.
    VylDataRef from = asData(VylDictionaryGetValue(source.get(), key::RawElements));
    EXPECT_EQ(std::memcmp(VylDataGetBytePtr(from), bytes.data(), bytes.size()), 0);
}

TEST_F(ElementsTest, CloneFailuresLeaveTheDestination) {
    Ref<VylMutableDictionaryRef> source = makeSample(3, elementBytes(1, 3));
    Ref<VylMutableDictionaryRef> none = makeSample(3, elementBytes(1, 3));
    VylDictionaryRemoveValue(none.get(), key::RawElements);
    Ref<VylMutableDictionaryRef> notData = makeSample(3, elementBytes(1, 3));
    VylDictionarySetValue(notData.get(), key::RawElements, VYLSTR("bytes"));
    // The destination already has elements of its own, so a failure that removed or replaced them
    // would show.
    Ref<VylMutableDictionaryRef> destination = makeSample(1, elementBytes(1, 1));
    Ref<VylMutableDictionaryRef> before(VylDictionaryCreateMutableCopy(nullptr, 0, destination.get()));
    // A missing or unusable source must fail the same way with and without blanking.
    for (uint32_t options : {0u, 1u}) {
        EXPECT_EQ(cloneElements(destination.get(), none.get(), options), StatusError);
        EXPECT_EQ(cloneElements(destination.get(), notData.get(), options), StatusError);
        EXPECT_EQ(cloneElements(destination.get(), nullptr, options), StatusError);
        EXPECT_EQ(cloneElements(nullptr, source.get(), options), StatusError);
        EXPECT_TRUE(VylEqual(destination.get(), before.get()));
        // Comparing pointers is stricter than VylEqual: it also catches a buffer swapped for
        // another one with equal bytes.
        EXPECT_EQ(VylDictionaryGetValue(destination.get(), key::RawElements),
                  VylDictionaryGetValue(before.get(), key::RawElements));
    }
}

// Blanking reads the copy with the destination's own format; when it does not match, the copy
// stays stored unblanked and the result is a failure.
TEST_F(ElementsTest, CloneBlankingNeedsTheDestinationFormat) {
    const std::vector<uint8_t> bytes = elementBytes(2, 3);
    Ref<VylMutableDictionaryRef> source = makeSample(3, bytes);
    // The record's type says 1 while the copied elements carry 3, so the copy step succeeds and
    // only the blanking step fails.
    Ref<VylMutableDictionaryRef> destination = makeSample(1, elementBytes(1, 1));
    EXPECT_EQ(cloneElements(destination.get(), source.get(), 1), StatusError);
    VylDataRef copy = asData(VylDictionaryGetValue(destination.get(), key::RawElements));
    ASSERT_EQ(VylDataGetLength(copy), static_cast<VylIndex>(bytes.size()));
    EXPECT_EQ(std::memcmp(VylDataGetBytePtr(copy), bytes.data(), bytes.size()), 0);
}

TEST_F(ElementsTest, CloneAllocationFailures) {
    const std::vector<uint8_t> bytes = elementBytes(4, 3);
    Ref<VylMutableDictionaryRef> source = makeSample(3, bytes);
    for (uint32_t options : {0u, 1u}) {
        SCOPED_TRACE(options);
        // Shares the source's legend channel, so the formats agree for blanking, but has no
        // RawElements yet. A failed allocation must not leave that key behind.
        Ref<VylMutableDictionaryRef> destination(VylDictionaryCreateMutable(nullptr, 0));
        VylDictionarySetValue(destination.get(), key::LegendChannel,
                              VylDictionaryGetValue(source.get(), key::LegendChannel));
        Ref<VylMutableDictionaryRef> before(VylDictionaryCreateMutableCopy(nullptr, 0, destination.get()));
        // The callback runs with allocation failures injected, and fired() tells whether one hit
        // this run. Both outcomes are checked on the same destination, so a failed run must leave
        // it fit for the next.
        korvane_test::sweepAllocationFailures([&](auto fired) {
            const int32_t status = cloneElements(destination.get(), source.get(), options);
            if (fired()) {
                EXPECT_EQ(status, StatusError);
                EXPECT_TRUE(VylEqual(destination.get(), before.get()));
            } else {
                ASSERT_EQ(status, StatusOK);
                VylDataRef copy = asData(VylDictionaryGetValue(destination.get(), key::RawElements));
                ASSERT_EQ(VylDataGetLength(copy), static_cast<VylIndex>(bytes.size()));
                // Looks at the first value word of the last element, index 3, so blanking that
                // stops early is noticed.
                EXPECT_EQ(loadWord(VylDataGetBytePtr(copy) + 3 * ElementSize + ElementWord0),
                          options ? NoValue : loadWord(bytes.data() + 3 * ElementSize + ElementWord0));
                // Takes the destination back to the state held in `before`.
                VylDictionaryRemoveValue(destination.get(), key::RawElements);
            }
        });
    }
}

}  // namespace
