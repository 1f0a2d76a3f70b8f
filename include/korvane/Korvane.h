/*
 * Korvane: read the reporting channels that kernel drivers publish.
 *
 * Discover channels (KorvaneCopyAllChannels and the queries), subscribe to them
 * (KorvaneCreateSubscription), sample (KorvaneCreateSamples), take deltas
 * (KorvaneCreateSamplesDelta), read typed values with units, and render samples as text or as
 * plain dictionaries.
 *
 * Ownership: functions whose names contain Create or Copy return a new reference that the
 * caller releases with VylRelease; Get functions return values owned by their argument.
 * Functions that take a trailing VylErrorRef *error store a new error object there on failure
 * (the caller releases it); the pointer may be null. No function throws.
 */
#ifndef KORVANE_KORVANE_H
#define KORVANE_KORVANE_H

#include <stdbool.h>
#include <stdint.h>

#include "qel/Qel.h"
#include "qel/QelWire.h"
#include "vyl/Vyl.h"

#ifdef __cplusplus
extern "C" {
/* In C++17 and later noexcept is part of a function's type, and an exception that reaches the edge
   of such a function ends the process through std::terminate. C has no such keyword, so the macro
   expands to nothing there and the same declarations serve both languages. */
#define KORVANE_NOEXCEPT noexcept
#else
#define KORVANE_NOEXCEPT
#endif

#if defined(__GNUC__)
/* Default visibility keeps these functions in the library's dynamic symbol table even when it is
   built with hidden visibility, so a new public function needs the macro as well as a declaration. */
#define KORVANE_EXPORT __attribute__((visibility("default")))
#else
#define KORVANE_EXPORT
#endif

/* ---- Status codes ------------------------------------------------------------------------ */

typedef int32_t KorvaneStatus;

/* The failure codes below have the top bit set, so the cast to int32_t makes them negative:
   0xE00002BC becomes -536870212. Test for failure by comparing with KorvaneStatusOK, not with
   "greater than zero". Widening to 64 bits extends the sign, so a code held as int64_t must come
   from the cast macro rather than from the bare hexadecimal number, or the two will not compare
   equal. */
#define KorvaneStatusOK ((KorvaneStatus)0)
/* The fuzz check expects this code, with a null result, when the search for a channel in a raw
   sample buffer meets a run whose element count is zero. Such a run gives no distance to the next
   one, so the walk cannot continue past it. */
#define KorvaneStatusError ((KorvaneStatus)0xE00002BC)
#define KorvaneStatusNoMemory ((KorvaneStatus)0xE00002BD)
/* KorvaneCreateSamplesRaw is expected to report this for a buffer shorter than one 64-byte
   element, including an empty one. A buffer of 63 bytes fails this way, while one of 64 bytes is
   walked. */
#define KorvaneStatusBadArgument ((KorvaneStatus)0xE00002C2)
#define KorvaneStatusBadLegend ((KorvaneStatus)0xE00002C9)
#define KorvaneStatusWriteFailed ((KorvaneStatus)0xE00002CA)
#define KorvaneStatusUnknownFormat ((KorvaneStatus)0xE00002E6)
#define KorvaneStatusShortWrite ((KorvaneStatus)0xE00002E7)
#define KorvaneStatusRegistryChanged ((KorvaneStatus)0xE00002EB)
/* A channel that has no run in a raw sample buffer does not make KorvaneCreateSamplesRaw fail. The
   fuzz check expects a result without that channel and no error object, so callers must not take a
   successful result to mean that every channel was sampled. */
#define KorvaneStatusNotFound ((KorvaneStatus)0xE00002F0)

/* The 64-bit value that stands for "no value" (and, as a unit word, for "no unit"). */
#define KorvaneNoValue kQelNoValue

/* ---- Report formats, option word, walk results ------------------------------------------- */

typedef uint8_t KorvaneReportFormat;
/* The casts narrow the wire constants to the same uint8_t that KorvaneChannelGetFormat returns and
   KorvaneCopyChannelsOfFormat takes, so formats can be compared and passed on without a further
   conversion. */
#define KorvaneFormatNone ((KorvaneReportFormat)kQelFormatNone)
#define KorvaneFormatSimple ((KorvaneReportFormat)kQelFormatSimple)
#define KorvaneFormatState ((KorvaneReportFormat)kQelFormatState)
#define KorvaneFormatHistogram ((KorvaneReportFormat)kQelFormatHistogram)
#define KorvaneFormatArray ((KorvaneReportFormat)kQelFormatArray)

/* The three options occupy separate bits and can be told apart after being combined with a bitwise
   or. */
#define KorvaneQueryOptByDriver ((int32_t)0x1)
#define KorvaneQueryOptByGroup ((int32_t)0x2)
/* This is the sign bit of an int32_t, so an option word that contains it is negative. Test it with
   a bitwise and; a comparison such as "options > 0" would give the wrong answer. */
#define KorvaneQueryOptLogErrors ((int32_t)0x80000000)

/* A callback that has to see the whole aggregate returns this value for each record, as the walks
   in the fuzz target do when they collect IDs or count samples. */
#define KorvaneIterResultContinue ((int32_t)0)
#define KorvaneIterResultStop ((int32_t)1)
#define KorvaneIterResultDrop ((int32_t)0x10)
/* The bits of this value include those of Stop and Drop (0x111 is 0x100 + 0x10 + 0x1). Compare
   results as whole values: a test such as "result & KorvaneIterResultDrop" would also match Abort. */
#define KorvaneIterResultAbort ((int32_t)0x111)

/* A walk callback: gets the context it was given and the aggregate's own channel record. */
typedef int32_t (*KorvaneChannelCallbackFunction)(void *context, VylMutableDictionaryRef channel);

/* The structure is only declared here, so callers can store and pass the pointer but cannot look
   inside it or create one themselves. */
typedef const struct KorvaneSubscription *KorvaneSubscriptionRef;

/* ---- Channel attributes ------------------------------------------------------------------ */

KORVANE_EXPORT int64_t KorvaneChannelGetDriverID(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneChannelGetChannelID(VylDictionaryRef channel) KORVANE_NOEXCEPT;
/* The channel type word of the record's legend channel (report format, categories, element
 * count); KorvaneNoValue when the record has no readable type word. */
KORVANE_EXPORT uint64_t KorvaneChannelGetChannelType(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT uint8_t KorvaneChannelGetFormat(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT uint16_t KorvaneChannelGetCategories(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylStringRef KorvaneChannelGetGroup(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylStringRef KorvaneChannelGetSubGroup(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylTypeRef KorvaneChannelGetDriverName(VylDictionaryRef channel) KORVANE_NOEXCEPT;
/* True when the channel is a level (a reading that may go up and down, such as memory in use):
 * its group's channel information holds "KorvaneChannelKind" = "Level", or, for a processed
 * record, the record holds "Kind" = "Level". False for a counter (absent, or "Counter"), for
 * anything else and for null. */
KORVANE_EXPORT bool KorvaneChannelIsLevel(VylDictionaryRef channel) KORVANE_NOEXCEPT;

/* ---- Aggregates -------------------------------------------------------------------------- */

KORVANE_EXPORT VylMutableDictionaryRef KorvaneCreateAggregate(int32_t options) KORVANE_NOEXCEPT;
/* Channel name, subgroup, channel information and error may all be null, and the type word may be
   0 for a channel whose type is not known yet; the fuzz target adds such channels and requires
   status 0. Without an error pointer, the returned status is the only report of a failure. */
KORVANE_EXPORT KorvaneStatus KorvaneAddChannelDescription(
    VylMutableDictionaryRef aggregate, int64_t driverID, VylStringRef driverName, int64_t channelID,
    uint64_t channelType, VylStringRef channelName, VylStringRef groupName,
    VylStringRef subGroupName, VylDictionaryRef channelInfo, VylErrorRef *error) KORVANE_NOEXCEPT;

/* ---- Walks ------------------------------------------------------------------------------- */

KORVANE_EXPORT int32_t KorvaneIterate(VylDictionaryRef aggregate,
                                      KorvaneChannelCallbackFunction callback,
                                      void *context) KORVANE_NOEXCEPT;
/* The aggregate is mutable here but read-only for KorvaneIterate. Even so, both hand the callback
   a mutable record that belongs to the aggregate, so a change made during a plain walk persists;
   the fuzz target clears a channel's type that way. */
KORVANE_EXPORT int32_t KorvanePrune(VylMutableDictionaryRef aggregate,
                                    KorvaneChannelCallbackFunction callback,
                                    void *context) KORVANE_NOEXCEPT;
KORVANE_EXPORT int32_t KorvaneGetChannelCount(VylDictionaryRef aggregate) KORVANE_NOEXCEPT;
KORVANE_EXPORT int32_t KorvaneMergeChannels(VylMutableDictionaryRef destination,
                                            VylDictionaryRef source,
                                            VylErrorRef *error) KORVANE_NOEXCEPT;

/* ---- Discovery and queries --------------------------------------------------------------- */

KORVANE_EXPORT VylMutableDictionaryRef KorvaneCopyAllChannels(int32_t options,
                                                              VylErrorRef *error) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCopyChannelsForDriver(QelServiceRef driver,
                                                                    int32_t options,
                                                                    VylErrorRef *error) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCopyChannelsForDrivers(VylDictionaryRef matching,
                                                                     int32_t options,
                                                                     VylErrorRef *error) KORVANE_NOEXCEPT;
/* As drivers may reuse each other's channel IDs, the ID alone does not identify a single channel.
   Callers should be ready for several records in the result. */
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCopyChannelsWithID(VylDictionaryRef matching,
                                                                 int64_t channelID,
                                                                 VylErrorRef *error) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylStringRef KorvaneCopyDriverName(QelServiceRef driver) KORVANE_NOEXCEPT;

KORVANE_EXPORT VylMutableDictionaryRef KorvaneCopyChannelsInGroup(VylStringRef group,
                                                                  VylStringRef subgroup,
                                                                  int32_t options,
                                                                  VylErrorRef *error) KORVANE_NOEXCEPT;
/* This works on an aggregate the caller already has, whereas KorvaneCopyChannelsInGroup returns a
   new one. There is no new aggregate to release, and a caller that still needs the full set must
   keep its own copy. */
KORVANE_EXPORT int32_t KorvaneSelectChannelsInGroup(VylMutableDictionaryRef channels,
                                                    VylStringRef group, VylStringRef subgroup,
                                                    VylErrorRef *error) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCopyChannelsInCategories(uint16_t categories,
                                                                       int32_t options,
                                                                       VylErrorRef *error) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCopyChannelsOfFormat(uint8_t format, int32_t options,
                                                                   VylErrorRef *error) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCopyChannelsWithUnit(uint64_t unit, int32_t options,
                                                                   VylErrorRef *error) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylStringRef KorvaneCopyCurrentProcessName(void) KORVANE_NOEXCEPT;

/* ---- Units and names --------------------------------------------------------------------- */

KORVANE_EXPORT uint64_t KorvaneChannelGetUnit(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCreateUnitInfo(uint64_t unit) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylStringRef KorvaneChannelGetUnitLabel(VylDictionaryRef channel) KORVANE_NOEXCEPT;
/* A double holds whole numbers exactly only up to 2^53, so a large counter can lose its low
   digits: 2^53 + 1 has no exact double. The value is unsigned, so a negative reading from one of
   the int64_t getters would wrap to a huge number; -1 arrives as 18446744073709551615. */
KORVANE_EXPORT double KorvaneScaleValue(uint64_t value, uint64_t fromUnit,
                                        uint64_t toUnit) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylStringRef KorvaneChannelGetChannelName(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylStringRef KorvaneChannelCopyDescription(VylDictionaryRef channel, uint64_t ignored,
                                                          const char *prefix) KORVANE_NOEXCEPT;

/* ---- Subscriptions and samples ----------------------------------------------------------- */

KORVANE_EXPORT KorvaneSubscriptionRef KorvaneCreateSubscription(VylAllocatorRef allocator,
                                                                VylDictionaryRef channels,
                                                                VylMutableDictionaryRef *subscribed,
                                                                uint64_t reserved,
                                                                VylErrorRef *error) KORVANE_NOEXCEPT;
/* Call KorvaneCreateSubscription first: it returns the subscription and passes back the subscribed
   aggregate through its third parameter, and both are needed here. */
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCreateSamples(KorvaneSubscriptionRef subscription,
                                                            VylDictionaryRef subscribed,
                                                            VylErrorRef *error) KORVANE_NOEXCEPT;
/* The buffer is a row of 64-byte elements, with driver ID at byte 0, channel ID at byte 8 and the
   run's element count at byte 20. A count of 3 at offset 0 covers bytes 0 to 191, so the next run
   starts at 192. Trailing bytes short of an element are ignored: 200 bytes are read as 192. The
   first run matching a channel wins, and one reaching past the end counts as absent. Each sample
   holds its own copy of its run. A run can also give a type to an untyped record in the aggregate,
   despite the read-only reference. */
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCreateSamplesRaw(VylDictionaryRef aggregate,
                                                               VylDataRef buffer,
                                                               VylErrorRef *error) KORVANE_NOEXCEPT;

/* ---- Values ------------------------------------------------------------------------------ */

KORVANE_EXPORT int64_t KorvaneSimpleGetIntegerValue(VylDictionaryRef sample,
                                                    uint64_t *unit) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneArrayGetValueAtIndex(VylDictionaryRef sample,
                                                   int32_t index) KORVANE_NOEXCEPT;
/* The number of values an array sample's elements hold, four per element (the unused words of
 * the last element included), so that indexes 0 to count - 1 are KorvaneArrayGetValueAtIndex's;
 * -1 when the sample holds no array elements. */
KORVANE_EXPORT int32_t KorvaneArrayGetValueCount(VylDictionaryRef sample) KORVANE_NOEXCEPT;
/* Every value word of a sample's elements in one call. For element i (0 to the returned count
 * - 1, at most `capacity` of them stored), values[4 * i] to values[4 * i + 3] are its four value
 * words: a simple sample's value (one element), four values of an array, a state's ID,
 * in-transitions, residency and fourth word, a bucket's hits, smallest, largest and sum. They are
 * exactly what the per-value getters give: a state or histogram sample reads only when its
 * elements agree with its type word, a simple sample only with one element. Returns the
 * sample's element count, which may exceed `capacity` (call with capacity 0 and null values to
 * size a buffer); -1, storing nothing, when the sample does not read as `format`, for another
 * format, for null, and for a negative capacity or null values with a positive one. It
 * allocates nothing. */
KORVANE_EXPORT int32_t KorvaneSampleGetElementValues(VylDictionaryRef sample, uint8_t format,
                                                     int64_t *values,
                                                     int32_t capacity) KORVANE_NOEXCEPT;
KORVANE_EXPORT int32_t KorvaneStateGetCount(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneStateGetIDForIndex(VylDictionaryRef sample, int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT int32_t KorvaneStateGetIndexForID(VylDictionaryRef sample, int64_t id) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylStringRef KorvaneStateGetNameForIndex(VylDictionaryRef sample,
                                                        int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneStateGetInTransitions(VylDictionaryRef sample,
                                                    int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneStateGetResidency(VylDictionaryRef sample, int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT double KorvaneStateGetDutyCycle(VylDictionaryRef sample, int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT int32_t KorvaneStateGetCurrent(VylDictionaryRef sample) KORVANE_NOEXCEPT;

KORVANE_EXPORT int32_t KorvaneHistogramGetBucketCount(VylDictionaryRef channel) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneHistogramGetBucketHits(VylDictionaryRef sample,
                                                     int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneHistogramGetBucketMinValue(VylDictionaryRef sample,
                                                         int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneHistogramGetBucketMaxValue(VylDictionaryRef sample,
                                                         int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneHistogramGetBucketSum(VylDictionaryRef sample,
                                                    int32_t index) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneHistogramGetMinValue(VylDictionaryRef sample) KORVANE_NOEXCEPT;
KORVANE_EXPORT int64_t KorvaneHistogramGetMaxValue(VylDictionaryRef sample) KORVANE_NOEXCEPT;
/* Failure is reported through the returned status, as there is no error parameter. Check it before
   using low and high. */
KORVANE_EXPORT KorvaneStatus KorvaneHistogramGetBucketBounds(VylDictionaryRef channel, int32_t index,
                                                             int64_t *low,
                                                             int64_t *high) KORVANE_NOEXCEPT;

/* ---- Deltas ------------------------------------------------------------------------------ */

KORVANE_EXPORT VylMutableDictionaryRef KorvaneSampleCreateDelta(VylDictionaryRef previous,
                                                                VylDictionaryRef current,
                                                                VylErrorRef *error) KORVANE_NOEXCEPT;
/* Both inputs have the same type, so the compiler cannot notice when they are swapped. The earlier
   samples come first. */
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCreateSamplesDelta(VylDictionaryRef previous,
                                                                 VylDictionaryRef current,
                                                                 VylErrorRef *error) KORVANE_NOEXCEPT;

/* ---- Presentation ------------------------------------------------------------------------ */

KORVANE_EXPORT VylMutableStringRef KorvaneSampleCopyDescription(VylDictionaryRef sample,
                                                                uint64_t ignored,
                                                                const char *prefix) KORVANE_NOEXCEPT;
KORVANE_EXPORT KorvaneStatus KorvaneWriteStringUTF8(int32_t fd, VylStringRef string) KORVANE_NOEXCEPT;
KORVANE_EXPORT VylMutableDictionaryRef KorvaneCreateSamplesProcessed(VylDictionaryRef samples,
                                                                     VylErrorRef *error) KORVANE_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

#include <type_traits>
#include <utility>

/* C++: walk with any callable taking the channel record and returning an int32_t result. */
template <class F, class = std::enable_if_t<!std::is_convertible_v<F, KorvaneChannelCallbackFunction>>>
inline int32_t KorvaneIterate(VylDictionaryRef aggregate, F &&callback) noexcept {
    using Fn = std::remove_reference_t<F>;
    /* Three arguments select the C function, so this does not call itself. The address of the
       callable travels as the context, which is valid because the callable outlives this call; a
       walk that kept the context for later use would hold a dangling pointer. */
    return KorvaneIterate(
        aggregate,
        [](void *context, VylMutableDictionaryRef channel) noexcept -> int32_t {
            /* The callable is used through its address and never copied, so state it gathers stays
               with the caller's object. Its result must convert to int32_t; a callable that
               returns nothing does not compile. An exception thrown by it ends the process,
               because this adaptor is noexcept. */
            return static_cast<int32_t>((*static_cast<Fn *>(context))(channel));
        },
        const_cast<void *>(static_cast<const void *>(&callback)));
}
/* Templates cannot have C linkage, so these overloads must stay after the closing brace of the
   extern "C" block. The condition removes callables that already convert to the C callback type;
   those take a context and need the three-argument form. */
template <class F, class = std::enable_if_t<!std::is_convertible_v<F, KorvaneChannelCallbackFunction>>>
inline int32_t KorvanePrune(VylMutableDictionaryRef aggregate, F &&callback) noexcept {
    using Fn = std::remove_reference_t<F>;
    /* Fn keeps any const of the callable. The const_cast only lets its address pass through the
       void pointer, and the cast inside the adaptor puts the const back, so a const callable is
       still called as const. */
    return KorvanePrune(
        aggregate,
        [](void *context, VylMutableDictionaryRef channel) noexcept -> int32_t {
            /* A predicate that returns bool compiles, but true becomes 1, which is
               KorvaneIterResultStop and not KorvaneIterResultDrop (0x10). Return the named results
               instead. */
            return static_cast<int32_t>((*static_cast<Fn *>(context))(channel));
        },
        const_cast<void *>(static_cast<const void *>(&callback)));
}
#endif

#endif /* KORVANE_KORVANE_H */
