// Validated readers of record fields.
#include "foundation/values/values.h"

namespace korvane {

VylStringRef _validateStr(const void *value) noexcept {
    return VylGetTypeID(value) == kVylTypeIDString ? static_cast<VylStringRef>(value) : nullptr;
}

}  // namespace korvane
