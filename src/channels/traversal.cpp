// The traversal engine: one walk over the tree of an aggregate, in four kinds (visit, prune,
// clone, comparison), behind iterating, counting, merging, pruning, cloning and comparing.
//
// Walk order at every level: the level's "KorvaneChannels" array in array order, then every
// level of its "KorvaneDrivers" container, then every level of its "KorvaneChannelGroups"
// container, each walked whole by the same rules before the next.
//
// Results combine by bitwise OR. Any result with bit 0 set ends the walk: within one channels
// array that result is returned alone, and each container and level ORs it into what it gathered
// before on the way up. The engine's own failures are IterResultAbort (0x111).
#include <climits>
#include <cstdint>

#include "channels/channels.h"
#include "channels/pairing.h"

namespace korvane {
namespace {

enum class Walk { None, Visit, Prune, Clone, Compare };

// The state of one walk, of one container walk, or of one level walked inside a container. The
// walk kind is set by the entry point together with its one callback; a walk whose callback has
// no function is Walk::None, which aborts at the first record.
struct IterContext {
    Walk walk;
    ChannelCallback visit;            // visit walks
    ChannelCallback prune;            // KorvanePrune
    CloneCallback clone;              // cloneAggregate
    CompareCallback compare;          // compareAggregates
    VylMutableArrayRef removeKeys;    // prune, container walk: keys of levels that became empty
    VylMutableDictionaryRef output;   // clone/compare, container walk: the output container
    VylDictionaryRef other;           // compare, container walk: the other aggregate's container
    int32_t result;                   // the container walk's result
};

// Whether a callback has something to call: a clone may make its copies instead.
template <class Callback>
inline bool callable(const Callback &callback) noexcept { return callback.function != nullptr; }
inline bool callable(const CloneCallback &callback) noexcept { return callback.function || callback.make; }
inline bool callable(const CompareCallback &callback) noexcept { return callback.function || callback.make; }

// The context of a walk's entry point: its kind and its one callback.
template <class Callback>
inline IterContext walkContext(Walk walk, Callback IterContext::*slot, Callback callback) noexcept {
    IterContext context{};
    context.walk = callable(callback) ? walk : Walk::None;
    context.*slot = callback;
    return context;
}

inline bool stops(int32_t result) noexcept { return (result & IterResultStop) != 0; }

// A context that carries only the walk kind and the callbacks of `context`.
inline IterContext callbacksOf(const IterContext &context) noexcept {
    IterContext fresh{};
    fresh.walk = context.walk;
    fresh.visit = context.visit;
    fresh.prune = context.prune;
    fresh.clone = context.clone;
    fresh.compare = context.compare;
    return fresh;
}

// What a container walk hands to its per-entry function: its own context, the context every
// level inside it is walked with (the callbacks alone), and whether a level has been walked yet
// (a container in which no level can be walked is an error).
struct ContainerWalk {
    IterContext context;
    IterContext levelContext;
    bool walked;
};

int32_t _iterSubDictsForKey(VylDictionaryRef level, VylStringRef key, const void *value,
                            VylMutableDictionaryRef outputParent, VylDictionaryRef other,
                            const IterContext &context) noexcept;

// The prune walk's removals from one channels array: records stay in place while the array is
// walked, and the kept ones move down over the dropped ones in one pass, so removing any number
// of records costs one move per record after the first removal. The array is brought to its
// final order on every exit of the walk (a stop or an abort keeps what was removed before).
class PruneCompaction {
public:
    PruneCompaction(VylArrayRef array, VylIndex count) noexcept
        : array_(const_cast<VylMutableArrayRef>(array)), count_(count) {}
    PruneCompaction(const PruneCompaction &) = delete;
    PruneCompaction &operator=(const PruneCompaction &) = delete;
    ~PruneCompaction() { finish(); }

    // The record at index (the next one walked) is dropped. False when the array cannot be
    // changed in place.
    bool drop() noexcept {
        if (!(static_cast<const VylObjectHeader *>(static_cast<const void *>(array_))->flags &
              kVylObjectFlagMutable))
            return false;
        dropped_ = true;
        ++next_;
        return true;
    }
    // The record at index is kept.
    void keep(VylMutableDictionaryRef record) noexcept {
        if (dropped_) VylArraySetValueAtIndex(array_, kept_, record);  // replaces: no allocation
        ++kept_;
        ++next_;
    }
    // Moves the records not walked yet down after the kept ones, then cuts the array there.
    void finish() noexcept {
        if (!dropped_) return;
        for (; next_ < count_; ++next_)
            VylArraySetValueAtIndex(array_, kept_++, VylArrayGetValueAtIndex(array_, next_));
        for (VylIndex last = VylArrayGetCount(array_) - 1; last >= kept_; --last)
            VylArrayRemoveValueAtIndex(array_, last);  // from the end: nothing moves
        dropped_ = false;
    }

private:
    VylMutableArrayRef array_;
    VylIndex count_;
    VylIndex kept_ = 0;  // where the next kept record goes
    VylIndex next_ = 0;  // the next record walked
    bool dropped_ = false;
};

// The three entries of a level that a walk reads.
struct LevelEntries {
    const void *channels = nullptr;
    const void *drivers = nullptr;
    const void *groups = nullptr;
};

// Reads them in one pass over a small level whose keys are all the library's constant keys
// (as in every aggregate the library builds); any other level is read key by key.
inline LevelEntries readLevel(VylDictionaryRef level) noexcept {
    constexpr VylIndex Small = 4;
    LevelEntries found;
    const VylIndex count = VylDictionaryGetCount(level);
    if (count <= Small) {
        const void *keys[Small];
        const void *values[Small];
        VylDictionaryGetKeysAndValues(level, keys, values);
        VylIndex known = 0;
        for (VylIndex i = 0; i < count; ++i) {
            if (keys[i] == key::KorvaneChannels) {
                found.channels = values[i];
            } else if (keys[i] == key::KorvaneDrivers) {
                found.drivers = values[i];
            } else if (keys[i] == key::KorvaneChannelGroups) {
                found.groups = values[i];
            } else if (keys[i] != key::QueryOpts) {
                break;
            }
            ++known;
        }
        if (known == count) return found;
    }
    found.channels = VylDictionaryGetValue(level, key::KorvaneChannels);
    found.drivers = VylDictionaryGetValue(level, key::KorvaneDrivers);
    found.groups = VylDictionaryGetValue(level, key::KorvaneChannelGroups);
    return found;
}

// How many records ahead the clone walk asks for.
constexpr VylIndex PrefetchDistance = 4;

// Asks the processor to load the first bytes of a record (its header and first entries); a
// foreign pointer is harmless, since a prefetch never faults. Past the end there is none.
inline void prefetchRecord(const void *record) noexcept {
    if (!record) return;
    const char *bytes = static_cast<const char *>(record);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + 64);
    __builtin_prefetch(bytes + 128);
    __builtin_prefetch(bytes + 192);
}

// The records of a channels array for the copying walks, read a chunk at a time (one runtime
// call per chunk instead of one per record), with the record PrefetchDistance places ahead at
// hand for the prefetch. The walks read the array in order and do not change it.
class RecordReader {
public:
    explicit RecordReader(VylArrayRef array) noexcept : array_(array) {}

    // The record at index i (i grows by one each call), or null when the array has no such value.
    const void *at(VylIndex i) noexcept {
        VylIndex k = i - start_;
        if (k + PrefetchDistance >= count_ && !ended_) {
            start_ = i;
            count_ = VylArrayGetValues(array_, i, Chunk, values_);
            ended_ = count_ < Chunk;
            k = 0;
        }
        return k < count_ ? values_[k] : nullptr;
    }
    // The value PrefetchDistance places after index i, when the chunk holds it.
    const void *ahead(VylIndex i) const noexcept {
        const VylIndex k = i - start_ + PrefetchDistance;
        return k < count_ ? values_[k] : nullptr;
    }

private:
    static constexpr VylIndex Chunk = 32;
    VylArrayRef array_;
    const void *values_[Chunk];
    VylIndex start_ = 0;
    VylIndex count_ = 0;
    bool ended_ = false;
};

// Copies the copying walks have made and not yet handed to their output array: appended a
// chunk at a time, and released with the holder when the walk ends before that.
class PendingCopies {
public:
    explicit PendingCopies(VylMutableArrayRef output) noexcept : output_(output) {}
    PendingCopies(const PendingCopies &) = delete;
    PendingCopies &operator=(const PendingCopies &) = delete;
    ~PendingCopies() {
        for (VylIndex i = 0; i < count_; ++i) VylRelease(copies_[i]);
    }

    // Takes the copy's one reference; false when the output array could not take the chunk.
    bool add(VylMutableDictionaryRef copy) noexcept {
        copies_[count_++] = copy;
        return count_ < Chunk || flush();
    }
    // Hands every pending copy to the output array.
    bool flush() noexcept {
        if (count_ == 0) return true;
        if (!VylArrayAppendTakenValues(output_, copies_, count_)) return false;
        count_ = 0;
        return true;
    }

private:
    static constexpr VylIndex Chunk = 32;
    VylMutableArrayRef output_;
    const void *copies_[Chunk];
    VylIndex count_ = 0;
};

// Walks the records of one channels array A (and, in the comparison walk, pairs them with B).
// Stores the output array in the clone and comparison walks. One instance per kind of walk keeps
// each record loop free of the other kinds' work.
template <Walk W>
int32_t iterChannels(VylDictionaryRef level, VylArrayRef A, VylArrayRef B,
                     const IterContext &context, VylMutableDictionaryRef outputLevel) noexcept {
    constexpr bool copying = W == Walk::Clone || W == Walk::Compare;
    VylIndex n = VylArrayGetCount(A);
    Ref<VylMutableArrayRef> outputArray;
    if constexpr (copying) {
        outputArray.reset(VylArrayCreateMutable(nullptr, n));
        if (!outputArray) return IterResultAbort;
    }
    [[maybe_unused]] const VylIndex countB = W == Walk::Compare ? VylArrayGetCount(B) : 0;
    [[maybe_unused]] VylIndex resume = 0;
    [[maybe_unused]] PairHints hints;
    [[maybe_unused]] PruneCompaction compaction(A, W == Walk::Prune ? n : 0);
    [[maybe_unused]] RecordReader reader(A);
    [[maybe_unused]] RecordReader readerB(B);
    [[maybe_unused]] PendingCopies pending(outputArray.get());
    int32_t R = 0;
    for (VylIndex i = 0; i < n; ++i) {
        VylMutableDictionaryRef record;
        if constexpr (copying) {
            record = const_cast<VylMutableDictionaryRef>(dictionaryOf(reader.at(i)));
        } else {
            record = channelAt(A, i);
        }
        if (!record) return IterResultAbort;
        int32_t r = 0;
        if constexpr (W == Walk::Visit) {
            r = context.visit.function(context.visit.context, record);
        } else if constexpr (W == Walk::Prune) {
            r = context.prune.function(context.prune.context, record);
            if (r != IterResultDrop) {
                compaction.keep(record);
            } else if (!compaction.drop()) {
                return IterResultAbort;  // an array that cannot be changed in place
            }
        } else if constexpr (copying) {
            // A clone reads every record whole: start loading the ones a few places ahead, so the
            // walk does not wait on memory record by record. (The comparison reads two records and
            // what they hold for each pair; asking for its records ahead as well measured slower.)
            if constexpr (W == Walk::Clone) prefetchRecord(reader.ahead(i));
            Ref<VylMutableDictionaryRef> copy;
            if constexpr (W == Walk::Clone) {
                if (context.clone.make) {
                    VylMutableDictionaryRef made = nullptr;
                    r = context.clone.make(context.clone.context, record, &made);
                    copy.reset(made);
                    if (r == 0 && !copy) return IterResultAbort;
                } else {
                    copy.reset(VylDictionaryCreateMutableCopy(nullptr, 0, record));
                    if (!copy) return IterResultAbort;
                    r = context.clone.function(context.clone.context, record, copy.get());
                }
            } else {
                // The partner is found first, so that a paired record's copy is made together
                // with its own elements in one allocation; the copy holds the record's legend
                // channel, so its format is the record's.
                VylMutableDictionaryRef partner = nullptr;
                uint64_t type = 0;
                const void *sameIndex = nullptr;
                if (i < countB) {
                    sameIndex = readerB.at(i);
                }
                const int32_t found =
                    findPartner(record, B, countB, i, sameIndex, &resume, hints, &partner, &type);
                if (found == PartnerAbort) return IterResultAbort;
                if (found == PartnerFound && context.compare.make) {
                    VylMutableDictionaryRef made = nullptr;
                    r = context.compare.make(context.compare.context, partner, record, type, &made);
                    copy.reset(made);
                    if (r == 0 && !copy) return IterResultAbort;
                } else {
                    if (found == PartnerFound) {
                        const void *elements =
                            VylDictionaryGetValueWithHint(partner, key::RawElements, &hints.theirs.elements);
                        copy.reset(copyWithBlankElements(record, elements, typeFormat(type)));
                    } else {
                        copy.reset(VylDictionaryCreateMutableCopy(nullptr, 0, record));
                    }
                    if (!copy) return IterResultAbort;
                    if (found == PartnerFound)
                        r = context.compare.function(context.compare.context, partner, record,
                                                     copy.get());
                }
            }
            // A kept copy's one reference goes to the output array.
            if (r == 0 && !pending.add(copy.release())) return IterResultAbort;
        } else {
            return IterResultAbort;  // no callback to hand the record to
        }
        if (stops(r)) return r;
        R |= r;
    }
    if constexpr (copying) {
        // The output level takes the array's one reference.
        if (!pending.flush()) return IterResultAbort;
        if (!VylDictionarySetTakenValue(outputLevel, key::KorvaneChannels, outputArray.get()))
            return IterResultAbort;
        (void)outputArray.release();
    }
    if constexpr (W == Walk::Prune) {
        compaction.finish();
        if (VylArrayGetCount(A) == 0)
            VylDictionaryRemoveValue(const_cast<VylMutableDictionaryRef>(level),
                                     key::KorvaneChannels);
    }
    return R;
}

int32_t iterChannels(VylDictionaryRef level, VylArrayRef A, VylArrayRef B,
                     const IterContext &context, VylMutableDictionaryRef outputLevel) noexcept {
    switch (context.walk) {
        case Walk::Visit: return iterChannels<Walk::Visit>(level, A, B, context, outputLevel);
        case Walk::Prune: return iterChannels<Walk::Prune>(level, A, B, context, outputLevel);
        case Walk::Clone: return iterChannels<Walk::Clone>(level, A, B, context, outputLevel);
        case Walk::Compare: return iterChannels<Walk::Compare>(level, A, B, context, outputLevel);
        case Walk::None: break;
    }
    return iterChannels<Walk::None>(level, A, B, context, outputLevel);
}

// Walks one level and everything below it. In the clone and comparison walks the output level
// is stored through `output` when the walk ends without bit 0.
// Levels being walked on this thread, so that a tree that contains itself (or is absurdly deep)
// ends the walk instead of the stack.
constexpr int MaxLevelDepth = 256;
thread_local int levelDepth = 0;

struct LevelDepth {
    LevelDepth() noexcept { ++levelDepth; }
    ~LevelDepth() { --levelDepth; }
    bool tooDeep() const noexcept { return levelDepth > MaxLevelDepth; }
};

int32_t _iterate(VylDictionaryRef level, VylDictionaryRef other, const IterContext &context,
                 VylMutableDictionaryRef *output) noexcept {
    const LevelDepth depth;
    if (depth.tooDeep() || !dictionaryOf(level)) return IterResultAbort;
    const Walk walk = context.walk;
    if (walk == Walk::Compare && !dictionaryOf(other)) return IterResultAbort;
    const bool copying = walk == Walk::Clone || walk == Walk::Compare;
    Ref<VylMutableDictionaryRef> outputLevel;
    if (copying) {
        outputLevel.reset(VylDictionaryCreateMutable(nullptr, 3));
        if (!outputLevel) return IterResultAbort;
    }
    // Nothing but the walk itself removes these entries while the level is walked, and it
    // removes each only after it has walked it.
    const LevelEntries entries = readLevel(level);
    int32_t R = 0;
    if (entries.channels) {
        VylArrayRef A = arrayOf(entries.channels);
        if (!A) return IterResultAbort;
        VylArrayRef B = nullptr;
        if (walk == Walk::Compare) {
            B = arrayOf(VylDictionaryGetValue(other, key::KorvaneChannels));
            if (!B) return IterResultAbort;
        }
        R = iterChannels(level, A, B, context, outputLevel.get());
        if (stops(R)) return R;
    }
    if (entries.drivers)
        R |= _iterSubDictsForKey(level, key::KorvaneDrivers, entries.drivers, outputLevel.get(),
                                 other, context);
    if (stops(R)) return R;
    if (entries.groups)
        R |= _iterSubDictsForKey(level, key::KorvaneChannelGroups, entries.groups,
                                 outputLevel.get(), other, context);
    if (stops(R)) return R;
    if (copying) {
        if (!output) return IterResultAbort;
        *output = outputLevel.release();
    }
    return R;
}

// Applied to each entry of a container: walks the level under a string key.
void _iterSubDicts(const void *k, const void *v, void *state) noexcept {
    ContainerWalk &container = *static_cast<ContainerWalk *>(state);
    IterContext &context = container.context;
    // The enumeration cannot be stopped: once a level's walk stopped, skip the rest.
    if (container.walked && stops(context.result)) return;
    if (!isKind(k, kVylTypeIDString)) return;
    VylDictionaryRef level = dictionaryOf(v);
    if (!level) return;
    VylDictionaryRef counterpart =
        context.other ? static_cast<VylDictionaryRef>(VylDictionaryGetValue(context.other, k))
                      : nullptr;
    const Walk walk = container.levelContext.walk;
    const bool copying = walk == Walk::Clone || walk == Walk::Compare;
    VylMutableDictionaryRef produced = nullptr;
    const int32_t r =
        _iterate(level, counterpart, container.levelContext, copying ? &produced : nullptr);
    Ref<VylMutableDictionaryRef> outputLevel(produced);
    context.result = container.walked ? (context.result | r) : r;
    container.walked = true;
    if (stops(r)) return;
    if (copying) {
        if (!outputLevel || !VylDictionarySetTakenValue(context.output, k, outputLevel.get())) {
            context.result = IterResultAbort;
        } else {
            (void)outputLevel.release();  // the output container holds it now
        }
    } else if (walk == Walk::Prune && VylDictionaryGetCount(level) == 0) {
        if (!VylArrayAppendValue(context.removeKeys, k)) context.result = IterResultAbort;
    }
}

// Walks the container `value` found under `key` of `level`: every level it holds, then (prune)
// removes the levels that became empty, and the container itself when nothing is left in it.
int32_t _iterSubDictsForKey(VylDictionaryRef level, VylStringRef key, const void *value,
                            VylMutableDictionaryRef outputParent, VylDictionaryRef other,
                            const IterContext &context) noexcept {
    if (!value) return 0;
    const Walk walk = context.walk;
    VylDictionaryRef M = dictionaryOf(value);
    if (!M) return IterResultAbort;

    ContainerWalk container{callbacksOf(context), callbacksOf(context), false};
    Ref<VylMutableDictionaryRef> outputContainer;
    Ref<VylMutableArrayRef> removeKeys;
    const VylIndex entries = VylDictionaryGetCount(M);
    if (walk == Walk::Clone || walk == Walk::Compare) {
        outputContainer.reset(VylDictionaryCreateMutable(nullptr, entries));
        if (!outputContainer) return IterResultAbort;
        container.context.output = outputContainer.get();
    }
    if (walk == Walk::Compare) {
        container.context.other = dictionaryOf(VylDictionaryGetValue(other, key));
        if (!container.context.other) return IterResultAbort;
    }
    if (walk == Walk::Prune) {
        removeKeys.reset(VylArrayCreateMutable(nullptr, 0));
        if (!removeKeys) return IterResultAbort;
        container.context.removeKeys = removeKeys.get();
    }

    VylDictionaryApplyFunction(M, _iterSubDicts, &container);
    if (!container.walked) return IterResultAbort;
    const int32_t result = container.context.result;
    if (stops(result)) return result;

    if (walk == Walk::Prune) {
        VylMutableDictionaryRef mutableM = const_cast<VylMutableDictionaryRef>(M);
        const VylIndex count = VylArrayGetCount(removeKeys.get());
        for (VylIndex i = 0; i < count; ++i)
            VylDictionaryRemoveValue(mutableM, VylArrayGetValueAtIndex(removeKeys.get(), i));
        if (VylDictionaryGetCount(M) == 0)
            VylDictionaryRemoveValue(const_cast<VylMutableDictionaryRef>(level), key);
    } else if (walk == Walk::Clone || walk == Walk::Compare) {
        if (!VylDictionarySetTakenValue(outputParent, key, outputContainer.get())) return IterResultAbort;
        (void)outputContainer.release();  // the output level holds it now
    }
    return result;
}

int32_t countChannel(void *context, VylMutableDictionaryRef) noexcept {
    int32_t &count = *static_cast<int32_t *>(context);
    if (count == INT32_MAX) return IterResultStop;  // cannot be counted in 32 bits
    ++count;
    return IterResultContinue;
}

struct MergeState {
    VylMutableDictionaryRef destination;
    int32_t options;
    VylErrorRef *error;
};

int32_t mergeChannel(void *context, VylMutableDictionaryRef record) noexcept {
    const MergeState &merge = *static_cast<const MergeState *>(context);
    return _addChannel(merge.destination, record, merge.options, merge.error) != StatusOK
               ? IterResultStop
               : IterResultContinue;
}

}  // namespace

VylMutableDictionaryRef _getChannelAtIndex(VylArrayRef array, int64_t index) noexcept {
    if (index < 0 || index >= static_cast<int64_t>(VylArrayGetCount(array))) return nullptr;
    return channelAt(array, static_cast<VylIndex>(index));
}

int32_t visitAggregate(VylDictionaryRef aggregate, ChannelCallback callback) noexcept {
    return _iterate(aggregate, nullptr, walkContext(Walk::Visit, &IterContext::visit, callback), nullptr);
}

VylMutableDictionaryRef cloneAggregate(VylDictionaryRef aggregate, CloneCallback callback) noexcept {
    const IterContext context = walkContext(Walk::Clone, &IterContext::clone, callback);
    VylMutableDictionaryRef produced = nullptr;
    const int32_t r = _iterate(aggregate, nullptr, context, &produced);
    Ref<VylMutableDictionaryRef> output(produced);
    return stops(r) ? nullptr : output.release();
}

VylMutableDictionaryRef compareAggregates(VylDictionaryRef previous, VylDictionaryRef current,
                                          CompareCallback callback) noexcept {
    const IterContext context = walkContext(Walk::Compare, &IterContext::compare, callback);
    VylMutableDictionaryRef produced = nullptr;
    const int32_t r = _iterate(current, previous, context, &produced);
    Ref<VylMutableDictionaryRef> output(produced);
    return r == 0 ? output.release() : nullptr;
}

}  // namespace korvane

using namespace korvane;

extern "C" int32_t KorvaneIterate(VylDictionaryRef aggregate,
                                  KorvaneChannelCallbackFunction callback,
                                  void *context) noexcept {
    return visitAggregate(aggregate, ChannelCallback{callback, context});
}

extern "C" int32_t KorvanePrune(VylMutableDictionaryRef aggregate,
                                KorvaneChannelCallbackFunction callback, void *context) noexcept {
    return _iterate(aggregate, nullptr,
                    walkContext(Walk::Prune, &IterContext::prune, ChannelCallback{callback, context}),
                    nullptr);
}

extern "C" int32_t KorvaneGetChannelCount(VylDictionaryRef aggregate) noexcept {
    int32_t count = 0;
    const int32_t r = visitAggregate(aggregate, ChannelCallback{countChannel, &count});
    return r == 0 ? count : -1;
}

extern "C" int32_t KorvaneMergeChannels(VylMutableDictionaryRef destination,
                                        VylDictionaryRef source, VylErrorRef *error) noexcept {
    if (!destination || !source || destination == source) {
        storeError(error, StatusBadArgument, "bad argument");
        return IterResultAbort;
    }
    MergeState merge{destination, _getAggregateOpts(destination), error};
    return visitAggregate(source, ChannelCallback{mergeChannel, &merge});
}
