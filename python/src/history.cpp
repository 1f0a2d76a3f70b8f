// Reading a recording back: each frame becomes a sample aggregate of the recorded channels, and
// the frames of one channel set share a readings table, as the samples of a subscription do.
#include "history.h"

#include "channel.h"
#include "errors.h"
#include "readings/readings.h"
#include "store/channels.h"
#include "store/recording.h"

namespace korvane_py {


// Plays a recording back as samples, one for each call of next(). The constructor picks the tier
// to read and moves to the start; next() then reads frames forward, skips those that fall inside a
// step, and rebuilds the shared channel table when the channel set changes. One lock covers the
// reader and this state. reader_ is initialised from options_, so options_ must stay declared
// before it.
HistoryData::HistoryData(HistoryOptions options)
    : options_(std::move(options)),
      reader_(store::tierToRead(options_.dir, options_.everyNanos, options_.from.value_or(INT64_MIN))) {
    if (options_.from) reader_.seek(*options_.from);
}

std::vector<std::string> HistoryData::problems() {
    std::lock_guard<std::mutex> hold(lock_);
    return reader_.problems();
}

Sample HistoryData::next() {
    std::lock_guard<std::mutex> hold(lock_);
    store::Frame frame;
    while (reader_.next(frame)) {
        // The end is inclusive: a frame exactly at `to` is still returned.
        if (options_.to && frame.times.wallNanos > *options_.to) return nullptr;
        // With a step, the frame nearest the end of each step after the last one shown.
        const int64_t gap = frame.times.monotonicNanos - last_.monotonicNanos;
        // Updated for skipped frames too, so the gap is the distance between neighbouring frames
        // and not between shown ones.
        last_ = frame.times;
        // With a 10 s step and frames 3 s apart, the frame at 6 s is skipped (6 + 1.5 < 10) and
        // the one at 9 s is shown (9 + 1.5 >= 10). A monotonic time before the last shown one is
        // not skipped.
        if (anyShown_ && frame.times.monotonicNanos >= shown_.monotonicNanos &&
            frame.times.monotonicNanos - shown_.monotonicNanos + gap / 2 < options_.everyNanos)
            continue;
        if (!shared_ || frame.setSerial != serial_) {
            vyl::Ref<VylMutableDictionaryRef> channels(store::aggregateOf(*frame.channels));
            if (!channels) throwStatus("history", KorvaneStatusNoMemory, "out of memory");
            const auto &group = options_.group, &subgroup = options_.subgroup;
            // The filters shape only the shared table; the sample below is built from the frame's
            // full channel set.
            KorvanePrune(channels.get(), [&group, &subgroup](VylMutableDictionaryRef record) -> int32_t {
                if (group && readings::textOf(KorvaneChannelGetGroup(record)) != *group) return KorvaneIterResultDrop;
                if (subgroup && readings::textOf(KorvaneChannelGetSubGroup(record)) != *subgroup)
                    return KorvaneIterResultDrop;
                return KorvaneIterResultContinue;
            });
            std::vector<Channel> list;
            readings::walk(channels.get(), [&list](VylMutableDictionaryRef record) { list.push_back(channelFromRecord(record)); });
            shared_ = sharedOf(list, channels.get());
            serial_ = frame.setSerial;
        }
        vyl::Ref<VylMutableDictionaryRef> sample(store::sampleOf(*frame.channels, *frame.elements));
        if (!sample) throwStatus("history", KorvaneStatusNoMemory, "out of memory");
        shown_ = frame.times;
        anyShown_ = true;
        return std::make_shared<SampleData>(shared_, std::move(sample), double(frame.times.wallNanos) / 1e9,
                                            double(frame.times.monotonicNanos) / 1e9);
    }
    return nullptr;
}

}  // namespace korvane_py
