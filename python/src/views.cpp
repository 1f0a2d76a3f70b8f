// Readings as Python values: ints for whole counts, floats for base-unit quantities, dicts for
// states, (low, high, count) tuples for histogram buckets, lists for arrays.
#include "views.h"

#include <cmath>
#include <cstring>

#include "errors.h"
#include "units.h"

namespace py = pybind11;

namespace korvane_py {

namespace {

// Turns the readings of a sample, or of the interval between two samples, into Python objects. A
// View makes its Readout on first request with the GIL released, then derives from it the readable
// rows and the look-up maps, each stored once. A ValueRef joins a view and its readings to a row
// number; its methods pick the Python shape by format(), and prefer changes to values when a
// counter is read over an interval. Path and state-name strings live in the PythonKeys of the
// SubscriptionShared. Callers hold the GIL, which guards those strings and the view's lazily
// filled fields.
py::object number(const readings::Number &n, bool whole) {
    if (!n) return py::none();
    // The bound lies just under 2^63, so the cast to long long cannot overflow. With `whole` set,
    // 3.0 becomes the int 3, while 2.5, 1e19 and NaN fail a test and stay floats.
    if (whole && std::fabs(*n) < 9.2e18 && *n == std::floor(*n)) return py::int_(static_cast<long long>(*n));
    return py::float_(*n);
}

// Converts a base-unit number to the unit word `to`.
py::object converted(const readings::Number &n, uint64_t from, uint64_t to) {
    if (!n) return py::none();
    return py::float_(convertValue(*n, from, to));
}

// The unit word that values of the row are in, and the one `label` names.
std::pair<uint64_t, uint64_t> conversion(const ValueRef &v, const std::string &label) {
    const uint64_t unit = v.channel()->unit;
    const uint64_t base = readings::baseUnitOf(unit);
    return {base, targetUnit(label, base, v.baseUnit())};
}

// A dictionary key made once and kept for the life of the process (never released, so no
// destructor runs after the interpreter has gone).
py::handle key(PyObject *&slot, const char *text) {
    // The slot owns the one reference; callers get a borrowed handle and must not release it.
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    if (slot == nullptr) throw py::error_already_set();
    return slot;
}

// PyDict_SetItem takes its own references to key and value, so borrowed handles and temporaries
// can both be passed.
void setItem(const py::dict &d, py::handle k, const py::object &value) {
    if (PyDict_SetItem(d.ptr(), k.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The residency comes in ready-made, so value() and valueIn() share this layout and differ only in
// the unit of that one entry.
py::dict stateDict(const readings::StateReading &s, const py::object &residency) {
    static PyObject *residencyKey, *transitionsKey, *dutyKey;
    py::dict d;
    setItem(d, key(residencyKey, "residency"), residency);
    setItem(d, key(transitionsKey, "transitions"), number(s.transitions, true));
    setItem(d, key(dutyKey, "duty_cycle"), s.share ? py::object(py::float_(*s.share)) : py::object(py::none()));
    return d;
}

}  // namespace

// The path of every row as a Python str, and the state names of each row's last state reading:
// made once and reused by every view of the subscription, so `values` makes no key per value
// (and the keys' hashes are worked out once).
struct PythonKeys {
    std::vector<PyObject *> paths;                // table row -> its channel's path, null until made
    std::vector<std::vector<PyObject *>> states;  // table row -> names of its states
    explicit PythonKeys(size_t rows) : paths(rows, nullptr), states(rows) {}
    // The vectors hold owned raw pointers, so a copy would release each string twice.
    PythonKeys(const PythonKeys &) = delete;
    PythonKeys &operator=(const PythonKeys &) = delete;
    ~PythonKeys() {
        // The last sample may go without the GIL; once the interpreter is gone the keys are left.
        if (!Py_IsInitialized()) return;
        // PyGILState_Ensure is paired with a release only when this thread did not already hold
        // the GIL.
        const bool held = PyGILState_Check() != 0;
        PyGILState_STATE state{};
        if (!held) state = PyGILState_Ensure();
        for (PyObject *p : paths) Py_XDECREF(p);
        for (const std::vector<PyObject *> &names : states)
            for (PyObject *n : names) Py_XDECREF(n);
        if (!held) PyGILState_Release(state);
    }
};

namespace {

// Made on the first request, with one slot per table row; creating it makes no Python object yet.
PythonKeys &pythonKeys(SubscriptionShared &shared) {
    if (!shared.pythonKeys) shared.pythonKeys = std::make_shared<PythonKeys>(shared.channelOfRow.size());
    return *shared.pythonKeys;
}

// The reference goes stale when a later call grows `states`, so use it before asking for another
// row's names.
std::vector<PyObject *> &stateNames(const ValueRef &v) {
    PythonKeys &keys = pythonKeys(v.view->shared());
    if (v.row >= keys.states.size()) keys.states.resize(v.row + 1);
    return keys.states[v.row];
}

py::object text(const std::string &s) {
    // Null as the error mode means strict decoding: bytes that are not valid UTF-8 raise a Python
    // exception.
    PyObject *made = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr);
    if (made == nullptr) throw py::error_already_set();
    // The new reference is taken over as it is; borrowing it instead would add a count that nobody
    // releases.
    return py::reinterpret_steal<py::object>(made);
}

// The kept str of `s` in `slot`, remade when the text differs.
py::handle keptText(PyObject *&slot, const std::string &s) {
    if (slot != nullptr) {
        Py_ssize_t size = 0;
        const char *kept = PyUnicode_AsUTF8AndSize(slot, &size);
        // The sizes are compared first, so memcmp stays within both texts, and an embedded zero
        // byte does not end the comparison early.
        if (kept != nullptr && size_t(size) == s.size() && std::memcmp(kept, s.data(), s.size()) == 0) return slot;
        // A failed call leaves a Python exception set; it is cleared because the string is simply
        // remade below.
        if (kept == nullptr) PyErr_Clear();
    }
    // The new string is made before the old one is released, so if text() throws, the slot still
    // holds a valid reference.
    py::object made = text(s);
    Py_XDECREF(slot);
    slot = made.release().ptr();
    return slot;
}

// {state name: its dict} of a state reading, residencies made by `residency`; the names are
// kept in `names` for the next reading of the row.
template <class Residency>
py::dict statesDict(const readings::Reading &r, std::vector<PyObject *> &names, Residency residency) {
    py::dict states;
    // The list only grows: a reading with fewer states leaves the extra names in place for a later
    // one, and the destructor of PythonKeys releases them.
    if (names.size() < r.states.size()) names.resize(r.states.size(), nullptr);
    for (size_t i = 0; i < r.states.size(); ++i) {
        const readings::StateReading &s = r.states[i];
        // Slot i belongs to state i, so a string is remade only when the name at that position
        // changes. If two states share a name, the later one's dict remains.
        setItem(states, keptText(names[i], s.name), stateDict(s, residency(s)));
    }
    return states;
}

// A rate: a float, None without one.
py::object rateObject(const readings::Number &n) { return n ? py::object(py::float_(*n)) : py::object(py::none()); }

py::list numbers(const std::vector<readings::Number> &values, bool whole) {
    py::list out;
    for (const readings::Number &n : values) out.append(number(n, whole));
    return out;
}

const char *formatNameOf(uint8_t format) { return readings::formatName(format); }

}  // namespace

View::View(Sample later, Sample earlier) : later_(std::move(later)), earlier_(std::move(earlier)) {}

const std::shared_ptr<const Readout> &View::readout() {
    if (!readout_) {
        std::shared_ptr<const Readout> made;
        {
            // The inner scope ends before readout_ is touched, so the GIL is held again for the
            // check and the store below.
            py::gil_scoped_release nogil;
            // With an earlier sample the readings cover the interval between the two; otherwise
            // the sample's own readings are used.
            made = earlier_ ? readInterval(*earlier_, *later_) : later_->readout();
        }
        if (!readout_) readout_ = std::move(made);  // another thread may have been first
    }
    // Once set, readout_ is never replaced, so the returned reference stays good for as long as
    // the view lives.
    return readout_;
}

const std::vector<size_t> &View::rows() {
    if (indexed_) return rows_;
    const std::shared_ptr<const Readout> made = readout();
    std::vector<size_t> rows;
    rows.reserve(made->rows.size());
    // A negative channelOfRow marks a row without a channel. With present = {yes, no, yes} and
    // channelOfRow = {0, 1, -1}, only row 0 is kept.
    for (size_t i = 0; i < made->rows.size(); ++i)
        if (made->rows[i].present && shared().channelOfRow[i] >= 0) rows.push_back(i);
    if (!indexed_) {  // another thread may have been first while the readings were made
        rows_ = std::move(rows);
        indexed_ = true;
    }
    return rows_;
}

int64_t View::find(const std::string &key) {
    // The rows by path and by name are made on the first look-up only: most views are read
    // whole (values, rows), and a sample's maps would cost more than its readings.
    if (!mapped_) {
        std::unordered_map<std::string, size_t> byPath, byName;
        // rows() may release the GIL while it makes the readings, so the maps are built in locals
        // and mapped_ is tested again before they are stored.
        for (size_t i : rows()) {
            const Channel &c = shared().channels[static_cast<size_t>(shared().channelOfRow[i])];
            byPath.emplace(c->path(), i);  // the first channel of a path or name wins
            byName.emplace(c->name, i);
        }
        if (!mapped_) {
            byPath_ = std::move(byPath);
            byName_ = std::move(byName);
            mapped_ = true;
        }
    }
    auto found = byPath_.find(key);
    // Names are tried only when no path matches, so a key that is one channel's path and another's
    // name finds the path.
    if (found == byPath_.end()) found = byName_.find(key);
    return found == byName_.end() ? -1 : static_cast<int64_t>(found->second);
}

// Answers from the table's index without building the row list or the maps, yet accepts the same
// rows as rows() does.
int64_t View::find(int64_t driverID, int64_t channelID) {
    const size_t row = shared().table.find(driverID, channelID);  // the table's index never changes
    const std::shared_ptr<const Readout> &made = readout();
    // The size test comes first, so a row past the end of the readings never indexes them.
    if (row >= made->rows.size() || !made->rows[row].present || shared().channelOfRow[row] < 0) return -1;
    return static_cast<int64_t>(row);
}

py::dict valuesDict(const std::shared_ptr<View> &view) {
    const std::vector<size_t> &rows = view->rows();
    py::dict out;
    // One reference to the view and its readings for every row, rather than a pair per row.
    ValueRef value{view, view->readout(), 0};
    PythonKeys &keys = pythonKeys(view->shared());
    for (size_t row : rows) {
        value.row = row;
        if (row >= keys.paths.size()) keys.paths.resize(row + 1, nullptr);
        // This reference stays good across value() below, which may grow keys.states but not
        // keys.paths.
        PyObject *&key = keys.paths[row];
        // release() hands the new string's reference to the slot, which keeps it for later views.
        if (key == nullptr) key = text(value.channel()->path()).release().ptr();
        const py::object item = value.value();
        // When several rows share a path, the last one's value remains in the dict.
        if (PyDict_SetItem(out.ptr(), key, item.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

std::vector<ValueRef> valuesOf(const std::shared_ptr<View> &view) {
    const std::vector<size_t> &rows = view->rows();
    std::vector<ValueRef> out;
    out.reserve(rows.size());
    // Each entry holds its own references to the view and the readings, so it can outlive both
    // this vector and the caller's view pointer.
    for (size_t row : rows) out.push_back({view, view->readout(), row});
    return out;
}

uint8_t ValueRef::format() const {
    // A stored format other than 0 decides. For 0 the reading's contents do, in the order states,
    // buckets, values: a reading with buckets and no states counts as a histogram, an empty one as
    // simple.
    if (uint8_t f = view->shared().formats[row]) return f;
    const readings::Reading &r = reading();
    if (!r.states.empty()) return KorvaneFormatState;
    if (!r.buckets.empty()) return KorvaneFormatHistogram;
    if (!r.values.empty()) return KorvaneFormatArray;
    return KorvaneFormatSimple;
}

py::object ValueRef::value() const {
    const readings::Reading &r = reading();
    switch (format()) {
    case KorvaneFormatState:
        // `whole` is false here, so a residency is a float even when it has no fraction.
        return statesDict(r, stateNames(*this), [](const readings::StateReading &s) { return number(s.residency, false); });
    case KorvaneFormatHistogram: {
        py::list buckets;
        for (const readings::Bucket &b : r.buckets)
            buckets.append(py::make_tuple(number(b.low, whole()), number(b.high, whole()), number(b.count, true)));
        return buckets;
    }
    case KorvaneFormatArray:
        // Only a counter over an interval shows its changes; a level shows its values even in a
        // delta.
        return numbers(interval() && counter() ? r.changes : r.values, whole());
    default:
        return number(interval() && counter() ? r.change : r.value, whole());
    }
}

py::object ValueRef::valueIn(const std::string &label) const {
    // The label is resolved before the reading is looked at, so a wrong unit raises even when the
    // result would be empty or None.
    const auto [from, to] = conversion(*this, label);
    const readings::Reading &r = reading();
    switch (format()) {
    case KorvaneFormatState:
        // The init-captures copy the two words because a structured binding cannot be captured by
        // its plain name before C++20.
        return statesDict(r, stateNames(*this), [from = from, to = to](const readings::StateReading &s) {
            return converted(s.residency, from, to);
        });
    case KorvaneFormatHistogram: {
        py::list buckets;
        // The bounds are quantities and get converted; the count has no unit and stays as it is.
        for (const readings::Bucket &b : r.buckets)
            buckets.append(py::make_tuple(converted(b.low, from, to), converted(b.high, from, to), number(b.count, true)));
        return buckets;
    }
    case KorvaneFormatArray: {
        py::list out;
        for (const readings::Number &n : interval() && counter() ? r.changes : r.values) out.append(converted(n, from, to));
        return out;
    }
    default:
        return converted(interval() && counter() ? r.change : r.value, from, to);
    }
}

py::object ValueRef::rate() const {
    const readings::Reading &r = reading();
    // A rate needs both an interval and a counter, so plain samples and levels give None.
    if (!interval() || !counter()) return py::none();
    if (format() == KorvaneFormatHistogram) return rateObject(r.countRate);
    if (format() == KorvaneFormatArray) {
        py::list out;
        for (const readings::Number &n : r.rates) out.append(rateObject(n));
        return out;
    }
    if (format() != KorvaneFormatSimple) return py::none();
    return rateObject(r.rate);
}

py::object ValueRef::rateIn(const std::string &label) const {
    // Runs before the tests below, so a wrong label raises even for a row that has no rate.
    const auto [from, to] = conversion(*this, label);
    const readings::Reading &r = reading();
    if (!interval() || !counter()) return py::none();
    if (format() == KorvaneFormatArray) {
        py::list out;
        for (const readings::Number &n : r.rates) out.append(converted(n, from, to));
        return out;
    }
    // Histograms give None here, although rate() returns their count rate, which is not a quantity
    // in the channel's unit.
    if (format() != KorvaneFormatSimple) return py::none();
    return converted(r.rate, from, to);
}

py::object ValueRef::percentile(double percent) const {
    if (format() != KorvaneFormatHistogram)
        throwStatus("percentile", KorvaneStatusBadArgument, "'" + channel()->path() + "' is not a histogram");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(percent >= 0 && percent <= 100))
        throwStatus("percentile", KorvaneStatusBadArgument, "a percentile lies from 0 to 100");
    // The reading takes a fraction: 90 is passed as 0.9.
    readings::Number p = reading().percentile(percent / 100);
    return p ? py::object(py::float_(*p)) : py::object(py::none());
}

py::object ValueRef::maxBucket() const {
    // Other formats give None here, where percentile() raises, so the caller need not know the
    // format first.
    if (format() != KorvaneFormatHistogram) return py::none();
    readings::Number m = reading().maxBucket();
    return m ? py::object(py::float_(*m)) : py::object(py::none());
}

py::dict channelDict(const Channel &c) {
    py::dict d;
    d["path"] = c->path();
    d["driver"] = c->driver;
    // The flag tells a missing group (None) from one whose name is an empty string.
    d["group"] = c->hasGroup ? py::object(py::str(c->group)) : py::object(py::none());
    d["subgroup"] = c->hasSubgroup ? py::object(py::str(c->subgroup)) : py::object(py::none());
    d["name"] = c->name;
    d["format"] = c->formatName();
    d["kind"] = c->kindName();
    d["unit"] = c->unit == uint64_t(KorvaneNoValue) ? py::object(py::none()) : py::object(py::str(c->unitLabel));
    return d;
}

py::dict ValueRef::toDict() const {
    py::dict d = channelDict(channel());
    // Replaces the channel's declared format with the one used to read this row, and below its
    // unit with the base unit, which is what "value" is in.
    d["format"] = formatNameOf(format());
    d["unit"] = baseUnit();
    d["value"] = value();
    if (interval()) {
        d["rate"] = rate();
        d["reset"] = reading().reset;
    }
    if (format() == KorvaneFormatHistogram) {
        const readings::Reading &r = reading();
        d["count"] = number(r.count, true);
        d["sum"] = number(r.sum, whole());
        // Already inside the histogram test, so percentile() does not raise for these three.
        for (int p : {50, 90, 99}) d[py::str("p" + std::to_string(p))] = percentile(p);
        d["max_bucket"] = maxBucket();
    }
    return d;
}

// Writes one flat dict per item and field, where the item is a state name, an index or None. A
// reading with two states adds six rows, and a histogram with four buckets adds twelve.
void ValueRef::appendRows(py::list &rows, const py::object &time) const {
    const Channel &c = channel();
    auto add = [&](py::object item, const char *field, py::object value, const std::string &unit) {
        py::dict row;
        row["time"] = time;
        row["driver"] = c->driver;
        row["group"] = c->group;
        row["subgroup"] = c->subgroup;
        row["channel"] = c->name;
        row["kind"] = c->kindName();
        row["item"] = std::move(item);
        row["field"] = field;
        row["value"] = std::move(value);
        row["unit"] = unit;
        rows.append(std::move(row));
    };
    const readings::Reading &r = reading();
    const std::string &unit = baseUnit();
    // A quantity without a unit gets the rate unit "1/s"; one in "J" gets "J/s".
    const std::string perSecond = (unit.empty() ? std::string("1") : unit) + "/s";
    switch (format()) {
    case KorvaneFormatState:
        for (const readings::StateReading &s : r.states) {
            add(py::str(s.name), "residency", number(s.residency, false), unit);
            add(py::str(s.name), "transitions", number(s.transitions, true), "");
            add(py::str(s.name), "duty_cycle", s.share ? py::object(py::float_(*s.share)) : py::object(py::none()), "");
        }
        break;
    case KorvaneFormatHistogram:
        for (size_t i = 0; i < r.buckets.size(); ++i) {
            const readings::Bucket &b = r.buckets[i];
            add(py::int_(i), "low", number(b.low, whole()), unit);
            add(py::int_(i), "high", number(b.high, whole()), unit);
            add(py::int_(i), "count", number(b.count, true), "");
        }
        break;
    case KorvaneFormatArray:
        if (interval() && counter()) {
            // The loop is bounded by `changes` and reads `rates` at the same index, so `rates`
            // must be at least as long.
            for (size_t i = 0; i < r.changes.size(); ++i) {
                add(py::int_(i), "change", number(r.changes[i], whole()), unit);
                add(py::int_(i), "rate", rateObject(r.rates[i]), perSecond);
            }
        } else {
            for (size_t i = 0; i < r.values.size(); ++i) add(py::int_(i), "value", number(r.values[i], whole()), unit);
        }
        break;
    default:
        // A counter over an interval gives two rows, its change and its rate; a level, or a plain
        // sample, gives a single "value" row.
        if (interval() && counter()) {
            add(py::none(), "change", number(r.change, whole()), unit);
            add(py::none(), "rate", rateObject(r.rate), perSecond);
        } else {
            add(py::none(), "value", number(r.value, whole()), unit);
        }
    }
}

std::string ValueRef::repr() const {
    std::string text = py::repr(value()).cast<std::string>();
    if (text.size() > 120) text = text.substr(0, 117) + "...";
    std::string out = "Value('" + channel()->path() + "', " + text;
    if (!baseUnit().empty()) out += ", unit='" + baseUnit() + "'";
    if (interval() && counter()) {
        py::object r = rate();
        // rate() is None for states and when no rate is known, and the part is then left out.
        if (!r.is_none()) out += ", rate=" + py::repr(r).cast<std::string>();
    }
    return out + ")";
}

}  // namespace korvane_py
