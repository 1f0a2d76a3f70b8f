// Reading a channel record into the module's own channel data.
#include "channel.h"

#include "qel/QelWire.h"
#include "readings/readings.h"

#include <cstdio>

namespace korvane_py {

namespace {

// Turns a channel record into a ChannelData and prints one for Python. channelFromRecord asks the
// library's getters for each attribute and keeps the names in two forms: UTF-8 text for display,
// and retained runtime strings that aggregateOf later hands back to the library. Text passes
// through asString, so a value of another runtime type reads as null and gives empty text. State
// names are not filled in here; discovery adds them afterwards, and repr shows what is there by
// then.
VylStringRef asString(VylTypeRef value) {
    return value != nullptr && VylGetTypeID(value) == VylStringGetTypeID() ? static_cast<VylStringRef>(value) : nullptr;
}

// The record's channel type word; 0 when it cannot be read.
uint64_t typeWordOf(VylDictionaryRef record) {
    const uint64_t type = KorvaneChannelGetChannelType(record);
    return type == static_cast<uint64_t>(KorvaneNoValue) ? 0 : type;
}

// The name is the legend's third entry, so an array of two entries, or one whose third entry is
// not a string, gives null.
VylTypeRef channelName(VylDictionaryRef record) {
    VylTypeRef legend = VylDictionaryGetValue(record, VYLSTR("LegendChannel"));
    if (legend == nullptr || VylGetTypeID(legend) != VylArrayGetTypeID()) return nullptr;
    VylArrayRef array = static_cast<VylArrayRef>(legend);
    return VylArrayGetCount(array) >= 3 ? asString(VylArrayGetValueAtIndex(array, 2)) : nullptr;
}

// A quote or a backslash gets a backslash before it, so the text it's prints as 'it\'s'; other
// characters pass unchanged.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

std::string textOf(VylTypeRef value) { return korvane::readings::textOf(asString(value)); }

Channel channelFromRecord(VylDictionaryRef record) {
    auto c = std::make_shared<ChannelData>();
    c->driverID = KorvaneChannelGetDriverID(record);
    c->channelID = KorvaneChannelGetChannelID(record);
    c->type = typeWordOf(record);
    c->format = KorvaneChannelGetFormat(record);
    c->categories = KorvaneChannelGetCategories(record);
    c->elements = QelTypeElementCount(c->type);
    c->level = KorvaneChannelIsLevel(record);
    c->unit = KorvaneChannelGetUnit(record);
    c->unitLabel = textOf(KorvaneChannelGetUnitLabel(record));

    VylTypeRef driver = KorvaneChannelGetDriverName(record);
    c->driver = textOf(driver);
    c->driverNameValue = vyl::Ref<VylStringRef>::retain(asString(driver));
    VylStringRef group = KorvaneChannelGetGroup(record);
    VylStringRef subgroup = KorvaneChannelGetSubGroup(record);
    c->hasGroup = group != nullptr;
    c->hasSubgroup = subgroup != nullptr;
    c->group = textOf(group);
    c->subgroup = textOf(subgroup);
    c->groupValue = vyl::Ref<VylStringRef>::retain(group);
    c->subgroupValue = vyl::Ref<VylStringRef>::retain(subgroup);
    // Null when the legend has no name, even though `name` below can still hold the ID's text, so
    // a later description does not pass that text off as a legend name.
    c->nameValue = vyl::Ref<VylStringRef>::retain(asString(channelName(record)));
    // The library's name: the legend's, or the printable text of the channel ID.
    c->name = textOf(KorvaneChannelGetChannelName(record));
    VylTypeRef info = VylDictionaryGetValue(record, VYLSTR(kQelLegendChannelInfoKey));
    if (info != nullptr && VylGetTypeID(info) == VylDictionaryGetTypeID())
        c->info = vyl::Ref<VylDictionaryRef>::retain(static_cast<VylDictionaryRef>(info));

    // The slash before the name is added even without a group: a lone name x makes "/x", while
    // group CPU and subgroup Time make "CPU/Time/x".
    c->pathText = c->group;
    if (c->hasSubgroup) c->pathText += "/" + c->subgroup;
    c->pathText += "/" + c->name;

    if (c->format == KorvaneFormatHistogram) {
        const int32_t buckets = KorvaneHistogramGetBucketCount(record);
        for (int32_t i = 0; i < buckets; ++i) {
            int64_t low = 0, high = 0;
            if (KorvaneHistogramGetBucketBounds(record, i, &low, &high) != KorvaneStatusOK) {
                // One unreadable bucket empties the whole list, so an index into bounds matches
                // the library's bucket index or there are no bounds at all.
                c->bounds.clear();
                break;
            }
            c->bounds.emplace_back(low, high);
        }
    }
    return c;
}

const char *ChannelData::formatName() const { return korvane::readings::formatName(format); }

std::string ChannelData::repr() const {
    std::string out = "Channel(" + quoted(path()) + ", " + formatName();
    if (format == KorvaneFormatState) {
        out += ", states=[";
        for (size_t i = 0; i < stateNames.size(); ++i) out += (i ? ", " : "") + quoted(stateNames[i]);
        out += "]";
    } else if (format == KorvaneFormatHistogram) {
        out += ", buckets=" + std::to_string(bounds.size());
    } else if (format == KorvaneFormatArray) {
        out += ", elements=" + std::to_string(elements);
    }
    // The dash marks a missing unit, because a plain number has a unit word with an empty label
    // and prints as ''.
    out += ", unit=" + quoted(unit == static_cast<uint64_t>(KorvaneNoValue) ? "-" : unitLabel);
    out += std::string(", ") + kindName() + ", driver=" + quoted(driver) + ")";
    return out;
}

}  // namespace korvane_py
