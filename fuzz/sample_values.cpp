// Fuzzes the value accessors, bucket bounds and deltas with samples decoded from the input: two
// sample buffers over a small fixed aggregate of simple, state, histogram, array and untyped
// channels, plus hand-made samples whose elements are raw input bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qel/QelWire.h"
#include "values/sample_values.h"

using korvane::NoValue;
using vyl::Ref;

namespace {

// Shared by makeAggregate and decodeBuffer, so whether an element belongs to a channel of the
// aggregate depends on its channel ID alone.
constexpr int64_t Driver = 0x7700;
// The order is that of Layout::types, and a channel's ID is its index plus one. IDs 1 to 5 exist,
// and 6 is the unknown one.
constexpr int ChannelCount = 5;  // simple, state, histogram, array, untyped (format 0)

// Aborts rather than using assert, so the checks also hold in builds that define NDEBUG.
void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The format is the low byte of the word; decodeBuffer gets it back by narrowing to uint8_t.
uint64_t typeWord(uint8_t format, uint16_t count) { return QelTypeWord(format, 0, count); }

// Most words cost one input byte and are small: 0x05 is 5 and 0x80 is -128. The two top bytes are
// escapes, for NoValue and for a full 64-bit word, so -1 and -2 can only come from an escape.
int64_t decodeWord(FuzzedDataProvider &in) {
    const uint8_t b = in.ConsumeIntegral<uint8_t>();
    if (b == 0xFF) return NoValue;
    if (b == 0xFE) return in.ConsumeIntegral<int64_t>();
    return static_cast<int8_t>(b);
}

// One type word per channel, used for both the aggregate and the buffers, so that elements agree
// with their channel unless decodeBuffer decides otherwise.
struct Layout {
    uint64_t types[ChannelCount];
};

// One sample buffer: runs of elements for the channels (or for no channel), then stray bytes.
std::vector<uint8_t> decodeBuffer(const uint8_t *data, size_t size, const Layout &layout) {
    FuzzedDataProvider in(data, size);
    std::vector<uint8_t> buffer;
    const int runs = in.ConsumeIntegralInRange(0, 8);
    for (int r = 0; r < runs && in.remaining_bytes() > 0; ++r) {
        const int which = in.ConsumeIntegralInRange(0, ChannelCount);  // ChannelCount: unknown ID
        const int64_t channelID = which + 1;
        // Drawn apart from the count in the layout, which is at most 8, so a run may be shorter or
        // longer than its channel declares.
        const uint16_t count = in.ConsumeIntegralInRange<uint16_t>(0, 9);
        // Starts from the channel's declared format, or 1 for the unknown ID. The untyped channel
        // draws a format in any case, the others on a coin flip, so a state channel may carry
        // histogram elements.
        uint8_t format = which < ChannelCount ? static_cast<uint8_t>(layout.types[which]) : 1;
        if (which == ChannelCount - 1 || in.ConsumeBool()) format = in.ConsumeIntegralInRange<uint8_t>(0, 6);
        // The untyped channel declares no format itself, so its elements get a real one.
        if (format == 0 && which == ChannelCount - 1) format = 1;
        const uint64_t type = typeWord(format, count);
        // The run holds as many elements as its count says, unless the input ends first.
        for (uint16_t e = 0; e < count; ++e) {
            // An element is eight 64-bit words: driver, channel ID, type word, one small word and
            // four values. The type word therefore starts at byte 16, where handMadeSamples writes
            // the format.
            int64_t words[8] = {Driver, channelID, static_cast<int64_t>(type),
                                static_cast<int64_t>(in.ConsumeIntegralInRange<uint8_t>(0, 4))};
            for (int w = 4; w < 8; ++w) words[w] = decodeWord(in);
            const size_t at = buffer.size();
            buffer.resize(at + 64);
            std::memcpy(buffer.data() + at, words, 64);
        }
        // The loop above wrote nothing for this run, so one zeroed element stands in for it, with
        // a type word of zero. The remaining runs are not decoded.
        if (count == 0) {  // a run that stops the walk
            buffer.resize(buffer.size() + 64, 0);
            break;
        }
    }
    // Fewer bytes than one element, so the tail is a partial element that a reader must leave
    // alone.
    const size_t stray = in.ConsumeIntegralInRange<size_t>(0, 63);
    buffer.resize(buffer.size() + stray, 0xA5);
    return buffer;
}

// Returns an empty Ref on any failure, and the partly built aggregate is released with it; run()
// then gives up on the input. The channels share one info dictionary, so the same config bytes
// serve each format.
Ref<VylMutableDictionaryRef> makeAggregate(const Layout &layout, const std::vector<uint8_t> &config) {
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0));
    if (!aggregate) return aggregate;
    Ref<VylDataRef> configData(VylDataCreate(nullptr, config.data(), static_cast<VylIndex>(config.size())));
    Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(0x0100000000000000ull));
    if (!configData || !info ||
        !VylDictionarySetValue(info.get(), korvane::key::KorvaneChannelConfig, configData.get()))
        return {};
    for (int c = 0; c < ChannelCount; ++c) {
        // The ID is the index plus one, as in decodeBuffer; the two must change together or the
        // elements would no longer match their channels.
        if (KorvaneAddChannelDescription(aggregate.get(), Driver, VYLSTR("fuzz driver"), c + 1, layout.types[c],
                                         nullptr, VYLSTR("Group"), nullptr, info.get(), nullptr) != 0)
            return {};
    }
    return aggregate;
}

// Checks that the buckets form a chain: if bucket 0 ends at 10, bucket 1 must start at 10 and end
// above it. The loop runs two indexes past the last bucket to see that no bounds are given there.
void readHistogramBounds(VylDictionaryRef record, int32_t buckets) {
    uint64_t previous = 0;
    for (int32_t i = 0; i <= buckets + 1; ++i) {
        int64_t low = 0, high = 0;
        const bool both = KorvaneHistogramGetBucketBounds(record, i, &low, &high) == 0;
        if (both) {
            // Bounds are compared as unsigned, so one with the top bit set counts as large, not
            // negative. Bucket 0 may skip the rising test as long as its upper bound is not zero.
            check(static_cast<uint64_t>(high) > static_cast<uint64_t>(low) || (i == 0 && high != 0),
                  "bounds rise within a bucket");
            check(i == 0 || static_cast<uint64_t>(low) == previous, "lower bound is the last upper bound");
            check(i < buckets, "never more bounds than buckets");
            previous = static_cast<uint64_t>(high);
        }
        // Either output pointer may be null, or both; the three forms are called for buckets with
        // and without bounds.
        KorvaneHistogramGetBucketBounds(record, i, &low, nullptr);
        KorvaneHistogramGetBucketBounds(record, i, nullptr, &high);
        KorvaneHistogramGetBucketBounds(record, i, nullptr, nullptr);
    }
    for (int32_t i : {-1, INT32_MAX, INT32_MIN}) {
        int64_t low = 0, high = 0;
        check(KorvaneHistogramGetBucketBounds(record, i, &low, &high) != 0, "bounds of an impossible bucket");
    }
}

// Every accessor, with indexes around the edges of the record's counts.
void readAll(VylDictionaryRef record) {
    // Reads the record through the accessors of all kinds, whatever its own format, since a
    // mismatch must give a plain answer and not a stray read.
    uint64_t unit = 0;
    KorvaneSimpleGetIntegerValue(record, &unit);
    KorvaneSimpleGetIntegerValue(record, nullptr);

    uint16_t arrayElements = 0;
    // Each array element holds four values, so 2 elements make indexes 0 to 7 valid. A record that
    // is not an array counts as 0, and then no index may give a value.
    const int32_t arrayValues = korvane::getRawElements(record, &arrayElements, 4) ? 4 * arrayElements : 0;
    const int32_t states = KorvaneStateGetCount(record);
    const int32_t buckets = KorvaneHistogramGetBucketCount(record);
    for (int32_t n : {arrayValues, states, buckets}) {
        // The edges of one count are tried on the accessors of the other kinds too. With a count
        // of 0, both -1 and 0 are out of range.
        const int32_t indexes[] = {-1, 0, n - 1, n, n + 1, INT32_MAX, INT32_MIN};
        for (int32_t i : indexes) {
            const int64_t value = KorvaneArrayGetValueAtIndex(record, i);
            // Checked in one direction only: an index in range may also give NoValue, because
            // decodeWord stores it as an ordinary value.
            if (i < 0 || i >= arrayValues) check(value == NoValue, "array index out of range");
            const int64_t id = KorvaneStateGetIDForIndex(record, i);
            KorvaneStateGetInTransitions(record, i);
            KorvaneStateGetResidency(record, i);
            const double duty = KorvaneStateGetDutyCycle(record, i);
            // Residencies add with wraparound, so a share may exceed 1, but never goes below 0.
            check(std::isnan(duty) || duty >= 0.0, "duty cycle not negative");
            if (std::isnan(duty))
                check(std::bit_cast<uint64_t>(duty) == 0x7FF8000000000000ull, "the quiet NaN");
            if (i < 0 || i >= states) check(id == NoValue, "state index out of range");
            if (VylStringRef name = KorvaneStateGetNameForIndex(record, i))
                check(VylGetTypeID(name) == kVylTypeIDString, "state names are strings");
            // The ID goes back in even when it is NoValue, so the search also runs for an ID that
            // came from no state.
            KorvaneStateGetIndexForID(record, id);
            const int64_t hits = KorvaneHistogramGetBucketHits(record, i);
            KorvaneHistogramGetBucketMinValue(record, i);
            KorvaneHistogramGetBucketMaxValue(record, i);
            KorvaneHistogramGetBucketSum(record, i);
            if (i < 0 || i >= buckets) check(hits == NoValue, "bucket index out of range");
        }
    }
    // -1 is accepted as the answer for a record without a current state; anything else must be a
    // valid state index.
    const int32_t current = KorvaneStateGetCurrent(record);
    check(current >= -1 && (current < states || current == -1), "current state is a state");
    KorvaneHistogramGetMinValue(record);
    KorvaneHistogramGetMaxValue(record);
    readHistogramBounds(record, buckets);
}

// The collected records are borrowed from the aggregate, which must outlive the vector. Pass null
// to read them without collecting.
void readAggregate(VylDictionaryRef aggregate, std::vector<VylDictionaryRef> *records) {
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef record) {
        readAll(record);
        if (records) records->push_back(record);
        return 0;
    });
}

// Takes one delta and checks three things: that success comes without an error, that simple values
// subtract correctly, and that the inputs' bytes are unchanged. Either record may be of any
// format, and `earlier` may be null.
void takeDelta(VylDictionaryRef earlier, VylDictionaryRef later) {
    std::vector<uint8_t> before[2];
    VylDictionaryRef inputs[2] = {earlier, later};
    for (int k = 0; k < 2; ++k) {
        // Copies the bytes themselves, since keeping only the pointer would compare the data with
        // itself afterwards.
        if (VylDataRef d = korvane::asData(VylDictionaryGetValue(inputs[k], korvane::key::RawElements)))
            before[k].assign(VylDataGetBytePtr(d), VylDataGetBytePtr(d) + VylDataGetLength(d));
    }
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> delta(KorvaneSampleCreateDelta(earlier, later, &error));
    Ref<VylErrorRef> owned(error);
    // Holds in one direction only: a missing delta without an error object is accepted here.
    check(!delta || !error, "a delta reports no error");
    if (delta) {
        const int64_t a = KorvaneSimpleGetIntegerValue(earlier, nullptr);
        const int64_t b = KorvaneSimpleGetIntegerValue(later, nullptr);
        // The subtraction is done unsigned because the words can be any 64-bit values and signed
        // overflow is undefined. From 5 to 3 the expected delta is -2.
        if (KorvaneChannelGetFormat(earlier) == 1)
            check(KorvaneSimpleGetIntegerValue(delta.get(), nullptr) ==
                      static_cast<int64_t>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a)),
                  "simple delta is later minus earlier");
        readAll(delta.get());
    }
    // The sizes are compared first, so memcmp stays within both buffers; it is skipped for empty
    // ones, whose pointers may be null.
    for (int k = 0; k < 2; ++k) {
        if (VylDataRef d = korvane::asData(VylDictionaryGetValue(inputs[k], korvane::key::RawElements)))
            check(static_cast<size_t>(VylDataGetLength(d)) == before[k].size() &&
                      (before[k].empty() ||
                       std::memcmp(VylDataGetBytePtr(d), before[k].data(), before[k].size()) == 0),
                  "inputs are never written");
    }
}

// Samples made by hand: copies of the aggregate's records holding raw input bytes as elements.
std::vector<Ref<VylMutableDictionaryRef>> handMadeSamples(VylDictionaryRef aggregate, FuzzedDataProvider &in) {
    std::vector<Ref<VylMutableDictionaryRef>> samples;
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef record) {
        // A copy is changed, not the record, because the aggregate is still used afterwards.
        Ref<VylMutableDictionaryRef> copy(VylDictionaryCreateMutableCopy(nullptr, 0, record));
        if (!copy) return 0;
        // Up to 200 bytes, which is three whole elements and 8 bytes over, so lengths that are not
        // a multiple of 64 are common.
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 200));
        // Byte 16 is the low byte of the first element's type word on a little-endian host.
        // Writing the channel's format there lets the sample pass for its own kind, while the
        // count and later elements stay raw.
        if (bytes.size() > 16) bytes[16] = static_cast<uint8_t>(KorvaneChannelGetFormat(record));
        Ref<VylDataRef> data(VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
        if (data) VylDictionarySetValue(copy.get(), korvane::key::RawElements, data.get());
        samples.push_back(std::move(copy));
        return 0;
    });
    return samples;
}

// Splits the input into layout counts, config bytes, hand-made bytes and two sample buffers. What
// it creates is held by Refs and gone on return, which the caller's allocation count relies on.
void run(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The counts are drawn in the order written, because a braced list is evaluated from left to
    // right; as function arguments their order would be open.
    Layout layout{{typeWord(1, 1), typeWord(2, in.ConsumeIntegralInRange<uint16_t>(0, 8)),
                   typeWord(3, in.ConsumeIntegralInRange<uint16_t>(0, 8)),
                   typeWord(4, in.ConsumeIntegralInRange<uint16_t>(0, 3)), 0}};
    const std::vector<uint8_t> config = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    // At most a third of what is left, so that the two sample buffers keep the larger part.
    const size_t handMade = in.ConsumeIntegralInRange<size_t>(0, in.remaining_bytes() / 3);
    std::vector<uint8_t> handBytes = in.ConsumeBytes<uint8_t>(handMade);
    const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
    // With an odd size the second buffer gets the extra byte: 7 bytes split into 3 and 4.
    const size_t half = rest.size() / 2;

    Ref<VylMutableDictionaryRef> aggregate = makeAggregate(layout, config);
    if (!aggregate) return;
    Ref<VylMutableDictionaryRef> samples[2];
    std::vector<VylDictionaryRef> records[2];
    for (int k = 0; k < 2; ++k) {
        const std::vector<uint8_t> buffer =
            decodeBuffer(rest.data() + (k ? half : 0), k ? rest.size() - half : half, layout);
        Ref<VylDataRef> bytes(VylDataCreate(nullptr, buffer.data(), static_cast<VylIndex>(buffer.size())));
        VylErrorRef error = nullptr;
        samples[k].reset(KorvaneCreateSamplesRaw(aggregate.get(), bytes.get(), &error));
        Ref<VylErrorRef> owned(error);
        // Exactly one of the two must be set: samples without an error, or an error without
        // samples.
        check(!samples[k] == !!error, "samples fail with an error object");
        if (samples[k]) readAggregate(samples[k].get(), &records[k]);
    }
    // Every pair of samples, matching or not, and the aggregates' delta.
    for (VylDictionaryRef earlier : records[0])
        for (VylDictionaryRef later : records[1]) takeDelta(earlier, later);
    // The delta of whole aggregates has to pair up the channels itself, unlike the record pairs
    // above. It may fail, and the error is then just released.
    if (samples[0] && samples[1]) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(samples[0].get(), samples[1].get(), &error));
        Ref<VylErrorRef> owned(error);
        if (delta) readAggregate(delta.get(), nullptr);
    }
    // Hand-made samples: elements that need not agree with anything.
    FuzzedDataProvider handIn(handBytes.data(), handBytes.size());
    auto hand = handMadeSamples(aggregate.get(), handIn);
    for (auto &sample : hand) readAll(sample.get());
    // Each sample is paired with the next, the last with the first, so formats meet that do not
    // match. The delta of a sample with itself has both inputs sharing the same bytes.
    for (size_t i = 0; i < hand.size(); ++i) {
        takeDelta(hand[i].get(), hand[(i + 1) % hand.size()].get());
        takeDelta(hand[i].get(), hand[i].get());
        for (VylDictionaryRef later : records[1]) takeDelta(hand[i].get(), later);
    }
    // A missing earlier sample, against a dictionary that is an aggregate and not a single record.
    takeDelta(nullptr, aggregate.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int64_t before = VylRuntimeGetLiveAllocationCount();
    run(data, size);
    // Compared only after run() has returned and its Refs are gone. The printed difference is
    // signed: positive for objects left over, negative if more went away than were made.
    if (VylRuntimeGetLiveAllocationCount() != before) {
        std::fprintf(stderr, "runtime allocations left live: %lld\n",
                     static_cast<long long>(VylRuntimeGetLiveAllocationCount() - before));
        std::abort();
    }
    return 0;
}
