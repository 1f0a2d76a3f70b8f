// Selecting channels with the library's own queries and one filter rule.
#include "readings/selection.h"

#include <cstring>
#include <new>

#include "qel/QelHost.h"
#include "readings/readings.h"
#include "readings/vocabulary.h"

namespace korvane::readings {

namespace {

// A runtime string of `text`, or null (with `made` false) when it cannot be made.
vyl::Ref<VylStringRef> makeString(const std::optional<std::string> &text, bool &made) noexcept {
    if (!text) return {};
    vyl::Ref<VylStringRef> string(VylStringCreateWithCString(nullptr, text->c_str(), kVylStringEncodingUTF8));
    made = made && string;
    return string;
}

// The channel's unit label as `korvane list` shows it. Throws std::bad_alloc.
std::string shownLabelOf(VylDictionaryRef channel) {
    if (KorvaneChannelGetUnit(channel) == uint64_t(KorvaneNoValue)) return std::string(NoUnitLabel);
    VylStringRef label = KorvaneChannelGetUnitLabel(channel);
    if (label == nullptr) throw std::bad_alloc();
    if (const char *fast = VylStringGetCStringPtr(label, kVylStringEncodingUTF8)) return std::string(shownUnitLabel(fast));
    return std::string(shownUnitLabel(textOf(label)));
}

bool isProcessChannel(VylDictionaryRef channel) {
    VylStringRef group = KorvaneChannelGetGroup(channel);
    if (group == nullptr) return false;
    if (const char *fast = VylStringGetCStringPtr(group, kVylStringEncodingUTF8)) return std::strcmp(fast, ProcessGroupName) == 0;
    return textOf(group) == ProcessGroupName;
}

Selected failed(Selected &&out, const char *failure, int64_t status) noexcept {
    out.channels.reset();
    out.failure = failure;
    out.status = status;
    return std::move(out);
}

}  // namespace

bool keepsChannel(const Selection &s, VylDictionaryRef channel) {
    if (s.categories && (KorvaneChannelGetCategories(channel) & *s.categories) == 0) return false;
    if (s.format && KorvaneChannelGetFormat(channel) != *s.format) return false;
    if (s.unit && KorvaneChannelGetUnit(channel) != *s.unit) return false;
    if (s.unitLabel && shownLabelOf(channel) != *s.unitLabel) return false;
    return true;
}

Selected selectChannels(const Selection &s) noexcept {
    Selected out;
    bool made = true;
    vyl::Ref<VylStringRef> group = makeString(s.group, made), subgroup = makeString(s.subgroup, made);
    if (!made) return failed(std::move(out), "group and subgroup names must be UTF-8 text", KorvaneStatusBadArgument);
    const bool byGroup = s.group || s.subgroup;
    // The host drivers publish the process table only once a program asks for it.
    const bool processes = s.group && *s.group == ProcessGroupName;
    if (processes && QelProviderSetHostProcessTable(1) != kQelReturnSuccess)
        return failed(std::move(out), "couldn't publish the process table", KorvaneStatusNoMemory);

    // The first filter picks the query; the others prune its result.
    if (s.categories) out.channels.reset(KorvaneCopyChannelsInCategories(*s.categories, 0, out.error.out()));
    else if (s.format) out.channels.reset(KorvaneCopyChannelsOfFormat(*s.format, 0, out.error.out()));
    else if (s.unit) out.channels.reset(KorvaneCopyChannelsWithUnit(*s.unit, 0, out.error.out()));
    else if (byGroup) out.channels.reset(KorvaneCopyChannelsInGroup(group.get(), subgroup.get(), 0, out.error.out()));
    else out.channels.reset(KorvaneCopyAllChannels(0, out.error.out()));
    if (!out.channels) return failed(std::move(out), "couldn't read the channels", KorvaneStatusError);

    if (byGroup && (s.categories || s.format || s.unit) &&
        (KorvaneSelectChannelsInGroup(out.channels.get(), group.get(), subgroup.get(), out.error.out()) &
         KorvaneIterResultStop))
        return failed(std::move(out), "couldn't select the group", KorvaneStatusError);

    // The process table's channels (thousands on a busy host, new ones every few seconds) are
    // kept only when the selection names their group, whoever published them.
    const bool dropProcesses = !processes;
    if (!dropProcesses && !s.categories && !s.format && !s.unit && !s.unitLabel) return out;
    const int32_t pruned = KorvanePrune(out.channels.get(), [&s, dropProcesses](VylMutableDictionaryRef channel) -> int32_t {
        try {
            if (dropProcesses && isProcessChannel(channel)) return KorvaneIterResultDrop;
            return keepsChannel(s, channel) ? KorvaneIterResultContinue : KorvaneIterResultDrop;
        } catch (...) {  // nothing throws through the library's walk
            return KorvaneIterResultStop;
        }
    });
    if (pruned & KorvaneIterResultStop) return failed(std::move(out), "couldn't filter the channels", KorvaneStatusNoMemory);
    return out;
}

}  // namespace korvane::readings
