// The plan of the exposition: one pass over the readings table names every channel's families
// and series once, so that a scrape only copies values and appends text.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "readings/selection.h"
#include "serve/exposition.h"
#include "serve/processes.h"

namespace korvane_serve {

using korvane::readings::Channel;
using korvane::readings::Identity;
using korvane::readings::Kind;
using korvane::readings::Number;
using korvane::readings::Reading;
using korvane::readings::Table;

namespace {

// Works out names, labels and headers ahead of the scrapes, and copies values into the places
// chosen then. Plan::make passes the channels in table order to PlanBuilder::add, which reserves a
// run of values for a channel and collects its series by family; finish then turns the families
// into headers. Plan::fill walks a table in that same order and writes the values to their runs.
// It returns false when a channel no longer has the shape the plan was made for, and the plan must
// then be made again.
constexpr double Absent = std::numeric_limits<double>::quiet_NaN();

// A missing number becomes NaN, which is also what fill puts everywhere first, so "not read" looks
// the same wherever it comes from.
double valueOf(const Number &number) { return number ? *number : Absent; }

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The driver's registry name: its driver name without the " <id 0x...>" the library adds, so
// that the label stays the same when a driver is published again under a new entry ID.
std::string driverLabel(const std::string &driver) {
    // "Foo <id 0x100>" gives "Foo". An empty name has no match, so back() is not reached for it.
    const size_t id = driver.rfind(" <id ");
    if (id == std::string::npos || driver.back() != '>') return driver;
    return driver.substr(0, id);
}

// The names a family takes in either format: its own and those of the samples it writes.
std::vector<std::string> namesTaken(const std::string &name, MetricType type) {
    switch (type) {
        // The counter "x_total" also takes "x", its OpenMetrics family name. The name must end in
        // "_total", six characters, for the cut to be right.
        case MetricType::Counter: return {name, name.substr(0, name.size() - 6)};
        case MetricType::Gauge: return {name};
        case MetricType::Histogram: return {name, name + "_bucket", name + "_count", name + "_sum"};
    }
    return {name};
}

using Labels = std::vector<std::pair<std::string, std::string>>;

}  // namespace

class PlanBuilder {
public:
    explicit PlanBuilder(Plan &plan) : plan_(plan) {
        for (size_t i = 0; i < HealthFamilyCount; ++i) {
            const std::string name = HealthFamilyNames[i];
            const MetricType type = endsWith(name, "_total") ? MetricType::Counter : MetricType::Gauge;
            for (const std::string &taken : namesTaken(name, type)) owner_[taken] = "";
        }
        for (const std::string &name : processFamilyNames())
            for (const std::string &taken : namesTaken(name, endsWith(name, "_total") ? MetricType::Counter : MetricType::Gauge))
                owner_[taken] = "";
    }

    void add(const Channel &channel);
    void finish();

private:
    struct Building {
        MetricType type;
        std::string help;
        std::vector<Series> series;
        // The prefixes already in series, kept so that a second sample with the same name and
        // labels is noticed.
        std::unordered_set<std::string> prefixes;
    };

    // What the series of one channel share: its place among the families, its driver label,
    // and the help texts and labels made from them.
    struct Naming {
        explicit Naming(const Identity &identity);
        const Identity &id;
        ChannelPlace place;
        std::string driver;
        std::string help(const char *role, std::string_view suffix, bool unitOfChannel = true) const;
        Labels with(std::initializer_list<std::pair<std::string, std::string>> more) const;
    };
    // The series of a channel of each format; each takes the values it names.
    void addValues(const Naming &naming, const Reading &reading, ChannelSlot &slot);
    void addStates(const Naming &naming, const Reading &reading, ChannelSlot &slot);
    void addHistogram(const Naming &naming, const Reading &reading, ChannelSlot &slot);

    // The family of that name, made when new; null when the name belongs to another family.
    Building *family(const std::string &name, MetricType type, const std::string &help);
    void series(Building *family, const std::string &sampleName, const Labels &labels, uint32_t value);
    // Reserves count consecutive values and returns the index of the first. A slot and its series
    // refer to values by these indexes.
    uint32_t takeValues(size_t count) {
        const auto first = uint32_t(plan_.valueCount_);
        plan_.valueCount_ += count;
        return first;
    }

    Plan &plan_;
    // A map keeps its elements in place when others are added. The state case relies on this, as
    // it holds one family's pointer while asking for the next. It also puts the families in name
    // order for finish.
    std::map<std::string, Building> families_;
    std::unordered_map<std::string, std::string> owner_;  // name -> the family that took it
    std::map<std::string, uint32_t> groups_;
};

// A family found again keeps the help text of the channel that made it. The same name with another
// type gives null, because a family has one type.
PlanBuilder::Building *PlanBuilder::family(const std::string &name, MetricType type, const std::string &help) {
    auto found = families_.find(name);
    if (found != families_.end()) return found->second.type == type ? &found->second : nullptr;
    const std::vector<std::string> taken = namesTaken(name, type);
    // Every name is checked before the first is claimed, so a refused family leaves no claims
    // behind. After the counter "x_total", for example, a gauge "x" is refused because "x" is
    // taken.
    for (const std::string &n : taken)
        if (owner_.count(n)) return nullptr;
    for (const std::string &n : taken) owner_[n] = name;
    Building &made = families_[name];
    made.type = type;
    made.help = help;
    return &made;
}

void PlanBuilder::series(Building *family, const std::string &sampleName, const Labels &labels, uint32_t value) {
    if (family == nullptr) {
        ++plan_.dropped_;
        return;
    }
    std::string prefix = sampleName;
    if (!labels.empty()) {
        prefix += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i) prefix += ',';
            prefix += labels[i].first;
            prefix += "=\"";
            appendLabelValue(prefix, labels[i].second);
            prefix += '"';
        }
        prefix += '}';
    }
    prefix += ' ';
    if (!family->prefixes.insert(prefix).second) {
        ++plan_.dropped_;
        return;
    }
    family->series.push_back({std::move(prefix), value, sampleName, labels});
}

PlanBuilder::Naming::Naming(const Identity &identity)
    : id(identity),
      place(placeChannel({id.group, id.subgroup, id.name, id.format, id.baseUnit, id.kind == Kind::Level})),
      driver(driverLabel(id.driver)) {}

// "<what>: <role>[ in <unit>] (<driver>[, channel unit <label>])"; counts of transitions have no
// unit.
std::string PlanBuilder::Naming::help(const char *role, std::string_view suffix, bool unitOfChannel) const {
    std::string text = (place.what.empty() ? id.name : place.what) + ": " + role;
    if (!suffix.empty()) text += " in " + std::string(suffix);
    text += " (" + (driver.empty() ? std::string("no driver name") : driver);
    if (unitOfChannel && !id.unitLabel.empty()) text += ", channel unit " + id.unitLabel;
    return text + ")";
}

Labels PlanBuilder::Naming::with(std::initializer_list<std::pair<std::string, std::string>> more) const {
    Labels set = place.labels;
    set.insert(set.end(), more);
    if (!driver.empty()) set.emplace_back("driver", driver);
    return set;
}

void PlanBuilder::add(const Channel &channel) {
    const Identity &id = channel.identity;
    const Reading &reading = channel.reading;
    ChannelSlot slot;
    ++groups_[id.group.empty() ? "(no group)" : id.group];
    // The process table's channels have no series of their own: the process families sum them.
    if (id.group == korvane::readings::ProcessGroupName) {
        plan_.channels_.push_back(std::move(slot));
        return;
    }
    // A state, histogram or array channel is named from its states, buckets or values, which
    // only a reading shows; the plan is made again once it has one.
    if (!reading.present) {
        slot.pending = id.format != KorvaneFormatSimple;
        if (slot.pending) {
            plan_.channels_.push_back(std::move(slot));
            return;
        }
    }
    slot.format = id.format;
    const size_t valuesBefore = plan_.valueCount_;
    const Naming naming(id);
    switch (id.format) {
        case KorvaneFormatSimple:
        case KorvaneFormatArray: addValues(naming, reading, slot); break;
        case KorvaneFormatState: addStates(naming, reading, slot); break;
        case KorvaneFormatHistogram: addHistogram(naming, reading, slot); break;
        default: slot.format = 0;  // a format the exposition does not know: no series
    }
    slot.width = uint32_t(plan_.valueCount_ - valuesBefore);
    plan_.channels_.push_back(std::move(slot));
}

// A simple channel's one series, an array's series by index: a gauge for a level, else a counter.
void PlanBuilder::addValues(const Naming &naming, const Reading &reading, ChannelSlot &slot) {
    const std::string_view unit = naming.place.unit;
    const bool level = naming.id.kind == Kind::Level;
    const MetricType type = level ? MetricType::Gauge : MetricType::Counter;
    const std::string name = familyName(naming.place.stem, unit, type);
    Building *built = family(name, type, naming.help(level ? "current level" : "running total", unit));
    if (naming.id.format == KorvaneFormatSimple) {
        slot.first = takeValues(1);
        series(built, name, naming.with({}), slot.first);
        return;
    }
    slot.count = uint32_t(reading.values.size());
    slot.first = takeValues(slot.count);
    for (uint32_t i = 0; i < slot.count; ++i)
        series(built, name, naming.with({{"index", std::to_string(i)}}), slot.first + i);
}

// A state channel: a residency family and, once a state was entered, a transitions family, each
// with a series per state.
void PlanBuilder::addStates(const Naming &naming, const Reading &reading, ChannelSlot &slot) {
    const ChannelPlace &place = naming.place;
    const std::string_view unit = place.unit;
    const size_t states = reading.states.size();
    const std::string residencyStem = unit.empty() ? place.stem + "_residency" : place.stem;
    const std::string residency = familyName(residencyStem, unit, MetricType::Counter);
    Building *residencyFamily =
        family(residency, MetricType::Counter,
               naming.help(unit == "seconds" ? "time spent in each state" : "residency in each state", unit));
    // A driver that counts no transitions (CPU time) gives 0 for every state: such a channel has
    // no transitions family until one of its states is entered.
    slot.transitions = std::any_of(reading.states.begin(), reading.states.end(),
                                   [](const auto &state) { return state.transitions.value_or(0) != 0; });
    Building *transitionsFamily = nullptr;
    std::string transitions;
    if (slot.transitions) {
        transitions = familyName(place.stem + "_transitions", "", MetricType::Counter);
        transitionsFamily =
            family(transitions, MetricType::Counter, naming.help("transitions into each state", "", false));
    }
    slot.first = takeValues((slot.transitions ? 2 : 1) * states);
    for (size_t i = 0; i < states; ++i) {
        slot.stateIDs.push_back(reading.states[i].id);
        const Labels named = naming.with({{place.stateLabel, reading.states[i].name}});
        series(residencyFamily, residency, named, slot.first + uint32_t(i));
        if (slot.transitions) series(transitionsFamily, transitions, named, slot.first + uint32_t(states + i));
    }
}

// A histogram: cumulative buckets up to the first one without a bound, then +Inf, count and sum.
void PlanBuilder::addHistogram(const Naming &naming, const Reading &reading, ChannelSlot &slot) {
    slot.count = uint32_t(reading.buckets.size());
    // Buckets have bounds up to the first one the configuration does not bound.
    std::vector<double> bounds;
    for (const auto &bucket : reading.buckets) {
        if (!bucket.high || (!bounds.empty() && *bucket.high <= bounds.back())) break;
        bounds.push_back(*bucket.high);
    }
    slot.bounds = uint32_t(bounds.size());
    const std::string name = familyName(naming.place.stem, naming.place.unit, MetricType::Histogram);
    Building *built = family(name, MetricType::Histogram, naming.help("distribution", naming.place.unit));
    slot.first = takeValues(slot.bounds + 2);  // cumulative buckets, count, sum
    for (uint32_t i = 0; i < slot.bounds; ++i) {
        std::string le;
        appendNumber(le, bounds[i]);
        series(built, name + "_bucket", naming.with({{"le", le}}), slot.first + i);
    }
    series(built, name + "_bucket", naming.with({{"le", "+Inf"}}), slot.first + slot.bounds);
    series(built, name + "_count", naming.with({}), slot.first + slot.bounds);
    series(built, name + "_sum", naming.with({}), slot.first + slot.bounds + 1);
}

void PlanBuilder::finish() {
    for (auto &[name, built] : families_) {
        if (built.series.empty()) continue;
        Family family = makeFamily(name, built.type, built.help);
        family.series = std::move(built.series);
        plan_.families_.push_back(std::move(family));
    }
    for (auto &[name, count] : groups_) plan_.groups_.push_back({name, count});
}

// Any exception, such as a failed allocation, comes back as a null plan, because the function is
// noexcept. Callers must check for it.
std::shared_ptr<const Plan> Plan::make(const Table &table) noexcept {
    try {
        auto plan = std::make_shared<Plan>();
        PlanBuilder builder(*plan);
        for (const Channel &channel : table) builder.add(channel);
        builder.finish();
        return plan;
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Copies one channel's values; false when its shape is not the one of its slot.
bool copyValues(const ChannelSlot &slot, const Channel &channel, double *out) {
    const Reading &r = channel.reading;
    if (slot.pending) return !r.present;
    if (!r.present || slot.format == 0) return true;  // no series: nothing to copy
    if (slot.format != channel.identity.format) return false;
    switch (slot.format) {
        case KorvaneFormatSimple:
            out[0] = valueOf(r.value);
            return true;
        case KorvaneFormatArray:
            if (r.values.size() != slot.count) return false;
            for (uint32_t i = 0; i < slot.count; ++i) out[i] = valueOf(r.values[i]);
            return true;
        case KorvaneFormatState: {
            const size_t states = slot.stateIDs.size();
            if (r.states.size() != states) return false;
            for (size_t i = 0; i < states; ++i) {
                if (r.states[i].id != slot.stateIDs[i]) return false;
                out[i] = valueOf(r.states[i].residency);
                if (slot.transitions) out[states + i] = valueOf(r.states[i].transitions);
                else if (r.states[i].transitions.value_or(0) != 0) return false;  // now it has some
            }
            return true;
        }
        case KorvaneFormatHistogram: {
            if (r.buckets.size() != slot.count) return false;
            if (!r.count) return true;  // a bucket without hits to read: the histogram has no values
            double hits = 0;
            for (uint32_t i = 0; i < slot.bounds; ++i) out[i] = hits += r.buckets[i].count.value_or(0);
            out[slot.bounds] = *r.count;
            out[slot.bounds + 1] = valueOf(r.sum);
            return true;
        }
        default:
            return true;
    }
}

}  // namespace

// Fills values for one scrape and sets channels to the number of them with at least one value.
// After false, values may be partly written and must not be used.
bool Plan::fill(const Table &table, std::vector<double> &values, uint32_t &channels) const noexcept {
    if (table.size() != channels_.size()) return false;
    try {
        // Resets what an earlier fill left, so a value not written this time is absent rather than
        // stale.
        values.assign(valueCount_, Absent);
    } catch (...) {
        return false;
    }
    channels = 0;
    for (size_t i = 0; i < channels_.size(); ++i) {
        const ChannelSlot &slot = channels_[i];
        const double *first = values.data() + slot.first;
        if (!copyValues(slot, table[i], values.data() + slot.first)) return false;
        if (std::any_of(first, first + slot.width, [](double v) { return !std::isnan(v); })) ++channels;
    }
    return true;
}

}  // namespace korvane_serve
