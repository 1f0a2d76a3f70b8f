// Unit labels: a prefix named by the scale followed by the base unit's label, or a whole label
// for the tick and hardware scales. Every fixed label is an immortal constant string.
#include <cstddef>
#include <cstring>

#include "units/units.h"

using namespace korvane;

namespace {

template <size_t N>
constexpr VylConstantStringStorage constantLabel(const char (&text)[N]) noexcept {
    return {{kVylTypeIDString, kVylObjectFlagImmortal, 1u, 0u},
            vylHashBytes(text, static_cast<VylIndex>(N - 1)),
            static_cast<VylIndex>(N - 1),
            text};
}

using Label = const VylConstantStringStorage *;

inline VylStringRef asString(Label label) noexcept { return reinterpret_cast<VylStringRef>(label); }

constexpr VylConstantStringStorage Empty = constantLabel("");
constexpr VylConstantStringStorage Unknown = constantLabel("??");
constexpr VylConstantStringStorage Bits = constantLabel("b");
constexpr VylConstantStringStorage Bytes = constantLabel("B");

// Base units 0 to 10; 100 and 101 are handled apart, everything else is "??".
constexpr VylConstantStringStorage BaseLabels[] = {
    constantLabel(""),  constantLabel("s"), constantLabel("W"), constantLabel("J"),
    constantLabel("A"), constantLabel("V"), constantLabel("F"), constantLabel("H"),
    constantLabel("Hz"), constantLabel(""), /* 9: by scale */ constantLabel("C"),
};
constexpr VylConstantStringStorage Events = constantLabel("events");
constexpr VylConstantStringStorage Packets = constantLabel("packets");

constexpr uint64_t ScaleByteFactor = 0x820000000000ull;  // 2^3: data counted in bytes

struct ScaleLabel {
    uint64_t scale;
    VylConstantStringStorage label;
};

// Scales that give the whole label, whatever the base unit.
constexpr ScaleLabel WholeLabels[] = {
    {0x7600000001ull, constantLabel("1Gticks")},
    {0x7980000018ull, constantLabel("24Mticks")},
    {0x1000000000000ull, constantLabel("hwticks?")},
    {0x2000000000000ull, constantLabel("hwpage?")},
};

// Scales that give a prefix written before the base unit's label.
constexpr ScaleLabel Prefixes[] = {
    {0x7300000000ull, constantLabel("p")},      {0x7600000000ull, constantLabel("n")},
    {0x7900000000ull, constantLabel("u")},      {0x7C00000000ull, constantLabel("m")},
    {0x8200000000ull, constantLabel("k")},      {0x8500000000ull, constantLabel("M")},
    {0x8800000000ull, constantLabel("G")},      {0x8B00000000ull, constantLabel("T")},
    {0x890000000000ull, constantLabel("Ki")},   {0x8C0000000000ull, constantLabel("KiB")},
    {0x8C0000000004ull, constantLabel("4KiB")}, {0x8C0000000008ull, constantLabel("8KiB")},
    {0x930000000000ull, constantLabel("Mi")},   {0x960000000000ull, constantLabel("MiB")},
    {0x9D0000000000ull, constantLabel("Gi")},   {0xA00000000000ull, constantLabel("GiB")},
    {0xA70000000000ull, constantLabel("Ti")},   {0xAA0000000000ull, constantLabel("TiB")},
};

Label baseLabel(uint64_t base, uint64_t scale) noexcept {
    if (base == 9) {
        if (scale == 0) return &Bits;
        if (scale == ScaleByteFactor) return &Bytes;
        return &Empty;
    }
    if (base < sizeof(BaseLabels) / sizeof(BaseLabels[0])) return &BaseLabels[base];
    if (base == 100) return &Events;
    if (base == 101) return &Packets;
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
    const uint64_t scale = unit & UnitScaleMask;
    for (const ScaleLabel &w : WholeLabels)
        if (w.scale == scale) return asString(&w.label);  // immortal: the reference costs nothing

    Label prefix = prefixLabel(scale);
    Label base = baseLabel(unit >> 56, scale);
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
