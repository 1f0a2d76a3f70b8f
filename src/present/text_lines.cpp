// The line templates of sample text, one line per raw element.
#include <cstdio>

#include "present/present.h"

namespace korvane {

namespace {

bool appendSimpleLine(const SampleLineContext &c) noexcept {
    const int64_t value = KorvaneSimpleGetIntegerValue(c.sample, nullptr);
    return VylStringAppendFormat(c.result, VYLSTR("%s%32s = { %12lld %@ }\n"), c.prefix, c.name,
                                 static_cast<long long>(value), c.unitLabel);
}

// True when every state of the sample has an ID with printable text, so that the names cache
// can be built (an allocation permitting).
bool everyStateHasText(VylDictionaryRef sample) noexcept {
    const int32_t count = KorvaneStateGetCount(sample);
    if (count < 0) return false;
    for (int32_t i = 0; i < count; ++i) {
        int64_t values[4];
        if (_getStateValues(sample, i, values) != StatusOK || values[0] == NoValue ||
            !idHasPrintableText(static_cast<uint64_t>(values[0])))
            return false;
    }
    return true;
}

bool appendStateLine(const SampleLineContext &c, int32_t index) noexcept {
    int64_t values[4];
    const bool readable = _getStateValues(c.sample, index, values) == StatusOK;
    const int64_t stateID = readable ? values[0] : NoValue;
    const int64_t transitions = readable ? values[1] : NoValue;
    const int64_t residency = readable ? values[2] : NoValue;

    // The state's name: the runtime's own text, else a copy that fits the buffer, else its ID.
    char buffer[20];
    const char *stateName = nullptr;
    if (VylStringRef name = KorvaneStateGetNameForIndex(c.sample, index)) {
        stateName = VylStringGetCStringPtr(name, kVylStringEncodingUTF8);
        if (!stateName && VylStringGetCString(name, buffer, sizeof buffer, kVylStringEncodingUTF8))
            stateName = buffer;
    }
    if (!stateName) {
        // Without a names cache and with printable IDs, the names could not be made.
        if (!VylDictionaryContainsKey(c.sample, key::StateNames)) {
            if (c.statesHaveText < 0) c.statesHaveText = everyStateHasText(c.sample) ? 1 : 0;
            if (c.statesHaveText) return false;
        }
        std::snprintf(buffer, sizeof buffer, "%#llx", static_cast<unsigned long long>(stateID));
        stateName = buffer;
    }

    const double seconds = KorvaneScaleValue(static_cast<uint64_t>(residency), c.unit, UnitSeconds);
    const double percent = KorvaneStateGetDutyCycle(c.sample, index) * 100.0;
    return VylStringAppendFormat(c.result, VYLSTR("%s%20s[%8s] = { # %-8llu %9.3e %s / %4.1f%% }\n"),
                                 c.prefix, c.name, stateName, static_cast<unsigned long long>(transitions),
                                 seconds, "s", percent);
}

bool appendHistogramLine(const SampleLineContext &c, int32_t index) noexcept {
    int64_t low = 0;
    int64_t high = 0;
    if (KorvaneHistogramGetBucketBounds(c.sample, index, &low, &high) != StatusOK) return false;
    int64_t values[4];
    if (_getHistogramValues(c.sample, index, values) != StatusOK) return false;
    const int64_t hits = values[0];
    if (hits == NoValue) return false;

    if (hits == 0)
        return VylStringAppendFormat(c.result, VYLSTR("%s%20s[%12lld - %12lld %@] = { <no hits>; # 0 }\n"),
                                     c.prefix, c.name, static_cast<long long>(low), static_cast<long long>(high),
                                     c.unitLabel);
    return VylStringAppendFormat(
        c.result, VYLSTR("%s%20s[%12lld - %12lld %@] = { m %12lld; M %12lld; s %12lld; # %12llu }\n"),
        c.prefix, c.name, static_cast<long long>(low), static_cast<long long>(high), c.unitLabel,
        static_cast<long long>(values[1]), static_cast<long long>(values[2]), static_cast<long long>(values[3]),
        static_cast<unsigned long long>(hits));
}

}  // namespace

bool appendSampleLine(const SampleLineContext &context, uint8_t format, int32_t index) noexcept {
    switch (format) {
        case KorvaneFormatSimple:
            return appendSimpleLine(context);
        case KorvaneFormatState:
            return appendStateLine(context, index);
        case KorvaneFormatHistogram:
            return appendHistogramLine(context, index);
        case KorvaneFormatArray:
            // No line end: n elements give the text n times in a row.
            return VylStringAppend(context.result, VYLSTR("arrays unsupported?"));
        default:
            return false;
    }
}

}  // namespace korvane
