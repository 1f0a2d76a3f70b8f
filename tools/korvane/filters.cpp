// Selecting channels: the readings' selection, with the command's messages.
#include "tool.h"

namespace korvane_tool {

// Selects channels for the command and hands the caller an owned dictionary, or null with the
// reason in `failure`. The variant with processes runs the plain selection twice and merges the
// second result into the first. Refs hold both until the end, so an early return leaks neither.
VylMutableDictionaryRef copySelectedChannels(const Filters &filters, Failure &failure) {
    korvane::readings::Selected selected = korvane::readings::selectChannels(filters);
    if (!selected.channels) {
        failure.message = reasonOf(selected.error.get(), selected.failure);
        return nullptr;
    }
    return selected.channels.release();
}

std::string noChannelsMessage(const Filters &filters) {
    if (filters.given.empty()) return "no channels match: no driver publishes channels";
    return "no channels match " + filters.given;
}

VylMutableDictionaryRef copySelectedChannelsAndProcesses(const Filters &filters, Failure &failure) {
    vyl::Ref<VylMutableDictionaryRef> channels(copySelectedChannels(filters, failure));
    if (!channels) return nullptr;
    // Fresh filters with just the group set: the caller's own filters don't narrow the process
    // table.
    Filters processes;
    processes.group = korvane::readings::ProcessGroupName;
    vyl::Ref<VylMutableDictionaryRef> found(copySelectedChannels(processes, failure));
    if (!found) return nullptr;
    // The result is tested as a bit mask, so Stop counts even alongside other bits.
    if (KorvaneMergeChannels(channels.get(), found.get(), nullptr) & KorvaneIterResultStop) {
        failure.message = "couldn't add the process table";
        return nullptr;
    }
    return channels.release();
}

}  // namespace korvane_tool
