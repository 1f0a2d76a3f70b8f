// Text rendering of samples and processed samples.
#pragma once

#include "values/sample_values.h"

namespace korvane {

// The UTF-8 text of a string as rendering takes it: the runtime's own text pointer, or for a
// string that hands out none (a mutable one) its bytes, unless it is empty; null otherwise.
const char *utf8Text(VylStringRef string) noexcept;

// ---- Text rendering ---------------------------------------------------------------------

// What every line of one description shares; filled once per KorvaneSampleCopyDescription call.
struct SampleLineContext {
    VylMutableStringRef result = nullptr;  // the text being built
    VylDictionaryRef sample = nullptr;
    const char *prefix = "";
    const char *name = "";         // channel name text, or the channel ID in hexadecimal
    VylStringRef unitLabel = nullptr;  // may be null
    uint64_t unit = 0;             // the channel's unit word (NoValue: none); read for states
    mutable int8_t statesHaveText = -1;  // whether every state ID has text; -1: not looked at yet
};

// Appends the text of element `index` by the template of `format`; false when the format is
// not one of 1 to 4, the element cannot be rendered or the line cannot be made or appended.
bool appendSampleLine(const SampleLineContext &context, uint8_t format, int32_t index) noexcept;

// ---- Processed samples ------------------------------------------------------------------

// Constant texts of processed samples that have no entry among the shared keys.
namespace key {
VYL_CONSTANT_STRING(ArrayReport, "ArrayReport")
}  // namespace key

// Add a new signed 64-bit (or double) number under `key` unless the key is present already.
// False when the number cannot be made or added; the dictionary is then unchanged.
bool _add_uint64_val(VylMutableDictionaryRef dictionary, VylStringRef key, int64_t value) noexcept;
bool _add_double_val(VylMutableDictionaryRef dictionary, VylStringRef key, double value) noexcept;

// Adds the unit dictionary under "Unit" and "Units" when the record has a unit; false when a
// piece of it cannot be made (the record may then hold a "UnitLabel" cache, nothing more).
bool _processUnit(VylMutableDictionaryRef record) noexcept;
// Removes the internal keys of a processed record.
void _cleanup_sample(VylMutableDictionaryRef record) noexcept;

// Builds the per-state, per-bucket and per-value entries of a processed record. Each returns
// false when a container or value cannot be made.
bool addStateReport(VylMutableDictionaryRef record) noexcept;
bool addHistogramReport(VylMutableDictionaryRef record) noexcept;
bool addArrayReport(VylMutableDictionaryRef record) noexcept;

}  // namespace korvane
