// Channel names: the legend channel's own name, else the printable text of the channel ID.
#include "units/units.h"

using namespace korvane;

namespace {

// The printable bytes of an ID, from the most significant, zero bytes skipped, into text (room
// for eight characters and a NUL): their number, or 0 when a non-zero byte is not printable in
// the POSIX locale or every byte is zero.
int printableIDText(uint64_t id, char (&text)[9]) noexcept {
    int length = 0;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const unsigned char byte = static_cast<unsigned char>(id >> shift);
        if (byte == 0) continue;
        if (byte < 0x20 || byte > 0x7E) return 0;
        text[length++] = static_cast<char>(byte);
    }
    text[length] = '\0';
    return length;
}

}  // namespace

namespace korvane {

VylStringRef copyPrintableIDString(uint64_t id) noexcept {
    char text[9];
    const int length = printableIDText(id, text);
    if (length == 0) return nullptr;
    return VylStringCreateWithBytes(nullptr, text, length, kVylStringEncodingUTF8);
}

bool idHasPrintableText(uint64_t id) noexcept {
    char text[9];
    return printableIDText(id, text) != 0;
}

}  // namespace korvane

extern "C" VylStringRef KorvaneChannelGetChannelName(VylDictionaryRef channel) noexcept {
    if (!channel) return nullptr;
    if (const void *cached = VylDictionaryGetValue(channel, key::ChannelName))
        return static_cast<VylStringRef>(cached);
    auto record = const_cast<VylMutableDictionaryRef>(channel);  // records are mutable

    if (VylStringRef name = _validateStr(_getChDetail(channel, 2))) {
        // The legend channel keeps the name alive even if it cannot be cached.
        VylDictionarySetValue(record, key::ChannelName, name);
        return name;
    }
    const int64_t id = _validateInt(_getChDetail(channel, 0));
    Ref<VylStringRef> text(copyPrintableIDString(static_cast<uint64_t>(id)));
    if (!text) return nullptr;
    if (!VylDictionarySetValue(record, key::ChannelName, text.get())) return nullptr;
    return text.get();
}
