// Helpers of the sampling tests: aggregates from channel lists, sample buffers from run lists,
// and a reference model that finds each channel's run by walking the runs from the start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "korvane/Korvane.h"
#include "qel/QelProvider.h"
#include "sampling/sampling.h"
#include "support/leak_check.h"
#include "support/wire.h"

namespace sampling_test {

using vyl::Ref;

struct ChannelSpec {
    int64_t driverID;
    int64_t channelID;
    uint64_t type;
};

using korvane_test::typeWord;

// An aggregate of the channels, placed by `options` (0: one flat array; 1: by driver).
inline VylMutableDictionaryRef buildAggregate(const std::vector<ChannelSpec> &channels, int32_t options = 0) {
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(options));
    if (!aggregate) return nullptr;
    for (const ChannelSpec &c : channels) {
        if (KorvaneAddChannelDescription(aggregate.get(), c.driverID, VYLSTR("Driver"), c.channelID, c.type,
                                         nullptr, VYLSTR("Group"), nullptr, nullptr, nullptr) != 0)
            return nullptr;
    }
    return aggregate.release();
}

// The aggregate's records in walk order.
inline std::vector<VylMutableDictionaryRef> recordsOf(VylDictionaryRef aggregate) {
    std::vector<VylMutableDictionaryRef> records;
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef r) {
        records.push_back(r);
        return 0;
    });
    return records;
}

inline uint64_t channelType(VylDictionaryRef record) {
    uint64_t type = 0xDEAD;
    if (korvane::getChannelType(record, &type) != 0) return 0xDEAD;
    return type;
}

struct RunSpec {
    int64_t driverID;
    int64_t channelID;
    uint64_t type;   // its element count field is replaced by `count`
    uint16_t count;  // the count written into the first element
    uint16_t elements = 0;  // elements actually written; 0: `count` (1 when count is 0)
};

inline void putWord(uint8_t *at, uint64_t v) { std::memcpy(at, &v, 8); }
inline uint64_t getWord(const uint8_t *at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

// A sample buffer of the runs back to back; each element's value words carry a pattern that
// tells the run and the element apart.
inline std::vector<uint8_t> buildBuffer(const std::vector<RunSpec> &runs, size_t trailing = 0) {
    std::vector<uint8_t> bytes;
    uint64_t serial = 1;
    for (const RunSpec &r : runs) {
        const uint16_t n = r.elements ? r.elements : (r.count ? r.count : 1);
        const uint64_t type = (r.type & ~(0xFFFFull << 32)) | (static_cast<uint64_t>(r.count) << 32);
        for (uint16_t i = 0; i < n; ++i) {
            uint8_t e[64];
            putWord(e + 0, static_cast<uint64_t>(r.driverID));
            putWord(e + 8, static_cast<uint64_t>(r.channelID));
            putWord(e + 16, type);
            putWord(e + 24, serial);
            for (int w = 0; w < 4; ++w) putWord(e + 32 + 8 * w, serial * 100 + static_cast<uint64_t>(w));
            ++serial;
            bytes.insert(bytes.end(), e, e + 64);
        }
    }
    for (size_t i = 0; i < trailing; ++i) bytes.push_back(static_cast<uint8_t>(0xA5 ^ i));
    return bytes;
}

// Where the walk from the first run finds a channel. A matching run that reaches past the end
// of the run area counts as missing.
enum class Walk { Found, Missing, Stop };
inline Walk naiveWalk(const uint8_t *bytes, size_t length, int64_t driverID, int64_t channelID, size_t *at,
                      size_t *size) {
    const size_t area = length / 64 * 64;
    size_t p = 0;
    while (p < area) {
        uint16_t count;
        std::memcpy(&count, bytes + p + 20, 2);
        if (count == 0) return Walk::Stop;
        const size_t runBytes = static_cast<size_t>(count) * 64;
        if (static_cast<int64_t>(getWord(bytes + p)) == driverID &&
            static_cast<int64_t>(getWord(bytes + p + 8)) == channelID) {
            if (runBytes > area - p) return Walk::Missing;
            *at = p;
            *size = runBytes;
            return Walk::Found;
        }
        if (runBytes > area - p) break;
        p += runBytes;
    }
    return Walk::Missing;
}

using SampleKey = std::tuple<int64_t, int64_t, std::vector<uint8_t>>;

// What a call on `aggregate` with this buffer should give, from the per-channel walk.
struct Expected {
    bool null = false;
    int32_t status = 0;                            // for a null result
    std::vector<SampleKey> samples;                // sorted
    std::map<VylDictionaryRef, uint64_t> learned;  // format-0 records and the type they take
};

inline Expected expectFor(VylDictionaryRef aggregate, const uint8_t *bytes, size_t length) {
    Expected e;
    if (!aggregate || !bytes || length < 64) {
        e.null = true;
        e.status = KorvaneStatusBadArgument;
        return e;
    }
    int32_t status = KorvaneStatusError;
    for (VylMutableDictionaryRef r : recordsOf(aggregate)) {
        const int64_t d = KorvaneChannelGetDriverID(r);
        const int64_t ch = KorvaneChannelGetChannelID(r);
        size_t at = 0, size = 0;
        switch (naiveWalk(bytes, length, d, ch, &at, &size)) {
        case Walk::Stop:
            e.null = true;
            e.status = status;
            e.samples.clear();
            return e;
        case Walk::Missing:
            status = KorvaneStatusNotFound;
            break;
        case Walk::Found:
            if (KorvaneChannelGetFormat(r) == 0 && !e.learned.count(r)) e.learned[r] = getWord(bytes + at + 16);
            e.samples.emplace_back(d, ch, std::vector<uint8_t>(bytes + at, bytes + at + size));
            break;
        }
    }
    std::sort(e.samples.begin(), e.samples.end());
    return e;
}

// The samples of a sample aggregate, sorted; a record without a byte buffer "RawElements" is
// entered with an empty byte list.
inline std::vector<SampleKey> samplesOf(VylDictionaryRef samples) {
    std::vector<SampleKey> out;
    for (VylMutableDictionaryRef r : recordsOf(samples)) {
        VylDataRef data = korvane::asData(VylDictionaryGetValue(r, korvane::key::RawElements));
        std::vector<uint8_t> bytes;
        if (data) bytes.assign(VylDataGetBytePtr(data), VylDataGetBytePtr(data) + VylDataGetLength(data));
        out.emplace_back(KorvaneChannelGetDriverID(r), KorvaneChannelGetChannelID(r), std::move(bytes));
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string failureReason(VylErrorRef error) {
    Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
    if (!reason) return "<none>";
    char text[256];
    if (!VylStringGetCString(reason.get(), text, sizeof text, kVylStringEncodingUTF8)) return "<unreadable>";
    return text;
}

struct LegendChannel {
    int64_t id;
    uint64_t type;
};

// Publishes a driver entry with a public legend of one group; returns its entry ID.
inline uint64_t publishDriver(const char *name, uint64_t entryID, const std::vector<LegendChannel> &channels) {
    Ref<VylMutableArrayRef> list(VylArrayCreateMutable(nullptr, 0));
    for (const LegendChannel &c : channels) {
        Ref<VylMutableArrayRef> legendChannel(korvane::_createLegendChannel(c.id, c.type, nullptr, nullptr));
        VylArrayAppendValue(list.get(), legendChannel.get());
    }
    Ref<VylMutableDictionaryRef> group(VylDictionaryCreateMutable(nullptr, 0));
    VylDictionarySetValue(group.get(), korvane::key::KorvaneGroupName, VYLSTR("Group"));
    VylDictionarySetValue(group.get(), korvane::key::KorvaneChannels, list.get());
    Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, 0));
    VylArrayAppendValue(legend.get(), group.get());
    Ref<VylMutableDictionaryRef> properties(VylDictionaryCreateMutable(nullptr, 0));
    VylDictionarySetValue(properties.get(), korvane::key::KorvaneLegend, legend.get());
    VylDictionarySetValue(properties.get(), korvane::key::KorvaneLegendPublic, kVylBooleanTrue);
    uint64_t id = 0;
    EXPECT_EQ(QelProviderPublishEntry(name, entryID, nullptr, properties.get(), &id), 0);
    return id;
}

}  // namespace sampling_test
