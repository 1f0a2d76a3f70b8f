// The hub's own driver: "KorvaneHubLatency" publishes one histogram channel of the hub's update
// latency in nanoseconds, with an exponential bucket configuration (bucket i holds updates of up
// to 2^(i+1) ns), and fills it from the hub's record.
#include <cstring>
#include <vector>

#include "qel/QelWire.h"
#include "qel/hub_latency.h"
#include "qel/legend.h"
#include "qel/qel_internal.h"

namespace qel {
namespace {

const char *const kLatencyEntryName = "KorvaneHubLatency";
constexpr uint64_t kLatencyChannelID = 0x6c6174656e637900ull;  // "latency"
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

// {"KorvaneLegendPublic": true, "KorvaneLegend": [the one group]}, or null.
Owned latencyProperties() {
    // One bucket configuration record: base 2, exponential, kLatencyBuckets buckets.
    const QelBucketRecord record = QelBucketRecordMake(2, kQelBucketExponential, kLatencyBuckets);
    std::vector<uint8_t> config(kQelBucketRecordSize);
    std::memcpy(config.data(), &record, config.size());
    Legend legend;
    legend.group("Hub", "Update", kNanoseconds, LegendKind::Counter, std::move(config));
    legend.channel(kLatencyChannelID, QelTypeWord(kQelFormatHistogram, kQelCategoryHub, kLatencyBuckets),
                   "update latency");
    Owned array(legend.create());
    return array ? Owned(Legend::properties(static_cast<VylArrayRef>(array.get()))) : Owned();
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
