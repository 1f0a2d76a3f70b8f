// The legend builder: a driver's channels in groups that share a unit and a kind, made into the
// array it publishes as "KorvaneLegend". Header-only and on the runtime's C interface alone, so
// that the hub's own driver, the host drivers (their own library on top of libqel) and test
// fixtures all build their legends with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/QelWire.h"
#include "vyl/Vyl.h"

namespace qel {

// Whether a group's channels count (their deltas are rates) or read a level.
enum class LegendKind : uint8_t { Counter, Level };

// Makes the runtime string of a group, channel or state name (a new reference), or null when it
// cannot be made.
using LegendName = VylStringRef (*)(std::string_view name);

// Names taken as UTF-8 text: a name that is not fails the legend.
inline VylStringRef legendNameUTF8(std::string_view name) {
    return VylStringCreateWithBytes(nullptr, name.data(), VylIndex(name.size()), kVylStringEncodingUTF8);
}

class Legend {
public:
    // A group without a unit leaves "KorvaneChannelUnit" out.
    static constexpr uint64_t NoUnit = uint64_t(kQelNoValue);

    explicit Legend(LegendName name = legendNameUTF8) : name_(name) {}

    // Opens a group; `config` becomes its "KorvaneChannelConfig" (histogram bucket records) when
    // not empty.
    void group(std::string_view group, std::string_view subgroup, uint64_t unit,
               LegendKind kind = LegendKind::Counter, std::vector<uint8_t> config = {}) {
        groups_.push_back({std::string(group), std::string(subgroup), unit, kind, std::move(config), {}, {}, {}, {}});
    }
    // A channel of the current group; an empty name is left out of its entry.
    void channel(uint64_t id, uint64_t type, std::string name) {
        current().channels.push_back({id, type, std::move(name)});
    }
    // The full names of the current group's states, by state ID ("KorvaneStateNames").
    void stateNames(std::vector<std::pair<uint64_t, std::string>> names) { current().stateNames = std::move(names); }
    // Texts of the current group's channels ("KorvaneChannelTexts"): `names` names them, each
    // row holds a channel ID and one text per name. Rows are published in channel ID order.
    void channelTexts(std::vector<std::string> names, std::vector<std::pair<uint64_t, std::vector<std::string>>> rows) {
        Group &g = current();
        g.textNames = std::move(names);
        g.texts = std::move(rows);
        std::sort(g.texts.begin(), g.texts.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    bool empty() const {
        for (const Group &g : groups_)
            if (!g.channels.empty()) return false;
        return true;
    }

    // The legend as a runtime array (the caller releases it), or null when it cannot be made.
    // Groups without channels are left out.
    VylArrayRef create() const {
        vyl::Ref<VylMutableArrayRef> legend(VylArrayCreateMutable(nullptr, VylIndex(groups_.size())));
        if (!legend) return nullptr;
        for (const Group &g : groups_) {
            if (g.channels.empty()) continue;
            vyl::Ref<VylMutableDictionaryRef> group = makeGroup(g);
            if (!group || !VylArrayAppendValue(legend.get(), group.get())) return nullptr;
        }
        return legend.release();
    }

    // What a driver publishes: {"KorvaneLegendPublic": true, "KorvaneLegend": legend}, or null.
    static VylDictionaryRef properties(VylArrayRef legend) {
        const void *keys[] = {VYLSTR(kQelLegendPublicKey), VYLSTR(kQelLegendKey)};
        const void *values[] = {kVylBooleanTrue, legend};
        return VylDictionaryCreate(nullptr, keys, values, 2);
    }

private:
    struct Channel {
        uint64_t id, type;
        std::string name;
    };
    struct Group {
        std::string group, subgroup;
        uint64_t unit;
        LegendKind kind;
        std::vector<uint8_t> config;
        std::vector<Channel> channels;
        std::vector<std::pair<uint64_t, std::string>> stateNames;
        std::vector<std::string> textNames;
        std::vector<std::pair<uint64_t, std::vector<std::string>>> texts;
    };

    // Channels and state names given before any group go to a group without names or unit.
    Group &current() {
        if (groups_.empty()) groups_.push_back({"", "", NoUnit, LegendKind::Counter, {}, {}, {}, {}, {}});
        return groups_.back();
    }

    static vyl::Ref<VylNumberRef> number(uint64_t value) {
        const int64_t v = int64_t(value);
        return vyl::Ref<VylNumberRef>(VylNumberCreate(nullptr, kVylNumberSInt64Type, &v));
    }
    static bool set(VylMutableDictionaryRef dictionary, VylStringRef key, VylTypeRef value) {
        return value && VylDictionarySetValue(dictionary, key, value);
    }
    static bool append(VylMutableArrayRef array, VylTypeRef value) {
        return value && VylArrayAppendValue(array, value);
    }
    bool setName(VylMutableDictionaryRef dictionary, VylStringRef key, const std::string &name) const {
        vyl::Ref<VylStringRef> text(name_(name));
        return set(dictionary, key, text.get());
    }
    bool appendName(VylMutableArrayRef array, const std::string &name) const {
        vyl::Ref<VylStringRef> text(name_(name));
        return append(array, text.get());
    }

    // [[state ID, full name], ...]
    vyl::Ref<VylMutableArrayRef> makeStateNames(const Group &g) const {
        vyl::Ref<VylMutableArrayRef> list(VylArrayCreateMutable(nullptr, VylIndex(g.stateNames.size())));
        if (!list) return list;
        for (const auto &[id, name] : g.stateNames) {
            vyl::Ref<VylMutableArrayRef> pair(VylArrayCreateMutable(nullptr, 2));
            if (!pair || !append(pair.get(), number(id).get()) || !appendName(pair.get(), name) ||
                !append(list.get(), pair.get()))
                return {};
        }
        return list;
    }

    // ["name", ...] and [[channel ID, text, ...], ...]
    bool setTexts(VylMutableDictionaryRef info, const Group &g) const {
        vyl::Ref<VylMutableArrayRef> names(VylArrayCreateMutable(nullptr, VylIndex(g.textNames.size())));
        vyl::Ref<VylMutableArrayRef> rows(VylArrayCreateMutable(nullptr, VylIndex(g.texts.size())));
        if (!names || !rows) return false;
        for (const std::string &name : g.textNames)
            if (!appendName(names.get(), name)) return false;
        for (const auto &[id, texts] : g.texts) {
            vyl::Ref<VylMutableArrayRef> row(VylArrayCreateMutable(nullptr, VylIndex(texts.size() + 1)));
            if (!row || !append(row.get(), number(id).get())) return false;
            for (const std::string &text : texts)
                if (!appendName(row.get(), text)) return false;
            if (!append(rows.get(), row.get())) return false;
        }
        return set(info, VYLSTR(kQelLegendChannelTextNamesKey), names.get()) &&
               set(info, VYLSTR(kQelLegendChannelTextsKey), rows.get());
    }

    // "KorvaneChannelInfo": the unit, the kind of a level, the bucket records, the state names,
    // the channels' texts.
    vyl::Ref<VylMutableDictionaryRef> makeInfo(const Group &g) const {
        vyl::Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 4));
        if (!info) return info;
        if (g.unit != NoUnit && !set(info.get(), VYLSTR(kQelLegendChannelUnitKey), number(g.unit).get())) return {};
        if (g.kind == LegendKind::Level &&
            !set(info.get(), VYLSTR(kQelLegendChannelKindKey), VYLSTR(kQelLegendChannelKindLevel)))
            return {};
        if (!g.config.empty()) {
            vyl::Ref<VylDataRef> config(VylDataCreate(nullptr, g.config.data(), VylIndex(g.config.size())));
            if (!set(info.get(), VYLSTR(kQelLegendChannelConfigKey), config.get())) return {};
        }
        if (!g.stateNames.empty() && !set(info.get(), VYLSTR(kQelLegendStateNamesKey), makeStateNames(g).get()))
            return {};
        if (!g.textNames.empty() && !setTexts(info.get(), g)) return {};
        return info;
    }

    vyl::Ref<VylMutableDictionaryRef> makeGroup(const Group &g) const {
        vyl::Ref<VylMutableDictionaryRef> group(VylDictionaryCreateMutable(nullptr, 4));
        vyl::Ref<VylMutableArrayRef> channels(VylArrayCreateMutable(nullptr, VylIndex(g.channels.size())));
        if (!group || !channels) return {};
        if (!g.group.empty() && !setName(group.get(), VYLSTR(kQelLegendGroupNameKey), g.group)) return {};
        if (!g.subgroup.empty() && !setName(group.get(), VYLSTR(kQelLegendSubGroupNameKey), g.subgroup)) return {};
        if ((g.unit != NoUnit || !g.config.empty() || g.kind == LegendKind::Level || !g.stateNames.empty() ||
             !g.textNames.empty()) &&
            !set(group.get(), VYLSTR(kQelLegendChannelInfoKey), makeInfo(g).get()))
            return {};
        for (const Channel &c : g.channels) {
            vyl::Ref<VylMutableArrayRef> entry(VylArrayCreateMutable(nullptr, 3));
            if (!entry || !append(entry.get(), number(c.id).get()) || !append(entry.get(), number(c.type).get()))
                return {};
            if (!c.name.empty() && !appendName(entry.get(), c.name)) return {};
            if (!append(channels.get(), entry.get())) return {};
        }
        if (!set(group.get(), VYLSTR(kQelLegendChannelsKey), channels.get())) return {};
        return group;
    }

    LegendName name_;
    std::vector<Group> groups_;
};

}  // namespace qel
