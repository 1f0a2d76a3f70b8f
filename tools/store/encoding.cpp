/*
 * Turns integers, byte strings and Vyl property values into bytes appended to a std::string, and
 * reads them back from the front of a string_view. putValue writes a one-byte tag and then a
 * payload built from the varint, length-prefixed and fixed-width helpers, calling itself for what
 * containers hold; take mirrors it tag by tag, so the two must change together. A read that fails
 * leaves the caller's view where it was, and a putValue that fails cuts the output back to its old
 * length. The checksum stands apart from these and shares only its constant table.
 */
#include "store/encoding.h"

#include <cstring>

namespace korvane::store {

void putVarint(std::string &out, uint64_t value) {
    // Ten groups of 7 bits cover 64 bits, so the longest varint fits exactly.
    char bytes[10];
    size_t n = 0;
    while (value >= 0x80) {
        // The cast keeps the low 8 bits and the OR sets the top one as "more follows": 300 gives
        // AC, then 02.
        bytes[n++] = char(value | 0x80);
        value >>= 7;
    }
    bytes[n++] = char(value);
    out.append(bytes, n);
}

bool getVarint(std::string_view &in, uint64_t &value) {
    uint64_t v = 0;
    for (size_t i = 0; i < in.size() && i < 10; ++i) {
        const uint8_t byte = uint8_t(in[i]);
        // The tenth byte lands at bit 63, so only its lowest bit fits; a larger one would
        // overflow, and one with the continuation bit set would ask for an eleventh byte.
        if (i == 9 && byte > 1) return false;
        v |= uint64_t(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            value = v;
            in.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

void putBytes(std::string &out, std::string_view bytes) {
    putVarint(out, bytes.size());
    out.append(bytes);
}

bool getBytes(std::string_view &in, std::string_view &bytes) {
    // Works on a copy, so that a good length followed by too few bytes does not consume the
    // length. The result points into the caller's buffer and is valid only as long as that is.
    std::string_view rest = in;
    uint64_t n;
    if (!getVarint(rest, n) || n > rest.size()) return false;
    bytes = rest.substr(0, size_t(n));
    rest.remove_prefix(size_t(n));
    in = rest;
    return true;
}

void putFixed32(std::string &out, uint32_t value) {
    const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    out.append(bytes, 4);
}

// Reads 4 bytes without a bounds check, so the caller must have made sure of them. Going through
// uint8_t keeps bytes from 0x80 up from sign-extending into the higher ones.
uint32_t getFixed32(const char *at) noexcept {
    const auto *b = reinterpret_cast<const uint8_t *>(at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void putFixed64(std::string &out, uint64_t value) {
    putFixed32(out, uint32_t(value));
    putFixed32(out, uint32_t(value >> 32));
}

uint64_t getFixed64(const char *at) noexcept { return uint64_t(getFixed32(at)) | uint64_t(getFixed32(at + 4)) << 32; }

namespace {

struct Crc32cTable {
    uint32_t entries[8][256];
    constexpr Crc32cTable() : entries() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // The subtraction makes a mask of all ones when the low bit is set and zero otherwise,
            // so the polynomial is applied without a branch.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            entries[0][i] = c;
        }
        // Row t holds the effect of a byte followed by t zero bytes. Each row is built from the
        // one before, and row 0 must be complete first because it is looked up at any index.
        for (uint32_t i = 0; i < 256; ++i)
            for (int t = 1; t < 8; ++t) entries[t][i] = (entries[t - 1][i] >> 8) ^ entries[0][entries[t - 1][i] & 0xFF];
    }
};
constexpr Crc32cTable Table;

// Tags of the property values.
enum Tag : uint8_t { TagFalse, TagTrue, TagInteger, TagDouble, TagString, TagData, TagArray, TagDictionary };
// Bounds the recursion of take. The outermost value is at depth 0, so a value inside 16 containers
// is still read and one inside 17 is refused.
constexpr int Deepest = 16;

VylTypeRef take(std::string_view &in, int depth);

}  // namespace

uint32_t crc32c(const void *data, size_t length, uint32_t crc) noexcept {
    const auto *p = static_cast<const uint8_t *>(data);
    // Inverted here and again on return, so passing an earlier result as crc continues it over the
    // next bytes as if both pieces were one.
    crc = ~crc;
    // Eight bytes a step (slicing by 8), then the rest byte by byte.
    while (length >= 8) {
        uint32_t low;
        std::memcpy(&low, p, 4);
        low ^= crc;
        uint32_t high;
        std::memcpy(&high, p + 4, 4);
        // The first byte has seven more after it in the step and so uses row 7, the last uses row
        // 0. Picking bytes by shifts this way relies on a little-endian host.
        crc = Table.entries[7][low & 0xFF] ^ Table.entries[6][(low >> 8) & 0xFF] ^ Table.entries[5][(low >> 16) & 0xFF] ^
              Table.entries[4][low >> 24] ^ Table.entries[3][high & 0xFF] ^ Table.entries[2][(high >> 8) & 0xFF] ^
              Table.entries[1][(high >> 16) & 0xFF] ^ Table.entries[0][high >> 24];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) crc = (crc >> 8) ^ Table.entries[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

bool putValue(std::string &out, VylTypeRef value) {
    const size_t mark = out.size();
    const VylTypeID type = VylGetTypeID(value);
    bool ok = true;
    if (type == VylBooleanGetTypeID()) {
        out.push_back(char(VylBooleanGetValue(static_cast<VylBooleanRef>(value)) ? TagTrue : TagFalse));
    } else if (type == VylNumberGetTypeID()) {
        const auto number = static_cast<VylNumberRef>(value);
        int64_t integer;
        // Integers that do not fit a signed 64-bit value fall through to the double form. Zigzag
        // keeps small negatives short: -1 becomes 1, a single byte.
        if (!VylNumberIsFloatType(number) && VylNumberGetValue(number, kVylNumberSInt64Type, &integer)) {
            out.push_back(char(TagInteger));
            putVarint(out, zigzag(integer));
        } else {
            double d = 0;
            VylNumberGetValue(number, kVylNumberDoubleType, &d);
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            out.push_back(char(TagDouble));
            putFixed64(out, bits);
        }
    } else if (type == VylStringGetTypeID()) {
        VylIndex n = 0;
        const char *text = VylStringGetUTF8Bytes(static_cast<VylStringRef>(value), &n);
        out.push_back(char(TagString));
        putBytes(out, std::string_view(text ? text : "", size_t(n)));
    } else if (type == VylDataGetTypeID()) {
        const auto data = static_cast<VylDataRef>(value);
        out.push_back(char(TagData));
        putBytes(out, std::string_view(reinterpret_cast<const char *>(VylDataGetBytePtr(data)), size_t(VylDataGetLength(data))));
    } else if (type == VylArrayGetTypeID()) {
        const auto array = static_cast<VylArrayRef>(value);
        const VylIndex n = VylArrayGetCount(array);
        out.push_back(char(TagArray));
        putVarint(out, uint64_t(n));
        for (VylIndex i = 0; ok && i < n; ++i) ok = putValue(out, VylArrayGetValueAtIndex(array, i));
    } else if (type == VylDictionaryGetTypeID()) {
        struct Context {
            std::string *out;
            bool ok;
            uint64_t n;
        } context{&out, true, 0};
        out.push_back(char(TagDictionary));
        // The count goes before the entries but is known only after the walk, so the entries are
        // gathered apart.
        std::string entries;
        context.out = &entries;
        VylDictionaryApplyFunction(static_cast<VylDictionaryRef>(value), [](const void *key, const void *v, void *c) {
            auto &ctx = *static_cast<Context *>(c);
            // The callback cannot end the walk; after a failure ok just keeps further entries from
            // being encoded.
            ctx.ok = ctx.ok && putValue(*ctx.out, key) && putValue(*ctx.out, v);
            ++ctx.n;
        }, &context);
        ok = context.ok;
        putVarint(out, context.n);
        out += entries;
    } else {
        ok = false;
    }
    // Drops the tag and whatever nested values were written before the failure.
    if (!ok) out.resize(mark);
    return ok;
}

namespace {

VylTypeRef take(std::string_view &in, int depth) {
    if (in.empty() || depth > Deepest) return nullptr;
    std::string_view rest = in.substr(1);
    VylTypeRef made = nullptr;
    switch (uint8_t(in[0])) {
        case TagFalse: made = kVylBooleanFalse; break;
        case TagTrue: made = kVylBooleanTrue; break;
        case TagInteger: {
            uint64_t v;
            if (!getVarint(rest, v)) return nullptr;
            const int64_t integer = unzigzag(v);
            made = VylNumberCreate(nullptr, kVylNumberSInt64Type, &integer);
            break;
        }
        case TagDouble: {
            if (rest.size() < 8) return nullptr;
            const uint64_t bits = getFixed64(rest.data());
            double d;
            std::memcpy(&d, &bits, 8);
            rest.remove_prefix(8);
            made = VylNumberCreate(nullptr, kVylNumberDoubleType, &d);
            break;
        }
        case TagString: {
            std::string_view bytes;
            if (!getBytes(rest, bytes)) return nullptr;
            made = VylStringCreateWithBytes(nullptr, bytes.data(), VylIndex(bytes.size()), kVylStringEncodingUTF8);
            break;
        }
        case TagData: {
            std::string_view bytes;
            if (!getBytes(rest, bytes)) return nullptr;
            made = VylDataCreate(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), VylIndex(bytes.size()));
            break;
        }
        case TagArray: {
            uint64_t n;
            if (!getVarint(rest, n) || n > rest.size()) return nullptr;  // each value takes a byte at least
            // The check above bounds n by the bytes left, so a damaged count cannot ask for a huge
            // capacity.
            VylMutableArrayRef array = VylArrayCreateMutable(nullptr, VylIndex(n));
            if (array == nullptr) return nullptr;
            for (uint64_t i = 0; i < n; ++i) {
                VylTypeRef v = take(rest, depth + 1);
                // The array takes over the reference when the append succeeds; only on failure is
                // it still ours to release.
                if (v == nullptr || !VylArrayAppendTakenValue(array, v)) {
                    if (v != nullptr) VylRelease(v);
                    VylRelease(array);
                    return nullptr;
                }
            }
            made = array;
            break;
        }
        case TagDictionary: {
            uint64_t n;
            // A key and its value take at least a byte each, hence half of what is left.
            if (!getVarint(rest, n) || n > rest.size() / 2) return nullptr;
            VylMutableDictionaryRef dictionary = VylDictionaryCreateMutable(nullptr, VylIndex(n));
            if (dictionary == nullptr) return nullptr;
            for (uint64_t i = 0; i < n; ++i) {
                VylTypeRef key = take(rest, depth + 1);
                VylTypeRef v = key ? take(rest, depth + 1) : nullptr;
                const bool set = v != nullptr && VylDictionarySetValue(dictionary, key, v);
                // Unlike the array's append, setting does not take over our references, so both
                // are released whether or not it worked.
                if (key != nullptr) VylRelease(key);
                if (v != nullptr) VylRelease(v);
                if (!set) {
                    VylRelease(dictionary);
                    return nullptr;
                }
            }
            made = dictionary;
            break;
        }
        default: return nullptr;
    }
    // The caller's view moves only once a value exists; a failed create, as for text that is not
    // UTF-8, leaves it in place.
    if (made != nullptr) in = rest;
    return made;
}

}  // namespace

VylTypeRef takeValue(std::string_view &in) { return take(in, 0); }

// Gives the same two bytes, 07 00, as putValue does for a dictionary without entries, with no need
// to create one.
void putEmptyDictionary(std::string &out) {
    out.push_back(char(TagDictionary));
    putVarint(out, 0);
}

}  // namespace korvane::store
