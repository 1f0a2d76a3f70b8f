// Fuzzes the sample buffer: the input is handed to KorvaneCreateSamplesRaw, as a copy and as a
// wrapper of the input's own bytes, with a small fixed aggregate (channels of several drivers and
// formats, one of them without a type yet), and once more with most elements' IDs folded onto
// those channels. The result must match the walk from the first run for every channel, no byte
// outside the run area may be read, and nothing may stay allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "qel/QelWire.h"
#include "korvane/Korvane.h"
#include "sampling/sampling.h"

using vyl::Ref;

namespace {

struct Channel {
    int64_t driverID;
    int64_t channelID;
    uint64_t type;
};

constexpr uint64_t typeWord(uint8_t format, uint16_t count) { return QelTypeWord(format, 0, count); }

// IDs are small so the fuzzer finds them; (3, 5) has no type until a run gives it one.
const Channel kChannels[] = {
    {1, 1, typeWord(1, 1)}, {1, 2, typeWord(2, 3)}, {2, 1, typeWord(3, 4)}, {2, 7, typeWord(4, 2)}, {3, 5, 0},
};

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "samples fuzz: %s\n", what);
    abort();
}

VylMutableDictionaryRef theAggregate() {
    static VylMutableDictionaryRef aggregate = [] {
        VylMutableDictionaryRef made = KorvaneCreateAggregate(KorvaneQueryOptByDriver);
        if (!made) fail("no aggregate");
        for (const Channel &c : kChannels)
            if (KorvaneAddChannelDescription(made, c.driverID, VYLSTR("Driver"), c.channelID, c.type, nullptr,
                                             VYLSTR("Group"), nullptr, nullptr, nullptr) != 0)
                fail("no channel");
        return made;
    }();
    return aggregate;
}

uint64_t word(const uint8_t *at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// The run of one channel by the walk from the first run: found (offset and length), missing
// (also for a matching run that reaches past the run area), or a zero-count run met first.
enum class Walk { Found, Missing, Stop };
Walk walkRuns(const uint8_t *bytes, size_t area, const Channel &c, size_t *at, size_t *length) {
    size_t p = 0;
    while (p < area) {
        uint16_t count;
        std::memcpy(&count, bytes + p + 20, sizeof count);
        if (count == 0) return Walk::Stop;
        const size_t run = static_cast<size_t>(count) * 64;
        if (static_cast<int64_t>(word(bytes + p)) == c.driverID &&
            static_cast<int64_t>(word(bytes + p + 8)) == c.channelID) {
            if (run > area - p) return Walk::Missing;
            *at = p;
            *length = run;
            return Walk::Found;
        }
        if (run > area - p) return Walk::Missing;
        p += run;
    }
    return Walk::Missing;
}

struct Verdict {
    bool null = false;
    int64_t status = 0;
    std::map<std::pair<int64_t, int64_t>, std::pair<size_t, size_t>> runs;  // channel -> run
};

Verdict judge(VylDictionaryRef aggregate, const uint8_t *bytes, size_t size) {
    Verdict v;
    if (size < 64) {
        v.null = true;
        v.status = KorvaneStatusBadArgument;
        return v;
    }
    const size_t area = size / 64 * 64;
    int64_t status = KorvaneStatusError;
    // Channels in the order the walk visits them, since the status depends on it.
    std::vector<Channel> order;
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef r) {
        order.push_back({KorvaneChannelGetDriverID(r), KorvaneChannelGetChannelID(r), 0});
        return 0;
    });
    for (const Channel &c : order) {
        size_t at = 0, length = 0;
        switch (walkRuns(bytes, area, c, &at, &length)) {
        case Walk::Stop:
            v.null = true;
            v.status = status;
            v.runs.clear();
            return v;
        case Walk::Missing:
            status = KorvaneStatusNotFound;
            break;
        case Walk::Found:
            v.runs[{c.driverID, c.channelID}] = {at, length};
            break;
        }
    }
    return v;
}

// One sample of a result, with the run it must hold.
void checkOneSample(VylDictionaryRef sample, const uint8_t *run, size_t runBytes) {
    VylDataRef raw = korvane::asData(VylDictionaryGetValue(sample, korvane::key::RawElements));
    if (!raw) fail("sample without elements");
    if (static_cast<size_t>(VylDataGetLength(raw)) != runBytes) fail("sample of the wrong length");
    if (VylDataGetBytePtr(raw) == run) fail("sample shares the buffer");
    if (std::memcmp(VylDataGetBytePtr(raw), run, runBytes) != 0) fail("sample of the wrong bytes");
    if (KorvaneChannelGetFormat(sample) == 0 && run[16] != 0) fail("format 0 channel kept no type");
}

// One fuzz input handed over as `buffer`, whose bytes are `bytes`.
void checkSampleBuffer(VylDataRef buffer, const uint8_t *bytes, size_t size) {
    VylMutableDictionaryRef aggregate = theAggregate();
    const Verdict verdict = judge(aggregate, bytes, size);
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate, buffer, &error));
    Ref<VylErrorRef> holdError(error);
    if (verdict.null) {
        if (samples) fail("a result where the walk fails");
        if (!error || VylErrorGetCode(error) != verdict.status) fail("wrong status");
        return;
    }
    if (!samples) fail("no result where the walk succeeds");
    if (error) fail("an error with a result");
    size_t seen = 0;
    KorvaneIterate(samples.get(), [&](VylMutableDictionaryRef sample) {
        auto found = verdict.runs.find({KorvaneChannelGetDriverID(sample), KorvaneChannelGetChannelID(sample)});
        if (found == verdict.runs.end()) fail("a sample of a channel without a run");
        checkOneSample(sample, bytes + found->second.first, found->second.second);
        ++seen;
        return 0;
    });
    if (seen != verdict.runs.size()) fail("a channel with a run is missing");
}

// Gives the untyped channel its missing type back, so every input starts from the same aggregate.
void resetUntypedChannel() {
    const uint64_t none = 0;
    KorvaneIterate(theAggregate(), [&](VylMutableDictionaryRef r) {
        if (KorvaneChannelGetDriverID(r) == 3) korvane::setChannelType(r, &none);
        return 0;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    theAggregate();
    const int64_t live = VylRuntimeGetLiveAllocationCount();
    {
        Ref<VylDataRef> copy(VylDataCreate(nullptr, data, static_cast<VylIndex>(size)));
        if (!copy) fail("no copy");
        checkSampleBuffer(copy.get(), VylDataGetBytePtr(copy.get()), size);
    }
    resetUntypedChannel();
    {
        Ref<VylDataRef> wrapper(VylDataCreateWithBytesNoCopy(nullptr, data, static_cast<VylIndex>(size)));
        if (!wrapper) fail("no wrapper");
        checkSampleBuffer(wrapper.get(), data, size);
    }
    resetUntypedChannel();
    {
        // The same bytes with the IDs of most elements folded onto the aggregate's channels, so
        // that found, repeated and truncated runs are common rather than rare.
        std::vector<uint8_t> folded(data, data + size);
        for (size_t p = 0; p + 64 <= size; p += 64) {
            const size_t pick = data[p] % 8;
            if (pick >= sizeof kChannels / sizeof kChannels[0]) continue;
            std::memcpy(&folded[p], &kChannels[pick].driverID, 8);
            std::memcpy(&folded[p + 8], &kChannels[pick].channelID, 8);
        }
        Ref<VylDataRef> buffer(VylDataCreateWithBytesNoCopy(nullptr, folded.data(), static_cast<VylIndex>(size)));
        if (!buffer) fail("no wrapper");
        checkSampleBuffer(buffer.get(), folded.data(), size);
    }
    resetUntypedChannel();
    if (VylRuntimeGetLiveAllocationCount() != live) fail("live allocations left behind");
    return 0;
}
