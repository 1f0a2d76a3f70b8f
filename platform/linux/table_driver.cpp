// The table driver.
#include "linux/table_driver.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel_linux {

// Lays a source's named rows out as fixed-width blocks of words and publishes them, either as one
// channel per field or as one array channel per row. describe() reads the source to build the
// slots, and beginUpdate() reads it again into the same slots, asking for a reshape when rows or
// array widths no longer match. fill() finds a row through the number in the upper half of the
// channel ID and serves it if the current read gave it. FieldIndex, used by the parsers, maps a
// line's key to its field and remembers the answer by line number.
std::string channelName(std::string_view row, std::string_view field) {
    if (row.empty()) return std::string(field);
    if (field.empty()) return std::string(row);
    std::string name;
    name.reserve(row.size() + 1 + field.size());
    name.append(row).append(" ").append(field);
    return name;
}

namespace {

// The transparent hash, together with std::equal_to<>, lets the maps be searched with a
// string_view without building a std::string for each row of each read.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using NameMap = std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>>;

// Marks an instance number whose row is not in the current description.
constexpr uint32_t NoSlot = UINT32_MAX;

// The elements of an array channel of `width` values, four value words an element.
constexpr size_t elementsFor(size_t width) { return (width + kQelElementValueWords - 1) / kQelElementValueWords; }

class TableDriver final : public HostDriver, private TableRows {
public:
    TableDriver(const Root &root, std::unique_ptr<TableSource> source)
        : root_(root), source_(std::move(source)), shape_(source_->shape()), width_(shape_.fieldCount) {
        // The legend groups of one row: fields that share (subgroup, unit, kind), in field order.
        for (size_t f = 0; f < width_; ++f) {
            const Field &field = shape_.fields[f];
            // A null subgroup and an empty one are kept apart: null makes describeRow() use the
            // row's own subgroup, while "" is published as it is.
            auto same = [&](const GroupKey &key) {
                return key.unit == field.unit && key.kind == field.kind &&
                       std::string_view(key.subgroup ? key.subgroup : "") ==
                           std::string_view(field.subgroup ? field.subgroup : "") &&
                       (key.subgroup == nullptr) == (field.subgroup == nullptr);
            };
            auto found = std::find_if(keys_.begin(), keys_.end(), same);
            if (found == keys_.end()) found = keys_.insert(keys_.end(), {field.subgroup, field.unit, field.kind, {}});
            found->fields.push_back(f);
        }
        scratch_.assign(width_, Absent);
    }

    const char *entryName() const override { return shape_.entry; }

    bool describe(Legend &legend) override {
        source_->scan(root_);
        lastScan_ = monotonicNanos();
        describing_ = true;
        slots_.clear();
        bySlot_.clear();
        values_.clear();
        const bool readable = source_->read(root_, *this);
        describing_ = false;
        // Rows taken before the read failed are dropped, but their names keep their numbers in
        // numbers_.
        if (!readable) {
            slots_.clear();
            bySlot_.clear();
            values_.clear();
        }
        // Numbers outlive rows, so the table covers every number given out. If eth0 has 1 and eth1
        // has 2 and eth1 is gone, it becomes NoSlot, 0, NoSlot.
        slotOfNumber_.assign(nextNumber_, NoSlot);
        uint64_t digest = 0;
        for (uint32_t s = 0; s < slots_.size(); ++s) {
            Slot &slot = slots_[s];
            slotOfNumber_[slot.number] = s;
            slot.width = presentWidth(s);
            // Values are left out of the digest; which fields are present counts, because in a
            // table of single fields an Absent one gets no channel.
            digest = digestAdd(digestAdd(digestAdd(digest, slot.name), slot.number), presentMask(s));
            if (slot.ownSubgroup) digest = digestAdd(digest, slot.subgroup);
            describeRow(legend, s);
        }
        described(digest);
        return !legend.empty();
    }

    void beginUpdate() override {
        if (!source_->listsRows() && rescanDue(lastScan_)) source_->scan(root_);
        // Makes every slot stale at once; row() marks the ones this read gives, and fill() refuses
        // the rest.
        ++serial_;
        next_ = 0;
        seen_ = 0;
        // Without this, a field missing from this read would still show its previous value.
        std::fill(values_.begin(), values_.end(), Absent);
        if (!source_->read(root_, *this)) {
            if (!slots_.empty()) wantReshape();
            return;
        }
        if (seen_ != slots_.size()) wantReshape();  // a row has left
        // An array channel's element count was fixed by its described width, so a change needs a
        // new legend. In the other layout a missing field just makes its own fill() fail.
        if (shape_.layout == Layout::ArrayPerRow)
            for (uint32_t s = 0; s < slots_.size(); ++s)
                if (presentWidth(s) != slots_[s].width) wantReshape();
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        // Undoes the ID built in describeRow(): 0x300000002 is field 2 of the row numbered 3.
        const uint64_t number = channelID >> 32, field = channelID & 0xFFFFFFFF;
        if (number >= slotOfNumber_.size()) return false;
        const uint32_t s = slotOfNumber_[number];
        if (s == NoSlot || slots_[s].seen != serial_) return false;
        const uint64_t *row = &values_[size_t(s) * width_];
        if (shape_.layout == Layout::ArrayPerRow) {
            const size_t width = slots_[s].width;
            if (field != 0 || count != elementsFor(width) || presentWidth(s) != width) return false;
            // Values are packed four to an element, so value 5 lands in element 1 at value word 1.
            for (size_t i = 0; i < width; ++i)
                setWord(elements + kQelElementSize * (i / kQelElementValueWords),
                        QelElementWord(unsigned(i % kQelElementValueWords)), row[i]);
            return true;
        }
        if (count != 1 || field >= width_ || row[field] == Absent) return false;
        // Absent was refused above, whereas NoReading means the field exists without a value now,
        // so its channel stays and carries NoValue.
        setWord(elements, kQelElementWord0, row[field] == NoReading ? uint64_t(NoValue) : row[field]);
        return true;
    }

private:
    struct Slot {
        std::string name;
        uint32_t number;     // the row's instance number: bits 32-63 of its channel IDs
        uint64_t seen = 0;   // the update serial that last gave the row values
        size_t width = 0;    // ArrayPerRow: fields in the channel
        std::string subgroup;  // the row's own subgroup (rowIn), when ownSubgroup
        bool ownSubgroup = false;
    };
    struct GroupKey {
        const char *subgroup;
        uint64_t unit;
        Kind kind;
        std::vector<size_t> fields;
    };

    uint64_t *rowIn(std::string_view name, std::string_view subgroup) override {
        uint64_t *words = row(name);
        // True when row() has just added a slot; a repeated name got the scratch row instead, and
        // must not change the subgroup of the last slot.
        if (describing_ && !slots_.empty() && words == &values_[(slots_.size() - 1) * width_]) {
            slots_.back().subgroup = std::string(subgroup);
            slots_.back().ownSubgroup = true;
        }
        return words;
    }

    // Returns the words a parser writes one row into, and a usable pointer even for rows that are
    // not kept. While describing, the resize can move values_, so a pointer must not be used after
    // the next row is asked for.
    uint64_t *row(std::string_view name) override {
        if (describing_) {
            // The first row of a name wins; a repeat is written to scratch and ignored, here and
            // in later updates.
            if (bySlot_.find(name) != bySlot_.end()) return scratch();
            auto number = numbers_.find(name);
            // A name keeps its number for the driver's life: a device that leaves and comes back
            // has the same channels (its counters restart, which readers take as a reset).
            if (number == numbers_.end()) number = numbers_.emplace(std::string(name), nextNumber_++).first;
            const uint32_t s = uint32_t(slots_.size());
            slots_.push_back({std::string(name), number->second, serial_, 0, {}, false});
            bySlot_.emplace(std::string(name), s);
            values_.resize(values_.size() + width_, Absent);
            return &values_[size_t(s) * width_];
        }
        uint32_t s;
        if (next_ < slots_.size() && slots_[next_].name == name) {
            s = uint32_t(next_);  // rows come in the order of the last description
        } else {
            auto found = bySlot_.find(name);
            if (found == bySlot_.end()) {
                wantReshape();  // a row has arrived
                return scratch();
            }
            s = found->second;
        }
        // Follows the row just found, so that after a gap the next rows match directly again.
        next_ = size_t(s) + 1;
        if (slots_[s].seen == serial_) return scratch();
        slots_[s].seen = serial_;
        ++seen_;
        return &values_[size_t(s) * width_];
    }

    // A throwaway row, so parsers can write without checking whether the row is wanted. It is
    // shared, and wiped at each request.
    uint64_t *scratch() {
        std::fill(scratch_.begin(), scratch_.end(), Absent);
        return scratch_.data();
    }

    // Counts the leading fields up to the first Absent one: values 7, 9, Absent, 4 give 2, and the
    // 4 is not published.
    size_t presentWidth(uint32_t s) const {
        const uint64_t *row = &values_[size_t(s) * width_];
        size_t w = 0;
        while (w < width_ && row[w] != Absent) ++w;
        return w;
    }
    // A digest of the present fields' indexes in order, not a bit mask, so it is not limited to 64
    // fields.
    uint64_t presentMask(uint32_t s) const {
        const uint64_t *row = &values_[size_t(s) * width_];
        uint64_t mask = 0;
        for (size_t f = 0; f < width_; ++f)
            if (row[f] != Absent) mask = digestAdd(mask, f);
        return mask;
    }

    void describeRow(Legend &legend, uint32_t s) {
        const Slot &slot = slots_[s];
        const uint64_t base = uint64_t(slot.number) << 32;
        const uint64_t *row = &values_[size_t(s) * width_];
        // The subgroup given through rowIn() comes first, then the shape's, then the row's name.
        const std::string_view rowSubgroup = slot.ownSubgroup ? std::string_view(slot.subgroup)
                                             : shape_.subgroup ? std::string_view(shape_.subgroup)
                                                               : std::string_view(slot.name);
        if (shape_.layout == Layout::ArrayPerRow) {
            // 4 * 0xFFFF values fill 65535 elements, the most the 16-bit count below can hold.
            if (slot.width == 0 || slot.width > 4 * 0xFFFF) return;
            const Field &first = shape_.fields[0];
            legend.group(shape_.group, rowSubgroup, first.unit, first.kind);
            // The whole row is one channel with field number 0, described by the first field's
            // unit and kind.
            legend.channel(base, channelType(kQelFormatArray, shape_.category, uint16_t(elementsFor(slot.width))),
                           slot.name);
            return;
        }
        for (const GroupKey &key : keys_) {
            bool opened = false;
            for (size_t f : key.fields) {
                if (row[f] == Absent) continue;
                // Opened at the first present field, so a row lacking all fields of a group leaves
                // no empty group behind.
                if (!opened) legend.group(shape_.group, key.subgroup ? key.subgroup : rowSubgroup, key.unit, key.kind);
                opened = true;
                legend.channel(base | f, simpleType(shape_.category), channelName(slot.name, shape_.fields[f].name));
            }
        }
    }

    Root root_;
    std::unique_ptr<TableSource> source_;
    // Refers to the shape the source returned, so source_ must be declared, and thus initialized,
    // before it.
    const TableShape &shape_;
    const size_t width_;
    std::vector<GroupKey> keys_;

    std::vector<Slot> slots_;        // the described rows, in the order the source gives them
    NameMap bySlot_;                 // row name -> slot
    NameMap numbers_;                // row name -> instance number, never forgotten
    // Starts at 1, so number 0 in a channel ID maps to NoSlot.
    uint32_t nextNumber_ = 1;
    std::vector<uint32_t> slotOfNumber_;
    std::vector<uint64_t> values_;   // slot-major, width_ words a row
    std::vector<uint64_t> scratch_;
    bool describing_ = false;
    uint64_t serial_ = 1;
    size_t next_ = 0, seen_ = 0;
    int64_t lastScan_ = 0;
};

}  // namespace

std::unique_ptr<HostDriver> makeTableDriver(const Root &root, std::unique_ptr<TableSource> source) {
    return std::make_unique<TableDriver>(root, std::move(source));
}

}  // namespace qel_linux

namespace qel_linux {

// Without `keys`, the field names serve as the file's keys. Sorting is what find()'s binary search
// relies on.
FieldIndex::FieldIndex(const Field *fields, size_t count, const char *const *keys) {
    for (size_t f = 0; f < count; ++f) keys_.emplace_back(keys ? keys[f] : fields[f].name, int(f));
    std::sort(keys_.begin(), keys_.end());
}

// Gives the field of a key, or -1. Files tend to keep their line order, so the key last seen at
// this line is compared first, and the search runs only when it differs.
int FieldIndex::find(size_t line, std::string_view key) {
    if (line < lines_.size() && lines_[line].key == key) return lines_[line].field;
    auto found = std::lower_bound(keys_.begin(), keys_.end(), key,
                                  [](const std::pair<std::string, int> &a, std::string_view b) { return a.first < b; });
    const int field = (found != keys_.end() && found->first == key) ? found->second : -1;
    // Misses are remembered as well, so lines nobody reads skip the search too. The cache grows
    // one line at a time up to 4096; lines beyond that are searched on each read.
    if (line < lines_.size()) {
        lines_[line] = {std::string(key), field};
    } else if (line == lines_.size() && line < 4096) {
        lines_.push_back({std::string(key), field});
    }
    return field;
}

}  // namespace qel_linux
