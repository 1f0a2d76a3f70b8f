// Samples made from a buffer of element runs: a clone of the wanted channels in which each
// channel found in the buffer carries its own copy of its run under "RawElements".
//
// Every channel takes the first run, in buffer order, that carries its driver ID and channel ID.
//
// The hub writes the runs in the order in which the channels are walked, so the lookup first
// follows the buffer: while each channel's run is the one right after the run taken last, and
// its IDs are plainly new (a driver not met before, or the driver of the channel before with a
// larger channel ID), that run is the first of its IDs and is taken without any index. The first
// channel for which that does not hold builds the index, and the index decides from then on.
//
// The index: the runs are scanned once, from the start up to the first run whose element count
// is 0 (or the end of the run area), into a hash table keyed by (driver ID, channel ID) that
// keeps the first run of each key. A channel without an indexed run is missing, unless the scan
// stopped at a zero-count run: then the walk for that channel would have reached that run, and
// the whole call fails. A run that reaches past the end of the run area can only be the last one
// scanned; it is never read and counts as missing for its channel. Each indexed lookup still
// tries the run that follows the one found last first; it is taken when it carries the channel's
// IDs and is the first run of those IDs (a bit the scan records per run).
#include <cstdint>
#include <cstring>

#include "sampling/sampling.h"

namespace korvane {

namespace {

constexpr const char *CouldNotCreateSamples = "couldn't create samples";

inline uint16_t readCount(const uint8_t *element) noexcept {
    uint16_t count;
    std::memcpy(&count, element + ElementRunCount, sizeof count);
    return count;
}

inline uint64_t hashIDs(int64_t driverID, int64_t channelID) noexcept {
    uint64_t h = static_cast<uint64_t>(driverID) ^ (static_cast<uint64_t>(channelID) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return h;
}

// A zeroed scratch table from the runtime's allocator (so allocation-failure tests reach it),
// freed with its owner.
template <class T>
class ScratchTable {
public:
    ScratchTable() noexcept = default;
    ScratchTable(const ScratchTable &) = delete;
    ScratchTable &operator=(const ScratchTable &) = delete;
    ~ScratchTable() { VylAllocatorDeallocate(nullptr, data_); }

    bool allocate(size_t count) noexcept {
        if (count > SIZE_MAX / sizeof(T)) return false;
        data_ = static_cast<T *>(VylAllocatorAllocate(nullptr, count * sizeof(T)));
        if (!data_) return false;
        std::memset(data_, 0, count * sizeof(T));
        size_ = count;
        return true;
    }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T &operator[](size_t i) noexcept { return data_[i]; }
    const T &operator[](size_t i) const noexcept { return data_[i]; }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

// The index of the runs of one sample buffer.
class RunIndex {
public:
    enum class Lookup { Found, Missing, Stop, NoMemory };

    RunIndex(const uint8_t *area, size_t length) noexcept : area_(area), length_(length) {}

    // Scans the run area once; false when the scratch table cannot be allocated.
    bool build() noexcept {
        size_t runs = 0;
        size_t at = 0;
        while (at < length_) {
            const size_t bytes = static_cast<size_t>(readCount(area_ + at)) * ElementSize;
            if (bytes == 0) {
                endsAtZeroCount_ = true;
                break;
            }
            ++runs;
            if (bytes > length_ - at) break;  // truncated: the last run scanned
            at += bytes;
        }
        if (runs == 0) return true;
        size_t capacity = 16;
        while (capacity < 2 * runs) capacity *= 2;
        if (!slots_.allocate(capacity) || !firstOfKey_.allocate((length_ / ElementSize + 63) / 64)) return false;
        mask_ = capacity - 1;

        at = 0;
        for (size_t n = 0; n < runs; ++n) {
            const size_t bytes = static_cast<size_t>(readCount(area_ + at)) * ElementSize;
            if (bytes > length_ - at) break;  // never indexed, so never read
            insert(at);
            at += bytes;
        }
        return true;
    }

    // The run of (driverID, channelID): its first byte and its length in bytes.
    Lookup find(int64_t driverID, int64_t channelID, const uint8_t **run, size_t *bytes) noexcept {
        if (!indexed_) {
            if (followsBuffer(driverID, channelID)) return found(next_, run, bytes);
            if (!build()) return Lookup::NoMemory;
            indexed_ = true;
        }
        if (slots_.empty()) return endsAtZeroCount_ ? Lookup::Stop : Lookup::Missing;
        if (isFirstOfKey(next_) && matches(area_ + next_, driverID, channelID)) return found(next_, run, bytes);
        for (size_t slot = hashIDs(driverID, channelID) & mask_; slots_[slot] != 0; slot = (slot + 1) & mask_) {
            if (matches(area_ + (slots_[slot] - 1), driverID, channelID)) return found(slots_[slot] - 1, run, bytes);
        }
        return endsAtZeroCount_ ? Lookup::Stop : Lookup::Missing;
    }

private:
    // Whether the run right after the one taken last is this channel's and the first of its IDs:
    // it lies whole in the run area, is not empty and carries the IDs, and every run before it
    // was taken by an earlier channel whose IDs differ from these. The drivers met so far are
    // remembered with the largest channel ID of the current driver's stretch of channels.
    bool followsBuffer(int64_t driverID, int64_t channelID) noexcept {
        if (next_ >= length_) return false;
        const size_t bytes = static_cast<size_t>(readCount(area_ + next_)) * ElementSize;
        if (bytes == 0 || bytes > length_ - next_ || !matches(area_ + next_, driverID, channelID)) return false;
        if (driverCount_ > 0 && driverID == drivers_[driverCount_ - 1]) {
            if (channelID <= largestChannelID_) return false;
            largestChannelID_ = channelID;
            return true;
        }
        if (driverCount_ == MaxFollowedDrivers) return false;
        for (size_t i = 0; i < driverCount_; ++i)
            if (drivers_[i] == driverID) return false;
        drivers_[driverCount_++] = driverID;
        largestChannelID_ = channelID;
        return true;
    }

    static bool matches(const uint8_t *element, int64_t driverID, int64_t channelID) noexcept {
        return loadWord(element + ElementDriverID) == driverID && loadWord(element + ElementChannelID) == channelID;
    }

    bool isFirstOfKey(size_t at) const noexcept {
        const size_t element = at / ElementSize;
        return element / 64 < firstOfKey_.size() && (firstOfKey_[element / 64] >> (element % 64) & 1u);
    }

    Lookup found(size_t at, const uint8_t **run, size_t *bytes) noexcept {
        *run = area_ + at;
        *bytes = static_cast<size_t>(readCount(area_ + at)) * ElementSize;
        next_ = at + *bytes;
        return Lookup::Found;
    }

    // Adds the run at offset `at` unless an earlier run holds its key.
    void insert(size_t at) noexcept {
        const int64_t driverID = loadWord(area_ + at + ElementDriverID);
        const int64_t channelID = loadWord(area_ + at + ElementChannelID);
        size_t slot = hashIDs(driverID, channelID) & mask_;
        for (; slots_[slot] != 0; slot = (slot + 1) & mask_)
            if (matches(area_ + (slots_[slot] - 1), driverID, channelID)) return;
        slots_[slot] = at + 1;
        const size_t element = at / ElementSize;
        firstOfKey_[element / 64] |= uint64_t{1} << (element % 64);
    }

    static constexpr size_t MaxFollowedDrivers = 64;

    const uint8_t *area_;
    size_t length_;
    bool indexed_ = false;
    int64_t drivers_[MaxFollowedDrivers];  // the drivers met while following the buffer
    size_t driverCount_ = 0;
    int64_t largestChannelID_ = 0;         // of the last driver's stretch
    bool endsAtZeroCount_ = false;
    ScratchTable<size_t> slots_;          // run offset + 1; 0 marks an empty slot
    ScratchTable<uint64_t> firstOfKey_;  // one bit per element: a run starts there, the first of its IDs
    size_t mask_ = 0;
    size_t next_ = 0;  // the offset after the run found last
};

// What the sampling reads of a source record: its driver ID, channel ID and report format (the
// values of KorvaneChannelGetDriverID, ...GetChannelID and ...GetFormat), with one lookup of
// each of the two entries they come from. The three numbers and the legend channel are
// separate objects that a large aggregate holds out of cache: each is asked for as soon as its
// address is known, so their loads overlap instead of waiting one after the other.
struct RecordKey {
    int64_t driverID;
    int64_t channelID;
    uint8_t format;
};

// Where the two entries were in the record before: the records of one aggregate are built
// alike, so the next one holds them in the same places.
struct KeyHints {
    VylIndex driver = -1;
    VylIndex legend = -1;
};

RecordKey readKey(VylDictionaryRef record, KeyHints &hints) noexcept {
    const void *driver = VylDictionaryGetValueWithHint(record, key::DriverID, &hints.driver);
    __builtin_prefetch(driver);
    const void *details[2] = {nullptr, nullptr};  // the channel ID and the channel type
    VylArrayGetValues(asArray(VylDictionaryGetValueWithHint(record, key::LegendChannel, &hints.legend)), 0, 2,
                      details);
    const void *id = details[0];
    const void *type = details[1];
    __builtin_prefetch(type);
    RecordKey k{_validateInt(driver), _validateInt(id), 0};
    const int64_t word = _validateInt(type);
    if (word != NoValue) k.format = typeFormat(static_cast<uint64_t>(word));
    return k;
}

// The clone walk's copy maker for one call: each found channel's copy is made together with its
// own copy of its run, in one allocation; a missing channel gets no copy at all.
struct SampleBuilder {
    RunIndex index;
    int32_t status = StatusError;  // shared by every channel of the call
    KeyHints hints;

    int32_t operator()(VylMutableDictionaryRef record, VylMutableDictionaryRef *copy) noexcept {
        const uint8_t *run = nullptr;
        size_t bytes = 0;
        const RecordKey k = readKey(record, hints);
        switch (index.find(k.driverID, k.channelID, &run, &bytes)) {
        case RunIndex::Lookup::Stop:
        case RunIndex::Lookup::NoMemory:
            return IterResultStop;
        case RunIndex::Lookup::Missing:
            status = StatusNotFound;
            return IterResultDrop;
        case RunIndex::Lookup::Found:
            break;
        }
        if (k.format == 0) {
            // The record's legend channel learns the type; its copy shares that legend channel.
            const uint64_t type = static_cast<uint64_t>(loadWord(run + ElementChannelType));
            (void)setChannelType(record, &type);
        }
        *copy = VylDictionaryCreateMutableCopyWithBytes(nullptr, 0, record, key::RawElements, run,
                                                        static_cast<VylIndex>(bytes));
        return *copy ? IterResultContinue : IterResultStop;
    }
};

}  // namespace

}  // namespace korvane

using namespace korvane;

VylMutableDictionaryRef KorvaneCreateSamplesRaw(VylDictionaryRef aggregate, VylDataRef buffer,
                                                VylErrorRef *error) noexcept {
    int32_t status = StatusBadArgument;
    VylMutableDictionaryRef samples = nullptr;
    const VylIndex length = buffer ? VylDataGetLength(buffer) : 0;
    const uint8_t *bytes = buffer ? VylDataGetBytePtr(buffer) : nullptr;
    if (aggregate && bytes && length >= static_cast<VylIndex>(ElementSize)) {
        const size_t area = static_cast<size_t>(length) / ElementSize * ElementSize;
        SampleBuilder builder{RunIndex(bytes, area), StatusError, {}};
        samples = cloneAggregate(aggregate, cloneMaker(builder));
        status = builder.status;
    }
    if (!samples) storeError(error, status, CouldNotCreateSamples);
    return samples;
}
