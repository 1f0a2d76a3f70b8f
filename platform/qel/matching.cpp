// Matching dictionaries and the iterators over their matches.
#include "qel/faults.h"
#include "qel/qel_internal.h"

namespace qel {
namespace {

// Turns a caller's matching dictionary into a Criteria value and tests registry entries against
// it, either for the first match or for a snapshot that an iterator walks. Parsing runs through C
// callbacks that share a ParseContext, so a failure inside one is kept as a flag and thrown only
// after the dictionary walk has returned. The registry's entries, handles and generation are used
// under s.mutex. An iterator keeps its criteria beside its snapshot, so a reset can search again,
// and its validity is a comparison of generations.
struct ParseContext {
    Criteria *criteria;
    bool failed;  // std::bad_alloc met inside the applier, which must not throw through C
};

void parsePropertyMatch(const void *key, const void *value, void *context) {
    auto *parse = static_cast<ParseContext *>(context);
    try {
        // Both objects are retained because the criteria outlive the matching dictionary: an
        // iterator still needs them at a reset, long after the lookup has dropped the caller's
        // reference.
        parse->criteria->properties.emplace_back(vyl::Ref<VylTypeRef>::retain(key),
                                                 vyl::Ref<VylTypeRef>::retain(value));
    } catch (...) {
        parse->failed = true;
    }
}

void parseKey(const void *key, const void *value, void *context) {
    auto *parse = static_cast<ParseContext *>(context);
    Criteria &c = *parse->criteria;
    try {
        if (VylEqual(key, kQelPropertyMatchKey)) {
            if (!isDictionary(value)) {
                c.matchesNothing = true;
                return;
            }
            // The same context is passed on, so an allocation failure in the nested walk sets the
            // flag that parseCriteria checks.
            VylDictionaryApplyFunction(static_cast<VylDictionaryRef>(value), parsePropertyMatch, context);
        } else if (VylEqual(key, kQelProviderClassKey)) {
            // The flag is set before the text is read. A value that is not a string then makes the
            // criteria match nothing, instead of dropping the class condition and matching too
            // much.
            c.hasClass = true;
            if (!stringText(value, c.providerClass)) c.matchesNothing = true;
        } else if (VylEqual(key, kQelNameMatchKey)) {
            c.hasName = true;
            if (!stringText(value, c.name)) c.matchesNothing = true;
        } else {
            c.matchesNothing = true;  // a key this registry does not know
        }
    } catch (...) {
        parse->failed = true;
    }
}

}  // namespace

// A dictionary without keys gives criteria without conditions, which match every entry, while a
// value that is not a dictionary matches nothing. Can throw std::bad_alloc, so the entry points
// call it inside guarded.
Criteria parseCriteria(VylTypeRef matching) {
    Criteria criteria;
    if (!isDictionary(matching)) {
        criteria.matchesNothing = true;
        return criteria;
    }
    ParseContext parse{&criteria, false};
    VylDictionaryApplyFunction(static_cast<VylDictionaryRef>(matching), parseKey, &parse);
    if (parse.failed) throw std::bad_alloc();
    return criteria;
}

// All conditions must hold, and properties of the entry that the criteria do not mention are
// ignored. An entry without a class fails any class condition. With two property conditions, an
// entry that stores only one of the keys is refused.
bool matches(const Criteria &criteria, const Entry &entry) noexcept {
    if (criteria.matchesNothing) return false;
    if (criteria.hasName && criteria.name != entry.name) return false;
    if (criteria.hasClass && (!entry.hasClass || criteria.providerClass != entry.providerClass)) return false;
    auto properties = static_cast<VylDictionaryRef>(entry.properties.get());
    for (const auto &kv : criteria.properties) {
        const void *stored = VylDictionaryGetValue(properties, kv.first.get());
        if (!stored || !VylEqual(stored, kv.second.get())) return false;
    }
    return true;
}

// The caller holds s.mutex. Results follow s.order, and at() throws if that order names an ID
// missing from s.entries, so the two must be changed together. The serial recorded with each ID is
// what findEntryRef gets later to look the entry up again.
std::vector<EntryRef> matchAll(State &s, const Criteria &criteria) {
    std::vector<EntryRef> found;
    if (criteria.matchesNothing) return found;
    for (const auto &item : s.order) {
        const Entry &entry = s.entries.at(item.second);
        if (matches(criteria, entry)) found.push_back({item.second, entry.serial});
    }
    return found;
}

}  // namespace qel

using namespace qel;

// The caller owns the returned dictionary and may add further conditions; passing it to either
// lookup function gives that reference away.
extern "C" VylMutableDictionaryRef QelServiceMatching(const char *name) noexcept {
    ensureInit();
    if (failingCall(kQelCallServiceMatching) != 0) return nullptr;
    if (!name) return nullptr;
    vyl::Ref<VylTypeRef> className(VylStringCreateWithCString(nullptr, name, kVylStringEncodingUTF8));
    if (!className) return nullptr;
    VylMutableDictionaryRef matching = VylDictionaryCreateMutable(nullptr, 0);
    if (!matching) return nullptr;
    if (!VylDictionarySetValue(matching, kQelProviderClassKey, className.get())) {
        // This reference is held by a plain pointer, unlike className, so the failure path has to
        // release it by hand.
        VylRelease(matching);
        return nullptr;
    }
    return matching;
}

extern "C" QelReturn QelServiceGetMatchingServices(QelPort port, VylDictionaryRef matching,
                                                   QelIteratorRef *iterator) noexcept {
    (void)port;
    ensureInit();
    vyl::Ref<VylTypeRef> consumed(matching);  // the caller's reference is ours now, whatever happens
    if (iterator) *iterator = 0;
    // Comes after the reference is taken over and the output is zeroed, so a forced failure has
    // the same ownership and output as a real one.
    if (const QelReturn forced = failingCall(kQelCallGetMatchingServices)) return forced;
    if (!iterator || !matching) return kQelReturnBadArgument;
    // Called before s.mutex is taken: the mutex is not recursive, so a hook that locks it would
    // deadlock if run below.
    runRefreshHook();
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        auto it = std::make_shared<Iterator>();
        it->criteria = parseCriteria(matching);
        State &s = state();
        Handle handle;
        handle.kind = Kind::Iterator;
        std::lock_guard<std::mutex> lock(s.mutex);
        it->snapshot = matchAll(s, it->criteria);
        // Read under the same lock as the snapshot, so the generation belongs to exactly these
        // matches.
        it->generation = s.generation;
        handle.iterator = it;
        *iterator = addHandle(s, std::move(handle));
        return kQelReturnSuccess;
    });
}

// Returns a handle to the first match in s.order, or 0 both for no match and for a failure. It
// consumes the dictionary on every path and, unlike the iterator lookup, does not run the refresh
// hook.
extern "C" QelServiceRef QelServiceGetMatchingService(QelPort port, VylDictionaryRef matching) noexcept {
    (void)port;
    ensureInit();
    vyl::Ref<VylTypeRef> consumed(matching);
    if (failingCall(kQelCallGetMatchingService) != 0) return 0;
    if (!matching) return 0;
    return guarded<QelServiceRef>(0, [&]() -> QelServiceRef {
        Criteria criteria = parseCriteria(matching);
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (criteria.matchesNothing) return 0;
        for (const auto &item : s.order) {
            const Entry &entry = s.entries.at(item.second);
            if (!matches(criteria, entry)) continue;
            Handle handle;
            // The kind is not set here, so entry handles depend on the default kind of Handle.
            handle.entry = {item.second, entry.serial};
            return addHandle(s, std::move(handle));
        }
        return 0;
    });
}

// False also for a handle that is unknown or not an iterator. QelIteratorNext does not make this
// check, so an outdated iterator can still be walked to its end.
extern "C" bool QelIteratorIsValid(QelIteratorRef iterator) noexcept {
    ensureInit();
    if (failingCall(kQelCallIteratorIsValid) != 0) return false;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Handle *h = findHandle(s, iterator);
    return h && h->kind == Kind::Iterator && h->iterator->generation == s.generation;
}

extern "C" QelObjectRef QelIteratorNext(QelIteratorRef iterator) noexcept {
    ensureInit();
    if (failingCall(kQelCallIteratorNext) != 0) return 0;
    return guarded<QelObjectRef>(0, [&]() -> QelObjectRef {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        Handle *h = findHandle(s, iterator);
        if (!h || h->kind != Kind::Iterator) return 0;
        std::shared_ptr<Iterator> it = h->iterator;  // h may move when a handle is added
        // With a snapshot of A, B, C and B since removed, the first call returns A, the second
        // steps over B and returns C, and the third returns 0.
        while (it->position < it->snapshot.size()) {
            const EntryRef ref = it->snapshot[it->position];
            if (!findEntryRef(s, ref)) {
                ++it->position;  // removed since the snapshot
                continue;
            }
            Handle entryHandle;
            entryHandle.entry = ref;
            const uint32_t result = addHandle(s, std::move(entryHandle));
            // Advanced only once the handle exists: if addHandle throws, the next call tries the
            // same entry again.
            ++it->position;
            // A countdown over successful reads from all iterators: set to 2, the second read
            // calls bumpGeneration and the counter rests at 0, which switches it off.
            if (s.readsUntilChange > 0 && --s.readsUntilChange == 0) bumpGeneration(s);
            return result;
        }
        return 0;
    });
}

extern "C" void QelIteratorReset(QelIteratorRef iterator) noexcept {
    ensureInit();
    guardedVoid([&] {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        Handle *h = findHandle(s, iterator);
        if (!h || h->kind != Kind::Iterator) return;
        Iterator &it = *h->iterator;
        // The new search is finished before the position and generation change, so if it throws,
        // the iterator stays as it was.
        it.snapshot = matchAll(s, it.criteria);
        it.position = 0;
        it.generation = s.generation;
    });
}
