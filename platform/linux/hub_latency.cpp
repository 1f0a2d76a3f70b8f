// The hub's own update latency as a histogram channel, in nanoseconds, with an exponential
// bucket configuration: bucket i holds updates of up to 2^(i+1) ns.
#include <cstring>

#include "linux/host_driver.h"
#include "qel/hub_latency.h"

namespace qel_linux {

namespace {

class HubLatencyDriver final : public HostDriver {
public:
    const char *entryName() const override { return "KorvaneHubLatency"; }

    bool describe(Legend &legend) override {
        // One bucket configuration record: base 2, exponential, kLatencyBuckets buckets.
        std::vector<uint8_t> config(16, 0);
        const uint32_t base = 2, progression = 1;
        const int32_t buckets = qel::kLatencyBuckets;
        std::memcpy(config.data(), &base, 4);
        std::memcpy(config.data() + 4, &progression, 4);
        std::memcpy(config.data() + 12, &buckets, 4);
        legend.group("Hub", "Update", UnitNanoseconds, std::move(config));
        legend.channel(tagID("latency"), channelType(3, CategoryHub, qel::kLatencyBuckets), "update latency");
        return true;
    }

    void beginUpdate() override { qel::copyUpdateLatency(snapshot_); }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        if (channelID != tagID("latency") || count != qel::kLatencyBuckets) return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t *element = elements + 64 * i;
            setWord(element, 32, snapshot_[i].hits);
            setWord(element, 40, snapshot_[i].min);
            setWord(element, 48, snapshot_[i].max);
            setWord(element, 56, snapshot_[i].sum);
        }
        return true;
    }

private:
    qel::LatencyBucket snapshot_[qel::kLatencyBuckets];
};

}  // namespace

std::unique_ptr<HostDriver> makeHubLatencyDriver(const std::string &) { return std::make_unique<HubLatencyDriver>(); }

}  // namespace qel_linux
