// Channel records: the two constructors, the legend channel and the attribute getters.
#include "channels/channels.h"

namespace korvane {

namespace {

// Each constructor reports one fixed text whichever step failed, so the text tells a caller which
// constructor gave up but not where.
constexpr const char *CreateChannelFailed = "couldn't create channel";
constexpr const char *CreateLegendFailed = "couldn't create channel legend";

// Returns null as well as storing the error, so each check in _createChannel can leave with a
// single return. The status is the general one because bad arguments and failed allocations both
// end here.
VylMutableDictionaryRef failCreateChannel(VylErrorRef *error) noexcept {
    storeError(error, StatusError, CreateChannelFailed);
    return nullptr;
}

// The legend constructor checks no argument values. It fails only when an object can't be made or
// appended, hence StatusNoMemory.
VylMutableArrayRef failCreateLegend(VylErrorRef *error) noexcept {
    storeError(error, StatusNoMemory, CreateLegendFailed);
    return nullptr;
}

// Appends a new number holding value; false when it cannot be made or appended.
bool appendInt64(VylMutableArrayRef array, int64_t value) noexcept {
    // number gives up its reference on return, so the value lives on only through the array.
    Ref<VylNumberRef> number(createInt64(value));
    return number && VylArrayAppendValue(array, number.get());
}

}  // namespace

VylMutableDictionaryRef _createChannel(int64_t driverID, VylStringRef driverName,
                                       VylArrayRef legendChannel, VylStringRef groupName,
                                       VylStringRef subGroupName, VylDictionaryRef channelInfo,
                                       VylErrorRef *error) noexcept {
    // The record needs a driver name and a legend channel of at least an ID and a type.
    if (!driverName || !asArray(legendChannel) || VylArrayGetCount(legendChannel) < 2)
        return failCreateChannel(error);
    // NoValue marks an unreadable element, so an ID or type that equals NoValue is refused too.
    // Checking here means a new record starts with a type that getChannelType can read.
    if (_validateInt(VylArrayGetValueAtIndex(legendChannel, 0)) == NoValue ||
        _validateInt(VylArrayGetValueAtIndex(legendChannel, 1)) == NoValue)
        return failCreateChannel(error);

    Ref<VylNumberRef> id(createInt64(driverID));
    if (!id) return failCreateChannel(error);
    Ref<VylMutableDictionaryRef> record(VylDictionaryCreateMutable(nullptr, 0));
    if (!record) return failCreateChannel(error);

    VylMutableDictionaryRef r = record.get();
    // The chain stops at the first entry that can't be stored, and record then releases the
    // half-filled dictionary. A null group, subgroup or info is left out rather than treated as an
    // error.
    if (!VylDictionarySetValue(r, key::DriverID, id.get()) ||
        !VylDictionarySetValue(r, key::DriverName, driverName) ||
        !VylDictionarySetValue(r, key::LegendChannel, legendChannel) ||
        (groupName && !VylDictionarySetValue(r, key::KorvaneGroupName, groupName)) ||
        (subGroupName && !VylDictionarySetValue(r, key::KorvaneSubGroupName, subGroupName)) ||
        (channelInfo && !VylDictionarySetValue(r, key::KorvaneChannelInfo, channelInfo)))
        return failCreateChannel(error);
    // The caller receives the one reference and must release it.
    return record.release();
}

// Positions are fixed: ID at 0, type at 1, optional name at 2. The name comes last so that leaving
// it out moves nothing; a nameless legend has two elements, the fewest _createChannel accepts. The
// type is stored as a signed number with the same bits, so 0x8000000000000001 goes in negative and
// getChannelType casts it back unchanged.
VylMutableArrayRef _createLegendChannel(int64_t channelID, uint64_t channelType,
                                        VylStringRef channelName, VylErrorRef *error) noexcept {
    Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, 0));
    if (!legend) return failCreateLegend(error);
    if (!appendInt64(legend.get(), channelID) ||
        !appendInt64(legend.get(), static_cast<int64_t>(channelType)))
        return failCreateLegend(error);
    if (channelName && !VylArrayAppendValue(legend.get(), channelName)) return failCreateLegend(error);
    return legend.release();
}

// The element is returned unchecked and without a reference taken for the caller. Index 2 of a
// nameless legend gives null because its count is 2.
const void *_getChDetail(VylDictionaryRef channel, int32_t index) noexcept {
    if (!channel || index < 0) return nullptr;
    VylArrayRef legend = asArray(VylDictionaryGetValue(channel, key::LegendChannel));
    if (!legend || index >= VylArrayGetCount(legend)) return nullptr;
    return VylArrayGetValueAtIndex(legend, index);
}

// *type is written only on success, so a caller's preset value survives a failure. With a null
// type this only tests whether the channel type is readable.
int32_t getChannelType(VylDictionaryRef channel, uint64_t *type) noexcept {
    const int64_t word = _validateInt(_getChDetail(channel, 1));
    if (word == NoValue) return StatusError;
    if (type) *type = static_cast<uint64_t>(word);
    return StatusOK;
}

// The change is made in the legend array, not in the record, so every record sharing that array
// sees the new type.
int32_t setChannelType(VylDictionaryRef channel, const uint64_t *type) noexcept {
    if (!channel || !type) return StatusError;
    VylMutableArrayRef legend = asMutableArray(VylDictionaryGetValue(channel, key::LegendChannel));
    if (!legend) return StatusError;
    Ref<VylNumberRef> number(createInt64(static_cast<int64_t>(*type)));
    if (!number) return StatusError;
    // An immutable legend array (one read from a driver's legend) refuses the change.
    if (!VylArraySetValueAtIndex(legend, 1, number.get())) return StatusError;
    return StatusOK;
}

VylDictionaryRef _getChannelConfigDict(VylDictionaryRef channel) noexcept {
    if (!channel) return nullptr;
    return asDictionary(VylDictionaryGetValue(channel, key::KorvaneChannelInfo));
}

VylDataRef getChannelConfig(VylDictionaryRef channel) noexcept {
    VylDictionaryRef info = _getChannelConfigDict(channel);
    if (!info) return nullptr;
    return asData(VylDictionaryGetValue(info, key::KorvaneChannelConfig));
}

}  // namespace korvane

using namespace korvane;

// NoValue stands for both a null channel and an unreadable ID.
int64_t KorvaneChannelGetDriverID(VylDictionaryRef channel) noexcept {
    if (!channel) return NoValue;
    return _validateInt(VylDictionaryGetValue(channel, key::DriverID));
}

int64_t KorvaneChannelGetChannelID(VylDictionaryRef channel) noexcept {
    return _validateInt(_getChDetail(channel, 0));
}

uint64_t KorvaneChannelGetChannelType(VylDictionaryRef channel) noexcept {
    uint64_t type = 0;
    return getChannelType(channel, &type) == StatusOK ? type : static_cast<uint64_t>(NoValue);
}

// An unreadable type gives 0, which a caller can't tell from a real format of 0. cloneElements
// compares this result with the type byte of the copied elements before blanking them.
uint8_t KorvaneChannelGetFormat(VylDictionaryRef channel) noexcept {
    uint64_t type = 0;
    if (getChannelType(channel, &type) != StatusOK) return 0;
    return typeFormat(type);
}

// Failure sets all 16 bits, unlike the 0 from KorvaneChannelGetFormat, so a test against any
// nonzero mask succeeds.
uint16_t KorvaneChannelGetCategories(VylDictionaryRef channel) noexcept {
    uint64_t type = 0;
    if (getChannelType(channel, &type) != StatusOK) return 0xFFFF;
    return typeCategories(type);
}

VylStringRef KorvaneChannelGetGroup(VylDictionaryRef channel) noexcept {
    if (!channel) return nullptr;
    return _validateStr(VylDictionaryGetValue(channel, key::KorvaneGroupName));
}

VylStringRef KorvaneChannelGetSubGroup(VylDictionaryRef channel) noexcept {
    if (!channel) return nullptr;
    return _validateStr(VylDictionaryGetValue(channel, key::KorvaneSubGroupName));
}

// Unlike the group getters, this returns the value without checking that it is a string, so the
// caller must check its kind.
VylTypeRef KorvaneChannelGetDriverName(VylDictionaryRef channel) noexcept {
    if (!channel) return nullptr;
    return VylDictionaryGetValue(channel, key::DriverName);
}

// Failure is NoValue cast to unsigned; compare with the same cast, not with 0.
uint64_t KorvaneChannelGetUnit(VylDictionaryRef channel) noexcept {
    VylDictionaryRef info = _getChannelConfigDict(channel);
    if (!info) return static_cast<uint64_t>(NoValue);
    return static_cast<uint64_t>(_validateInt(VylDictionaryGetValue(info, key::KorvaneChannelUnit)));
}
