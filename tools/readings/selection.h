// Selecting channels: the one filter rule the command, korvane serve, korvane top and the Python
// module share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane/Korvane.h"

namespace korvane::readings {

// Which channels to keep; every filter is optional and a channel is kept when it passes all.
struct Selection {
    std::optional<std::string> group{};  // the group name, exactly
    std::optional<std::string> subgroup{};  // the subgroup name, exactly
    std::optional<uint16_t> categories{};  // shares a bit with the channel's categories
    std::optional<uint8_t> format{};  // the report format
    std::optional<uint64_t> unit{};  // the unit word, exactly (KorvaneNoValue: none)
    // The unit label as `korvane list` shows it (shownUnitLabel): "-" keeps the channels without
    // a unit and those whose unit has an empty label.
    std::optional<std::string> unitLabel{};
};

// The group of the host's process table, whose channels a selection keeps only when it names
// this group (which publishes the table: QelProviderSetHostProcessTable): per-process channels
// are unbounded in number.
inline constexpr const char *ProcessGroupName = "Processes";

// The channels of the registry a selection keeps, as a new aggregate.
struct Selected {
    vyl::Ref<VylMutableDictionaryRef> channels;  // null on failure
    // On failure: what failed ("couldn't read the channels", ...) and the library's error when
    // it gave one (else null, and status tells why).
    const char *failure = nullptr;
    vyl::Ref<VylErrorRef> error;
    int64_t status = KorvaneStatusOK;
};

// Runs the library's query for the first filter given and prunes its result by the others.
// An empty result is no failure. Throws nothing.
Selected selectChannels(const Selection &selection) noexcept;

// Whether a channel record passes the filters other than group and subgroup. Throws
// std::bad_alloc.
bool keepsChannel(const Selection &selection, VylDictionaryRef channel);

}  // namespace korvane::readings
