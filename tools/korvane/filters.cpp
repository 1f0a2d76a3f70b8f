// Selecting channels with the library's own queries.
#include "tool.h"

namespace korvane_tool {

namespace {

struct Owned {
    VylStringRef value = nullptr;
    ~Owned() { VylRelease(value); }
};

VylStringRef makeString(const std::optional<std::string> &text, Owned &holder) {
    if (!text) return nullptr;
    holder.value = VylStringCreateWithCString(nullptr, text->c_str(), kVylStringEncodingUTF8);
    return holder.value;
}

}  // namespace

VylMutableDictionaryRef copySelectedChannels(const Filters &filters, Failure &failure) {
    Owned group, subgroup;
    VylStringRef groupName = makeString(filters.group, group);
    VylStringRef subgroupName = makeString(filters.subgroup, subgroup);
    if ((filters.group && !groupName) || (filters.subgroup && !subgroupName)) {
        failure.message = "group and subgroup names must be UTF-8 text";
        return nullptr;
    }
    const bool byGroup = groupName || subgroupName;

    // The first filter picks the query; the others prune its result.
    VylErrorRef error = nullptr;
    VylMutableDictionaryRef channels;
    if (filters.categories) channels = KorvaneCopyChannelsInCategories(*filters.categories, 0, &error);
    else if (filters.format) channels = KorvaneCopyChannelsOfFormat(*filters.format, 0, &error);
    else if (filters.unit) channels = KorvaneCopyChannelsWithUnit(*filters.unit, 0, &error);
    else if (byGroup) channels = KorvaneCopyChannelsInGroup(groupName, subgroupName, 0, &error);
    else channels = KorvaneCopyAllChannels(0, &error);
    if (channels == nullptr) {
        failure.message = reasonOf(error, "couldn't read the channels");
        VylRelease(error);
        return nullptr;
    }
    if (byGroup && (filters.categories || filters.format || filters.unit)) {
        if (KorvaneSelectChannelsInGroup(channels, groupName, subgroupName, &error) & KorvaneIterResultStop) {
            failure.message = reasonOf(error, "couldn't select the group");
            VylRelease(error);
            VylRelease(channels);
            return nullptr;
        }
    }
    auto keep = [&filters](VylMutableDictionaryRef channel) -> int32_t {
        if (filters.categories && (KorvaneChannelGetCategories(channel) & *filters.categories) == 0)
            return KorvaneIterResultDrop;
        if (filters.format && KorvaneChannelGetFormat(channel) != *filters.format) return KorvaneIterResultDrop;
        if (filters.unit && KorvaneChannelGetUnit(channel) != *filters.unit) return KorvaneIterResultDrop;
        return KorvaneIterResultContinue;
    };
    if (KorvanePrune(channels, keep) & KorvaneIterResultStop) {
        failure.message = "couldn't filter the channels";
        VylRelease(channels);
        return nullptr;
    }
    return channels;
}

}  // namespace korvane_tool
