// Reading a channel's unit word and building channel information that carries one.
#include "units/units.h"

using namespace korvane;

extern "C" uint64_t KorvaneChannelGetUnit(VylDictionaryRef channel) noexcept {
    if (!channel) return static_cast<uint64_t>(NoValue);
    VylDictionaryRef info = asDictionary(VylDictionaryGetValue(channel, key::KorvaneChannelInfo));
    if (!info) return static_cast<uint64_t>(NoValue);
    return static_cast<uint64_t>(_validateInt(VylDictionaryGetValue(info, key::KorvaneChannelUnit)));
}

extern "C" VylMutableDictionaryRef KorvaneCreateUnitInfo(uint64_t unit) noexcept {
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 1));
    if (!info) return nullptr;
    Ref<VylNumberRef> number(createInt64(static_cast<int64_t>(unit)));
    if (!number) return nullptr;
    if (!VylDictionarySetValue(info.get(), key::KorvaneChannelUnit, number.get())) return nullptr;
    return info.release();
}
