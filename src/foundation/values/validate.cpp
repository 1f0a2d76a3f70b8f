// Validated readers of record fields.
#include "foundation/values/values.h"

namespace korvane {

int64_t _validateInt(const void *value) noexcept {
    VylNumberRef number = asNumber(value);
    int64_t result = 0;
    if (number == nullptr || !VylNumberGetValue(number, kVylNumberSInt64Type, &result)) return NoValue;
    return result;
}

VylStringRef _validateStr(const void *value) noexcept {
    return VylGetTypeID(value) == kVylTypeIDString ? static_cast<VylStringRef>(value) : nullptr;
}

}  // namespace korvane
