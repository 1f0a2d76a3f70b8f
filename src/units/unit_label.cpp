// Unit labels: a prefix named by the scale followed by the base unit's label, or a whole label
// for the tick and hardware scales. Every fixed label is an immortal constant string.
#include <cstddef>
#include <cstring>

#include "units/units.h"

using namespace korvane;

namespace {

using Label = const VylConstantStringStorage *;

inline VylStringRef asString(Label label) noexcept { return reinterpret_cast<VylStringRef>(label); }

constexpr VylConstantStringStorage Empty = vylConstantString("");
constexpr VylConstantStringStorage Unknown = vylConstantString("??");
constexpr VylConstantStringStorage Bits = vylConstantString("b");
constexpr VylConstantStringStorage Bytes = vylConstantString("B");

// Base units 0 to 10; 100 and 101 are handled apart, everything else is "??".
constexpr VylConstantStringStorage BaseLabels[] = {
    vylConstantString(""),  vylConstantString("s"), vylConstantString("W"), vylConstantString("J"),
    vylConstantString("A"), vylConstantString("V"), vylConstantString("F"), vylConstantString("H"),
    vylConstantString("Hz"), vylConstantString(""), /* 9: by scale */ vylConstantString("C"),
};
constexpr VylConstantStringStorage Events = vylConstantString("events");
constexpr VylConstantStringStorage Packets = vylConstantString("packets");

struct ScaleLabel {
    uint64_t scale;
    VylConstantStringStorage label;
};

// Scales that give the whole label, whatever the base unit.
constexpr ScaleLabel WholeLabels[] = {
    {kQelScaleGigaTicks, vylConstantString("1Gticks")},
    {kQelScale24MegaTicks, vylConstantString("24Mticks")},
    {kQelScaleHardwareTicks, vylConstantString("hwticks?")},
    {kQelScaleHardwarePage, vylConstantString("hwpage?")},
};

// Scales that give a prefix written before the base unit's label.
constexpr ScaleLabel Prefixes[] = {
    {kQelScalePico, vylConstantString("p")},        {kQelScaleNano, vylConstantString("n")},
    {kQelScaleMicro, vylConstantString("u")},       {kQelScaleMilli, vylConstantString("m")},
    {kQelScaleKilo, vylConstantString("k")},        {kQelScaleMega, vylConstantString("M")},
    {kQelScaleGiga, vylConstantString("G")},        {kQelScaleTera, vylConstantString("T")},
    {kQelScaleKibi, vylConstantString("Ki")},       {kQelScaleKibibytes, vylConstantString("KiB")},
    {kQelScale4Kibibytes, vylConstantString("4KiB")}, {kQelScale8Kibibytes, vylConstantString("8KiB")},
    {kQelScaleMebi, vylConstantString("Mi")},       {kQelScaleMebibytes, vylConstantString("MiB")},
    {kQelScaleGibi, vylConstantString("Gi")},       {kQelScaleGibibytes, vylConstantString("GiB")},
    {kQelScaleTebi, vylConstantString("Ti")},       {kQelScaleTebibytes, vylConstantString("TiB")},
};

Label baseLabel(uint64_t base, uint64_t scale) noexcept {
    if (base == kQelUnitBits) {
        if (scale == 0) return &Bits;
        if (scale == kQelScaleBytes) return &Bytes;
        return &Empty;
    }
    if (base < sizeof(BaseLabels) / sizeof(BaseLabels[0])) return &BaseLabels[base];
    if (base == kQelUnitEvents) return &Events;
    if (base == kQelUnitPackets) return &Packets;
    return &Unknown;
}

Label prefixLabel(uint64_t scale) noexcept {
    for (const ScaleLabel &p : Prefixes)
        if (p.scale == scale) return &p.label;
    return &Empty;
}

}  // namespace

namespace korvane {

VylStringRef copyUnitLabel(uint64_t unit) noexcept {
    if (unit == static_cast<uint64_t>(NoValue)) return nullptr;
    const uint64_t scale = QelUnitScale(unit);
    for (const ScaleLabel &w : WholeLabels)
        if (w.scale == scale) return asString(&w.label);  // immortal: the reference costs nothing

    Label prefix = prefixLabel(scale);
    Label base = baseLabel(QelUnitBase(unit), scale);
    if (prefix->length == 0) return asString(base);
    if (base->length == 0) return asString(prefix);

    // Longest prefix (4) and base label (7) fit with room to spare.
    char text[16];
    const size_t p = static_cast<size_t>(prefix->length);
    const size_t b = static_cast<size_t>(base->length);
    std::memcpy(text, prefix->bytes, p);
    std::memcpy(text + p, base->bytes, b);
    return VylStringCreateWithBytes(nullptr, text, static_cast<VylIndex>(p + b), kVylStringEncodingUTF8);
}

}  // namespace korvane

extern "C" VylStringRef KorvaneChannelGetUnitLabel(VylDictionaryRef channel) noexcept {
    if (!channel) return nullptr;
    if (const void *cached = VylDictionaryGetValue(channel, key::UnitLabel))
        return static_cast<VylStringRef>(cached);
    const uint64_t unit = KorvaneChannelGetUnit(channel);
    if (unit == static_cast<uint64_t>(NoValue)) return nullptr;
    Ref<VylStringRef> label(copyUnitLabel(unit));
    if (!label) return nullptr;
    // Records are mutable dictionaries; the label stays alive through the record.
    if (!VylDictionarySetValue(const_cast<VylMutableDictionaryRef>(channel), key::UnitLabel, label.get()))
        return nullptr;
    return label.get();
}
