// Channel names: the legend channel's own name, else the printable text of the channel ID.
#include "units/units.h"

using namespace korvane;

namespace korvane {

VylStringRef copyPrintableIDString(uint64_t id) noexcept {
    char text[9];
    int length = 0;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const unsigned char byte = static_cast<unsigned char>(id >> shift);
        if (byte == 0) continue;
        if (byte < 0x20 || byte > 0x7E) return nullptr;  // printable in the POSIX locale
        text[length++] = static_cast<char>(byte);
    }
    if (length == 0) return nullptr;
    text[length] = '\0';
    return VylStringCreateWithBytes(nullptr, text, length, kVylStringEncodingUTF8);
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
