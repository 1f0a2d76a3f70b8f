// A channel as Python sees it: the attributes of one channel record, read once at discovery.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyl/Vyl.h"
#include "korvane/Korvane.h"

namespace korvane_py {

struct ChannelData {
    int64_t driverID = KorvaneNoValue;
    int64_t channelID = KorvaneNoValue;
    uint64_t type = 0;  // the channel type word
    std::string driver, group, subgroup, name;
    bool hasGroup = false, hasSubgroup = false;
    uint64_t unit = static_cast<uint64_t>(KorvaneNoValue);
    std::string unitLabel;  // "" for a plain number or no unit
    uint8_t format = 0;
    uint16_t categories = 0;
    uint32_t elements = 0;
    bool level = false;
    std::vector<std::string> stateNames;              // state channels, once known
    std::vector<std::pair<int64_t, int64_t>> bounds;  // histogram channels: (low, high) per bucket

    // What a subscription needs to describe the channel again: the runtime's own values.
    vyl::Ref<VylStringRef> driverNameValue, groupValue, subgroupValue, nameValue;
    vyl::Ref<VylDictionaryRef> info;

    std::string pathText;  // "group/subgroup/name", made once
    const std::string &path() const { return pathText; }
    std::string repr() const;
    const char *formatName() const;
    const char *kindName() const { return level ? "level" : "counter"; }
};

using Channel = std::shared_ptr<ChannelData>;

// The channel of a record (a discovered channel or a sample); never throws for bad records,
// which leave their fields empty.
Channel channelFromRecord(VylDictionaryRef record);
// The UTF-8 text of a runtime string ("" for null or non-strings).
std::string textOf(VylTypeRef value);
}  // namespace korvane_py
