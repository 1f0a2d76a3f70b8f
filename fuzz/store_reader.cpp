// The history store's reader over any bytes: a file of them read to its end or its first damage,
// every frame made into a sample aggregate; then the same bytes as a channel set, a frame and a
// property value. Nothing may crash, hang or leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "store/channels.h"
#include "store/encoding.h"
#include "store/frames.h"
#include "store/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace korvane::store;
    static const std::string dir = "/dev/shm/korvane-fuzz-store-" + std::to_string(::getpid());
    static const bool made = [] {
        (void)std::system(("mkdir -p " + dir).c_str());
        return true;
    }();
    (void)made;
    const std::string path = dir + "/20270101T000000Z.kvh";
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    {
        Reader reader(dir);
        Frame frame;
        for (int i = 0; i < 10000 && reader.next(frame); ++i) {
            vyl::Ref<VylMutableDictionaryRef> sample(sampleOf(*frame.channels, *frame.elements));
            vyl::Ref<VylMutableDictionaryRef> channels(aggregateOf(*frame.channels));
        }
    }
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::vector<RecordedChannel> channels;
    if (takeChannelSet(bytes, channels)) {
        std::string again;
        putChannelSet(again, channels);
    }
    FrameCodec codec;
    codec.reset(size % 7, std::vector<uint32_t>(size % 7, uint32_t(size % 2)), size % 3 != 0);
    FrameTimes times;
    std::vector<std::string> elements;
    codec.decode(bytes, times, elements, 1 + size % 3);
    // The same bytes again after a set change that keeps some channels (in another order).
    std::vector<int64_t> from;
    for (size_t c = 0; c < size % 5; ++c) from.push_back(int64_t(c * 3 % 7) - 1);
    codec.carry(from, std::vector<uint32_t>(from.size(), 0));
    codec.decode(bytes, times, elements, 3);
    std::string_view in = bytes;
    if (VylTypeRef value = takeValue(in)) VylRelease(value);
    return 0;
}
