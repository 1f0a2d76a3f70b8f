// The one-line description of a channel record.
#include "units/units.h"

using namespace korvane;

// Gathers the names, label and type through the channel getters, which may cache a name or label
// in the record, and formats them as one line ending in a newline. The caller owns the string.
extern "C" VylStringRef KorvaneChannelCopyDescription(VylDictionaryRef channel, uint64_t /*ignored*/,
                                                      const char *prefix) noexcept {
    if (!channel) return nullptr;
    const void *driverName = VylDictionaryGetValue(channel, key::DriverName);
    const int64_t channelID = _validateInt(_getChDetail(channel, 0));
    uint64_t type = 0;
    // The categories, format and element count are all unpacked from the type, so without it there
    // is no description.
    if (getChannelType(channel, &type) != StatusOK) return nullptr;

    VylStringRef name = KorvaneChannelGetChannelName(channel);
    VylStringRef label = KorvaneChannelGetUnitLabel(channel);
    VylStringRef group = _validateStr(VylDictionaryGetValue(channel, key::KorvaneGroupName));
    VylStringRef subGroup = _validateStr(VylDictionaryGetValue(channel, key::KorvaneSubGroupName));
    if (!group) group = VYLSTR("(none)");
    if (!subGroup) subGroup = VYLSTR("(none)");

    // The width in %#04x includes the 0x: 2 prints as 0x02, but 0 takes no prefix and prints as
    // 0000.
    return VylStringCreateWithFormat(
        nullptr, VYLSTR("%s%@ %@ < %#llx (%@) | G/g %@/%@ | cat %#04x | format %#04x | elts %u >\n"),
        prefix ? prefix : "", driverName, name, static_cast<unsigned long long>(channelID), label,
        group, subGroup, static_cast<unsigned>(typeCategories(type)),
        static_cast<unsigned>(typeFormat(type)), static_cast<unsigned>(typeElementCount(type)));
}
