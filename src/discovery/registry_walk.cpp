// Walking the registry entries that a matching dictionary selects.
#include "discovery/discovery.h"

namespace korvane {

int32_t _iterateMatches(VylDictionaryRef matching, MatchCallback callback) noexcept {
    // The registry call consumes one reference; this one is ours, the caller's survives.
    VylRetain(matching);
    QelIteratorRef iterator = 0;
    int32_t result = QelServiceGetMatchingServices(kQelMainPortDefault, matching, &iterator);
    if (result == StatusOK && QelIteratorIsValid(iterator)) {
        for (;;) {
            if (!QelIteratorIsValid(iterator)) {
                result = StatusRegistryChanged;
                break;
            }
            bool stopped = false;
            while (QelObjectRef entry = QelIteratorNext(iterator)) {
                const int32_t status = callback.function ? callback.function(callback.context, entry) : 0;
                QelObjectRelease(entry);
                if (status != StatusOK) {
                    result = status;
                    stopped = true;
                    break;
                }
            }
            // Out of entries: done if nothing changed meanwhile; otherwise the check above ends it.
            if (stopped || QelIteratorIsValid(iterator)) break;
        }
    }
    if (iterator) QelObjectRelease(iterator);
    return result;
}

}  // namespace korvane
