/*
 * Qel wire formats: the encodings that drivers, the reporting hub and its clients share.
 *
 *   - NoValue, the 64-bit word that carries no value (as a unit word: no unit);
 *   - the channel type word (report format, category mask, element count);
 *   - the unit word (base unit in the top byte, scale in the low 56 bits) with the named base
 *     units and scales;
 *   - the 64-byte raw element and its word offsets;
 *   - the hub's method selectors, the interest list and its entry, the token;
 *   - the histogram bucket configuration record;
 *   - the property keys of a driver's legend.
 *
 * Every multi-byte field is in the host's byte order. Buffers may be unaligned, so words are
 * read and written through QelWireLoadWord / QelWireStoreWord (or memcpy), never by casting.
 * Plain C11; in C++ the builders are constexpr.
 */
#ifndef QEL_QELWIRE_H
#define QEL_QELWIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
/* Internal linkage in both languages: every user gets its own copy, and no library that
 * includes this header exports them (unoptimised builds emit calls, not inlined code). */
#define QEL_WIRE_FN static constexpr inline
#define QEL_WIRE_INLINE static inline
#define QEL_WIRE_NOEXCEPT noexcept
#define QEL_WIRE_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define QEL_WIRE_FN static inline
#define QEL_WIRE_INLINE static inline
#define QEL_WIRE_NOEXCEPT
#define QEL_WIRE_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* ---- No value ----------------------------------------------------------------------------- */

/* The most negative signed 64-bit integer: a value word, getter result or unit word without a
 * value. */
#define kQelNoValue ((int64_t)INT64_MIN)

/* ---- Channel type word -------------------------------------------------------------------- */

/* Bits 0-7 report format, 16-31 category mask, 32-47 element count; the rest is not read. */
enum {
    kQelFormatNone = 0, /* not known yet: learned from the first sample */
    kQelFormatSimple = 1,
    kQelFormatState = 2,
    kQelFormatHistogram = 3,
    kQelFormatArray = 4
};

#define kQelTypeCategoriesShift 16
#define kQelTypeElementCountShift 32

QEL_WIRE_FN uint64_t QelTypeWord(uint8_t format, uint16_t categories,
                                 uint16_t elementCount) QEL_WIRE_NOEXCEPT {
    return (uint64_t)format | ((uint64_t)categories << kQelTypeCategoriesShift) |
           ((uint64_t)elementCount << kQelTypeElementCountShift);
}
QEL_WIRE_FN uint8_t QelTypeFormat(uint64_t type) QEL_WIRE_NOEXCEPT { return (uint8_t)type; }
QEL_WIRE_FN uint16_t QelTypeCategories(uint64_t type) QEL_WIRE_NOEXCEPT {
    return (uint16_t)(type >> kQelTypeCategoriesShift);
}
QEL_WIRE_FN uint16_t QelTypeElementCount(uint64_t type) QEL_WIRE_NOEXCEPT {
    return (uint16_t)(type >> kQelTypeElementCountShift);
}

/* ---- Unit word ---------------------------------------------------------------------------- */

/* One count is worth scale x one base unit. */
#define kQelUnitBaseShift 56
#define kQelUnitBaseMask UINT64_C(0xFF00000000000000)
#define kQelUnitScaleMask UINT64_C(0x00FFFFFFFFFFFFFF)

/* Base units (the top byte). */
enum {
    kQelUnitNone = 0, /* a plain number */
    kQelUnitSeconds = 1,
    kQelUnitWatts = 2,
    kQelUnitJoules = 3,
    kQelUnitAmperes = 4,
    kQelUnitVolts = 5,
    kQelUnitFarads = 6,
    kQelUnitHenries = 7,
    kQelUnitHertz = 8,
    kQelUnitBits = 9, /* data: a scale of 8 counts bytes */
    kQelUnitCelsius = 10, /* degrees Celsius (label "C"); temperatures in millidegrees use the milli scale */
    kQelUnitEvents = 100,
    kQelUnitPackets = 101
};

/* Fields of the scale: bits 48-55 hardware-dependent scale (not arithmetic), 40-47 power of two,
 * 32-39 power of ten (each exponent stored plus 127 as a byte, 0 meaning none), bit 31 divide,
 * bits 0-30 factor (0 meaning 1). */
#define kQelScaleHardwareShift 48
#define kQelScalePowerOfTwoShift 40
#define kQelScalePowerOfTenShift 32
#define kQelScaleDivide UINT64_C(0x80000000)
#define kQelScaleFactorMask UINT64_C(0x7FFFFFFF)

/* A scale of 10^exponent or 2^exponent (exponent from -127 to 128), to be combined with | . */
QEL_WIRE_FN uint64_t QelScalePowerOfTen(int exponent) QEL_WIRE_NOEXCEPT {
    return (uint64_t)(uint8_t)(exponent + 127) << kQelScalePowerOfTenShift;
}
QEL_WIRE_FN uint64_t QelScalePowerOfTwo(int exponent) QEL_WIRE_NOEXCEPT {
    return (uint64_t)(uint8_t)(exponent + 127) << kQelScalePowerOfTwoShift;
}
/* A factor that multiplies, or one that divides (below 2^31). */
QEL_WIRE_FN uint64_t QelScaleFactor(uint32_t factor) QEL_WIRE_NOEXCEPT {
    return (uint64_t)factor & kQelScaleFactorMask;
}
QEL_WIRE_FN uint64_t QelScaleDividedBy(uint32_t factor) QEL_WIRE_NOEXCEPT {
    return kQelScaleDivide | ((uint64_t)factor & kQelScaleFactorMask);
}

/* Named scales, each with its own label prefix. */
#define kQelScalePico UINT64_C(0x7300000000)  /* 10^-12 */
#define kQelScaleNano UINT64_C(0x7600000000)  /* 10^-9 */
#define kQelScaleMicro UINT64_C(0x7900000000) /* 10^-6 */
#define kQelScaleMilli UINT64_C(0x7C00000000) /* 10^-3 */
#define kQelScaleKilo UINT64_C(0x8200000000)  /* 10^3 */
#define kQelScaleMega UINT64_C(0x8500000000)  /* 10^6 */
#define kQelScaleGiga UINT64_C(0x8800000000)  /* 10^9 */
#define kQelScaleTera UINT64_C(0x8B00000000)  /* 10^12 */
#define kQelScaleBytes UINT64_C(0x820000000000)      /* 2^3: bits counted in bytes */
#define kQelScaleKibi UINT64_C(0x890000000000)       /* 2^10 */
#define kQelScaleKibibytes UINT64_C(0x8C0000000000)  /* 2^13: bits counted in KiB */
#define kQelScale4Kibibytes UINT64_C(0x8C0000000004) /* 4 x 2^13 */
#define kQelScale8Kibibytes UINT64_C(0x8C0000000008) /* 8 x 2^13 */
#define kQelScaleMebi UINT64_C(0x930000000000)       /* 2^20 */
#define kQelScaleMebibytes UINT64_C(0x960000000000)  /* 2^23 */
#define kQelScaleGibi UINT64_C(0x9D0000000000)       /* 2^30 */
#define kQelScaleGibibytes UINT64_C(0xA00000000000)  /* 2^33 */
#define kQelScaleTebi UINT64_C(0xA70000000000)       /* 2^40 */
#define kQelScaleTebibytes UINT64_C(0xAA0000000000)  /* 2^43 */
/* Scales that name the whole label, whatever the base unit. */
#define kQelScaleGigaTicks UINT64_C(0x7600000001)    /* "1Gticks": 10^-9 */
#define kQelScale24MegaTicks UINT64_C(0x7980000018)  /* "24Mticks": 1 / (24 x 10^6) */
#define kQelScaleHardwareTicks UINT64_C(0x1000000000000) /* "hwticks?": not convertible */
#define kQelScaleHardwarePage UINT64_C(0x2000000000000)  /* "hwpage?": not convertible */

QEL_WIRE_FN uint64_t QelUnitWord(uint8_t base, uint64_t scale) QEL_WIRE_NOEXCEPT {
    return ((uint64_t)base << kQelUnitBaseShift) | (scale & kQelUnitScaleMask);
}
QEL_WIRE_FN uint8_t QelUnitBase(uint64_t unit) QEL_WIRE_NOEXCEPT {
    return (uint8_t)(unit >> kQelUnitBaseShift);
}
QEL_WIRE_FN uint64_t QelUnitScale(uint64_t unit) QEL_WIRE_NOEXCEPT { return unit & kQelUnitScaleMask; }

/* ---- Raw elements ------------------------------------------------------------------------- */

/* One 64-byte element; a channel's run is its element count of them, back to back. */
enum {
    kQelElementSize = 64,
    kQelElementDriverID = 0,
    kQelElementChannelID = 8,
    kQelElementChannelType = 16, /* its first byte is the report format */
    kQelElementRunCount = 20,    /* unsigned 16-bit: the type word's element count */
    kQelElementStamp = 24,       /* state channels: the greatest stamp marks the current state */
    kQelElementWord0 = 32,       /* value words 0 to 3 */
    kQelElementWord1 = 40,
    kQelElementWord2 = 48,
    kQelElementWord3 = 56,
    kQelElementValueWords = 4,
    kQelMaxElementCount = 65535
};

/* Value words by format. State: word 0 state ID, 1 in-transitions, 2 residency. Histogram: word
 * 0 hits, 1 smallest value, 2 largest value, 3 sum. Simple: word 0. Array: four values each. */
enum {
    kQelStateID = kQelElementWord0,
    kQelStateInTransitions = kQelElementWord1,
    kQelStateResidency = kQelElementWord2,
    kQelBucketHits = kQelElementWord0,
    kQelBucketMin = kQelElementWord1,
    kQelBucketMax = kQelElementWord2,
    kQelBucketSum = kQelElementWord3
};

/* The byte offset of value word `word` (0 to 3). */
QEL_WIRE_FN size_t QelElementWord(unsigned word) QEL_WIRE_NOEXCEPT {
    return (size_t)kQelElementWord0 + 8u * (size_t)word;
}

QEL_WIRE_INLINE uint64_t QelWireLoadWord(const void *at) QEL_WIRE_NOEXCEPT {
    uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}
QEL_WIRE_INLINE void QelWireStoreWord(void *at, uint64_t value) QEL_WIRE_NOEXCEPT {
    memcpy(at, &value, sizeof value);
}

/* ---- Hub protocol ------------------------------------------------------------------------- */

#define kQelHubClassName "KorvaneHub"

/* Method selectors of a hub connection. */
enum {
    kKorvaneUserClientOpen = 0,               /* no arguments: the hub accepts the client */
    kKorvaneUserClientConfigureInterests = 2, /* structure in: the interest list; out: the token */
    kKorvaneUserClientUpdate = 3              /* scalar in: the token; refreshes the buffer */
};

/* The low 32 bits of the token are the memory type of the shared buffer's mapping. */
QEL_WIRE_FN uint32_t QelTokenMemoryType(uint64_t token) QEL_WIRE_NOEXCEPT { return (uint32_t)token; }

/* The interest list: a 32-bit count and 4 bytes of padding, then count entries. A count above
 * kQelMaxInterestCount is refused, which keeps the list below 2^31 bytes. */
typedef struct QelInterestEntry {
    uint64_t driverID;
    uint64_t channelID;
    uint64_t channelType; /* the whole type word, as the channel record holds it */
} QelInterestEntry;

enum { kQelInterestHeaderSize = 8, kQelInterestEntrySize = 24 };
#define kQelMaxInterestCount 89478477

QEL_WIRE_STATIC_ASSERT(sizeof(QelInterestEntry) == kQelInterestEntrySize, "interest entry size");
QEL_WIRE_STATIC_ASSERT(offsetof(QelInterestEntry, channelType) == 16, "interest entry layout");

QEL_WIRE_FN size_t QelInterestListSize(uint32_t count) QEL_WIRE_NOEXCEPT {
    return (size_t)kQelInterestHeaderSize + (size_t)kQelInterestEntrySize * (size_t)count;
}
/* Entry `index` of a list (which must hold it), read and written without alignment needs. */
QEL_WIRE_INLINE QelInterestEntry QelInterestListGetEntry(const void *list, uint32_t index) QEL_WIRE_NOEXCEPT {
    QelInterestEntry entry;
    memcpy(&entry, (const uint8_t *)list + QelInterestListSize(index), sizeof entry);
    return entry;
}
QEL_WIRE_INLINE void QelInterestListSetEntry(void *list, uint32_t index,
                                             const QelInterestEntry *entry) QEL_WIRE_NOEXCEPT {
    memcpy((uint8_t *)list + QelInterestListSize(index), entry, sizeof *entry);
}
QEL_WIRE_INLINE uint32_t QelInterestListGetCount(const void *list) QEL_WIRE_NOEXCEPT {
    uint32_t count;
    memcpy(&count, list, sizeof count);
    return count;
}
/* Writes the header: the count and zero padding. */
QEL_WIRE_INLINE void QelInterestListSetCount(void *list, uint32_t count) QEL_WIRE_NOEXCEPT {
    memcpy(list, &count, sizeof count);
    memset((uint8_t *)list + sizeof count, 0, kQelInterestHeaderSize - sizeof count);
}

/* ---- Histogram bucket configuration ------------------------------------------------------- */

/* A segment of consecutive buckets; the channel's "KorvaneChannelConfig" holds these back to
 * back (a partial record at the end is ignored). Bucket k (from 1) of a linear segment ends at
 * k x base, of an exponential one at base^k. */
typedef struct QelBucketRecord {
    uint32_t base;        /* step (linear) or ratio (exponential) */
    int32_t progression;  /* kQelBucketLinear, or any other value: exponential */
    int32_t reserved;     /* not read */
    int32_t bucketCount;  /* 0 or negative: the record adds no bucket */
} QelBucketRecord;

enum { kQelBucketLinear = 0, kQelBucketExponential = 1, kQelBucketRecordSize = 16 };
QEL_WIRE_STATIC_ASSERT(sizeof(QelBucketRecord) == kQelBucketRecordSize, "bucket record size");

QEL_WIRE_FN QelBucketRecord QelBucketRecordMake(uint32_t base, int32_t progression,
                                                int32_t bucketCount) QEL_WIRE_NOEXCEPT {
    QelBucketRecord record = {base, progression, 0, bucketCount};
    return record;
}

/* ---- Legend property keys ----------------------------------------------------------------- */

/* A driver publishes "KorvaneLegend" (an array of group dictionaries) and "KorvaneLegendPublic"
 * (true). A group holds "KorvaneChannels" (legend channels: [channel ID, type word, optional
 * name]), optionally "KorvaneGroupName", "KorvaneSubGroupName" and "KorvaneChannelInfo"
 * ("KorvaneChannelUnit": the unit word; "KorvaneChannelConfig": bucket records;
 * "KorvaneStateNames": the full names of states). */
#define kQelLegendKey "KorvaneLegend"
#define kQelLegendPublicKey "KorvaneLegendPublic"
#define kQelLegendChannelsKey "KorvaneChannels"
#define kQelLegendGroupNameKey "KorvaneGroupName"
#define kQelLegendSubGroupNameKey "KorvaneSubGroupName"
#define kQelLegendChannelInfoKey "KorvaneChannelInfo"
#define kQelLegendChannelUnitKey "KorvaneChannelUnit"
#define kQelLegendChannelConfigKey "KorvaneChannelConfig"
/* In the channel information of a group whose channels read a level (memory in use, a
 * temperature, a queue length) rather than count: "KorvaneChannelKind" = "Level". Counters
 * leave the key out. */
#define kQelLegendChannelKindKey "KorvaneChannelKind"
#define kQelLegendChannelKindLevel "Level"
/* In the channel information of a group of state channels: "KorvaneStateNames", an array of
 * [state ID, full name] pairs. A state ID holds eight bytes of a name ("guest_ni"); the pair
 * gives the whole name ("guest_nice", "haltpoll idle") beside it. */
#define kQelLegendStateNamesKey "KorvaneStateNames"
/* In the channel information of a group whose channels each carry a few texts beside their
 * values (a process's command line, cgroup and user): "KorvaneChannelTextNames", an array of
 * the texts' names, and "KorvaneChannelTexts", an array of [channel ID, text, ...] rows in
 * ascending channel ID order, one text per name (an empty text: none). */
#define kQelLegendChannelTextNamesKey "KorvaneChannelTextNames"
#define kQelLegendChannelTextsKey "KorvaneChannelTexts"

/* ---- Categories --------------------------------------------------------------------------- */

/* The category bits of the host's channel type words (bits 16-31 of the word). */
enum {
    kQelCategoryCPU = 0x1,
    kQelCategoryMemory = 0x2,
    kQelCategoryNetwork = 0x4,
    kQelCategoryStorage = 0x8,
    kQelCategoryEnergy = 0x10,
    kQelCategoryPressure = 0x20,
    kQelCategoryHub = 0x40,
    kQelCategorySensors = 0x80
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEL_QELWIRE_H */
