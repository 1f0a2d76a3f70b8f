// Reading one driver's legend into an aggregate of channel records.
#include "discovery/discovery.h"

using namespace korvane;

namespace korvane {

// Joins a driver's registry identity to one legend channel, so that records from different drivers
// can be told apart. The entry ID is passed on as a signed number, so an ID with its top bit set
// would arrive negative. The group names and the info may be null and are handed to _createChannel
// as they are.
VylMutableDictionaryRef _createDriverChannel(QelServiceRef driver, VylArrayRef legendChannel,
                                             VylStringRef groupName, VylStringRef subGroupName,
                                             VylDictionaryRef channelInfo, VylErrorRef *error) noexcept {
    uint64_t entryID = 0;
    const QelReturn status = QelRegistryEntryGetRegistryEntryID(driver, &entryID);
    if (status != kQelReturnSuccess) {
        storeError(error, static_cast<int64_t>(status), "error extracting driver info");
        return nullptr;
    }
    Ref<VylStringRef> driverName(KorvaneCopyDriverName(driver));
    if (!driverName) return nullptr;
    return _createChannel(static_cast<int64_t>(entryID), driverName.get(), legendChannel, groupName,
                          subGroupName, channelInfo, error);
}

}  // namespace korvane

namespace {

// Holds plain pointers into the legend array and releases none of them, so a Group must not
// outlive the legend it was read from. Everything except channels may be null when readGroup runs.
struct Group {
    VylStringRef name;
    VylStringRef subGroupName;
    VylDictionaryRef info;
    VylArrayRef channels;
};

// Reads the channels of one group dictionary into the collection. Returns false when a channel
// cannot be built or added; a malformed channel element only ends the group.
bool readGroup(QelServiceRef driver, const Group &group, VylMutableDictionaryRef collection,
               int32_t options, VylErrorRef *stepError) noexcept {
    const VylArrayRef channels = group.channels;
    for (VylIndex i = 0; i < VylArrayGetCount(channels); ++i) {
        VylArrayRef legendChannel = asArray(VylArrayGetValueAtIndex(channels, i));
        // Channels added before the malformed element stay. With the elements array, array,
        // number, array, the first two are added, the fourth is never looked at, and the caller
        // goes on to the next group.
        if (!legendChannel) return true;
        Ref<VylMutableDictionaryRef> channel(
            _createDriverChannel(driver, legendChannel, group.name, group.subGroupName, group.info, stepError));
        if (!channel) return false;
        if (_addChannel(collection, channel.get(), options, stepError) != StatusOK) return false;
    }
    return true;
}

}  // namespace

// Distinguishes a driver with nothing public, which gives an empty aggregate, from one that cannot
// be read, which gives null and an error. Malformed groups shorten the result, but a channel that
// cannot be built or added discards it all.
extern "C" VylMutableDictionaryRef KorvaneCopyChannelsForDriver(QelServiceRef driver, int32_t options,
                                                                VylErrorRef *error) noexcept {
    if (driver == 0 || QelObjectGetUserRetainCount(driver) == 0) {
        storeError(error, StatusBadArgument, "invalid driver");
        return nullptr;
    }
    Ref<VylMutableDictionaryRef> collection(KorvaneCreateAggregate(options));
    if (!collection) {
        storeError(error, StatusNoMemory, "could not allocate collection");
        return nullptr;
    }
    {
        // Only the presence of the property counts here; its value is not looked at.
        Ref<VylTypeRef> isPublic(QelRegistryEntryCreateVylProperty(driver, key::KorvaneLegendPublic, nullptr, 0));
        if (!isPublic) return collection.release();
    }
    Ref<VylTypeRef> legendValue(QelRegistryEntryCreateVylProperty(driver, key::KorvaneLegend, nullptr, 0));
    if (!legendValue) {
        storeError(error, StatusNotFound, "no legend");
        return nullptr;
    }
    VylArrayRef legend = asArray(legendValue.get());
    if (!legend) {
        storeError(error, StatusBadLegend, "bad legend");
        return nullptr;
    }

    for (VylIndex g = 0; g < VylArrayGetCount(legend); ++g) {
        VylDictionaryRef dict = asDictionary(VylArrayGetValueAtIndex(legend, g));
        // A malformed group ends the whole legend, not just itself. If the second of three groups
        // has a subgroup name but no group name, the result holds the first group's channels and
        // the third is never read.
        if (!dict) break;
        Group group{_validateStr(VylDictionaryGetValue(dict, key::KorvaneGroupName)),
                    _validateStr(VylDictionaryGetValue(dict, key::KorvaneSubGroupName)),
                    asDictionary(VylDictionaryGetValue(dict, key::KorvaneChannelInfo)),
                    asArray(VylDictionaryGetValue(dict, key::KorvaneChannels))};
        if (group.subGroupName && !group.name) break;
        if (!group.channels) break;

        // The failing step's own error is dropped: the caller gets one error, without a message.
        VylErrorRef stepError = nullptr;
        const bool ok = readGroup(driver, group, collection.get(), options, error ? &stepError : nullptr);
        // Takes ownership, so the step's error is released on success and failure alike.
        Ref<VylErrorRef> dropped(stepError);
        if (!ok) {
            storeError(error, StatusError, nullptr);
            return nullptr;
        }
    }
    return collection.release();
}
