// Text of one sample: a line per raw element, chosen by the channel's report format.
#include <cstdio>

#include "present/present.h"

using namespace korvane;

extern "C" VylMutableStringRef KorvaneSampleCopyDescription(VylDictionaryRef sample,
                                                            uint64_t ignored,
                                                            const char *prefix) noexcept {
    (void)ignored;
    Ref<VylMutableStringRef> result(VylStringCreateMutable(nullptr, 0));
    if (!result) return nullptr;

    uint16_t count = 0;
    const uint8_t *elements = getRawElements(sample, &count, KorvaneChannelGetFormat(sample));
    if (!elements || count == 0) return nullptr;

    // The channel name's text, else the channel ID of the first element in hexadecimal.
    char idText[24];
    const char *name = nullptr;
    if (VylStringRef channelName = KorvaneChannelGetChannelName(sample)) name = utf8Text(channelName);
    if (!name) {
        // A channel ID with printable text always gives a name; none means it was not made.
        if (idHasPrintableText(static_cast<uint64_t>(KorvaneChannelGetChannelID(sample))) &&
            !VylDictionaryContainsKey(sample, key::ChannelName))
            return nullptr;
        std::snprintf(idText, sizeof idText, "%#llx",
                      static_cast<unsigned long long>(loadWord(elements + ElementChannelID)));
        name = idText;
    }

    SampleLineContext context;
    context.result = result.get();
    context.sample = sample;
    context.prefix = prefix ? prefix : "";
    context.name = name;
    context.unitLabel = KorvaneChannelGetUnitLabel(sample);
    // The unit word itself is needed for state residencies only, and to tell a channel without a
    // unit from a label that could not be made (every unit word but NoValue has a label).
    if (!context.unitLabel || KorvaneChannelGetFormat(sample) == KorvaneFormatState) {
        context.unit = KorvaneChannelGetUnit(sample);
        if (!context.unitLabel && static_cast<int64_t>(context.unit) != NoValue) return nullptr;
    }

    for (int32_t i = 0; i < count; ++i) {
        if (!appendSampleLine(context, KorvaneChannelGetFormat(sample), i)) return nullptr;
    }
    return result.release();
}
