// Channel information that carries a unit word (the record's own unit is read in channels).
#include "units/units.h"

using namespace korvane;

extern "C" VylMutableDictionaryRef KorvaneCreateUnitInfo(uint64_t unit) noexcept {
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 1));
    if (!info) return nullptr;
    Ref<VylNumberRef> number(createInt64(static_cast<int64_t>(unit)));
    if (!number) return nullptr;
    if (!VylDictionarySetValue(info.get(), key::KorvaneChannelUnit, number.get())) return nullptr;
    return info.release();
}
