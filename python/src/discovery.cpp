// Discovery through the library's queries, and the state names of state channels.
#include "discovery.h"

#include <map>

#include "errors.h"

namespace korvane_py {

namespace {

// An absent filter gives an empty reference, which discover reads as no restriction. A present but
// empty text still makes a string and so still filters.
vyl::Ref<VylStringRef> utf8(const std::optional<std::string> &text) {
    if (!text) return vyl::Ref<VylStringRef>();
    vyl::Ref<VylStringRef> string(VylStringCreateWithCString(nullptr, text->c_str(), kVylStringEncodingUTF8));
    if (!string) throwStatus("channels", KorvaneStatusNoMemory, "a name could not be made");
    return string;
}

// The filters combine with "and", and an unset one lets the record pass. Categories need one
// shared bit: a filter of 6 keeps a channel with 4 but not one with 1, and a filter of 0 keeps
// none.
bool keeps(const Filters &f, VylDictionaryRef record) {
    if (f.categories && (KorvaneChannelGetCategories(record) & *f.categories) == 0) return false;
    if (f.format && KorvaneChannelGetFormat(record) != *f.format) return false;
    if (f.unitWord && KorvaneChannelGetUnit(record) != *f.unitWord) return false;
    if (f.unitLabel) {
        // A channel without a unit matches the label "-" and no other. This return also ends the
        // whole check, so a filter added after this block would be skipped for such channels; put
        // new ones before it.
        if (KorvaneChannelGetUnit(record) == static_cast<uint64_t>(KorvaneNoValue)) return *f.unitLabel == "-";
        if (textOf(KorvaneChannelGetUnitLabel(record)) != *f.unitLabel) return false;
    }
    return true;
}

// State names live in the state IDs of the elements: one sample of the state channels names them.
// Without a hub or a sample the names stay unknown; discovery still succeeds.
void nameStates(std::vector<Channel> &channels) {
    std::vector<Channel> states;
    // The list copies shared pointers, not channel data, so names stored through it appear in the
    // caller's channels.
    for (const Channel &c : channels)
        if (c->format == KorvaneFormatState) states.push_back(c);
    if (states.empty()) return;
    try {
        vyl::Ref<VylMutableDictionaryRef> aggregate = aggregateOf(states);
        VylMutableDictionaryRef subscribed = nullptr;
        vyl::Ref<VylTypeRef> subscription(KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribed, 0, nullptr));
        // The out parameter is taken into a reference before the test below, so it is released
        // even when no subscription came back.
        vyl::Ref<VylMutableDictionaryRef> heldSubscribed(subscribed);
        if (!subscription || !subscribed) return;
        vyl::Ref<VylMutableDictionaryRef> sample(
            KorvaneCreateSamples(static_cast<KorvaneSubscriptionRef>(subscription.get()), subscribed, nullptr));
        if (!sample) return;
        // Keyed by driver and channel ID together, since a channel ID need not be unique across
        // drivers. If a pair occurs twice, the later channel takes the entry.
        std::map<std::pair<int64_t, int64_t>, Channel> byID;
        for (const Channel &c : states) byID[{c->driverID, c->channelID}] = c;
        KorvaneIterate(sample.get(), [&byID](VylMutableDictionaryRef record) -> int32_t {
            auto found = byID.find({KorvaneChannelGetDriverID(record), KorvaneChannelGetChannelID(record)});
            if (found == byID.end()) return KorvaneIterResultContinue;
            std::vector<std::string> names;
            const int32_t count = KorvaneStateGetCount(record);
            for (int32_t i = 0; i < count; ++i) {
                VylStringRef name = KorvaneStateGetNameForIndex(record, i);
                // A missing name gives up on this channel and goes on with the next. Its list
                // stays empty rather than partial, which would put names against the wrong state
                // indexes.
                if (name == nullptr) return KorvaneIterResultContinue;
                try {
                    names.push_back(textOf(name));
                } catch (...) {
                    // Running out of memory ends the walk: channels already named keep their
                    // names, and the rest stay unnamed.
                    return KorvaneIterResultStop;
                }
            }
            // Stored after the whole loop has succeeded, so position i is the name of state i.
            found->second->stateNames = std::move(names);
            return KorvaneIterResultContinue;
        });
    } catch (const Failure &) {
        // Unnamed states are shown by index; discovery itself has not failed.
    }
}

}  // namespace

// Narrows in stages: the library selects by group and subgroup, keeps tests each remaining record,
// and nameStates samples the state channels that are left. References own the runtime objects, so
// a throw at any stage releases them.
std::vector<Channel> discover(const Filters &filters) {
    vyl::Ref<VylStringRef> group = utf8(filters.group), subgroup = utf8(filters.subgroup);
    VylErrorRef error = nullptr;
    vyl::Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(0, &error));
    if (!all) throwLibraryError("channels", error, KorvaneStatusError);
    // Runs when at least one of the two names was given; the other goes in as null. The selection
    // works on the same dictionary that is walked below. The result is a set of bits, so the stop
    // bit is tested by mask, not by equality.
    if ((group || subgroup) &&
        (KorvaneSelectChannelsInGroup(all.get(), group.get(), subgroup.get(), &error) & KorvaneIterResultStop))
        throwLibraryError("channels", error, KorvaneStatusError);

    std::vector<Channel> channels;
    bool failed = false;
    const int32_t walked = KorvaneIterate(all.get(), [&](VylMutableDictionaryRef record) -> int32_t {
        try {
            if (keeps(filters, record)) channels.push_back(channelFromRecord(record));
            return KorvaneIterResultContinue;
        } catch (...) {  // nothing throws through the library's walk
            failed = true;
            return KorvaneIterResultStop;
        }
    });
    // The flag reports an exception caught in the callback, and the stop bit also covers a walk
    // that the library itself ended early. Either way the list may be incomplete, so it is not
    // returned.
    if (failed || (walked & KorvaneIterResultStop))
        throwStatus("channels", KorvaneStatusNoMemory, "the channels could not be read");
    nameStates(channels);
    return channels;
}

// An empty list gives an empty aggregate. A throw partway releases the aggregate with its
// reference, so callers get all the channels or none.
vyl::Ref<VylMutableDictionaryRef> aggregateOf(const std::vector<Channel> &channels) {
    vyl::Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0));
    if (!aggregate) throwStatus("subscribe", KorvaneStatusNoMemory, "couldn't make an aggregate");
    for (const Channel &c : channels) {
        // Declared afresh for each channel because throwLibraryError releases the error it is
        // given; it must not receive one left from an earlier turn.
        VylErrorRef error = nullptr;
        // The driver name is the one text required here. Name, group, subgroup and info may be
        // null and are passed on as such.
        if (!c->driverNameValue)
            throwStatus("subscribe", KorvaneStatusBadArgument, "channel '" + c->path() + "' has no driver");
        if (KorvaneAddChannelDescription(aggregate.get(), c->driverID, c->driverNameValue.get(), c->channelID,
                                         c->type, c->nameValue.get(), c->groupValue.get(),
                                         c->subgroupValue.get(), c->info.get(), &error) != KorvaneStatusOK)
            throwLibraryError("subscribe", error, KorvaneStatusError);
    }
    return aggregate;
}

}  // namespace korvane_py
