// Filtered discovery: all channels, then pruned in place to a group, categories, format or unit.
#include "discovery/discovery.h"

using namespace korvane;

namespace {

// A channel without a usable string under the key never matches. The wanted string must not be
// null, which the callers check first.
bool stringMatches(VylDictionaryRef channel, VylStringRef key, VylStringRef wanted) noexcept {
    VylStringRef value = _validateStr(VylDictionaryGetValue(channel, key));
    return value && VylEqual(value, wanted);
}

}  // namespace

// Prunes the caller's dictionary in place. When both names are given a channel must match both,
// and a null name is not tested: a group with a null subgroup keeps that group's channels whatever
// their subgroup, including those with none. With neither name the dictionary is left untouched.
extern "C" int32_t KorvaneSelectChannelsInGroup(VylMutableDictionaryRef channels, VylStringRef group,
                                                VylStringRef subgroup, VylErrorRef *error) noexcept {
    if (!group && !subgroup) {
        storeError(error, StatusBadArgument, "no group or subgroup!");
        return IterResultStop;
    }
    auto filter = [group, subgroup](VylMutableDictionaryRef channel) -> int32_t {
        if (group && !stringMatches(channel, key::KorvaneGroupName, group)) return IterResultDrop;
        if (subgroup && !stringMatches(channel, key::KorvaneSubGroupName, subgroup)) return IterResultDrop;
        return IterResultContinue;
    };
    ChannelCallback callback = channelCallback(filter);
    const int32_t result = KorvanePrune(channels, callback.function, callback.context);
    // Tested as a bit, so a result that carries other flags beside it still counts as a failure.
    // The filter itself returns only continue or drop.
    if (result & IterResultStop) {
        storeError(error, StatusError, "channel pruning failed");
        return IterResultStop;
    }
    return result;
}

// Discovery runs before the names are checked, so a call with neither name walks the registry
// first and then fails with StatusBadArgument.
extern "C" VylMutableDictionaryRef KorvaneCopyChannelsInGroup(VylStringRef group, VylStringRef subgroup,
                                                              int32_t options, VylErrorRef *error) noexcept {
    Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(options, error));
    if (!all) return nullptr;
    if (KorvaneSelectChannelsInGroup(all.get(), group, subgroup, error) & IterResultStop) return nullptr;
    return all.release();
}

namespace korvane {

// The callback's context points at the caller's filter, which must stay alive until this returns.
// A discovery failure keeps the error already stored by the discovery; only a pruning failure
// stores one here.
VylMutableDictionaryRef _copyAllChannelsPruned(int32_t options, ChannelCallback callback,
                                               VylErrorRef *error) noexcept {
    Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(options, error));
    if (!all) return nullptr;
    if (KorvanePrune(all.get(), callback.function, callback.context) & IterResultStop) {
        storeError(error, StatusError, "channel pruning failed");
        return nullptr;
    }
    return all.release();
}

}  // namespace korvane

extern "C" VylMutableDictionaryRef KorvaneCopyChannelsInCategories(uint16_t categories, int32_t options,
                                                                   VylErrorRef *error) noexcept {
    auto filter = [categories](VylMutableDictionaryRef channel) -> int32_t {
        // One shared bit is enough: a mask of 0x6 keeps a channel with 0x2 and drops one with 0x1.
        // A mask of 0 drops every channel.
        return (KorvaneChannelGetCategories(channel) & categories) ? IterResultContinue : IterResultDrop;
    };
    return _copyAllChannelsPruned(options, channelCallback(filter), error);
}

extern "C" VylMutableDictionaryRef KorvaneCopyChannelsOfFormat(uint8_t format, int32_t options,
                                                               VylErrorRef *error) noexcept {
    auto filter = [format](VylMutableDictionaryRef channel) -> int32_t {
        // An exact comparison, not a mask, so one call selects a single format.
        return KorvaneChannelGetFormat(channel) == format ? IterResultContinue : IterResultDrop;
    };
    return _copyAllChannelsPruned(options, channelCallback(filter), error);
}

extern "C" VylMutableDictionaryRef KorvaneCopyChannelsWithUnit(uint64_t unit, int32_t options,
                                                               VylErrorRef *error) noexcept {
    auto filter = [unit](VylMutableDictionaryRef channel) -> int32_t {
        // The full 64-bit values must be equal; no conversion between units takes place.
        return KorvaneChannelGetUnit(channel) == unit ? IterResultContinue : IterResultDrop;
    };
    return _copyAllChannelsPruned(options, channelCallback(filter), error);
}
