// Walking the registry entries that a matching dictionary selects.
#include "discovery/discovery.h"

namespace korvane {

int32_t _iterateMatches(VylDictionaryRef matching, MatchCallback callback) noexcept {
    // The registry call consumes one reference; this one is ours, the caller's survives.
    VylRetain(matching);
    qel::ObjectRef iterator;
    int32_t result = QelServiceGetMatchingServices(kQelMainPortDefault, matching, iterator.out());
    // An iterator that is already invalid when first checked means the registry changed between
    // its making and the walk: that is reported as the change it is, not as a registry without
    // matches.
    if (result == StatusOK) {
        for (;;) {
            if (!QelIteratorIsValid(iterator.get())) {
                result = StatusRegistryChanged;
                break;
            }
            bool stopped = false;
            while (const qel::ObjectRef entry{QelIteratorNext(iterator.get())}) {
                const int32_t status = callback.function ? callback.function(callback.context, entry.get()) : 0;
                if (status != StatusOK) {
                    result = status;
                    stopped = true;
                    break;
                }
            }
            // Out of entries: done if nothing changed meanwhile; otherwise the check above ends it.
            if (stopped || QelIteratorIsValid(iterator.get())) break;
        }
    }
    return result;
}

}  // namespace korvane
