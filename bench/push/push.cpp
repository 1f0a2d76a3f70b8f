// korvane push's cost per interval over every host channel: the sample alone against the sample
// made into a frame (readings, the exposition's plan), encoded as a remote write request and
// compressed (interleaved rounds in one run); the bytes a request carries per sample, compressed
// and not. The HTTP request itself (libcurl over a kept-alive connection) is not in the rounds.
#include <cstdio>
#include <string>

#include "push/encode.h"
#include "push/frames.h"
#include "readings/readings.h"
#include "support/host_rounds.h"

int main() {
    using namespace bench_support;
    const Host &h = host();
    korvane::readings::Table table(h.subscribed.get());
    korvane_push::FrameMaker maker;
    maker.channels(table);
    korvane_push::Encoder encoder(korvane_push::LabelPairs{{"host", "bench"}});
    std::string raw, packed;
    int64_t wall = 1798761600LL * 1000000000;
    uint64_t samples = 0, rawBytes = 0, packedBytes = 0;

    auto sampleAlone = [&] {
        vyl::Ref<VylMutableDictionaryRef> s = h.sample();
        benchmark::DoNotOptimize(s.get());
    };
    auto sampleAndEncode = [&] {
        vyl::Ref<VylMutableDictionaryRef> s = h.sample();
        korvane_push::Frame frame = maker.make(s.get(), wall += 1000000000);
        encoder.encode({&frame}, raw);
        korvane_push::Encoder::compress(raw, packed);
        samples += frame.samples;
        rawBytes += raw.size();
        packedBytes += packed.size();
    };
    sampleAndEncode();
    std::printf("%d host channels, %llu series a sample\n", h.count, (unsigned long long)samples);
    Rounds r = interleaved(sampleAlone, sampleAndEncode, 7, 100);
    printSpread("sample alone", r.baseline, " us", 1e6);
    printSpread("sample, frame, encode and compress", r.contender, " us", 1e6);
    printSpread("push / sample", r.ratios, "x", 1);
    std::vector<double> core = r.contender;
    printSpread("share of one core at 1 s", core, "%", 100);
    std::printf("bytes per sample: %.2f compressed, %.2f uncompressed (one sampling a request)\n",
                double(packedBytes) / double(samples), double(rawBytes) / double(samples));

    // Where the time goes: the frame (readings and the plan), the encoding, the compression.
    {
        vyl::Ref<VylMutableDictionaryRef> s = h.sample();
        korvane_push::Frame frame;
        auto makeFrame = [&] { frame = maker.make(s.get(), wall += 1000000000); };
        auto encode = [&] { encoder.encode({&frame}, raw); };
        auto compress = [&] { korvane_push::Encoder::compress(raw, packed); };
        makeFrame();
        std::printf("per sampling: frame %.1f us, encode %.1f us, compress %.1f us\n", cpuPer(makeFrame, 300) * 1e6,
                    cpuPer(encode, 300) * 1e6, cpuPer(compress, 300) * 1e6);
    }

    // Requests of several samplings (the default batch of 2000 samples holds about that many).
    std::vector<korvane_push::Frame> frames;
    for (int i = 0; i < 4; ++i) {
        vyl::Ref<VylMutableDictionaryRef> s = h.sample();
        frames.push_back(maker.make(s.get(), wall += 1000000000));
    }
    std::vector<const korvane_push::Frame *> batch;
    uint64_t batchSamples = 0;
    for (const auto &f : frames) batch.push_back(&f), batchSamples += f.samples;
    encoder.encode(batch, raw);
    korvane_push::Encoder::compress(raw, packed);
    std::printf("bytes per sample in a request of 4 samplings: %.2f compressed, %.2f uncompressed\n",
                double(packed.size()) / double(batchSamples), double(raw.size()) / double(batchSamples));
    return 0;
}
