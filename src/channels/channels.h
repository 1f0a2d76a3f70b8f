// Channel records, aggregates, raw sample elements and the traversal engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/foundation.h"
#include "foundation/values/values.h"
#include "qel/QelWire.h"

namespace korvane {

// ---- Channel records --------------------------------------------------------------------

// Channel type word fields (the wire format's readers).
inline constexpr uint8_t typeFormat(uint64_t type) noexcept { return QelTypeFormat(type); }
inline constexpr uint16_t typeCategories(uint64_t type) noexcept { return QelTypeCategories(type); }
inline constexpr uint16_t typeElementCount(uint64_t type) noexcept { return QelTypeElementCount(type); }

VylMutableDictionaryRef _createChannel(int64_t driverID, VylStringRef driverName,
                                       VylArrayRef legendChannel, VylStringRef groupName,
                                       VylStringRef subGroupName, VylDictionaryRef channelInfo,
                                       VylErrorRef *error) noexcept;
VylMutableArrayRef _createLegendChannel(int64_t channelID, uint64_t channelType,
                                        VylStringRef channelName, VylErrorRef *error) noexcept;
// Element `index` of the record's legend channel, or null.
const void *_getChDetail(VylDictionaryRef channel, int32_t index) noexcept;
int32_t getChannelType(VylDictionaryRef channel, uint64_t *type) noexcept;
int32_t setChannelType(VylDictionaryRef channel, const uint64_t *type) noexcept;
VylDictionaryRef _getChannelConfigDict(VylDictionaryRef channel) noexcept;
VylDataRef getChannelConfig(VylDictionaryRef channel) noexcept;

// ---- Aggregates -------------------------------------------------------------------------

int32_t _addChannel(VylMutableDictionaryRef aggregate, VylDictionaryRef channel, int32_t options,
                    VylErrorRef *error) noexcept;
VylMutableDictionaryRef _findAddDict(VylMutableDictionaryRef parent, const void *key) noexcept;
int32_t _getAggregateOpts(VylDictionaryRef aggregate) noexcept;

// ---- Raw elements -----------------------------------------------------------------------

// The raw element's size and byte offsets, from the wire format.
inline constexpr size_t ElementSize = kQelElementSize;
inline constexpr size_t ElementDriverID = kQelElementDriverID;
inline constexpr size_t ElementChannelID = kQelElementChannelID;
inline constexpr size_t ElementChannelType = kQelElementChannelType;
inline constexpr size_t ElementRunCount = kQelElementRunCount;
inline constexpr size_t ElementStamp = kQelElementStamp;
inline constexpr size_t ElementWord0 = kQelElementWord0;  // value words 0..3 at 32, 40, 48, 56

// Pointer to the first raw element of the sample's "RawElements" when the first element's
// format byte equals the low byte of `format`; stores the element count. Null otherwise.
uint8_t *getRawElements(VylDictionaryRef sample, uint16_t *count, int32_t format) noexcept;
// Gives destination a private mutable copy of source's elements; bit 0 of options blanks the
// four value words of every element to NoValue.
int32_t cloneElements(VylMutableDictionaryRef destination, VylDictionaryRef source,
                      uint32_t options) noexcept;
// A shallow mutable copy of record given, in the same allocation, what cloneElements(copy,
// source, 1) gives it, for a record whose report format is known: `elements` is the value
// source holds under "RawElements". Null when that is no data, it does not read as that
// format, or memory runs out.
VylMutableDictionaryRef copyWithBlankElements(VylDictionaryRef record, const void *elements,
                                              uint8_t format) noexcept;

// Reads and writes of unaligned 64-bit words of an element buffer.
inline int64_t loadWord(const uint8_t *at) noexcept { return static_cast<int64_t>(QelWireLoadWord(at)); }
inline void storeWord(uint8_t *at, int64_t value) noexcept { QelWireStoreWord(at, static_cast<uint64_t>(value)); }

// ---- Traversal engine -------------------------------------------------------------------

// C-callable callbacks: a function and the context that carries its captured state.
struct ChannelCallback {
    int32_t (*function)(void *context, VylMutableDictionaryRef record) = nullptr;
    void *context = nullptr;
};
struct CloneCallback {
    int32_t (*function)(void *context, VylMutableDictionaryRef record,
                        VylMutableDictionaryRef copy) = nullptr;
    void *context = nullptr;
    // Set instead of the walk's own copy: makes the record's copy itself, or none. The walk keeps
    // *copy (a new reference) when the result is 0, and a result of 0 without a copy aborts it.
    int32_t (*make)(void *context, VylMutableDictionaryRef record, VylMutableDictionaryRef *copy) = nullptr;
};
struct CompareCallback {
    int32_t (*function)(void *context, VylMutableDictionaryRef partner,
                        VylMutableDictionaryRef record, VylMutableDictionaryRef copy) = nullptr;
    void *context = nullptr;
    // Set instead of the walk's own copy of a paired record and `function`: makes the paired
    // record's copy itself from the record, its partner and the record's channel type. The walk
    // keeps *copy (a new reference) when the result is 0, and a result of 0 without a copy
    // aborts it. Unpaired records are copied by the walk as before.
    int32_t (*make)(void *context, VylMutableDictionaryRef partner, VylMutableDictionaryRef record,
                    uint64_t type, VylMutableDictionaryRef *copy) = nullptr;
};

// Wrap a callable (kept alive by the caller for the walk) as a C-callable callback.
template <class F>
ChannelCallback channelCallback(F &callable) noexcept {
    return {[](void *c, VylMutableDictionaryRef r) -> int32_t { return (*static_cast<F *>(c))(r); },
            &callable};
}
template <class F>
CloneCallback cloneCallback(F &callable) noexcept {
    return {[](void *c, VylMutableDictionaryRef r, VylMutableDictionaryRef copy) -> int32_t {
                return (*static_cast<F *>(c))(r, copy);
            },
            &callable};
}
// A callable that makes the copies itself: int32_t(record, VylMutableDictionaryRef *copy).
template <class F>
CloneCallback cloneMaker(F &callable) noexcept {
    CloneCallback callback;
    callback.make = [](void *c, VylMutableDictionaryRef r, VylMutableDictionaryRef *copy) -> int32_t {
        return (*static_cast<F *>(c))(r, copy);
    };
    callback.context = &callable;
    return callback;
}
// A callable that makes the paired copies itself: int32_t(partner, record, type, VylMutableDictionaryRef *copy).
template <class F>
CompareCallback compareMaker(F &callable) noexcept {
    CompareCallback callback;
    callback.make = [](void *c, VylMutableDictionaryRef p, VylMutableDictionaryRef r, uint64_t type,
                       VylMutableDictionaryRef *copy) -> int32_t { return (*static_cast<F *>(c))(p, r, type, copy); };
    callback.context = &callable;
    return callback;
}
template <class F>
CompareCallback compareCallback(F &callable) noexcept {
    return {[](void *c, VylMutableDictionaryRef p, VylMutableDictionaryRef r,
               VylMutableDictionaryRef copy) -> int32_t { return (*static_cast<F *>(c))(p, r, copy); },
            &callable};
}

// ---- Traversal engine and pairing -------------------------------------------------------

// Kind checks that read the value's header in place: every runtime value starts with one.
inline bool isKind(const void *value, VylTypeID kind) noexcept {
    return value && static_cast<const VylObjectHeader *>(value)->typeID == kind;
}
inline VylDictionaryRef dictionaryOf(const void *value) noexcept {
    return isKind(value, kVylTypeIDDictionary) ? static_cast<VylDictionaryRef>(value) : nullptr;
}
inline VylArrayRef arrayOf(const void *value) noexcept {
    return isKind(value, kVylTypeIDArray) ? static_cast<VylArrayRef>(value) : nullptr;
}

// The record at index of a channels array, or null. The runtime gives null for an index past
// the end, so the count is not read again for every record.
inline VylMutableDictionaryRef channelAt(VylArrayRef array, VylIndex index) noexcept {
    return const_cast<VylMutableDictionaryRef>(dictionaryOf(VylArrayGetValueAtIndex(array, index)));
}


// The element at index when index is below the count and the element is a dictionary.
VylMutableDictionaryRef _getChannelAtIndex(VylArrayRef array, int64_t index) noexcept;

VylMutableDictionaryRef cloneAggregate(VylDictionaryRef aggregate, CloneCallback callback) noexcept;
VylMutableDictionaryRef compareAggregates(VylDictionaryRef previous, VylDictionaryRef current,
                                          CompareCallback callback) noexcept;
// The visit walk with an internal callback (what KorvaneIterate runs).
int32_t visitAggregate(VylDictionaryRef aggregate, ChannelCallback callback) noexcept;

}  // namespace korvane
