// The hub's own driver: "KorvaneHubLatency" publishes one histogram channel of the hub's update
// latency in nanoseconds, with an exponential bucket configuration (bucket i holds updates of up
// to 2^(i+1) ns), and fills it from the hub's record.
#include <cstring>

#include "qel/hub_latency.h"
#include "qel/QelWire.h"
#include "qel/qel_internal.h"

namespace qel {
namespace {

const char *const kLatencyEntryName = "KorvaneHubLatency";
constexpr uint64_t kLatencyChannelID = 0x6c6174656e637900ull;  // "latency"
constexpr uint16_t kHubCategory = 0x40;
constexpr uint64_t kNanoseconds = QelUnitWord(kQelUnitSeconds, kQelScaleNano);

bool fillLatency(void *, uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) {
    if (channelID != kLatencyChannelID || count != uint32_t(kLatencyBuckets)) return false;
    LatencyBucket buckets[kLatencyBuckets];
    copyUpdateLatency(buckets);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *element = elements + size_t(kQelElementSize) * i;
        QelWireStoreWord(element + kQelBucketHits, buckets[i].hits);
        QelWireStoreWord(element + kQelBucketMin, buckets[i].min);
        QelWireStoreWord(element + kQelBucketMax, buckets[i].max);
        QelWireStoreWord(element + kQelBucketSum, buckets[i].sum);
    }
    return true;
}

vyl::Ref<VylTypeRef> number(uint64_t value) {
    const int64_t v = static_cast<int64_t>(value);
    return vyl::Ref<VylTypeRef>(VylNumberCreate(nullptr, kVylNumberSInt64Type, &v));
}

// A reference of its own to a value someone else holds.
vyl::Ref<VylTypeRef> shared(VylTypeRef value) { return vyl::Ref<VylTypeRef>::retain(value); }

bool set(VylTypeRef dictionary, VylStringRef key, const vyl::Ref<VylTypeRef> &value) {
    return value && VylDictionarySetValue(static_cast<VylMutableDictionaryRef>(const_cast<void *>(dictionary)), key,
                                          value.get());
}

bool append(const vyl::Ref<VylTypeRef> &array, const vyl::Ref<VylTypeRef> &value) {
    return value && VylArrayAppendValue(static_cast<VylMutableArrayRef>(const_cast<void *>(array.get())), value.get());
}

// {"KorvaneLegendPublic": true, "KorvaneLegend": [the one group]}, or null.
vyl::Ref<VylTypeRef> latencyProperties() {
    // One bucket configuration record: base 2, exponential, kLatencyBuckets buckets.
    const QelBucketRecord record = {2, kQelBucketExponential, 0, kLatencyBuckets};
    uint8_t config[kQelBucketRecordSize];
    std::memcpy(config, &record, sizeof config);
    vyl::Ref<VylTypeRef> info(VylDictionaryCreateMutable(nullptr, 2));
    vyl::Ref<VylTypeRef> group(VylDictionaryCreateMutable(nullptr, 4));
    vyl::Ref<VylTypeRef> channel(VylArrayCreateMutable(nullptr, 3));
    vyl::Ref<VylTypeRef> channels(VylArrayCreateMutable(nullptr, 1));
    vyl::Ref<VylTypeRef> legend(VylArrayCreateMutable(nullptr, 1));
    vyl::Ref<VylTypeRef> properties(VylDictionaryCreateMutable(nullptr, 2));
    const uint64_t type = QelTypeWord(kQelFormatHistogram, kHubCategory, kLatencyBuckets);
    if (!info || !group || !channel || !channels || !legend || !properties ||
        !set(info.get(), VYLSTR("KorvaneChannelUnit"), number(kNanoseconds)) ||
        !set(info.get(), VYLSTR("KorvaneChannelConfig"), 
             vyl::Ref<VylTypeRef>(VylDataCreate(nullptr, config, sizeof config))) ||
        !append(channel, number(kLatencyChannelID)) || !append(channel, number(type)) ||
        !append(channel, shared(VYLSTR("update latency"))) || !append(channels, shared(channel.get())) ||
        !set(group.get(), VYLSTR("KorvaneGroupName"), shared(VYLSTR("Hub"))) ||
        !set(group.get(), VYLSTR("KorvaneSubGroupName"), shared(VYLSTR("Update"))) ||
        !set(group.get(), VYLSTR("KorvaneChannelInfo"), shared(info.get())) ||
        !set(group.get(), VYLSTR("KorvaneChannels"), shared(channels.get())) ||
        !append(legend, shared(group.get())) ||
        !set(properties.get(), VYLSTR("KorvaneLegendPublic"), shared(kVylBooleanTrue)) ||
        !set(properties.get(), VYLSTR("KorvaneLegend"), shared(legend.get())))
        return vyl::Ref<VylTypeRef>();
    return properties;
}

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" QelReturn QelProviderInstallHubLatency(void) noexcept {
    ensureInit();
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        vyl::Ref<VylTypeRef> published = latencyProperties();
        if (!published) return kQelReturnNoMemory;
        CopyResult copied = CopyResult::Ok;
        vyl::Ref<VylTypeRef> properties(copyDeepMutable(published.get(), nullptr, &copied));
        if (!properties) return kQelReturnNoMemory;
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const auto &item : s.entries)
            if (item.second.name == kLatencyEntryName && !item.second.hasClass) return kQelReturnSuccess;
        uint64_t entryID = 0;
        const QelReturn status = publishLocked(s, kLatencyEntryName, 0, nullptr, properties, &entryID);
        if (status != kQelReturnSuccess) return status;
        s.drivers[entryID] = DriverRegistration{nullptr, fillLatency, nullptr};
        return kQelReturnSuccess;
    });
}
