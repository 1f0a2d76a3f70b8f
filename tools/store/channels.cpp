/*
 * Copies the channels of an aggregate into records that hold their own references, writes such a
 * list as bytes and reads it back, and builds aggregates and samples from it again. Position in
 * the list ties the steps together: elementsOf fills one string per channel and sampleOf reads
 * them by the same index, so both need the same list in the same order. Records inside an
 * aggregate are matched by driver ID and channel ID instead. takeChannelSet reads the fields in
 * exactly the order putChannelSet writes them, so the two must change together.
 */
#include "store/channels.h"

#include <algorithm>
#include <map>

#include "qel/QelWire.h"
#include "readings/readings.h"
#include "store/encoding.h"

namespace korvane::store {

namespace {

// Adds a reference of its own, so the result can outlive the record it came from. The type is
// checked first because the cast checks nothing; null or a value of another type gives an empty
// Ref.
template <class T>
vyl::Ref<T> retained(const void *value, VylTypeID type) {
    if (value == nullptr || VylGetTypeID(value) != type) return {};
    return vyl::Ref<T>::retain(static_cast<T>(const_cast<void *>(value)));
}

// The pointer is borrowed from the record: channelsOf retains it before the walk moves on.
VylDictionaryRef infoOf(VylDictionaryRef record) {
    const void *info = VylDictionaryGetValue(record, VYLSTR(kQelLegendChannelInfoKey));
    return info != nullptr && VylGetTypeID(info) == VylDictionaryGetTypeID() ? static_cast<VylDictionaryRef>(info) : nullptr;
}

// Borrowed from the record as well. Null covers both a missing value and one that is not data, and
// elementsOf then leaves the channel's string empty.
VylDataRef rawElementsOf(VylDictionaryRef record) {
    const void *data = VylDictionaryGetValue(record, VYLSTR("RawElements"));
    return data != nullptr && VylGetTypeID(data) == VylDataGetTypeID() ? static_cast<VylDataRef>(data) : nullptr;
}

// Orders by driver first and then by channel, so equal channel IDs under different drivers stay
// separate keys.
struct Key {
    int64_t driverID, channelID;
    bool operator<(const Key &o) const noexcept {
        return driverID != o.driverID ? driverID < o.driverID : channelID < o.channelID;
    }
};

// Optional strings: a presence bit each.
enum Present : uint8_t { HasName = 1, HasGroup = 2, HasSubgroup = 4, HasInfo = 8 };

}  // namespace

std::vector<RecordedChannel> channelsOf(VylDictionaryRef aggregate) {
    std::vector<RecordedChannel> channels;
    readings::walk(aggregate, [&channels](VylMutableDictionaryRef record) {
        RecordedChannel c;
        c.driverID = KorvaneChannelGetDriverID(record);
        c.channelID = KorvaneChannelGetChannelID(record);
        c.channelType = KorvaneChannelGetChannelType(record);
        c.driverName = retained<VylStringRef>(KorvaneChannelGetDriverName(record), VylStringGetTypeID());
        c.channelName = retained<VylStringRef>(KorvaneChannelGetChannelName(record), VylStringGetTypeID());
        c.group = retained<VylStringRef>(KorvaneChannelGetGroup(record), VylStringGetTypeID());
        c.subgroup = retained<VylStringRef>(KorvaneChannelGetSubGroup(record), VylStringGetTypeID());
        c.info = retained<VylDictionaryRef>(infoOf(record), VylDictionaryGetTypeID());
        channels.push_back(std::move(c));
    });
    return channels;
}

void elementsOf(VylDictionaryRef sample, const std::vector<RecordedChannel> &channels, std::vector<std::string> &elements) {
    // The strings are emptied rather than replaced, so a caller that passes the same vector for
    // each sample can reuse its memory, and a channel missing from this sample keeps nothing from
    // the last one.
    elements.resize(channels.size());
    for (std::string &e : elements) e.clear();
    if (sample == nullptr) return;
    // The set is in walk order, as the sample is: most records are found at the next index.
    size_t next = 0;
    readings::walk(sample, [&](VylMutableDictionaryRef record) {
        const int64_t driverID = KorvaneChannelGetDriverID(record), channelID = KorvaneChannelGetChannelID(record);
        size_t i = next;
        // The guess at next saves a search while both orders agree. With channels A, B, C and a
        // sample of A and C, A is found at 0, the guess B fails for C, and the search from the
        // start finds it at 2.
        if (i >= channels.size() || channels[i].driverID != driverID || channels[i].channelID != channelID) {
            i = 0;
            while (i < channels.size() && (channels[i].driverID != driverID || channels[i].channelID != channelID)) ++i;
            // A record outside the set is ignored, and next stays where it was, so the following
            // record still gets the right guess.
            if (i == channels.size()) return;
        }
        next = i + 1;
        if (VylDataRef data = rawElementsOf(record))
            elements[i].assign(reinterpret_cast<const char *>(VylDataGetBytePtr(data)), size_t(VylDataGetLength(data)));
    });
}

VylMutableDictionaryRef aggregateOf(const std::vector<RecordedChannel> &channels) {
    vyl::Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0));
    if (!aggregate) return nullptr;
    for (const RecordedChannel &c : channels) {
        // A channel without a driver name is left out and the others are kept, so the aggregate
        // can hold fewer records than the list.
        if (!c.driverName) continue;
        // The subgroup is passed only together with a group. On failure the Ref releases the
        // partly built aggregate; on success release() hands it to the caller.
        if (KorvaneAddChannelDescription(aggregate.get(), c.driverID, c.driverName.get(), c.channelID, c.channelType,
                                         c.channelName.get(), c.group.get(), c.group ? c.subgroup.get() : nullptr,
                                         c.info.get(), nullptr) != 0)
            return nullptr;
    }
    return aggregate.release();
}

// Works in two passes: the descriptions are added first, then a walk over the finished records
// attaches the bytes to each by its IDs.
VylMutableDictionaryRef sampleOf(const std::vector<RecordedChannel> &channels, const std::vector<std::string> &elements) {
    vyl::Ref<VylMutableDictionaryRef> sample(KorvaneCreateAggregate(0));
    if (!sample) return nullptr;
    std::map<Key, const std::string *> byKey;
    for (size_t i = 0; i < channels.size() && i < elements.size(); ++i) {
        const RecordedChannel &c = channels[i];
        // Empty elements mean that the sample did not hold the channel, so no record is made for
        // it.
        if (elements[i].empty() || !c.driverName) continue;
        if (KorvaneAddChannelDescription(sample.get(), c.driverID, c.driverName.get(), c.channelID, c.channelType,
                                         c.channelName.get(), c.group.get(), c.group ? c.subgroup.get() : nullptr,
                                         c.info.get(), nullptr) != 0)
            return nullptr;
        // Points into the caller's elements, which stay unchanged until the walk below is done. If
        // two channels share both IDs, the later one's bytes are used.
        byKey[{c.driverID, c.channelID}] = &elements[i];
    }
    bool ok = true;
    readings::walk(sample.get(), [&](VylMutableDictionaryRef record) {
        auto found = byKey.find({KorvaneChannelGetDriverID(record), KorvaneChannelGetChannelID(record)});
        if (found == byKey.end()) return;
        const std::string &bytes = *found->second;
        vyl::Ref<VylDataRef> data(VylDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), VylIndex(bytes.size())));
        // The walk's callback returns nothing and cannot stop it, so one failure keeps ok false,
        // no further record is changed, and the sample is dropped at the end.
        ok = ok && data && VylDictionarySetValue(record, VYLSTR("RawElements"), data.get());
    });
    return ok ? sample.release() : nullptr;
}

// Writes three counted lists: the information dictionaries, the driver names, and the channels,
// which refer to the first two by index. The reader therefore has both tables before the first
// channel.
void putChannelSet(std::string &out, const std::vector<RecordedChannel> &channels) {
    // Channel information is shared by the channels of a legend group: each distinct one is
    // written once and referred to by its index.
    std::vector<VylDictionaryRef> infos;
    // Keyed by address, not by content: equal dictionaries held as separate objects are written
    // once each.
    std::map<VylDictionaryRef, uint64_t> infoIndex;
    // The size before the push is the new entry's index: the first dictionary gets 0, the next
    // distinct one 1, and a repeat changes nothing.
    for (const RecordedChannel &c : channels)
        if (c.info && infoIndex.emplace(c.info.get(), infos.size()).second) infos.push_back(c.info.get());
    putVarint(out, infos.size());
    // Something must be written for each dictionary even on failure, or the indexes of all later
    // ones would shift.
    for (VylDictionaryRef info : infos)
        if (!putValue(out, info)) putEmptyDictionary(out);  // a value it cannot hold: nothing of it
    // Driver names repeat too: by index as well.
    std::vector<std::string> drivers;
    std::map<std::string, uint64_t, std::less<>> driverIndex;
    const auto textOf = [](const vyl::Ref<VylStringRef> &s) {
        VylIndex n = 0;
        const char *bytes = VylStringGetUTF8Bytes(s.get(), &n);
        return std::string(bytes ? bytes : "", size_t(n));
    };
    for (const RecordedChannel &c : channels) {
        std::string name = textOf(c.driverName);
        // The map copies the name before it is moved into the list, so the order of these two
        // steps matters.
        if (driverIndex.emplace(name, drivers.size()).second) drivers.push_back(std::move(name));
    }
    putVarint(out, drivers.size());
    for (const std::string &d : drivers) putBytes(out, d);
    putVarint(out, channels.size());
    for (const RecordedChannel &c : channels) {
        // Zigzag coding keeps small negative IDs short as varints: -1 becomes 1 and 1 becomes 2.
        putVarint(out, zigzag(c.driverID));
        putVarint(out, zigzag(c.channelID));
        putVarint(out, c.channelType);
        // The lookup cannot miss, because the loop above entered the driver name of every channel.
        putVarint(out, driverIndex.find(textOf(c.driverName))->second);
        const uint8_t present = (c.channelName ? HasName : 0) | (c.group ? HasGroup : 0) | (c.subgroup ? HasSubgroup : 0) |
                                (c.info ? HasInfo : 0);
        // Tells the reader which of the optional fields follow; absent ones take no bytes.
        out.push_back(char(present));
        if (c.channelName) putBytes(out, textOf(c.channelName));
        if (c.group) putBytes(out, textOf(c.group));
        if (c.subgroup) putBytes(out, textOf(c.subgroup));
        if (c.info) putVarint(out, infoIndex[c.info.get()]);
    }
}

// Reads from its own copy of the view, so the caller's does not move. After false, channels may
// hold the entries read before the failure and should not be used.
bool takeChannelSet(std::string_view in, std::vector<RecordedChannel> &channels) {
    channels.clear();
    const auto string = [](std::string_view bytes) {
        return vyl::Ref<VylStringRef>(
            VylStringCreateWithBytes(nullptr, bytes.data(), VylIndex(bytes.size()), kVylStringEncodingUTF8));
    };
    uint64_t n;
    if (!getVarint(in, n) || n > in.size()) return false;
    std::vector<vyl::Ref<VylDictionaryRef>> infos;
    for (uint64_t i = 0; i < n; ++i) {
        VylTypeRef v = takeValue(in);
        if (v == nullptr) return false;
        if (VylGetTypeID(v) != VylDictionaryGetTypeID()) {
            // takeValue hands over a reference, so a value of the wrong type is released here; a
            // dictionary's reference passes to the Ref below.
            VylRelease(v);
            return false;
        }
        infos.emplace_back(static_cast<VylDictionaryRef>(v));
    }
    if (!getVarint(in, n) || n > in.size()) return false;
    std::vector<vyl::Ref<VylStringRef>> drivers;
    for (uint64_t i = 0; i < n; ++i) {
        std::string_view name;
        if (!getBytes(in, name)) return false;
        drivers.push_back(string(name));
        if (!drivers.back()) return false;
    }
    // Each channel takes at least five bytes, four varints and the presence byte, so a count above
    // the bytes left cannot be true. Testing it before reserve keeps a false count from asking for
    // huge memory.
    if (!getVarint(in, n) || n > in.size()) return false;
    channels.reserve(size_t(n));
    for (uint64_t i = 0; i < n; ++i) {
        RecordedChannel c;
        uint64_t driverID, channelID, driver;
        // The driver index is checked before it is used, and the test for empty input comes last
        // because the presence byte is read next without another check.
        if (!getVarint(in, driverID) || !getVarint(in, channelID) || !getVarint(in, c.channelType) ||
            !getVarint(in, driver) || driver >= drivers.size() || in.empty())
            return false;
        c.driverID = unzigzag(driverID);
        c.channelID = unzigzag(channelID);
        // Channels of one driver share a single string object, each with its own reference.
        c.driverName = vyl::Ref<VylStringRef>::retain(drivers[driver].get());
        const uint8_t present = uint8_t(in[0]);
        in.remove_prefix(1);
        std::string_view text;
        for (auto [bit, into] : {std::pair{HasName, &c.channelName}, {HasGroup, &c.group}, {HasSubgroup, &c.subgroup}}) {
            if (!(present & bit)) continue;
            if (!getBytes(in, text)) return false;
            *into = string(text);
            if (!*into) return false;
        }
        if (present & HasInfo) {
            uint64_t info;
            if (!getVarint(in, info) || info >= infos.size()) return false;
            c.info = vyl::Ref<VylDictionaryRef>::retain(infos[info].get());
        }
        channels.push_back(std::move(c));
    }
    // Bytes left over after the last channel also make the input invalid.
    return in.empty();
}

}  // namespace korvane::store

namespace korvane::store {

// Numbers are given in order of first appearance. The map's size is taken before the insertion, so
// a new pair gets the next free number and a known pair keeps its own: pairs P, Q, P give 0, 1, 0.
std::vector<uint32_t> familiesOf(const std::vector<RecordedChannel> &channels) {
    std::map<std::pair<int64_t, uint64_t>, uint32_t> numbers;
    std::vector<uint32_t> families;
    families.reserve(channels.size());
    for (const RecordedChannel &c : channels)
        families.push_back(numbers.emplace(std::pair(c.driverID, c.channelType), uint32_t(numbers.size())).first->second);
    return families;
}

}  // namespace korvane::store

namespace korvane::store {

// Keeps the order of the list, so an index that carriedFrom finds in these pairs is also the
// channel's index in the earlier set.
std::vector<std::pair<int64_t, int64_t>> idsOf(const std::vector<RecordedChannel> &channels) {
    std::vector<std::pair<int64_t, int64_t>> ids;
    ids.reserve(channels.size());
    for (const RecordedChannel &c : channels) ids.emplace_back(c.driverID, c.channelID);
    return ids;
}

// For example, with (1,5), (1,6) before and (1,6), (1,7) now, the result is 1, -1. If a pair
// occurs twice in before, its first index is used.
std::vector<int64_t> carriedFrom(const std::vector<std::pair<int64_t, int64_t>> &before,
                                 const std::vector<RecordedChannel> &now) {
    std::map<std::pair<int64_t, int64_t>, int64_t> at;
    for (size_t i = 0; i < before.size(); ++i) at.emplace(before[i], int64_t(i));
    std::vector<int64_t> from;
    from.reserve(now.size());
    for (const RecordedChannel &c : now) {
        const auto found = at.find({c.driverID, c.channelID});
        from.push_back(found == at.end() ? -1 : found->second);
    }
    return from;
}

}  // namespace korvane::store
