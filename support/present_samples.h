// Builders of hand-made samples for the presentation tests and benchmarks: channel records with
// crafted raw elements, channel information with a unit and bucket configuration.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "present/present.h"
#include "support/wire.h"

namespace present_test {

using vyl::Ref;

inline constexpr int64_t DriverID = 0x1000;
inline constexpr const char *DriverNameText = "Sensor <id 0x1000>";

using korvane_test::typeWord;

// Unit words used by the tests.
inline constexpr uint64_t UnitWatts = 0x0200000000000000ull;        // W
inline constexpr uint64_t UnitMilliseconds = 0x0100007C00000000ull; // ms
inline constexpr uint64_t UnitNanoseconds = 0x0100007600000000ull;  // ns

// Text packed into an ID, most significant byte first ("IDLE" -> 0x49444C45).
inline uint64_t textID(const char *text) {
    uint64_t id = 0;
    for (const char *p = text; *p; ++p) id = (id << 8) | static_cast<unsigned char>(*p);
    return id;
}

// The raw elements of one channel, built element by element.
struct Elements {
    int64_t channelID;
    uint64_t type;
    std::vector<uint8_t> bytes{};

    Elements &add(int64_t w0, int64_t w1 = 0, int64_t w2 = 0, int64_t w3 = 0, uint64_t stamp = 0) {
        const int64_t words[8] = {DriverID, channelID, static_cast<int64_t>(type),
                                  static_cast<int64_t>(stamp), w0, w1, w2, w3};
        const size_t at = bytes.size();
        bytes.resize(at + sizeof words);
        std::memcpy(bytes.data() + at, words, sizeof words);
        return *this;
    }
};

inline Ref<VylStringRef> str(const char *text) {
    return Ref<VylStringRef>(VylStringCreateWithCString(nullptr, text, kVylStringEncodingUTF8));
}
inline Ref<VylMutableStringRef> mutableStr(const char *text) {
    Ref<VylMutableStringRef> s(VylStringCreateMutable(nullptr, 0));
    if (*text) VylStringAppendCString(s.get(), text, kVylStringEncodingUTF8);
    return s;
}

// Linear (progression 0) or exponential bucket configuration records.
struct BucketSegment {
    uint32_t base;
    uint32_t progression;
    int32_t count;
};
inline std::vector<uint8_t> bucketConfig(std::initializer_list<BucketSegment> segments) {
    std::vector<uint8_t> bytes{};
    for (const BucketSegment &s : segments) {
        uint8_t record[16] = {};
        std::memcpy(record, &s.base, 4);
        std::memcpy(record + 4, &s.progression, 4);
        std::memcpy(record + 12, &s.count, 4);
        bytes.insert(bytes.end(), record, record + 16);
    }
    return bytes;
}

struct ChannelSpec {
    int64_t channelID = 0x2a;
    uint64_t type = 0;
    const char *name = nullptr;     // legend name, or none
    bool hasUnit = true;
    uint64_t unit = 0;
    std::vector<uint8_t> config{};  // "KorvaneChannelConfig", when not empty
    bool hasInfo = true;            // "KorvaneChannelInfo" at all
    const char *group = nullptr;
    const char *subGroup = nullptr;
    bool level = false;             // "KorvaneChannelKind" = "Level" in the information
};

// A channel record built as the library builds them; with elements it becomes a sample.
inline Ref<VylMutableDictionaryRef> makeChannel(const ChannelSpec &spec) {
    Ref<VylStringRef> name = spec.name ? str(spec.name) : Ref<VylStringRef>();
    Ref<VylMutableArrayRef> legend(
        korvane::_createLegendChannel(spec.channelID, spec.type, name.get(), nullptr));
    Ref<VylMutableDictionaryRef> info;
    if (spec.hasInfo) {
        info.reset(spec.hasUnit ? KorvaneCreateUnitInfo(spec.unit) : VylDictionaryCreateMutable(nullptr, 0));
        if (!spec.config.empty()) {
            Ref<VylDataRef> config(VylDataCreate(nullptr, spec.config.data(),
                                                 static_cast<VylIndex>(spec.config.size())));
            VylDictionarySetValue(info.get(), korvane::key::KorvaneChannelConfig, config.get());
        }
        if (spec.level) VylDictionarySetValue(info.get(), korvane::key::KorvaneChannelKind, korvane::key::Level);
    }
    Ref<VylStringRef> driver = str(DriverNameText);
    Ref<VylStringRef> group = spec.group ? str(spec.group) : Ref<VylStringRef>();
    Ref<VylStringRef> subGroup = spec.subGroup ? str(spec.subGroup) : Ref<VylStringRef>();
    return Ref<VylMutableDictionaryRef>(korvane::_createChannel(
        DriverID, driver.get(), legend.get(), group.get(), subGroup.get(), info.get(), nullptr));
}

inline void setElements(VylMutableDictionaryRef record, const std::vector<uint8_t> &bytes) {
    Ref<VylDataRef> data(VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
    VylDictionarySetValue(record, korvane::key::RawElements, data.get());
}

inline Ref<VylMutableDictionaryRef> makeSample(ChannelSpec spec, const Elements &elements) {
    spec.channelID = elements.channelID;
    spec.type = elements.type;
    Ref<VylMutableDictionaryRef> record = makeChannel(spec);
    setElements(record.get(), elements.bytes);
    return record;
}

}  // namespace present_test
