// Builders of channel records and samples whose raw elements a test lays out word by word.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/leak_check.h"
#include "support/wire.h"
#include "values/sample_values.h"

namespace values_test {

using vyl::Ref;

inline constexpr int64_t Driver = 0x1000;
inline constexpr int64_t NoValue = korvane::NoValue;

using korvane_test::typeWord;

using Words = std::array<int64_t, 4>;

// One raw element: header fields and the four value words.
struct Element {
    int64_t driver = Driver;
    int64_t channel = 0;
    uint64_t type = 0;
    uint64_t stamp = 0;
    Words words{};
};

inline std::vector<uint8_t> elementBytes(const std::vector<Element> &elements) {
    std::vector<uint8_t> bytes(elements.size() * 64);
    for (size_t i = 0; i < elements.size(); ++i) {
        uint8_t *at = bytes.data() + i * 64;
        std::memcpy(at, &elements[i].driver, 8);
        std::memcpy(at + 8, &elements[i].channel, 8);
        std::memcpy(at + 16, &elements[i].type, 8);
        std::memcpy(at + 24, &elements[i].stamp, 8);
        std::memcpy(at + 32, elements[i].words.data(), 32);
    }
    return bytes;
}

// Elements of one channel: each carries the channel's IDs and the element type word given.
inline std::vector<Element> elements(int64_t channel, uint64_t elementType, const std::vector<Words> &words,
                                     const std::vector<uint64_t> &stamps = {}) {
    std::vector<Element> out;
    for (size_t i = 0; i < words.size(); ++i)
        out.push_back({Driver, channel, elementType, i < stamps.size() ? stamps[i] : 0, words[i]});
    return out;
}

// A channel record of the test driver; null info gives a record without channel information.
inline Ref<VylMutableDictionaryRef> makeChannel(int64_t channelID, uint64_t type,
                                                VylDictionaryRef info = nullptr) {
    Ref<VylMutableArrayRef> legend(korvane::_createLegendChannel(channelID, type, nullptr, nullptr));
    EXPECT_TRUE(legend);
    Ref<VylMutableDictionaryRef> channel(korvane::_createChannel(
        Driver, VYLSTR("test driver"), legend.get(), VYLSTR("Group"), nullptr, info, nullptr));
    EXPECT_TRUE(channel);
    return channel;
}

// A channel record without a readable channel type (its type word is NoValue).
inline Ref<VylMutableDictionaryRef> makeUntypedChannel(int64_t channelID) {
    Ref<VylMutableDictionaryRef> channel = makeChannel(channelID, 0);
    const uint64_t none = static_cast<uint64_t>(NoValue);
    EXPECT_EQ(korvane::setChannelType(channel.get(), &none), korvane::StatusOK);
    return channel;
}

// Gives the record an immutable "RawElements" buffer holding exactly these bytes.
inline void setRawBytes(VylMutableDictionaryRef record, const std::vector<uint8_t> &bytes) {
    Ref<VylDataRef> data(VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
    ASSERT_TRUE(data);
    ASSERT_TRUE(VylDictionarySetValue(record, korvane::key::RawElements, data.get()));
}

// A sample: a channel record of `type` with elements of that same type.
inline Ref<VylMutableDictionaryRef> makeSample(int64_t channelID, uint64_t type,
                                               const std::vector<Words> &words,
                                               const std::vector<uint64_t> &stamps = {},
                                               VylDictionaryRef info = nullptr) {
    Ref<VylMutableDictionaryRef> sample = makeChannel(channelID, type, info);
    if (sample) setRawBytes(sample.get(), elementBytes(elements(channelID, type, words, stamps)));
    return sample;
}

inline std::vector<uint8_t> rawBytes(VylDictionaryRef record) {
    VylDataRef data = korvane::asData(VylDictionaryGetValue(record, korvane::key::RawElements));
    if (!data) return {};
    const uint8_t *bytes = VylDataGetBytePtr(data);
    return std::vector<uint8_t>(bytes, bytes + VylDataGetLength(data));
}

inline int64_t wordAt(const std::vector<uint8_t> &bytes, size_t offset) {
    int64_t value = 0;
    if (offset + 8 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 8);
    return value;
}

inline std::string reasonOf(VylErrorRef error) {
    Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
    const char *text = reason ? VylStringGetCStringPtr(reason.get(), kVylStringEncodingUTF8) : nullptr;
    return text ? text : "";
}

// A flat sample aggregate holding the given records in its root channel array.
inline Ref<VylMutableDictionaryRef> makeAggregate(std::initializer_list<VylDictionaryRef> records) {
    Ref<VylMutableDictionaryRef> aggregate(VylDictionaryCreateMutable(nullptr, 0));
    Ref<VylMutableArrayRef> channels(VylArrayCreateMutable(nullptr, 0));
    for (VylDictionaryRef record : records) EXPECT_TRUE(VylArrayAppendValue(channels.get(), record));
    EXPECT_TRUE(VylDictionarySetValue(aggregate.get(), korvane::key::KorvaneChannels, channels.get()));
    return aggregate;
}

// The channel records of an aggregate's root channel array.
inline VylDictionaryRef rootRecord(VylDictionaryRef aggregate, VylIndex index) {
    VylArrayRef channels = korvane::asArray(VylDictionaryGetValue(aggregate, korvane::key::KorvaneChannels));
    return korvane::asDictionary(VylArrayGetValueAtIndex(channels, index));
}

class ValuesTest : public korvane_test::LeakCheckTest {};

}  // namespace values_test
