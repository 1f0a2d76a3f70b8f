// Printable names of a state sample's states, built once and cached in the record.
#include "values/sample_values.h"

using namespace korvane;

namespace {

// A new array of the printable names of every state, or null when some state has none.
VylMutableArrayRef createStateNames(VylDictionaryRef sample) noexcept {
    const int32_t count = KorvaneStateGetCount(sample);
    if (count < 0) return nullptr;
    Ref<VylMutableArrayRef> names(VylArrayCreateMutable(nullptr, count));
    if (!names) return nullptr;
    for (int32_t index = 0; index < count; ++index) {
        int64_t values[4];
        if (_getStateValues(sample, index, values) != StatusOK || values[0] == NoValue) return nullptr;
        Ref<VylStringRef> name(copyPrintableIDString(static_cast<uint64_t>(values[0])));
        if (!name || !VylArrayAppendValue(names.get(), name.get())) return nullptr;
    }
    return names.release();
}

}  // namespace

VylStringRef KorvaneStateGetNameForIndex(VylDictionaryRef sample, int32_t index) noexcept {
    if (!sample) return nullptr;
    VylArrayRef names = nullptr;
    if (const void *cached = VylDictionaryGetValue(sample, key::StateNames)) {
        names = asArray(cached);
        if (!names) return nullptr;
    } else {
        Ref<VylMutableArrayRef> built(createStateNames(sample));
        if (!built) return nullptr;
        // The record keeps the names; without it the strings would not outlive this call.
        if (!VylDictionarySetValue(const_cast<VylMutableDictionaryRef>(sample), key::StateNames,
                                   built.get()))
            return nullptr;
        names = built.get();
    }
    if (index < 0 || index >= VylArrayGetCount(names)) return nullptr;
    return _validateStr(VylArrayGetValueAtIndex(names, index));
}
