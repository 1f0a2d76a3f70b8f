// The hub's own driver: "KorvaneHubLatency" publishes one histogram channel of the hub's update
// latency in nanoseconds, with an exponential bucket configuration (bucket i holds updates of up
// to 2^(i+1) ns), and fills it from the hub's record.
#include <cstring>

#include "qel/hub_latency.h"
#include "qel/QelWire.h"
#include "qel/qel_internal.h"

namespace qel {
namespace {

// Makes the hub's latency histogram readable like a channel of another driver. Installing builds
// the legend properties, publishes them as a registry entry without a provider class, and
// registers fillLatency under the new entry's ID. When a connection has a run for that channel,
// writeUpdate calls fillLatency, which copies the current histogram into the run's elements. The
// ID, type word and bucket count in the legend must therefore agree with what fillLatency accepts.
const char *const kLatencyEntryName = "KorvaneHubLatency";
constexpr uint64_t kLatencyChannelID = 0x6c6174656e637900ull;  // "latency"
constexpr uint16_t kHubCategory = 0x40;
constexpr uint64_t kNanoseconds = QelUnitWord(kQelUnitSeconds, kQelScaleNano);

// Returning false makes writeUpdate leave the run out. The count must be exactly kLatencyBuckets,
// as the loop uses it to index the local array.
bool fillLatency(void *, uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) {
    if (channelID != kLatencyChannelID || count != uint32_t(kLatencyBuckets)) return false;
    // A private copy taken in one go: all elements show the same moment, and the latency lock is
    // not held while the shared buffer is written.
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

// Stores the 64 bits as a signed number; findChannelType casts them back, so no bit is lost. The
// result may be null, which set and append report as failure.
Owned number(uint64_t value) {
    const int64_t v = static_cast<int64_t>(value);
    return Owned(VylNumberCreate(nullptr, kVylNumberSInt64Type, &v));
}

// A null value gives false, so a failed creation can be passed straight in and ends the caller's
// chain.
bool set(VylTypeRef dictionary, VylStringRef key, const Owned &value) {
    return value && VylDictionarySetValue(static_cast<VylMutableDictionaryRef>(const_cast<void *>(dictionary)), key,
                                          value.get());
}

bool append(const Owned &array, const Owned &value) {
    return value && VylArrayAppendValue(static_cast<VylMutableArrayRef>(const_cast<void *>(array.get())), value.get());
}

// {"KorvaneLegendPublic": true, "KorvaneLegend": [the one group]}, or null.
Owned latencyProperties() {
    // One bucket configuration record: base 2, exponential, kLatencyBuckets buckets.
    const QelBucketRecord record = {2, kQelBucketExponential, 0, kLatencyBuckets};
    uint8_t config[kQelBucketRecordSize];
    std::memcpy(config, &record, sizeof config);
    Owned info(VylDictionaryCreateMutable(nullptr, 2));
    Owned group(VylDictionaryCreateMutable(nullptr, 4));
    // The items must be appended as ID, type word, name, because findChannelType reads the ID at
    // index 0 and the type at index 1.
    Owned channel(VylArrayCreateMutable(nullptr, 3));
    Owned channels(VylArrayCreateMutable(nullptr, 1));
    Owned legend(VylArrayCreateMutable(nullptr, 1));
    Owned properties(VylDictionaryCreateMutable(nullptr, 2));
    // The run length comes from this word: resolveInterests reads the element count from it, so
    // fillLatency is handed 32 elements, one per bucket.
    const uint64_t type = QelTypeWord(kQelFormatHistogram, kHubCategory, kLatencyBuckets);
    // Evaluated left to right and ended by the first failure. The null checks come first because
    // the later steps use those objects, and whatever was built by then is released by its Owned.
    if (!info || !group || !channel || !channels || !legend || !properties ||
        !set(info.get(), VYLSTR("KorvaneChannelUnit"), number(kNanoseconds)) ||
        !set(info.get(), VYLSTR("KorvaneChannelConfig"), Owned(VylDataCreate(nullptr, config, sizeof config))) ||
        !append(channel, number(kLatencyChannelID)) || !append(channel, number(type)) ||
        !append(channel, Owned::retain(VYLSTR("update latency"))) || !append(channels, Owned::retain(channel.get())) ||
        !set(group.get(), VYLSTR("KorvaneGroupName"), Owned::retain(VYLSTR("Hub"))) ||
        !set(group.get(), VYLSTR("KorvaneSubGroupName"), Owned::retain(VYLSTR("Update"))) ||
        !set(group.get(), VYLSTR("KorvaneChannelInfo"), Owned::retain(info.get())) ||
        !set(group.get(), VYLSTR("KorvaneChannels"), Owned::retain(channels.get())) ||
        !append(legend, Owned::retain(group.get())) ||
        !set(properties.get(), VYLSTR("KorvaneLegendPublic"), Owned::retain(kVylBooleanTrue)) ||
        !set(properties.get(), VYLSTR("KorvaneLegend"), Owned::retain(legend.get())))
        return Owned();
    return properties;
}

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" QelReturn QelProviderInstallHubLatency(void) noexcept {
    ensureInit();
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        Owned published = latencyProperties();
        if (!published) return kQelReturnNoMemory;
        CopyResult copied = CopyResult::Ok;
        // Built and copied before the lock is taken, which keeps the locked part down to the
        // search and the publishing.
        Owned properties(copyDeepMutable(published.get(), nullptr, &copied));
        if (!properties) return kQelReturnNoMemory;
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Installing again succeeds and changes nothing. An entry of the same name that has a
        // provider class does not count as this one.
        for (const auto &item : s.entries)
            if (item.second.name == kLatencyEntryName && !item.second.hasClass) return kQelReturnSuccess;
        uint64_t entryID = 0;
        const QelReturn status = publishLocked(s, kLatencyEntryName, 0, nullptr, properties, &entryID);
        if (status != kQelReturnSuccess) return status;
        // Registered under the same lock as the publishing, so no other holder of the lock finds
        // the entry without its driver. It has no begin callback, which writeUpdate allows for.
        s.drivers[entryID] = DriverRegistration{nullptr, fillLatency, nullptr};
        return kQelReturnSuccess;
    });
}
