// The legend builder and the small helpers every driver shares.
#include <atomic>
#include <chrono>
#include <cstring>

#include "linux/host_driver.h"
#include "linux/text.h"

namespace qel_linux {

uint64_t tagID(std::string_view text) {
    uint64_t id = 0;
    for (size_t i = 0; i < text.size() && i < 8; ++i) id |= uint64_t(uint8_t(text[i])) << (56 - 8 * i);
    return id;
}

uint64_t digestAdd(uint64_t digest, std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (char c : text) h = (h ^ uint8_t(c)) * 1099511628211ull;
    return digestAdd(digestAdd(digest, h), text.size());
}

namespace {
std::atomic<int64_t> rescanInterval{2'000'000'000};
}  // namespace

void setRescanInterval(int64_t nanoseconds) { rescanInterval.store(nanoseconds, std::memory_order_relaxed); }

int64_t monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool rescanDue(int64_t &lastScan) {
    const int64_t now = monotonicNanos();
    if (now - lastScan < rescanInterval.load(std::memory_order_relaxed)) return false;
    lastScan = now;
    return true;
}

void Legend::group(std::string_view group, std::string_view subgroup, uint64_t unit, Kind kind,
                   std::vector<uint8_t> config) {
    groups_.push_back({std::string(group), std::string(subgroup), unit, kind, std::move(config), {}, {}});
}

void Legend::stateNames(std::vector<std::pair<uint64_t, std::string>> names) {
    if (groups_.empty()) groups_.push_back({"", "", uint64_t(NoValue), Kind::Counter, {}, {}, {}});
    groups_.back().stateNames = std::move(names);
}

void Legend::channel(uint64_t id, uint64_t type, std::string name) {
    if (groups_.empty()) groups_.push_back({"", "", uint64_t(NoValue), Kind::Counter, {}, {}, {}});
    groups_.back().channels.push_back({id, type, std::move(name)});
}

bool Legend::empty() const {
    for (const Group &g : groups_)
        if (!g.channels.empty()) return false;
    return true;
}

namespace {

using Held = vyl::Ref<VylTypeRef>;

template <class T>
T as(const Held &held) {
    return static_cast<T>(const_cast<void *>(held.get()));
}

bool setNumber(VylMutableDictionaryRef dictionary, VylStringRef key, uint64_t value) {
    const int64_t v = int64_t(value);
    Held number(VylNumberCreate(nullptr, kVylNumberSInt64Type, &v));
    return number.get() && VylDictionarySetValue(dictionary, key, number.get());
}

// Names in a legend are the kernel's bytes made text (nameText): one name that is not UTF-8 then
// keeps its channels, shown escaped, instead of failing its driver's whole legend.
Held nameString(const std::string &name) {
    const std::string text = nameText(name);
    return Held(VylStringCreateWithBytes(nullptr, text.data(), VylIndex(text.size()),
                                         kVylStringEncodingUTF8));
}

bool setString(VylMutableDictionaryRef dictionary, VylStringRef key, const std::string &text) {
    Held value = nameString(text);
    return value.get() && VylDictionarySetValue(dictionary, key, value.get());
}

bool appendNumber(VylMutableArrayRef array, uint64_t value) {
    const int64_t v = int64_t(value);
    Held number(VylNumberCreate(nullptr, kVylNumberSInt64Type, &v));
    return number.get() && VylArrayAppendValue(array, number.get());
}

bool appendString(VylMutableArrayRef array, const std::string &text) {
    Held value = nameString(text);
    return value.get() && VylArrayAppendValue(array, value.get());
}

// [[state ID, full name], ...]
bool setStateNames(VylMutableDictionaryRef info, const std::vector<std::pair<uint64_t, std::string>> &names) {
    Held list(VylArrayCreateMutable(nullptr, VylIndex(names.size())));
    if (!list.get()) return false;
    for (const auto &[id, name] : names) {
        Held pair(VylArrayCreateMutable(nullptr, 2));
        if (!pair.get() || !appendNumber(as<VylMutableArrayRef>(pair), id) ||
            !appendString(as<VylMutableArrayRef>(pair), name) ||
            !VylArrayAppendValue(as<VylMutableArrayRef>(list), pair.get()))
            return false;
    }
    return VylDictionarySetValue(info, VYLSTR(kQelLegendStateNamesKey), list.get());
}

}  // namespace

VylArrayRef Legend::create() const {
    Held legend(VylArrayCreateMutable(nullptr, VylIndex(groups_.size())));
    if (!legend.get()) return nullptr;
    for (const Group &g : groups_) {
        if (g.channels.empty()) continue;
        Held group(VylDictionaryCreateMutable(nullptr, 4));
        Held channels(VylArrayCreateMutable(nullptr, VylIndex(g.channels.size())));
        if (!group.get() || !channels.get()) return nullptr;
        auto dict = as<VylMutableDictionaryRef>(group);
        if (!g.group.empty() && !setString(dict, VYLSTR("KorvaneGroupName"), g.group)) return nullptr;
        if (!g.subgroup.empty() && !setString(dict, VYLSTR("KorvaneSubGroupName"), g.subgroup)) return nullptr;
        if (g.unit != uint64_t(NoValue) || !g.config.empty() || g.kind == Kind::Level || !g.stateNames.empty()) {
            Held info(VylDictionaryCreateMutable(nullptr, 4));
            if (!info.get()) return nullptr;
            auto infoDict = as<VylMutableDictionaryRef>(info);
            if (g.unit != uint64_t(NoValue) && !setNumber(infoDict, VYLSTR("KorvaneChannelUnit"), g.unit))
                return nullptr;
            if (g.kind == Kind::Level &&
                !VylDictionarySetValue(infoDict, VYLSTR(kQelLegendChannelKindKey), VYLSTR(kQelLegendChannelKindLevel)))
                return nullptr;
            if (!g.config.empty()) {
                Held config(VylDataCreate(nullptr, g.config.data(), VylIndex(g.config.size())));
                if (!config.get() || !VylDictionarySetValue(infoDict, VYLSTR("KorvaneChannelConfig"), config.get()))
                    return nullptr;
            }
            if (!g.stateNames.empty() && !setStateNames(infoDict, g.stateNames)) return nullptr;
            if (!VylDictionarySetValue(dict, VYLSTR("KorvaneChannelInfo"), info.get())) return nullptr;
        }
        for (const Channel &c : g.channels) {
            Held entry(VylArrayCreateMutable(nullptr, 3));
            if (!entry.get()) return nullptr;
            auto entryArray = as<VylMutableArrayRef>(entry);
            if (!appendNumber(entryArray, c.id) || !appendNumber(entryArray, c.type)) return nullptr;
            if (!c.name.empty() && !appendString(entryArray, c.name)) return nullptr;
            if (!VylArrayAppendValue(as<VylMutableArrayRef>(channels), entry.get())) return nullptr;
        }
        if (!VylDictionarySetValue(dict, VYLSTR("KorvaneChannels"), channels.get()) ||
            !VylArrayAppendValue(as<VylMutableArrayRef>(legend), group.get()))
            return nullptr;
    }
    return static_cast<VylArrayRef>(legend.release());
}

}  // namespace qel_linux
