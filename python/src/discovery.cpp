// Discovery through the readings' selection, and the state names of state channels.
#include "discovery.h"

#include <map>

#include "errors.h"
#include "readings/readings.h"

namespace korvane_py {

namespace {

// State names live in the state IDs of the elements: one sample of the state channels names them.
// Without a hub or a sample the names stay unknown; discovery still succeeds.
void nameStates(std::vector<Channel> &channels) {
    std::vector<Channel> states;
    for (const Channel &c : channels)
        if (c->format == KorvaneFormatState) states.push_back(c);
    // Without state channels there is nothing to name, so no subscription is made and no sample is
    // taken.
    if (states.empty()) return;
    try {
        // aggregateOf throws when one of the channels cannot be described; the catch below then
        // leaves all the state channels of this discovery unnamed.
        vyl::Ref<VylMutableDictionaryRef> aggregate = aggregateOf(states);
        VylMutableDictionaryRef subscribed = nullptr;
        vyl::Ref<VylTypeRef> subscription(KorvaneCreateSubscription(nullptr, aggregate.get(), &subscribed, 0, nullptr));
        // Taken into an owner before the check below, so the early return gives up the subscribed
        // dictionary as well.
        vyl::Ref<VylMutableDictionaryRef> heldSubscribed(subscribed);
        if (!subscription || !subscribed) return;
        vyl::Ref<VylMutableDictionaryRef> sample(
            KorvaneCreateSamples(static_cast<KorvaneSubscriptionRef>(subscription.get()), subscribed, nullptr));
        if (!sample) return;
        std::map<std::pair<int64_t, int64_t>, Channel> byID;
        // Sample records are matched to channels by driver ID and channel ID together. If two
        // channels share both IDs, the later one in the list receives the names.
        for (const Channel &c : states) byID[{c->driverID, c->channelID}] = c;
        KorvaneIterate(sample.get(), [&byID](VylMutableDictionaryRef record) -> int32_t {
            auto found = byID.find({KorvaneChannelGetDriverID(record), KorvaneChannelGetChannelID(record)});
            if (found == byID.end()) return KorvaneIterResultContinue;
            std::vector<std::string> names;
            const int32_t count = KorvaneStateGetCount(record);
            try {
                // The driver's full names where its legend gives them, the text of the ID otherwise.
                const auto full = korvane::readings::stateNamesOf(record);
                for (int32_t i = 0; i < count; ++i) {
                    if (const std::string *name = korvane::readings::stateNameFor(full, KorvaneStateGetIDForIndex(record, i))) {
                        names.push_back(*name);
                        continue;
                    }
                    VylStringRef name = KorvaneStateGetNameForIndex(record, i);
                    // A state without any name abandons this channel only; the walk goes on with
                    // the next record.
                    if (name == nullptr) return KorvaneIterResultContinue;
                    names.push_back(textOf(name));
                }
            } catch (...) {
                // Running out of memory ends the walk here instead of letting an exception leave
                // the callback through the library's iteration.
                return KorvaneIterResultStop;
            }
            // Assigned only after the loop has named each state, so the list is never partly
            // filled and its positions match the state indexes.
            found->second->stateNames = std::move(names);
            return KorvaneIterResultContinue;
        });
    } catch (const Failure &) {
        // Unnamed states are shown by index; discovery itself has not failed.
    }
}

}  // namespace

std::vector<Channel> discover(const Filters &filters) {
    korvane::readings::Selected selected = korvane::readings::selectChannels(filters);
    // A missing selection is reported from the error object when there is one, which
    // throwLibraryError takes over through release(); otherwise the status and failure text of the
    // selection are used.
    if (!selected.channels) {
        if (selected.error) throwLibraryError("channels", selected.error.release(), selected.status);
        throwStatus("channels", selected.status, selected.failure);
    }
    std::vector<Channel> channels;
    int32_t walked = 0;
    try {
        walked = korvane::readings::walk(selected.channels.get(), [&channels](VylMutableDictionaryRef record) {
            channels.push_back(channelFromRecord(record));
        });
    } catch (...) {  // out of memory: the walk stopped
        walked = KorvaneIterResultStop;
    }
    // Stop is tested as a bit of the walk's result. A walk that ended early becomes a failure, so
    // a shortened list is never returned as if it were complete.
    if (walked & KorvaneIterResultStop) throwStatus("channels", KorvaneStatusNoMemory, "the channels could not be read");
    nameStates(channels);
    return channels;
}

vyl::Ref<VylMutableDictionaryRef> aggregateOf(const std::vector<Channel> &channels) {
    vyl::Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0));
    if (!aggregate) throwStatus("subscribe", KorvaneStatusNoMemory, "couldn't make an aggregate");
    for (const Channel &c : channels) {
        VylErrorRef error = nullptr;
        // The driver name is null when the record had none or held something other than a string.
        // Group, subgroup, name and info may be null and are passed on as they are.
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
