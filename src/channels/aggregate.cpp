// Aggregates: the root level, the option word and the placement of records into the tree.
#include "channels/channels.h"

namespace korvane {

namespace {

constexpr const char *AddChannelFailed = "_addChannel() failed";

// The entries one add made on its way (at most: drivers container, driver level, groups
// container, group level, subgroups container, subgroup level, channel array), so a failed add
// can take them out again and leave the tree as it found it.
class AddLog {
public:
    void made(VylMutableDictionaryRef parent, const void *key) noexcept {
        entries_[count_++] = {parent, key};
    }
    // Removes what was made, innermost first.
    void undo() noexcept {
        while (count_ > 0) {
            const Entry &e = entries_[--count_];
            VylDictionaryRemoveValue(e.parent, e.key);
        }
    }

private:
    struct Entry {
        VylMutableDictionaryRef parent;
        const void *key;
    };
    Entry entries_[8] = {};
    int count_ = 0;
};

// The dictionary under key in parent, made and set there when absent (and logged when a log is
// given); null when the value there is not a dictionary or a new one cannot be made or set.
VylMutableDictionaryRef findAddLevel(VylMutableDictionaryRef parent, const void *key,
                                     AddLog *log) noexcept {
    if (const void *found = VylDictionaryGetValue(parent, key)) return asMutableDictionary(found);
    Ref<VylMutableDictionaryRef> level(VylDictionaryCreateMutable(nullptr, 0));
    if (!level || !VylDictionarySetValue(parent, key, level.get())) return nullptr;
    if (log) log->made(parent, key);
    return level.get();  // parent holds it now
}

int32_t failAdd(VylErrorRef *error, int32_t status, AddLog &log) noexcept {
    log.undo();
    storeError(error, status, AddChannelFailed);
    return status;
}

}  // namespace

VylMutableDictionaryRef _findAddDict(VylMutableDictionaryRef parent, const void *key) noexcept {
    if (!asDictionary(parent) || !key) return nullptr;
    return findAddLevel(parent, key, nullptr);
}

int32_t _getAggregateOpts(VylDictionaryRef aggregate) noexcept {
    if (!aggregate) return 0;
    VylNumberRef number = asNumber(VylDictionaryGetValue(aggregate, key::QueryOpts));
    int32_t options = 0;
    if (!number || !VylNumberGetValue(number, kVylNumberSInt32Type, &options)) return 0;
    return options;
}

int32_t _addChannel(VylMutableDictionaryRef aggregate, VylDictionaryRef channel, int32_t options,
                    VylErrorRef *error) noexcept {
    AddLog log;
    if (!asDictionary(aggregate) || !asDictionary(channel)) return failAdd(error, StatusBadArgument, log);

    VylMutableDictionaryRef level = aggregate;
    if (options & QueryOptByDriver) {
        VylMutableDictionaryRef drivers = findAddLevel(level, key::KorvaneDrivers, &log);
        if (!drivers) return failAdd(error, StatusError, log);
        // The driver name is only a key here, so any kind of value will do.
        const void *driverName = VylDictionaryGetValue(channel, key::DriverName);
        if (!driverName) return failAdd(error, StatusError, log);
        level = findAddLevel(drivers, driverName, &log);
        if (!level) return failAdd(error, StatusError, log);
    }
    if (options & QueryOptByGroup) {
        if (VylStringRef group = _validateStr(VylDictionaryGetValue(channel, key::KorvaneGroupName))) {
            VylMutableDictionaryRef groups = findAddLevel(level, key::KorvaneChannelGroups, &log);
            if (!groups) return failAdd(error, StatusError, log);
            level = findAddLevel(groups, group, &log);
            if (!level) return failAdd(error, StatusError, log);
            if (VylStringRef sub = _validateStr(VylDictionaryGetValue(channel, key::KorvaneSubGroupName))) {
                VylMutableDictionaryRef subs = findAddLevel(level, key::KorvaneChannelGroups, &log);
                if (!subs) return failAdd(error, StatusError, log);
                level = findAddLevel(subs, sub, &log);
                if (!level) return failAdd(error, StatusError, log);
            }
        }
    }

    VylMutableArrayRef channels = nullptr;
    if (const void *found = VylDictionaryGetValue(level, key::KorvaneChannels)) {
        channels = asMutableArray(found);
        if (!channels) return failAdd(error, StatusError, log);
    } else {
        Ref<VylMutableArrayRef> made(VylArrayCreateMutable(nullptr, 0));
        if (!made || !VylDictionarySetValue(level, key::KorvaneChannels, made.get()))
            return failAdd(error, StatusError, log);
        log.made(level, key::KorvaneChannels);
        channels = made.get();  // the level holds it now
    }
    if (!VylArrayAppendValue(channels, channel)) return failAdd(error, StatusError, log);
    return StatusOK;
}

}  // namespace korvane

using namespace korvane;

VylMutableDictionaryRef KorvaneCreateAggregate(int32_t options) noexcept {
    Ref<VylMutableDictionaryRef> root(VylDictionaryCreateMutable(nullptr, 0));
    if (!root) return nullptr;
    Ref<VylNumberRef> number(createInt32(options));
    if (!number || !VylDictionarySetValue(root.get(), key::QueryOpts, number.get())) return nullptr;
    return root.release();
}

KorvaneStatus KorvaneAddChannelDescription(VylMutableDictionaryRef aggregate, int64_t driverID,
                                           VylStringRef driverName, int64_t channelID,
                                           uint64_t channelType, VylStringRef channelName,
                                           VylStringRef groupName, VylStringRef subGroupName,
                                           VylDictionaryRef channelInfo, VylErrorRef *error) noexcept {
    Ref<VylMutableArrayRef> legend(_createLegendChannel(channelID, channelType, channelName, error));
    if (!legend) return StatusError;
    Ref<VylMutableDictionaryRef> record(_createChannel(driverID, driverName, legend.get(), groupName,
                                                       subGroupName, channelInfo, error));
    if (!record) return StatusError;
    return _addChannel(aggregate, record.get(), _getAggregateOpts(aggregate), error);
}
