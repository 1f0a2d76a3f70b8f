// Fuzzes legend reading: the input bytes decode into registry entries whose legends are nested
// arrays, dictionaries, strings, numbers and byte buffers of every shape (right kinds mostly,
// wrong kinds at every level, huge declared counts, names past 127 bytes). Every channel found
// is named, labelled and described; afterwards no runtime allocation and no handle may be left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery/discovery.h"
#include "qel/QelProviderTestControls.h"

using vyl::Ref;
namespace key = korvane::key;

namespace {

// Reads the input as a stream; past its end every read gives zero.
class Reader {
public:
    // Keeps a pointer into the caller's bytes without copying them, so the input must outlive the
    // reader.
    Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    uint8_t byte() {
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    // Takes the first byte as the most significant. If the input ends after 01 02, the result is
    // 0x0102000000000000.
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    bool spend() { return budget_-- > 0; }  // bounds the nodes one input may make

private:
    const uint8_t *p_;
    size_t n_;
    // One budget for the whole input: every builder takes the same Reader by reference, so nested
    // and sibling containers draw on it together.
    long budget_ = 3000;
};

// channelInfo picks from this table modulo its length, so adding or removing an entry changes
// which unit an existing input selects.
constexpr uint64_t KnownUnits[] = {
    0x0100007C00000000ull, 0x0200008200000000ull, 0x0900820000000000ull, 0x09008C0000000008ull,
    0x0100007980000018ull, 0x0101000000000000ull, 0x8000000000000000ull, 0, 0x6400000000000000ull,
};

// A length byte below 0xF0 is used as it stands. From 0xF0 up, a second byte sets a length of 100
// to 355: F0 40 gives 164 characters. Once the input has run out the text is empty.
std::string decodeText(Reader &r, bool printable) {
    size_t length = r.byte();
    if (length >= 0xF0) length = 100 + static_cast<size_t>(r.byte());  // past the 127-byte name buffer
    std::string s;
    s.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = r.byte();
        // Maps into 0x20 to 0x7E. A zero byte is mapped even in raw mode, because the callers pass
        // c_str() on and an embedded NUL would cut the text short.
        if (printable || b == 0) b = static_cast<uint8_t>(0x20 + b % 0x5F);
        s.push_back(static_cast<char>(b));
    }
    return s;
}

Ref<VylTypeRef> string(Reader &r) {
    const bool printable = r.byte() % 8 != 0;  // sometimes bytes that are not valid UTF-8
    std::string s = decodeText(r, printable);
    return Ref<VylTypeRef>(VylStringCreateWithCString(nullptr, s.c_str(), kVylStringEncodingUTF8));
}

Ref<VylTypeRef> integer(int64_t v) { return Ref<VylTypeRef>(korvane::createInt64(v)); }

Ref<VylTypeRef> anyValue(Reader &r, int depth);

// Seven values in eight give 0 to 6. A remainder of 7 reads two more bytes, so 07 FF FF declares
// 65535 items; the loops then stop early when spend() runs dry. An exhausted input gives 0, which
// makes containers empty and ends the recursion.
size_t count(Reader &r) {
    size_t n = r.byte() % 8;
    if (n == 7) n = static_cast<size_t>(r.byte()) << 8 | r.byte();  // a huge declared count
    return n;
}

Ref<VylTypeRef> anyArray(Reader &r, int depth) {
    Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    // spend() comes last so that only an item about to be built costs budget.
    for (size_t i = 0, n = count(r); a && i < n && r.spend(); ++i) {
        auto v = anyValue(r, depth + 1);
        if (v) VylArrayAppendValue(a.get(), v.get());
    }
    return Ref<VylTypeRef>(a.release());
}

VylStringRef knownKey(uint8_t which) {
    switch (which % 8) {
    case 0: return key::KorvaneGroupName;
    case 1: return key::KorvaneSubGroupName;
    case 2: return key::KorvaneChannelInfo;
    case 3: return key::KorvaneChannels;
    case 4: return key::KorvaneChannelUnit;
    case 5: return key::KorvaneChannelConfig;
    case 6: return key::ChannelName;
    default: return key::UnitLabel;
    }
}

// The count is cut to 0 to 15, so 65535 becomes 15. With eight keys to choose from, a larger
// dictionary must set some key more than once. Each value is read from the input before its key.
Ref<VylTypeRef> anyDictionary(Reader &r, int depth) {
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    for (size_t i = 0, n = count(r) % 16; d && i < n && r.spend(); ++i) {
        auto v = anyValue(r, depth + 1);
        if (v) VylDictionarySetValue(d.get(), knownKey(r.byte()), v.get());
    }
    return Ref<VylTypeRef>(d.release());
}

Ref<VylTypeRef> anyValue(Reader &r, int depth) {
    const uint8_t kind = r.byte();
    // Limits recursion, which the node budget alone would let run deep. A container at depth 6 is
    // still built, but its items, at depth 7, become plain integers without reading further.
    if (depth > 6) return integer(kind);
    switch (kind % 8) {
    case 0: return integer(static_cast<int64_t>(r.u64()));
    case 1: return Ref<VylTypeRef>(korvane::createDouble(static_cast<double>(r.byte()) / 4.0));
    case 2: return string(r);
    case 3: {
        uint8_t bytes[32];
        // At most 31 bytes; only the first n are filled, and only n are passed on.
        const size_t n = r.byte() % sizeof bytes;
        for (size_t i = 0; i < n; ++i) bytes[i] = r.byte();
        return Ref<VylTypeRef>(VylDataCreate(nullptr, bytes, static_cast<VylIndex>(n)));
    }
    case 4: return anyArray(r, depth);
    case 5: return anyDictionary(r, depth);
    // The shared constants are retained so that the Ref has a reference of its own to drop, as it
    // does for created objects. Kind 0x86 gives true, 0x06 false.
    case 6: return Ref<VylTypeRef>(VylRetain(kind & 0x80 ? kVylBooleanTrue : kVylBooleanFalse));
    default: return integer(static_cast<int8_t>(r.byte()));
    }
}

// A legend channel: mostly [id, type, name], sometimes too short or with wrong kinds.
Ref<VylTypeRef> legendChannel(Reader &r, int depth) {
    const uint8_t shape = r.byte();
    if (shape % 16 == 0) return anyValue(r, depth);
    Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    // Remainder 1 gives 0 to 4 elements. Otherwise the top bit of shape decides whether a name
    // follows the ID and type: 0x82 makes three elements, 0x02 only two.
    const int elements = shape % 16 == 1 ? r.byte() % 5 : 2 + (shape >> 7);
    for (int i = 0; a && i < elements; ++i) {
        Ref<VylTypeRef> v;
        const uint8_t k = r.byte();
        if (k % 8 == 0) {
            v = anyValue(r, depth + 1);
        } else if (i == 0) {
            // An odd k gives a full 64-bit ID, an even one a value of 0 to 255, which makes equal
            // IDs within a legend likely.
            v = integer(k % 2 ? static_cast<int64_t>(r.u64()) : r.byte());
        } else if (i == 1) {
            v = integer(static_cast<int64_t>(r.u64()));
        } else {
            v = string(r);
        }
        if (v) VylArrayAppendValue(a.get(), v.get());
    }
    return Ref<VylTypeRef>(a.release());
}

Ref<VylTypeRef> channelInfo(Reader &r, int depth) {
    const uint8_t shape = r.byte();
    if (shape % 8 == 0) return anyValue(r, depth);
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    if (!d) return {};
    Ref<VylTypeRef> unit;
    // Remainder 0 is reached only by shapes such as 0x04, since multiples of 8 have returned
    // already. Remainders 2 and 3 both pick a known unit.
    switch (shape % 4) {
    case 0: unit = anyValue(r, depth + 1); break;
    case 1: unit = integer(static_cast<int64_t>(r.u64())); break;
    default: unit = integer(static_cast<int64_t>(KnownUnits[r.byte() % (sizeof KnownUnits / sizeof KnownUnits[0])]));
    }
    // The unit's bytes are consumed even when bit 0x10 leaves it out, so flipping that bit does
    // not shift the meaning of the bytes after it.
    if (unit && (shape & 0x10) == 0) VylDictionarySetValue(d.get(), key::KorvaneChannelUnit, unit.get());
    if (shape & 0x20) {
        auto config = anyValue(r, depth + 1);
        if (config) VylDictionarySetValue(d.get(), key::KorvaneChannelConfig, config.get());
    }
    return Ref<VylTypeRef>(d.release());
}

// A group dictionary whose entries are of the right kind most of the time.
Ref<VylTypeRef> groupDictionary(Reader &r, int depth) {
    const uint8_t shape = r.byte();
    if (shape % 16 == 0) return anyValue(r, depth);
    Ref<VylMutableDictionaryRef> d(VylDictionaryCreateMutable(nullptr, 0));
    if (!d) return {};
    auto set = [&](VylStringRef k, Ref<VylTypeRef> v) {
        if (v) VylDictionarySetValue(d.get(), k, v.get());
    };
    // Bits 1, 2 and 4 of present add a member, while bit 8 removes the channels. The same bit in
    // wrong swaps that member for an arbitrary value: present 07 with wrong 02 gives all four
    // members, with only the subgroup arbitrary.
    const uint8_t present = r.byte();
    const uint8_t wrong = r.byte();
    if (present & 1) set(key::KorvaneGroupName, wrong & 1 ? anyValue(r, depth + 1) : string(r));
    if (present & 2) set(key::KorvaneSubGroupName, wrong & 2 ? anyValue(r, depth + 1) : string(r));
    if (present & 4) set(key::KorvaneChannelInfo, wrong & 4 ? anyValue(r, depth + 1) : channelInfo(r, depth + 1));
    if ((present & 8) == 0) {
        if (wrong & 8) {
            set(key::KorvaneChannels, anyValue(r, depth + 1));
        } else {
            Ref<VylMutableArrayRef> channels(VylArrayCreateMutable(nullptr, 0));
            for (size_t i = 0, n = count(r); channels && i < n && r.spend(); ++i) {
                // Two levels deeper than the group, because the channel sits in an array inside
                // the group's dictionary.
                auto c = legendChannel(r, depth + 2);
                if (c) VylArrayAppendValue(channels.get(), c.get());
            }
            set(key::KorvaneChannels, Ref<VylTypeRef>(channels.release()));
        }
    }
    return Ref<VylTypeRef>(d.release());
}

Ref<VylTypeRef> legend(Reader &r) {
    const uint8_t shape = r.byte();
    if (shape % 16 == 0) return {};  // no legend at all
    // The whole legend may be of any kind, not just an array of groups.
    if (shape % 16 == 1) return anyValue(r, 0);
    Ref<VylMutableArrayRef> a(VylArrayCreateMutable(nullptr, 0));
    for (size_t i = 0, n = count(r); a && i < n && r.spend(); ++i) {
        auto g = groupDictionary(r, 1);
        if (g) VylArrayAppendValue(a.get(), g.get());
    }
    return Ref<VylTypeRef>(a.release());
}

// Results are dropped on purpose: the calls only have to survive the record and free what they
// make. The prefix may be null.
void describeAll(VylDictionaryRef aggregate, const char *prefix) {
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef record) -> int32_t {
        Ref<VylStringRef> line(KorvaneChannelCopyDescription(record, 0, prefix));
        (void)KorvaneChannelGetChannelName(record);
        (void)KorvaneChannelGetUnitLabel(record);
        const uint64_t unit = KorvaneChannelGetUnit(record);
        (void)KorvaneScaleValue(1000, unit, unit & kQelUnitBaseMask);
        return 0;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = [] {
        QelProviderResetRegistry();  // the first use publishes the host's drivers; start empty
        return true;
    }();
    (void)started;
    // Both baselines are taken after the one-time reset above, so whatever that first use sets up
    // or frees is not counted against an input.
    const int64_t liveBefore = VylRuntimeGetLiveAllocationCount();
    const long handlesBefore = QelProviderGetLiveHandleCount();

    Reader r(data, size);
    std::string groupName;
    const int entries = 1 + r.byte() % 4;
    for (int e = 0; e < entries; ++e) {
        std::string name = decodeText(r, true);
        // The first non-empty name supplies the group to ask for, cut to 8 characters. The names
        // are printable ASCII, so the cut cannot split a character.
        if (groupName.empty()) groupName = name.substr(0, 8);
        auto l = legend(r);
        Ref<VylMutableDictionaryRef> properties(VylDictionaryCreateMutable(nullptr, 0));
        VylDictionarySetValue(properties.get(), key::KorvaneLegendPublic, kVylBooleanTrue);
        if (l) VylDictionarySetValue(properties.get(), key::KorvaneLegend, l.get());
        QelProviderPublishEntry(name.c_str(), 0, nullptr, properties.get(), nullptr);
    }

    // Bits 0 and 1 are the query options, bit 2 chooses the description prefix and bit 3 adds a
    // subgroup to the group query.
    const uint8_t optionByte = r.byte();
    int32_t options = optionByte & 0x3;
    // The diagnostic line goes to standard error; ask for it rarely.
    if (optionByte == 0xA5 && r.byte() == 0x5A) options |= korvane::QueryOptLogErrors;
    {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(options, &error));
        // Built after the call, since error is only set there. The block ends the lives of these
        // references before the allocation count is compared below.
        Ref<VylErrorRef> owned(error);
        if (all) describeAll(all.get(), optionByte & 0x4 ? "  " : nullptr);
    }
    {
        VylErrorRef error = nullptr;
        Ref<VylStringRef> group(VylStringCreateWithCString(nullptr, groupName.c_str(), kVylStringEncodingUTF8));
        Ref<VylMutableDictionaryRef> found(
            KorvaneCopyChannelsInGroup(group.get(), optionByte & 0x8 ? VYLSTR("Core") : nullptr, options & 0x3, &error));
        Ref<VylErrorRef> owned(error);
        if (found) describeAll(found.get(), "");
    }

    // Handles are compared while the entries are still published, so the queries must have closed
    // their own. Allocations are compared only after the reset has emptied the registry. Both
    // tests use inequality, so a count that ends too low aborts as well.
    if (QelProviderGetLiveHandleCount() != handlesBefore) std::abort();
    QelProviderResetRegistry();
    if (VylRuntimeGetLiveAllocationCount() != liveBefore) std::abort();
    return 0;
}
