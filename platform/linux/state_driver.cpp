// The state driver.
#include "linux/state_driver.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel_linux {

namespace {

// Turns the sets a StateSource hands over into state channels, each set owning a block of words.
// describe() reads the source with describing_ on, so that set() adds sets and lays out their
// words; later beginUpdate() reads again and set() matches names against that layout, asking for a
// reshape where the two differ. fill() then copies one channel's words out and refuses a set that
// the current read did not give. The serial number ties these two steps together, so beginUpdate()
// has to come before an update's fill() calls.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

class StateDriver final : public HostDriver, private StateSets {
public:
    StateDriver(const Root &root, std::unique_ptr<StateSource> source)
        : root_(root), source_(std::move(source)), shape_(source_->shape()) {
        extras_.assign(shape_.extraCount, Absent);
        // fill() compares against these IDs, so they must come from the same tagID() of the same
        // tag as the channels describe() publishes.
        for (size_t f = 0; f < shape_.extraCount; ++f) extraIDs_.push_back(tagID(shape_.extras[f].tag));
    }

    const char *entryName() const override { return shape_.entry; }

    bool describe(Legend &legend) override {
        source_->scan(root_);
        lastScan_ = monotonicNanos();
        describing_ = true;
        sets_.clear();
        byName_.clear();
        byID_.clear();
        words_.clear();
        std::fill(extras_.begin(), extras_.end(), Absent);
        const bool readable = source_->read(root_, *this);
        describing_ = false;
        // A failed read may already have handed over some sets; dropping them leaves no channel to
        // publish or fill.
        if (!readable) {
            sets_.clear();
            byName_.clear();
            byID_.clear();
            std::fill(extras_.begin(), extras_.end(), Absent);
        }
        // Takes in what shapes the channels: state names, set IDs, state counts and the extra
        // fields present. Transitions and residencies stay out, since they change between reads
        // without changing the legend.
        uint64_t digest = 0;
        bool opened = false;
        std::vector<std::pair<uint64_t, std::string>> names;
        if (!sets_.empty()) source_->stateNames(names);
        for (const auto &[id, name] : names) digest = digestAdd(digestAdd(digest, id), name);
        for (const Set &set : sets_) {
            if (!opened) {
                legend.group(shape_.group, shape_.subgroup, shape_.unit);
                if (!names.empty()) legend.stateNames(std::move(names));
            }
            opened = true;
            legend.channel(set.id, channelType(kQelFormatState, shape_.category, uint16_t(set.states)), "");
            digest = digestAdd(digestAdd(digest, set.id), set.states);
        }
        // The extra row, one group per (subgroup, unit, kind) in field order.
        std::vector<bool> done(shape_.extraCount, false);
        for (size_t f = 0; f < shape_.extraCount; ++f) {
            // Opens a group at the first field not yet done and sweeps up its later matches: with
            // units events, KiB, events and the rest equal, fields 0 and 2 share the first group
            // and field 1 gets the second.
            if (done[f] || extras_[f] == Absent) continue;
            const Field &key = shape_.extras[f];
            legend.group(shape_.group, key.subgroup ? key.subgroup : "", key.unit, key.kind);
            for (size_t g = f; g < shape_.extraCount; ++g) {
                const Field &field = shape_.extras[g];
                if (done[g] || extras_[g] == Absent || field.unit != key.unit || field.kind != key.kind ||
                    std::string_view(field.subgroup ? field.subgroup : "") != (key.subgroup ? key.subgroup : ""))
                    continue;
                done[g] = true;
                legend.channel(tagID(field.tag), simpleType(shape_.category), field.name);
                digest = digestAdd(digest, tagID(field.tag));
            }
        }
        described(digest);
        return !legend.empty();
    }

    void beginUpdate() override {
        // A source that lists its sets shows arrivals and departures in read() itself; others
        // depend on scan() being repeated.
        if (!source_->listsSets() && rescanDue(lastScan_)) source_->scan(root_);
        ++serial_;
        next_ = 0;
        seen_ = 0;
        std::fill(extras_.begin(), extras_.end(), Absent);
        if (!source_->read(root_, *this)) {
            if (!sets_.empty()) wantReshape();
            return;
        }
        // Catches a described set that this read did not give; a set that is new is caught in
        // set().
        if (seen_ != sets_.size()) wantReshape();
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        auto found = byID_.find(channelID);
        if (found != byID_.end()) {
            const Set &set = sets_[found->second];
            if (set.seen != serial_ || count != set.states) return false;
            // The block holds all IDs, then all transitions, then all residencies. With 3 states,
            // element 1 takes w[1], w[4] and w[7].
            const uint64_t *w = &words_[set.offset];
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t *element = elements + size_t(kQelElementSize) * i;
                setWord(element, kQelStateID, w[i]);
                setWord(element, kQelStateInTransitions, w[count + i]);
                setWord(element, kQelStateResidency, w[2 * count + i]);
            }
            return true;
        }
        for (size_t f = 0; f < shape_.extraCount; ++f) {
            if (extraIDs_[f] != channelID) continue;
            if (count != 1 || extras_[f] == Absent) return false;
            setWord(elements, kQelElementWord0, extras_[f]);
            return true;
        }
        return false;
    }

private:
    struct Set {
        std::string name;
        uint64_t id;
        uint32_t states;
        size_t offset;  // of its 3 x states words
        uint64_t seen;
    };

    // Reserves a set's words and points `values` at them; on false the source has nowhere to
    // write. While describing, growing words_ can move the storage, so a source must finish one
    // set before asking for the next.
    bool set(std::string_view name, uint64_t channelID, uint32_t states, StateValues &values) override {
        // The upper limit is what fits the 16-bit count given to channelType() in describe().
        if (states == 0 || states > 0xFFFF) return false;
        size_t s;
        if (describing_) {
            if (byName_.count(std::string(name)) || byID_.count(channelID)) return false;
            s = sets_.size();
            sets_.push_back({std::string(name), channelID, states, words_.size(), serial_});
            byName_.emplace(std::string(name), s);
            byID_.emplace(channelID, s);
            words_.resize(words_.size() + 3 * size_t(states), 0);
        } else {
            // Sets usually come in the described order, so the expected one is tried before the
            // map. If cpu1 is gone from cpu0, cpu1, cpu2, the map finds cpu2 and next_ resumes
            // after it.
            if (next_ < sets_.size() && sets_[next_].name == name) {
                s = next_;
            } else {
                auto found = byName_.find(name);
                if (found == byName_.end()) {
                    wantReshape();
                    return false;
                }
                s = found->second;
            }
            next_ = s + 1;
            Set &set = sets_[s];
            // The block was sized for the described count, so a larger set would run into its
            // neighbour's words.
            if (set.states != states) {
                wantReshape();
                return false;
            }
            if (set.seen == serial_) return false;
            set.seen = serial_;
            ++seen_;
            // A state the source leaves unwritten then reads 0 instead of the previous update's
            // value.
            std::fill_n(words_.begin() + std::ptrdiff_t(set.offset), 3 * size_t(states), 0);
        }
        uint64_t *w = &words_[sets_[s].offset];
        values = {w, w + states, w + 2 * size_t(states)};
        return true;
    }

    uint64_t *row(std::string_view) override { return extras_.data(); }

    Root root_;
    std::unique_ptr<StateSource> source_;
    // Bound from source_->shape() in the constructor, so source_ has to stay declared before it.
    const StateShape &shape_;
    std::vector<Set> sets_;
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> byName_;
    std::unordered_map<uint64_t, size_t> byID_;
    std::vector<uint64_t> words_;
    std::vector<uint64_t> extras_;
    std::vector<uint64_t> extraIDs_;  // the channel ID of each extra field
    bool describing_ = false;
    uint64_t serial_ = 1;
    size_t next_ = 0, seen_ = 0;
    int64_t lastScan_ = 0;
};

}  // namespace

std::unique_ptr<HostDriver> makeStateDriver(const Root &root, std::unique_ptr<StateSource> source) {
    return std::make_unique<StateDriver>(root, std::move(source));
}

}  // namespace qel_linux
