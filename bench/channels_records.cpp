// Costs of building aggregates and of the record getters, per channel.
#include <benchmark/benchmark.h>

#include <vector>

#include "channels/channels.h"

using namespace korvane;

namespace {

// The caller owns one reference to each record and gives it back through releaseAll. Driver, group
// and subgroup cycle with periods 3, 4 and 2, so the combinations repeat after 12 records: record
// 7 gets driver B (7 % 3 = 1), group Thermal (7 % 4 = 3) and subgroup GPU (7 % 2 = 1).
std::vector<VylMutableDictionaryRef> makeRecords(int n) {
    VylStringRef drivers[] = {VYLSTR("A <id 0x1>"), VYLSTR("B <id 0x2>"), VYLSTR("C <id 0x3>")};
    VylStringRef groups[] = {VYLSTR("Energy"), VYLSTR("Traffic"), VYLSTR("Power"), VYLSTR("Thermal")};
    VylStringRef subs[] = {VYLSTR("CPU"), VYLSTR("GPU")};
    std::vector<VylMutableDictionaryRef> records;
    records.reserve(n);
    for (int i = 0; i < n; ++i) {
        Ref<VylMutableArrayRef> legend(_createLegendChannel(i, 0x0000000100010001ull, nullptr, nullptr));
        records.push_back(_createChannel(i % 3, drivers[i % 3], legend.get(), groups[i % 4], subs[i % 2],
                                         nullptr, nullptr));
    }
    return records;
}

// The vector still holds the old pointers afterwards, so this has to come after the last use of
// the records.
void releaseAll(std::vector<VylMutableDictionaryRef> &records) {
    for (VylMutableDictionaryRef r : records) VylRelease(r);
}

// Adding n records to a fresh aggregate; items are records, so the per-item time compares
// directly between sizes (amortized constant cost keeps it flat).
void BM_AddChannel(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int32_t options = static_cast<int32_t>(state.range(1));
    // The records are built once, outside the timing, and the same ones go into a new aggregate on
    // each pass.
    std::vector<VylMutableDictionaryRef> records = makeRecords(n);
    for (auto _ : state) {
        // Creating and releasing the aggregate is timed too; that fixed cost is spread over n
        // items, so it weighs more at 1000 than at 100000.
        VylMutableDictionaryRef aggregate = KorvaneCreateAggregate(options);
        for (VylMutableDictionaryRef r : records) benchmark::DoNotOptimize(_addChannel(aggregate, r, options, nullptr));
        VylRelease(aggregate);
    }
    state.SetItemsProcessed(state.iterations() * n);
    releaseAll(records);
}
BENCHMARK(BM_AddChannel)->ArgsProduct({{1000, 10000, 100000}, {0, 3}});

// An item here is a record, so the per-item time covers six getter calls together.
void BM_Getters(benchmark::State &state) {
    std::vector<VylMutableDictionaryRef> records = makeRecords(1000);
    for (auto _ : state) {
        for (VylMutableDictionaryRef r : records) {
            benchmark::DoNotOptimize(KorvaneChannelGetDriverID(r));
            benchmark::DoNotOptimize(KorvaneChannelGetChannelID(r));
            benchmark::DoNotOptimize(KorvaneChannelGetFormat(r));
            benchmark::DoNotOptimize(KorvaneChannelGetCategories(r));
            benchmark::DoNotOptimize(KorvaneChannelGetGroup(r));
            benchmark::DoNotOptimize(KorvaneChannelGetDriverName(r));
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    releaseAll(records);
}
BENCHMARK(BM_Getters);

void BM_CloneElements(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> bytes(n * ElementSize, 0);
    // Each element carries the same type, 3, that setChannelType gives the source record below.
    for (int i = 0; i < n; ++i) bytes[i * ElementSize + ElementChannelType] = 3;
    std::vector<VylMutableDictionaryRef> records = makeRecords(1);
    VylMutableDictionaryRef source = records[0];
    const uint64_t type = 3;
    setChannelType(source, &type);
    VylDataRef data = VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size()));
    VylDictionarySetValue(source, key::RawElements, data);
    VylRelease(data);
    // The copy is made after the elements are set, so the destination starts with the source's
    // keys. It is reused by all passes, so the loop times cloning into a record that already has
    // elements.
    VylMutableDictionaryRef destination = VylDictionaryCreateMutableCopy(nullptr, 0, source);
    for (auto _ : state) benchmark::DoNotOptimize(cloneElements(destination, source, 1));
    state.SetItemsProcessed(state.iterations() * n);
    VylRelease(destination);
    releaseAll(records);
}
BENCHMARK(BM_CloneElements)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
