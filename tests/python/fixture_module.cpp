// korvane_fixture: a test-only module that publishes fixture drivers through the provider side
// of the registry, so the Python tests can read states, histograms and arrays with known values.
// It is built for the tests and never installed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qel/Qel.h"
#include "qel/QelWire.h"
#include "qel/QelHost.h"
#include "qel/QelProviderTestControls.h"
#include "vyl/Vyl.h"

namespace py = pybind11;

namespace {

using Text = vyl::Ref<VylStringRef>;

// The string goes through c_str(), so it ends at the first zero byte. The returned Text owns it
// and must outlive any use of its get() pointer.
Text text(const std::string &t) { return Text(VylStringCreateWithCString(nullptr, t.c_str(), kVylStringEncodingUTF8)); }
// Stores a signed 64-bit value. Unsigned callers cast first and keep their bits:
// 0x8000000000000000 goes in as INT64_MIN.
vyl::Ref<VylNumberRef> number(int64_t v) { return vyl::Ref<VylNumberRef>(VylNumberCreate(nullptr, kVylNumberSInt64Type, &v)); }

// Turns a failed status into a C++ exception, which pybind11 raises in Python as RuntimeError with
// the decimal status in its message.
void check(QelReturn status, const char *what) {
    if (status != kQelReturnSuccess) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
}

// A legend group from {"group", "subgroup", "unit", "level", "config", "channels": [(id, type, name)],
// "state_names": [(state ID, full name)]}.
vyl::Ref<VylDictionaryRef> legendGroup(const py::dict &spec) {
    vyl::Ref<VylMutableArrayRef> list(VylArrayCreateMutable(nullptr, 0));
    // "channels" is required: a spec without it raises KeyError here, before anything is built.
    for (py::handle item : spec["channels"]) {
        // The cast wants exactly three items in this order. The type is read as unsigned, so a
        // negative one is refused.
        auto [id, type, name] = item.cast<std::tuple<int64_t, uint64_t, std::string>>();
        vyl::Ref<VylNumberRef> i = number(id), t = number(int64_t(type));
        Text n = text(name);
        // These pointers are borrowed from i, t and n, which therefore have to stay alive until
        // the array is created. Readers find the fields by position: ID, type, name.
        const void *items[] = {i.get(), t.get(), n.get()};
        vyl::Ref<VylArrayRef> channel(VylArrayCreate(nullptr, items, 3));
        VylArrayAppendValue(list.get(), channel.get());
    }
    vyl::Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    // None counts the same as a missing unit: the key is left out.
    if (spec.contains("unit") && !spec["unit"].is_none()) {
        vyl::Ref<VylNumberRef> unit = number(int64_t(spec["unit"].cast<uint64_t>()));
        VylDictionarySetValue(info.get(), VYLSTR(kQelLegendChannelUnitKey), unit.get());
    }
    // A false "level" leaves the key out, just as a missing one does.
    if (spec.contains("level") && spec["level"].cast<bool>())
        VylDictionarySetValue(info.get(), VYLSTR(kQelLegendChannelKindKey), VYLSTR("Level"));
    if (spec.contains("config")) {
        // Python bytes convert with their zero bytes kept, and the length is passed on explicitly,
        // so a binary config is not cut short as it would be by text().
        const std::string bytes = spec["config"].cast<std::string>();
        vyl::Ref<VylDataRef> config(
            VylDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), VylIndex(bytes.size())));
        VylDictionarySetValue(info.get(), VYLSTR(kQelLegendChannelConfigKey), config.get());
    }
    if (spec.contains("state_names")) {
        // An array of [ID, name] pairs rather than a dictionary, so the order given and any
        // duplicate IDs survive. An empty list still sets the key, to an empty array.
        vyl::Ref<VylMutableArrayRef> names(VylArrayCreateMutable(nullptr, 0));
        for (py::handle item : spec["state_names"]) {
            auto [id, name] = item.cast<std::tuple<int64_t, std::string>>();
            vyl::Ref<VylNumberRef> i = number(id);
            Text n = text(name);
            const void *items[] = {i.get(), n.get()};
            vyl::Ref<VylArrayRef> pair(VylArrayCreate(nullptr, items, 2));
            VylArrayAppendValue(names.get(), pair.get());
        }
        VylDictionarySetValue(info.get(), VYLSTR(kQelLegendStateNamesKey), names.get());
    }
    vyl::Ref<VylMutableDictionaryRef> group(VylDictionaryCreateMutable(nullptr, 0));
    Text groupName = text(spec["group"].cast<std::string>());
    VylDictionarySetValue(group.get(), VYLSTR(kQelLegendGroupNameKey), groupName.get());
    if (spec.contains("subgroup")) {
        Text sub = text(spec["subgroup"].cast<std::string>());
        VylDictionarySetValue(group.get(), VYLSTR(kQelLegendSubGroupNameKey), sub.get());
    }
    // Set even when info is empty, so a group without unit, level, config or state names still
    // carries a channel info dictionary.
    VylDictionarySetValue(group.get(), VYLSTR(kQelLegendChannelInfoKey), info.get());
    VylDictionarySetValue(group.get(), VYLSTR(kQelLegendChannelsKey), list.get());
    // release() gives up the mutable Ref's hold and the new Ref takes it over, so the reference is
    // neither leaked nor dropped twice.
    return vyl::Ref<VylDictionaryRef>(group.release());
}

}  // namespace

// The functions act on one registry shared by the whole process, so a test starts with reset,
// publishes its drivers, then sets their values. What one test leaves behind is seen by the next.
PYBIND11_MODULE(korvane_fixture, m) {
    m.doc() = "Test-only: fixture drivers published in the in-process registry.";
    // The same value that set() uses for words not given, so tests can compare against it by name.
    m.attr("NO_VALUE") = py::int_(INT64_MIN);

    m.def("reset", [] {
        // The reset ends open connections and removes the hub too, without putting it back, so the
        // hub has to be installed again.
        QelProviderResetRegistry();
        check(QelProviderInstallHub(), "installing the hub");
    }, "A registry with only the hub.");
    m.def("restore_host", [] {
        QelProviderResetRegistry();
        check(QelProviderInstallHub(), "installing the hub");
        check(QelProviderInstallHostDrivers(nullptr), "installing the host drivers");
    }, "The hub and the host's drivers, as on first use.");
    m.def("install_root", [](const std::string &root) {
        QelProviderResetRegistry();
        check(QelProviderInstallHub(), "installing the hub");
        check(QelProviderInstallHostDrivers(root.c_str()), "installing the host drivers");
    }, py::arg("root"), "The hub and the host drivers reading the fixture tree below root as the host.");
    // Connections already open keep working afterwards; new lookups and opens of the hub fail.
    m.def("remove_hub", &QelProviderRemoveHub);
    m.def("has_entry", [](const std::string &name) {
        vyl::Ref<VylMutableDictionaryRef> matching(VylDictionaryCreateMutable(nullptr, 0));
        Text n = text(name);
        VylDictionarySetValue(matching.get(), kQelNameMatchKey, n.get());
        // The lookup takes over the dictionary's reference, hence release() instead of get().
        const QelServiceRef found = QelServiceGetMatchingService(kQelMainPortDefault, matching.release());
        // A found entry comes back with a reference of its own. After this release the handle is
        // just compared with 0, not used.
        if (found != 0) QelObjectRelease(found);
        return found != 0;
    }, py::arg("name"), "Whether the registry has an entry of that name.");
    // A status of 0 lifts the fault again. Selector 0 is open, 2 configure and 3 update.
    m.def("fail_selector", [](uint32_t selector, int32_t status) { QelProviderHubFailSelector(selector, status); });
    m.def(
        "publish",
        [](const std::string &name, uint64_t driverID, const py::list &groups) {
            vyl::Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, 0));
            for (py::handle g : groups) {
                // A malformed spec throws here, before the publish call, so no half-built driver
                // reaches the registry.
                vyl::Ref<VylDictionaryRef> group = legendGroup(g.cast<py::dict>());
                VylArrayAppendValue(legend.get(), group.get());
            }
            // Keys and values pair up by index, and the count given to VylDictionaryCreate must
            // match both arrays.
            const void *keys[] = {VYLSTR(kQelLegendPublicKey), VYLSTR(kQelLegendKey)};
            const void *values[] = {kVylBooleanTrue, legend.get()};
            vyl::Ref<VylDictionaryRef> properties(VylDictionaryCreate(nullptr, keys, values, 2));
            check(QelProviderPublishEntry(name.c_str(), driverID, nullptr, properties.get(), nullptr), "publishing");
        },
        py::arg("name"), py::arg("driver_id"), py::arg("groups"));
    // Python takes the stamp last so that it can default to 0, while QelProviderSetElement wants
    // it before the words. An index past the channel's element count is accepted but does not show
    // up in the buffer.
    m.def(
        "set",
        [](uint64_t driver, uint64_t channel, uint32_t index, int64_t w0, int64_t w1, int64_t w2, int64_t w3,
           uint64_t stamp) { check(QelProviderSetElement(driver, channel, index, stamp, w0, w1, w2, w3), "setting"); },
        py::arg("driver"), py::arg("channel"), py::arg("index"), py::arg("w0"), py::arg("w1") = INT64_MIN,
        py::arg("w2") = INT64_MIN, py::arg("w3") = INT64_MIN, py::arg("stamp") = 0);
    // A driver whose device went away: the hub leaves its channels out of the buffer until back().
    m.def("gone", [](uint64_t driver) {
        // Returning false from the fill is what drops the run. The registered fill also takes the
        // place of values stored with set(), which serve again after back().
        check(QelProviderRegisterDriver(driver, nullptr, [](void *, uint64_t, uint64_t, uint8_t *, uint32_t) { return false; },
                                        nullptr),
              "registering");
    });
    // A driver whose every update takes `ms` milliseconds and reports 42 in each element's first word.
    m.def("slow", [](uint64_t driver, int ms) {
        // Static because a lambda used as a plain function pointer cannot capture, and because the
        // fill runs after this call has returned. The delay is shared: slow(a, 10) followed by
        // slow(b, 50) makes both drivers take 50 ms.
        static int delay = 0;
        delay = ms;
        check(QelProviderRegisterDriver(
                  driver, nullptr,
                  [](void *, uint64_t, uint64_t, uint8_t *elements, uint32_t count) {
                      // The fill runs for each subscribed channel, so two channels of this driver
                      // at 50 ms hold one update for about 100 ms.
                      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                      const int64_t value = 42;
                      // Elements are 64 bytes apart and the first value word sits at byte 32,
                      // after the three header words and the stamp. Element 1 is thus written at
                      // 64 + 32 = 96.
                      for (uint32_t i = 0; i < count; ++i) std::memcpy(elements + 64 * i + 32, &value, 8);
                      return true;
                  },
                  nullptr),
              "registering");
    });
    // Raises when the driver has no registered functions, for instance on a second back() in a
    // row.
    m.def("back", [](uint64_t driver) { check(QelProviderUnregisterDriver(driver), "unregistering"); });
}
