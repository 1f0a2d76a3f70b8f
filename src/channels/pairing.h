// Pairing for the comparison walk: finding, for a record of the later aggregate, its partner in
// the earlier one by driver ID, channel ID and channel type. Inline: the walk calls it for every
// record it compares.
#pragma once

#include "channels/channels.h"

namespace korvane {

// Where the comparison found its keys in the last records of one side: the records of one
// channels array are built alike, so the next ones hold them in the same places.
struct KeyHints {
    VylIndex legend = -1;
    VylIndex driver = -1;
    VylIndex elements = -1;
};

// The two sides' hints.
struct PairHints {
    KeyHints mine;
    KeyHints theirs;
};

// What findPartner gives.
constexpr int32_t PartnerFound = 0;
constexpr int32_t PartnerNone = 1;
constexpr int32_t PartnerAbort = 2;

// The three values that pair a record with its partner, and the objects they are read from.
// The channel type is read at once (a record without one aborts the walk); the channel ID and
// the driver ID only when a candidate does not hold the very same objects.
struct Identity {
    const void *legend;  // "LegendChannel"
    const void *driver;  // "DriverID"
    uint64_t type;
    bool idsRead;
    int64_t channelID;
    int64_t driverID;
};

// Reads what getChannelType reads (element 1 of the legend channel), looking the legend channel
// up once. False when the record has no readable channel type.
inline bool readType(const void *legend, const void *driver, Identity *identity) noexcept {
    const int64_t type = _validateInt(VylArrayGetValueAtIndex(arrayOf(legend), 1));
    if (type == NoValue) return false;
    identity->legend = legend;
    identity->driver = driver;
    identity->type = static_cast<uint64_t>(type);
    identity->idsRead = false;
    identity->channelID = NoValue;
    identity->driverID = NoValue;
    return true;
}

// What KorvaneChannelGetChannelID and KorvaneChannelGetDriverID read.
inline void readIDs(Identity *identity) noexcept {
    if (identity->idsRead) return;
    identity->channelID = _validateInt(VylArrayGetValueAtIndex(arrayOf(identity->legend), 0));
    identity->driverID = _validateInt(identity->driver);
    identity->idsRead = true;
}

// A record's legend channel and "DriverID" number.
struct IdentityObjects {
    const void *legend;
    const void *driver;
};
inline IdentityObjects identityObjects(VylDictionaryRef record, KeyHints &hints) noexcept {
    return {VylDictionaryGetValueWithHint(record, key::LegendChannel, &hints.legend),
            VylDictionaryGetValueWithHint(record, key::DriverID, &hints.driver)};
}

// Whether a candidate has the record's identity: PartnerFound, PartnerNone, or PartnerAbort
// when the candidate has no readable channel type. Samples and deltas share the legend channel
// and the "DriverID" number with the record they were copied from, so a candidate that holds
// the very same objects as the record matches without reading them.
inline int32_t matchCandidate(VylDictionaryRef candidate, Identity &mine, KeyHints &hints) noexcept {
    const IdentityObjects objects = identityObjects(candidate, hints);
    if (objects.legend == mine.legend && objects.driver == mine.driver) return PartnerFound;
    Identity theirs;
    if (!readType(objects.legend, objects.driver, &theirs)) return PartnerAbort;
    if (theirs.type != mine.type) return PartnerNone;
    readIDs(&mine);
    readIDs(&theirs);
    return theirs.driverID == mine.driverID && theirs.channelID == mine.channelID ? PartnerFound
                                                                                  : PartnerNone;
}

// Looks for the partner of the record at index i of A in B (of count countB): B's record at i
// (`sameIndex`, read by the caller) when it matches, else the first match from the resume
// position (or i + 1) on. Stores the partner, and the record's channel type when it has read it.
inline int32_t findPartner(VylDictionaryRef record, VylArrayRef B, VylIndex countB, VylIndex i,
                           const void *sameIndex, VylIndex *resume, PairHints &hints,
                           VylMutableDictionaryRef *partner, uint64_t *type) noexcept {
    if (i >= countB) return PartnerNone;
    auto candidate = const_cast<VylMutableDictionaryRef>(dictionaryOf(sameIndex));
    if (!candidate) return PartnerAbort;
    Identity mine;
    const IdentityObjects objects = identityObjects(record, hints.mine);
    if (!readType(objects.legend, objects.driver, &mine)) return PartnerAbort;
    *type = mine.type;
    int32_t match = matchCandidate(candidate, mine, hints.theirs);
    if (match != PartnerNone) {
        if (match == PartnerFound) *partner = candidate;
        return match;
    }
    const VylIndex start = *resume != 0 ? *resume : i + 1;
    *resume = start;
    for (VylIndex j = start; j < countB; ++j) {
        candidate = channelAt(B, j);
        if (!candidate) return PartnerAbort;
        match = matchCandidate(candidate, mine, hints.theirs);
        if (match == PartnerAbort) return PartnerAbort;
        if (match == PartnerFound) {
            *partner = candidate;
            *resume = j + 1;
            return PartnerFound;
        }
    }
    return PartnerNone;
}

}  // namespace korvane
