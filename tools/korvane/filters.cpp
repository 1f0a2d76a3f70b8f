// Selecting channels with the library's own queries.
#include "tool.h"

namespace korvane_tool {

namespace {

// Builds one dictionary of the channels that pass all the given filters. The first one set, in the
// order categories, format, unit, group, chooses the library query, and the rest thin out its
// result; the unit label has no query and is tested only while pruning. On failure the result is
// null and failure.message says why; otherwise the caller owns the dictionary.
vyl::Ref<VylStringRef> makeString(const std::optional<std::string> &text) {
    if (!text) return {};
    return vyl::Ref<VylStringRef>(VylStringCreateWithCString(nullptr, text->c_str(), kVylStringEncodingUTF8));
}

}  // namespace

VylMutableDictionaryRef copySelectedChannels(const Filters &filters, Failure &failure) {
    vyl::Ref<VylStringRef> group = makeString(filters.group), subgroup = makeString(filters.subgroup);
    // A name that was given but has no string couldn't be converted. Let through, it would count
    // as no filter, and a lone bad group would select all channels.
    if ((filters.group && !group) || (filters.subgroup && !subgroup)) {
        failure.message = "group and subgroup names must be UTF-8 text";
        return nullptr;
    }
    const bool byGroup = group || subgroup;

    // The first filter picks the query; the others prune its result.
    vyl::Ref<VylErrorRef> error;
    vyl::Ref<VylMutableDictionaryRef> channels;
    if (filters.categories) channels.reset(KorvaneCopyChannelsInCategories(*filters.categories, 0, error.out()));
    else if (filters.format) channels.reset(KorvaneCopyChannelsOfFormat(*filters.format, 0, error.out()));
    else if (filters.unit) channels.reset(KorvaneCopyChannelsWithUnit(*filters.unit, 0, error.out()));
    else if (byGroup) channels.reset(KorvaneCopyChannelsInGroup(group.get(), subgroup.get(), 0, error.out()));
    else channels.reset(KorvaneCopyAllChannels(0, error.out()));
    if (!channels) {
        failure.message = reasonOf(error.get(), "couldn't read the channels");
        return nullptr;
    }
    // Needed only if another filter chose the query; otherwise the group query has already done
    // this.
    if (byGroup && (filters.categories || filters.format || filters.unit) &&
        (KorvaneSelectChannelsInGroup(channels.get(), group.get(), subgroup.get(), error.out()) & KorvaneIterResultStop)) {
        failure.message = reasonOf(error.get(), "couldn't select the group");
        return nullptr;
    }
    auto keep = [&filters](VylMutableDictionaryRef channel) -> int32_t {
        // Categories are bits, and one shared bit is enough to keep the channel.
        if (filters.categories && (KorvaneChannelGetCategories(channel) & *filters.categories) == 0)
            return KorvaneIterResultDrop;
        if (filters.format && KorvaneChannelGetFormat(channel) != *filters.format) return KorvaneIterResultDrop;
        if (filters.unit && KorvaneChannelGetUnit(channel) != *filters.unit) return KorvaneIterResultDrop;
        if (filters.unitLabel) {
            VylStringRef label = KorvaneChannelGetUnitLabel(channel);
            // The direct pointer saves a copy but can be null for a label that exists, as with
            // mutable strings; textOf then fetches the text.
            const char *text = label ? VylStringGetCStringPtr(label, kVylStringEncodingUTF8) : nullptr;
            if (!text) {
                try {
                    if (!label || korvane::readings::textOf(label) != *filters.unitLabel) return KorvaneIterResultDrop;
                } catch (...) {
                    // An exception becomes a stop, so it doesn't pass through KorvanePrune and is
                    // reported as a failure below.
                    return KorvaneIterResultStop;
                }
            } else if (*filters.unitLabel != text) {
                return KorvaneIterResultDrop;
            }
        }
        return KorvaneIterResultContinue;
    };
    if (KorvanePrune(channels.get(), keep) & KorvaneIterResultStop) {
        failure.message = "couldn't filter the channels";
        return nullptr;
    }
    // Gives up the Ref's hold without releasing the dictionary; the early returns above let the
    // Ref free it.
    return channels.release();
}

std::string noChannelsMessage(const Filters &filters) {
    if (filters.given.empty()) return "no channels match: no driver publishes channels";
    return "no channels match " + filters.given;
}

}  // namespace korvane_tool
