// The legend builder and the small helpers every driver shares.
#include <atomic>
#include <chrono>
#include <cstring>

#include "linux/host_driver.h"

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
    groups_.push_back({std::string(group), std::string(subgroup), unit, kind, std::move(config), {}});
}

void Legend::channel(uint64_t id, uint64_t type, std::string name) {
    if (groups_.empty()) groups_.push_back({"", "", uint64_t(NoValue), Kind::Counter, {}, {}});
    groups_.back().channels.push_back({id, type, std::move(name)});
}

bool Legend::empty() const {
    for (const Group &g : groups_)
        if (!g.channels.empty()) return false;
    return true;
}

namespace {

template <class T>
T as(const vyl::Ref<VylTypeRef> &held) {
    return static_cast<T>(const_cast<void *>(held.get()));
}

bool setNumber(VylMutableDictionaryRef dictionary, VylStringRef key, uint64_t value) {
    const int64_t v = int64_t(value);
    vyl::Ref<VylTypeRef> number(VylNumberCreate(nullptr, kVylNumberSInt64Type, &v));
    return number.get() && VylDictionarySetValue(dictionary, key, number.get());
}

bool setString(VylMutableDictionaryRef dictionary, VylStringRef key, const std::string &text) {
    vyl::Ref<VylTypeRef> value(VylStringCreateWithCString(nullptr, text.c_str(), kVylStringEncodingUTF8));
    return value.get() && VylDictionarySetValue(dictionary, key, value.get());
}

bool appendNumber(VylMutableArrayRef array, uint64_t value) {
    const int64_t v = int64_t(value);
    vyl::Ref<VylTypeRef> number(VylNumberCreate(nullptr, kVylNumberSInt64Type, &v));
    return number.get() && VylArrayAppendValue(array, number.get());
}

}  // namespace

VylArrayRef Legend::create() const {
    vyl::Ref<VylTypeRef> legend(VylArrayCreateMutable(nullptr, VylIndex(groups_.size())));
    if (!legend.get()) return nullptr;
    for (const Group &g : groups_) {
        if (g.channels.empty()) continue;
        vyl::Ref<VylTypeRef> group(VylDictionaryCreateMutable(nullptr, 4));
        vyl::Ref<VylTypeRef> channels(VylArrayCreateMutable(nullptr, VylIndex(g.channels.size())));
        if (!group.get() || !channels.get()) return nullptr;
        auto dict = as<VylMutableDictionaryRef>(group);
        if (!g.group.empty() && !setString(dict, VYLSTR("KorvaneGroupName"), g.group)) return nullptr;
        if (!g.subgroup.empty() && !setString(dict, VYLSTR("KorvaneSubGroupName"), g.subgroup)) return nullptr;
        if (g.unit != uint64_t(NoValue) || !g.config.empty() || g.kind == Kind::Level) {
            vyl::Ref<VylTypeRef> info(VylDictionaryCreateMutable(nullptr, 3));
            if (!info.get()) return nullptr;
            auto infoDict = as<VylMutableDictionaryRef>(info);
            if (g.unit != uint64_t(NoValue) && !setNumber(infoDict, VYLSTR("KorvaneChannelUnit"), g.unit))
                return nullptr;
            if (g.kind == Kind::Level &&
                !VylDictionarySetValue(infoDict, VYLSTR(kQelLegendChannelKindKey), VYLSTR(kQelLegendChannelKindLevel)))
                return nullptr;
            if (!g.config.empty()) {
                vyl::Ref<VylTypeRef> config(VylDataCreate(nullptr, g.config.data(), VylIndex(g.config.size())));
                if (!config.get() || !VylDictionarySetValue(infoDict, VYLSTR("KorvaneChannelConfig"), config.get()))
                    return nullptr;
            }
            if (!VylDictionarySetValue(dict, VYLSTR("KorvaneChannelInfo"), info.get())) return nullptr;
        }
        for (const Channel &c : g.channels) {
            vyl::Ref<VylTypeRef> entry(VylArrayCreateMutable(nullptr, 3));
            if (!entry.get()) return nullptr;
            auto entryArray = as<VylMutableArrayRef>(entry);
            if (!appendNumber(entryArray, c.id) || !appendNumber(entryArray, c.type)) return nullptr;
            if (!c.name.empty()) {
                vyl::Ref<VylTypeRef> name(VylStringCreateWithCString(nullptr, c.name.c_str(), kVylStringEncodingUTF8));
                if (!name.get() || !VylArrayAppendValue(entryArray, name.get())) return nullptr;
            }
            if (!VylArrayAppendValue(as<VylMutableArrayRef>(channels), entry.get())) return nullptr;
        }
        if (!VylDictionarySetValue(dict, VYLSTR("KorvaneChannels"), channels.get()) ||
            !VylArrayAppendValue(as<VylMutableArrayRef>(legend), group.get()))
            return nullptr;
    }
    return static_cast<VylArrayRef>(legend.release());
}

}  // namespace qel_linux
