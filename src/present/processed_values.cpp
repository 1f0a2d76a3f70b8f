// Numbers, units and cleanup of processed channel records.
#include "present/present.h"

namespace korvane {

bool _add_uint64_val(VylMutableDictionaryRef dictionary, VylStringRef key, int64_t value) noexcept {
    // Added only when absent: a value the record holds already stays.
    Ref<VylNumberRef> number(createInt64(value));
    return number && VylDictionaryAddValue(dictionary, key, number.get());
}

bool _add_double_val(VylMutableDictionaryRef dictionary, VylStringRef key, double value) noexcept {
    Ref<VylNumberRef> number(createDouble(value));
    return number && VylDictionaryAddValue(dictionary, key, number.get());
}

bool _processUnit(VylMutableDictionaryRef record) noexcept {
    const uint64_t unit = KorvaneChannelGetUnit(record);
    if ((unit << 1) == 0) return true;  // no unit (NoValue) or the unit word 0: no "Unit"

    Ref<VylMutableDictionaryRef> description(VylDictionaryCreateMutable(nullptr, 3));
    if (!description) return false;
    VylMutableDictionaryRef d = description.get();

    // Every unit word but NoValue has a label, so a missing one means it could not be made.
    VylStringRef label = KorvaneChannelGetUnitLabel(record);
    if (!label || !VylDictionaryAddValue(d, key::UnitLabel, label)) return false;

    uint64_t multiplier = 0;
    uint64_t divisor = 0;
    if (getFactorsFromScale(unit & UnitScaleMask, &multiplier, &divisor) == StatusOK &&
        !_add_double_val(d, key::UnitScale,
                         static_cast<double>(multiplier) / static_cast<double>(divisor)))
        return false;

    // The base unit alone; with base unit 0x80 that word is NoValue, which has no label.
    const uint64_t base = unit & UnitBaseMask;
    Ref<VylStringRef> baseLabel(copyUnitLabel(base));
    if (baseLabel) {
        if (!VylDictionaryAddValue(d, key::BaseUnitLabel, baseLabel.get())) return false;
    } else if (static_cast<int64_t>(base) != NoValue) {
        return false;
    }

    return VylDictionaryAddValue(record, key::Unit, d) && VylDictionaryAddValue(record, key::Units, d);
}

void _cleanup_sample(VylMutableDictionaryRef record) noexcept {
    VylDictionaryRemoveValue(record, key::KorvaneChannelInfo);
    VylDictionaryRemoveValue(record, key::DriverID);
    VylDictionaryRemoveValue(record, key::LegendChannel);
    VylDictionaryRemoveValue(record, key::ProcessedChannelConfig);
    VylDictionaryRemoveValue(record, key::RawElements);
}

}  // namespace korvane
