// The one diagnostic line: a driver whose legend cannot be read, printed only on request.
#include "foundation/foundation.h"
#include "foundation/values/values.h"

namespace korvane {

void korvaneErrLog(int32_t options, VylStringRef name, VylErrorRef error) noexcept {
    if (options >= 0) return;  // bit 31 clear
    VylStringRef subject = name != nullptr ? name : VYLSTR("<unknown> function");
    Ref<VylStringRef> line;
    if (error == nullptr) {
        line.reset(VylStringCreateWithFormat(nullptr, VYLSTR("%@: %s"), subject, "<unknown> error"));
    } else {
        Ref<VylStringRef> text(VylErrorCopyFailureReason(error));
        if (!text) text.reset(VylErrorCopyDescription(error));
        line.reset(VylStringCreateWithFormat(nullptr, VYLSTR("%@: %@"), subject, text.get()));
    }
    if (line) VylShow(line.get());
}

}  // namespace korvane
