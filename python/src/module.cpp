// The korvane Python module: discovery, subscriptions, samples and deltas over libkorvane.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cmath>

#include "discovery.h"
#include "errors.h"
#include "history.h"
#include "processes.h"
#include "store/recording.h"
#include "readings/vocabulary.h"
#include "views.h"

namespace py = pybind11;
using namespace korvane_py;

namespace {

// Binds discovery, subscriptions, samples, deltas and recordings to Python. Arguments are turned
// into C++ values first, then the slow library work runs with the GIL released, and the results
// are wrapped once it is held again. Samples and deltas are views whose common members are defined
// by one template; a value is found through a view and a row number. Failures travel as C++
// exceptions to the translator that defineErrors installs, so that call comes first in the
// module's setup.
const char *const moduleDoc = R"DOC(Read the host's reporting channels through Korvane.

Discover channels, subscribe once, then sample as often as you like; the
difference of two samples gives each channel's change and rate over the
interval:

    import time, korvane
    cpu = korvane.channels(group="CPU", subgroup="Time")
    with korvane.subscribe(cpu) as sub:
        before = sub.sample()
        time.sleep(1)
        delta = sub.sample() - before
    for value in delta:
        print(value.channel.name, value.value)

Channels are counters (they only grow; a delta shows their change and rate
per second, and a counter that went backwards counts as reset: its change
is its new value) or levels (memory in use, free blocks: a delta shows the
current reading). Values are given in base units (seconds, bytes, watts,
joules, plain counts): ints for whole counts, floats otherwise; states as
{name: {"residency", "transitions", "duty_cycle"}}, histograms as
[(low, high, count)], arrays as lists. value_in("ms") converts.

korvane.processes() lists the host's processes and korvane.Process(pid)
reads one (psutil's figures as attributes, rates over an interval):

    for p in korvane.processes(interval=1.0):
        print(p.pid, p.name, p.cpu_percent, p.rss, p.write_rate)

Failures raise korvane.Error (and subclasses such as NotFoundError,
ArgumentError, ProcessGone and AccessDenied) carrying the library's status
and message. Sampling and deltas release the GIL; every object may be
shared between threads.
)DOC";

// Accepts a mask, a string of names separated by commas, or an iterable of names, and gives one
// mask with the bits of all the names. An empty string or iterable gives 0.
uint16_t categoryMask(const py::handle &value) {
    // bool is a subclass of int in Python, so without this test True would be taken as the mask 1.
    if (py::isinstance<py::bool_>(value))
        throwStatus("channels", KorvaneStatusBadArgument, "categories take a mask or names");
    if (py::isinstance<py::int_>(value)) {
        const long long mask = value.cast<long long>();
        if (mask < 0 || mask > 0xFFFF) throwStatus("channels", KorvaneStatusBadArgument, "a category mask has 16 bits");
        return static_cast<uint16_t>(mask);
    }
    std::vector<std::string> names;
    if (py::isinstance<py::str>(value)) {
        std::string text = value.cast<std::string>(), name;
        // The added comma closes the last name, so no extra step is needed after the loop. Blanks
        // are dropped, letters are lowered and empty pieces are ignored: "CPU, Memory," gives cpu
        // and memory.
        for (char c : text + ",") {
            if (c == ',') {
                if (!name.empty()) names.push_back(name);
                name.clear();
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
    } else {
        // Items of an iterable are looked up as they are; the lowering of letters and dropping of
        // blanks above apply to the single string only.
        for (py::handle item : py::iter(value)) names.push_back(py::str(item).cast<std::string>());
    }
    uint16_t mask = 0;
    for (const std::string &name : names) {
        const std::optional<uint16_t> bit = readings::categoryBit(name);
        if (!bit)
            throwStatus("channels", KorvaneStatusBadArgument,
                        "unknown category '" + name + "' (" + readings::categoryList() + ")");
        mask = uint16_t(mask | *bit);
    }
    return mask;
}

// A number from 0 to 255 is passed on even when it names no known format, while a name must match
// one exactly. True and False are not taken as numbers: they go on as the texts "True" and "False"
// and end in the unknown format error.
uint8_t formatOf(const py::handle &value) {
    if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
        const long long format = value.cast<long long>();
        if (format < 0 || format > 255) throwStatus("channels", KorvaneStatusBadArgument, "a report format has 8 bits");
        return static_cast<uint8_t>(format);
    }
    const std::string name = py::str(value).cast<std::string>();
    // Walks the format codes from simple to array, which relies on the named formats having
    // consecutive codes.
    for (uint8_t f = KorvaneFormatSimple; f <= KorvaneFormatArray; ++f)
        if (name == readings::formatName(f)) return f;
    throwStatus("channels", KorvaneStatusBadArgument, "unknown format '" + name + "' (simple, state, histogram, array)");
}

// One Channel may be given in place of a list and becomes a list of one. Anything else must be
// iterable and hold only Channels; the first other item ends the call with an ArgumentError. Order
// and duplicates are kept.
std::vector<Channel> channelsOf(const py::handle &items) {
    std::vector<Channel> out;
    if (py::isinstance<ChannelData>(items)) {
        out.push_back(items.cast<Channel>());
        return out;
    }
    for (py::handle item : py::iter(items)) {
        if (!py::isinstance<ChannelData>(item))
            throwStatus("subscribe", KorvaneStatusBadArgument, "subscribe() takes korvane.Channel objects");
        out.push_back(item.cast<Channel>());
    }
    return out;
}

// The parameters run in time order, but DeltaView takes the later sample first. readout() is
// called here and its result dropped, so a failure in it comes out of the subtraction itself and
// not from a later look at a value.
std::shared_ptr<DeltaView> deltaOf(const std::shared_ptr<SampleView> &earlier, const std::shared_ptr<SampleView> &later) {
    auto view = std::make_shared<DeltaView>(later->sample(), earlier->sample());
    view->readout();
    return view;
}

// A Channel is found by its two IDs, so one from another discovery works as a key, and a string is
// handed to the view's own search. A key of another type leaves row at -1 and ends in a KeyError:
// view[0] is not a position.
ValueRef lookup(const std::shared_ptr<View> &view, const py::handle &key) {
    int64_t row = -1;
    if (py::isinstance<ChannelData>(key)) {
        const Channel c = key.cast<Channel>();
        row = view->find(c->driverID, c->channelID);
    } else if (py::isinstance<py::str>(key)) {
        row = view->find(key.cast<std::string>());
    }
    if (row < 0) throw py::key_error(py::repr(key).cast<std::string>());
    return ValueRef{view, view->readout(), static_cast<size_t>(row)};
}

py::dict viewDict(const std::shared_ptr<View> &view) {
    py::dict d;
    d["time"] = view->time();
    // The interval key is present only for a delta, so a reader of the dictionary can tell the two
    // kinds apart by it.
    if (view->isDelta()) d["interval"] = view->interval();
    py::list channels;
    for (const ValueRef &v : valuesOf(view)) channels.append(v.toDict());
    d["channels"] = std::move(channels);
    return d;
}

// Seconds since the epoch (a number or a datetime) as nanoseconds; None as nothing.
std::optional<int64_t> wallNanosOf(const py::object &when, const char *name) {
    if (when.is_none()) return std::nullopt;
    double seconds;
    // Tested by method and not by type, so other objects with a timestamp() work too. Python reads
    // a datetime without a time zone as local time here.
    if (py::hasattr(when, "timestamp")) seconds = when.attr("timestamp")().cast<double>();
    else if (py::isinstance<py::int_>(when) || py::isinstance<py::float_>(when)) seconds = when.cast<double>();
    else throwStatus("history", KorvaneStatusBadArgument, std::string(name) + " takes seconds since the epoch or a datetime");
    if (!(seconds > -1e11 && seconds < 1e11)) throwStatus("history", KorvaneStatusBadArgument, std::string(name) + " is out of range");
    // A float of seconds since the epoch holds about a quarter microsecond: a start given as a
    // sample's own time must still take that sample, so times count to the microsecond, less one.
    return int64_t(std::llround(seconds * 1e6)) * 1000 - (std::string(name) == "start" ? 1000 : -1000);
}

// The recording's next sample, saying each newly found damage as a RuntimeWarning.
std::shared_ptr<SampleView> nextOf(const std::shared_ptr<HistoryData> &h, size_t &warned) {
    Sample s;
    std::vector<std::string> problems;
    {
        // The frame and the list of problems are fetched without the GIL, so other Python threads
        // can run during file reads. Both results are plain C++ values declared outside the block,
        // and no Python object may be touched inside it.
        py::gil_scoped_release nogil;
        s = h->next();
        problems = h->problems();
    }
    // `warned` belongs to the caller and counts the problems already reported: with 2 reported and
    // 3 found, only problems[2] is said now. Where Python is set to turn warnings into errors, the
    // call returns nonzero and that exception is passed on.
    for (; warned < problems.size(); ++warned)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, ("korvane: " + problems[warned]).c_str(), 1) != 0) throw py::error_already_set();
    // Null stands for the end of the recording; the callers turn it into StopIteration or the end
    // of their loop.
    return s ? std::make_shared<SampleView>(std::move(s)) : nullptr;
}

py::list viewRows(const std::shared_ptr<View> &view) {
    py::list rows;
    // Made once and handed to each value, so the rows of one view share a single time object. One
    // value may add several rows, as a state channel has a figure for each state.
    py::object time = py::float_(view->time());
    for (const ValueRef &v : valuesOf(view)) v.appendRows(rows, time);
    return rows;
}

std::string viewRepr(const std::shared_ptr<View> &view, const char *kind) {
    // The time is shown in UTC, so the text does not depend on the time zone of the machine.
    py::object stamp = py::module_::import("datetime")
                           .attr("datetime")
                           .attr("fromtimestamp")(view->time(), py::module_::import("datetime").attr("timezone").attr("utc"));
    std::string out = std::string("<korvane.") + kind + " of " + std::to_string(view->rows().size()) +
                      " channels at " + py::str(stamp.attr("isoformat")(py::arg("timespec") = "milliseconds")).cast<std::string>();
    if (view->isDelta()) {
        char text[48];
        // snprintf cuts the text to the buffer if it is too long. An interval of 1.5 gives ",
        // interval 1.500000 s".
        std::snprintf(text, sizeof text, ", interval %.6f s", view->interval());
        out += text;
    }
    return out + ">";
}

// The members Sample and Delta share.
template <class T, class Class>
void defineViewMembers(Class &cls) {
    using Self = std::shared_ptr<T>;
    // Sample and Delta are bound as separate classes without a common Python base, so these
    // members are registered once on each. The helpers take a View pointer, to which both kinds
    // convert.
    cls.def_property_readonly("time", [](const Self &v) { return v->time(); }, "Seconds since the epoch when the sample was taken.")
        .def("__len__", [](const Self &v) { return v->rows().size(); })
        .def(
            "__iter__",
            [](const Self &v) { return py::iter(py::cast(valuesOf(v))); },
            "The Value of every channel read, in subscription order.")
        .def("__getitem__", [](const Self &v, const py::handle &key) { return lookup(v, key); }, py::arg("key"),
             "The Value of a channel: a Channel, its path ('Network/lo/lo rx bytes') or its name.")
        .def(
            "__contains__",
            [](const Self &v, const py::handle &key) {
                // Membership uses the same lookup as indexing, so the two agree on what a key
                // means. Only the KeyError counts as absent; a failure while reading the values is
                // still raised.
                try {
                    lookup(v, key);
                    return true;
                } catch (const py::key_error &) {
                    return false;
                }
            },
            py::arg("key"))
        .def_property_readonly(
            "channels",
            [](const Self &v) {
                // Built from the values read and not from the subscription, so its order and
                // length match iteration over the same view.
                std::vector<Channel> out;
                for (const ValueRef &value : valuesOf(v)) out.push_back(value.channel());
                return out;
            },
            "The channels read (a channel that went away is left out).")
        .def_property_readonly(
            "values",
            [](const Self &v) { return valuesDict(v); },
            "{channel path: value} for every channel read.")
        .def("__repr__", [](const Self &v) { return viewRepr(v, v->isDelta() ? "Delta" : "Sample"); })
        .def("to_dict", [](const Self &v) { return viewDict(v); }, "A plain dict of the time, the interval (deltas) and every channel's value.")
        .def(
            "to_json",
            [](const Self &v, py::object indent) {
                // With an indent of None, json.dumps writes the text on a single line.
                return py::module_::import("json").attr("dumps")(viewDict(v), py::arg("indent") = indent);
            },
            py::arg("indent") = py::none(), "to_dict() as JSON text.")
        .def("rows", [](const Self &v) { return viewRows(v); },
             "Flat records, one per number: time, driver, group, subgroup, channel, kind, item "
             "(state name, bucket or array index, or None), field, value, unit. "
             "pandas.DataFrame(x.rows()) makes a table.");
}

}  // namespace

PYBIND11_MODULE(korvane, m) {
    m.doc() = moduleDoc;
    // Runs before the rest so that the exception classes and their translation are in place for
    // the functions bound below.
    defineErrors(m);
    // The constants are narrowed to 32 bits just as the translator narrows a failure's status, so
    // error.status == korvane.STATUS_NOT_FOUND compares equal numbers.
    m.attr("STATUS_OK") = static_cast<int32_t>(KorvaneStatusOK);
    m.attr("STATUS_ERROR") = static_cast<int32_t>(KorvaneStatusError);
    m.attr("STATUS_NO_MEMORY") = static_cast<int32_t>(KorvaneStatusNoMemory);
    m.attr("STATUS_BAD_ARGUMENT") = static_cast<int32_t>(KorvaneStatusBadArgument);
    m.attr("STATUS_BAD_LEGEND") = static_cast<int32_t>(KorvaneStatusBadLegend);
    m.attr("STATUS_UNKNOWN_FORMAT") = static_cast<int32_t>(KorvaneStatusUnknownFormat);
    m.attr("STATUS_REGISTRY_CHANGED") = static_cast<int32_t>(KorvaneStatusRegistryChanged);
    m.attr("STATUS_NOT_FOUND") = static_cast<int32_t>(KorvaneStatusNotFound);

    // The holder is the same shared pointer that the C++ side uses, so a Python Channel and the
    // lists made from it refer to one ChannelData and nothing is copied.
    py::class_<ChannelData, Channel>(m, "Channel",
                                     "A reporting channel that a driver publishes. Made by korvane.channels().")
        .def_property_readonly("driver", [](const Channel &c) { return c->driver; }, "The driver's name and ID.")
        .def_property_readonly("driver_id", [](const Channel &c) { return c->driverID; })
        .def_property_readonly("channel_id", [](const Channel &c) { return c->channelID; })
        .def_property_readonly("group", [](const Channel &c) { return c->hasGroup ? py::object(py::str(c->group)) : py::object(py::none()); })
        .def_property_readonly("subgroup", [](const Channel &c) { return c->hasSubgroup ? py::object(py::str(c->subgroup)) : py::object(py::none()); })
        .def_property_readonly("name", [](const Channel &c) { return c->name; })
        .def_property_readonly("path", &ChannelData::path, "'group/subgroup/name', the key of the channel in samples.")
        .def_property_readonly(
            "unit", [](const Channel &c) { return c->unit == uint64_t(KorvaneNoValue) ? py::object(py::none()) : py::object(py::str(c->unitLabel)); },
            "The library's unit label ('B', 'ms', 'events', '' for a plain number), None without a unit.")
        .def_property_readonly(
            "unit_word", [](const Channel &c) { return c->unit == uint64_t(KorvaneNoValue) ? py::object(py::none()) : py::object(py::int_(c->unit)); },
            "The 64-bit unit word, None without a unit.")
        .def_property_readonly("format", &ChannelData::formatName, "'simple', 'state', 'histogram', 'array' (or 'none').")
        .def_property_readonly("categories", [](const Channel &c) { return c->categories; })
        .def_property_readonly("elements", [](const Channel &c) { return c->elements; },
                               "The element count of the channel type (states, buckets, array elements).")
        .def_property_readonly("kind", &ChannelData::kindName, "'counter' (only grows) or 'level' (a reading).")
        .def_property_readonly("is_level", [](const Channel &c) { return c->level; })
        .def_property_readonly("state_names", [](const Channel &c) { return c->stateNames; },
                               "The names of a state channel's states ([] for other channels).")
        .def_property_readonly("bucket_bounds", [](const Channel &c) { return c->bounds; },
                               "A histogram's (low, high) per bucket, in the channel's unit.")
        .def("to_dict", &channelDict)
        .def("__repr__", &ChannelData::repr)
        .def("__eq__", [](const Channel &a, const py::object &b) {
            // Comparing with something that is not a Channel gives False instead of raising an
            // error.
            if (!py::isinstance<ChannelData>(b)) return false;
            const Channel o = b.cast<Channel>();
            // Equality rests on the two IDs alone, so channels from separate discoveries match.
            // __hash__ must be built from the same two fields, or equal channels would fall apart
            // in sets and dictionaries.
            return a->driverID == o->driverID && a->channelID == o->channelID;
        })
        .def("__hash__", [](const Channel &c) { return py::hash(py::make_tuple(c->driverID, c->channelID)); });

    py::class_<ValueRef>(m, "Value", "One channel's reading in a Sample or a Delta.")
        .def_property_readonly("channel", [](const ValueRef &v) { return v.channel(); })
        .def_property_readonly("value", &ValueRef::value,
                               "In a Sample: the total or the level. In a Delta: a counter's change over the "
                               "interval, a level's current reading. Base units.")
        .def_property_readonly("unit", [](const ValueRef &v) { return v.baseUnit(); },
                               "The unit the values are in: 's', 'B', 'W', 'J', 'events', ... ('' plain).")
        .def_property_readonly("kind", [](const ValueRef &v) { return v.channel()->kindName(); })
        .def_property_readonly("format", [](const ValueRef &v) { return readings::formatName(v.format()); })
        .def_property_readonly("rate", &ValueRef::rate,
                               "Deltas: a counter's change per second (a histogram's counts per second, an array's "
                               "list of rates per value); else None.")
        .def_property_readonly("reset", [](const ValueRef &v) { return v.reading().reset; },
                               "Deltas: a counter went backwards, so its change is its new value.")
        .def_property_readonly("count", [](const ValueRef &v) {
            // The count is optional: it is read only when present, and its absence becomes None
            // and not 0.
            const readings::Reading &r = v.reading();
            return r.count ? py::object(py::int_(static_cast<long long>(*r.count))) : py::object(py::none());
        }, "Histograms: the hits of all buckets.")
        .def("percentile", &ValueRef::percentile, py::arg("percent"),
             "Histograms: the value below which `percent` (0-100) of the counted values lie, "
             "interpolated within its bucket; None without counts.")
        .def_property_readonly("max_bucket", &ValueRef::maxBucket,
                               "Histograms: the upper bound of the highest bucket that counted (no counted value "
                               "exceeds it); None without counts or for other formats.")
        .def("value_in", &ValueRef::valueIn, py::arg("unit"),
             "The value in another unit of the same kind ('ms', 'us', 'KiB', 'MB', 'kW', ...), as floats.")
        .def("rate_in", &ValueRef::rateIn, py::arg("unit"), "The rate in `unit` per second (arrays: a list).")
        .def("to_dict", &ValueRef::toDict)
        .def("__repr__", &ValueRef::repr);

    py::class_<SampleView, std::shared_ptr<SampleView>> sample(m, "Sample",
                                                               "Every subscribed channel's values at one moment.");
    // The shared members come first; only what a Sample has beyond a Delta is added after this.
    defineViewMembers<SampleView>(sample);
    sample.def_property_readonly("monotonic", [](const std::shared_ptr<SampleView> &v) { return v->monotonic(); },
                                 "Seconds on the monotonic clock when the sample was taken.")
        .def("__sub__", [](const std::shared_ptr<SampleView> &later, const std::shared_ptr<SampleView> &earlier) {
            // Python calls this on the left operand, so later - earlier arrives with the later
            // sample first and is swapped for deltaOf.
            return deltaOf(earlier, later);
        }, py::arg("earlier"), "later - earlier: the Delta over the interval between them.");

    py::class_<DeltaView, std::shared_ptr<DeltaView>> delta(m, "Delta",
        "Every channel's change and rate (counters) or current reading (levels) over an interval.");
    defineViewMembers<DeltaView>(delta);
    delta.def_property_readonly("interval", [](const std::shared_ptr<DeltaView> &v) { return v->interval(); },
                                "Seconds between the two samples, on the monotonic clock.");

    py::class_<SubscriptionData, Subscription>(m, "Subscription",
                                               "Channels registered with the reporting hub. Made by korvane.subscribe().")
        .def("sample", [](const Subscription &s) {
            // Declared outside the block so that the sample outlives it. The view is made only
            // after the block has ended and the GIL is held again.
            Sample taken;
            {
                py::gil_scoped_release nogil;
                taken = s->sample();
            }
            return std::make_shared<SampleView>(std::move(taken));
        }, "Samples every subscribed channel (the GIL is released meanwhile).")
        .def_property_readonly("channels", &SubscriptionData::channels)
        .def_property_readonly("closed", &SubscriptionData::closed)
        .def("close", &SubscriptionData::close, "Gives up the hub connection now; samples taken stay readable.")
        .def("__enter__", [](const Subscription &s) { return s; })
        .def("__exit__", [](const Subscription &s, py::args) { s->close(); return false; })
        .def("__repr__", [](const Subscription &s) {
            return "<korvane.Subscription of " + std::to_string(s->channels().size()) + " channels" +
                   (s->closed() ? ", closed>" : ">");
        });

    m.def(
        "channels",
        [](py::object group, py::object subgroup, py::object categories, py::object format, py::object unit) {
            // A filter left unset does not restrict the result, so each argument that is None
            // simply leaves its field empty.
            Filters f;
            if (!group.is_none()) f.group = py::str(group).cast<std::string>();
            // Asked for by name, the process table stays published for the channels found.
            if (f.group == readings::ProcessGroupName) ProcessTableUse::pin();
            if (!subgroup.is_none()) f.subgroup = py::str(subgroup).cast<std::string>();
            if (!categories.is_none()) f.categories = categoryMask(categories);
            if (!format.is_none()) f.format = formatOf(format);
            if (!unit.is_none()) {
                // An integer is compared as a unit word and anything else as a label, so unit=5
                // and unit="5" are different requests.
                if (py::isinstance<py::int_>(unit)) {
                    f.unit = unit.cast<uint64_t>();
                } else {
                    f.unitLabel = py::str(unit).cast<std::string>();
                    // Checked before discovery starts, so a mistyped label raises an error instead
                    // of giving an empty list that looks like a real answer.
                    if (!readings::isUnitLabel(*f.unitLabel))
                        throwStatus("channels", KorvaneStatusBadArgument,
                                    std::string("unit ") + readings::unitFilterRule());
                }
            }
            std::vector<Channel> found;
            {
                // By now the filters hold only C++ values, so discovery can run without the GIL.
                // If it throws, leaving this block takes the GIL back before the failure is
                // translated.
                py::gil_scoped_release nogil;
                found = discover(f);
            }
            return found;
        },
        py::arg("group") = py::none(), py::arg("subgroup") = py::none(), py::arg("categories") = py::none(),
        py::arg("format") = py::none(), py::arg("unit") = py::none(),
        R"DOC(The channels that every given filter keeps.

group, subgroup: names ('CPU', 'Time'). categories: a mask or names
('cpu,memory' or ['network']). format: 'simple', 'state', 'histogram',
'array' (or its number). unit: a unit label as 'korvane list' shows it ('B',
'ms', '-' for none or a plain number) or a unit word; another label is an
ArgumentError.)DOC");

    m.def(
        "subscribe",
        [](const py::object &channels) {
            // Walks Python objects, so it has to finish before the GIL is released below.
            std::vector<Channel> list = channelsOf(channels);
            Subscription s;
            {
                py::gil_scoped_release nogil;
                s = std::make_shared<SubscriptionData>(list);
            }
            return s;
        },
        py::arg("channels"), "Registers the channels with the hub; sample() then reads them all at once.");

    defineProcesses(m);

    // A recording read back: an iterator of Samples (one pass), with their deltas and rows.
    struct History {
        // The one reader behind this object. Iteration, deltas() and to_rows() all advance it, so
        // each continues where the last one stopped.
        std::shared_ptr<HistoryData> data;
        size_t warned = 0;
    };
    py::class_<History, std::shared_ptr<History>>(m, "History",
        "Recorded samples in time order, made by korvane.history(): iterate for Samples (one pass).")
        .def("__iter__", [](const std::shared_ptr<History> &h) { return h; })
        .def("__next__", [](const std::shared_ptr<History> &h) {
            auto s = nextOf(h->data, h->warned);
            // Signals the end in the way the iterator protocol expects; a null view must not reach
            // Python as None, or a for loop would not end.
            if (!s) throw py::stop_iteration();
            return s;
        })
        .def("deltas", [](const std::shared_ptr<History> &h) {
            py::list out;
            std::shared_ptr<SampleView> previous;
            while (auto s = nextOf(h->data, h->warned)) {
                // The first sample has nothing before it, so 4 remaining samples give 3 deltas,
                // and a single one gives an empty list.
                if (previous) out.append(deltaOf(previous, s));
                previous = std::move(s);
            }
            return out;
        }, "The Delta of every interval between two recorded samples (the rest of the span).")
        .def("to_rows", [](const std::shared_ptr<History> &h) {
            py::list rows;
            std::shared_ptr<SampleView> previous;
            while (auto s = nextOf(h->data, h->warned)) {
                // The rows come from the delta of two neighbouring samples and not from the
                // samples themselves. Each delta is dropped once its rows are copied, so only the
                // rows build up over a long span.
                if (previous)
                    for (py::handle row : viewRows(deltaOf(previous, s))) rows.append(row);
                previous = std::move(s);
            }
            return rows;
        }, "Plain rows of every interval's channels (the rest of the span): pandas.DataFrame(h.to_rows()).")
        .def_property_readonly("problems", [](const std::shared_ptr<History> &h) { return h->data->problems(); },
                               "What was found damaged so far: one line per file, with its offset.")
        .def_property_readonly("dir", [](const std::shared_ptr<History> &h) { return h->data->options().dir; });

    m.def(
        "history",
        [](const py::object &start, const py::object &end, const py::object &dir, const py::object &group,
           const py::object &subgroup, const py::object &every) {
            HistoryOptions options;
            options.dir = dir.is_none() ? korvane::store::defaultRecordingDir() : py::str(dir).cast<std::string>();
            options.from = wallNanosOf(start, "start");
            options.to = wallNanosOf(end, "end");
            if (!group.is_none()) options.group = py::str(group).cast<std::string>();
            if (!subgroup.is_none()) options.subgroup = py::str(subgroup).cast<std::string>();
            // Left out, the step stays 0 and each recorded sample is returned.
            if (!every.is_none()) {
                // A timedelta is recognised by its total_seconds method; other values must convert
                // to a float.
                const double seconds = py::hasattr(every, "total_seconds") ? every.attr("total_seconds")().cast<double>()
                                                                           : every.cast<double>();
                // Written as a negated range so that NaN, which fails both comparisons, is refused
                // too. The upper limit is 31622400 s, about 3.2e16 ns, which fits the 64-bit
                // conversion below.
                if (!(seconds >= 0 && seconds <= 86400 * 366))
                    throwStatus("history", KorvaneStatusBadArgument, "every takes seconds (or a timedelta) of up to a year");
                // Seconds become whole nanoseconds, with a smaller fraction cut off: 0.5 gives
                // 500000000.
                options.everyNanos = int64_t(seconds * 1e9);
            }
            auto h = std::make_shared<History>();
            {
                // The recording is opened here, without the GIL, so a failure to open it is raised
                // by history() and not by the first step of the iteration. The options are moved
                // in and must not be used afterwards.
                py::gil_scoped_release nogil;
                h->data = std::make_shared<HistoryData>(std::move(options));
            }
            return h;
        },
        py::arg("start") = py::none(), py::arg("end") = py::none(), py::arg("dir") = py::none(),
        py::arg("group") = py::none(), py::arg("subgroup") = py::none(), py::arg("every") = py::none(),
        R"DOC(Samples recorded by 'korvane record', read back in time order.

start, end: seconds since the epoch or datetimes (None: the first, the last).
dir: the recording's directory (default as korvane record's). group,
subgroup: only those channels. every: one sample per step of that many
seconds (or a timedelta), read from the coarsest tier that has it. The
Samples behave as live ones: later - earlier is a Delta. Damage found in a
file is a RuntimeWarning and in History.problems.)DOC");

    m.def("delta", [](const std::shared_ptr<SampleView> &earlier, const std::shared_ptr<SampleView> &later) {
        // Takes the samples in time order, the reverse of the subtraction: delta(a, b) gives the
        // same as b - a.
        return deltaOf(earlier, later);
    }, py::arg("earlier"), py::arg("later"), "later - earlier.");

    // The three hooks bind the runtime's functions directly. Their leading underscore keeps them
    // out of a star import of the module.
    m.def("_live_objects", &VylRuntimeGetLiveAllocationCount,
          "Test hook: the runtime's count of live allocations (every value the library made and holds).");
    m.def("_fail_allocation", &VylRuntimeSetAllocationFailure, py::arg("n"),
          "Test hook: the nth runtime allocation from now fails (0 cancels).");
    m.def("_allocation_failure_fired", &VylRuntimeAllocationFailureFired,
          "Test hook: whether the failure _fail_allocation armed has happened.");
}
