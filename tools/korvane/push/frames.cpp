/*
 * Turns samples, live or recorded, into frames of values ready to be encoded. The channels have to
 * be set first: they give the table that samples are read through and discard the plan, which the
 * next sample then makes anew. A recording takes the same path, with new channels set whenever its
 * channel set changes, and each frame goes to a callback that can end the reading.
 */
#include "push/frames.h"

#include "store/reader.h"

namespace korvane_push {

void FrameMaker::channels(const korvane::readings::Table &table) {
    table_ = std::make_unique<korvane::readings::Table>(table);
    plan_.reset();
}

void FrameMaker::channels(VylDictionaryRef aggregate) {
    table_ = std::make_unique<korvane::readings::Table>(aggregate);
    plan_.reset();
}

Frame FrameMaker::make(VylDictionaryRef sample, int64_t wallNanos) {
    Frame frame;
    frame.wallNanos = wallNanos;
    if (table_ == nullptr) return frame;
    table_->read(sample);
    uint32_t channels = 0;
    // fill() reports false when the table no longer fits the plan. The plan is then replaced by a
    // new object, since frames made earlier still share the old one.
    if (!plan_ || !plan_->fill(*table_, frame.values, channels)) {
        // New channels, or a channel of a new shape: the plan is made again from this reading.
        plan_ = korvane_serve::Plan::make(*table_);
        if (!plan_) throw std::bad_alloc();
        // Empty values no longer match the plan's valueCount(), so countSamples() and
        // Encoder::encode() pass over the plan's series instead of reading past the end.
        if (!plan_->fill(*table_, frame.values, channels)) frame.values.clear();
    }
    frame.plan = plan_;
    countSamples(frame);
    return frame;
}

void readRecorded(const std::string &dir, int64_t afterNanos, int64_t beforeNanos,
                  const std::function<bool(Frame &&)> &each) {
    using namespace korvane;
    store::Reader reader(dir);
    if (afterNanos != INT64_MIN) reader.seek(afterNanos);
    FrameMaker maker;
    uint64_t setSerial = 0;
    store::Frame frame;
    while (reader.next(frame)) {
        // The time is tested here too, so the result does not depend on exactly where seek()
        // lands.
        if (frame.times.wallNanos <= afterNanos) continue;
        if (frame.times.wallNanos >= beforeNanos) break;
        // setSerial starts at 0, which could also be the first frame's serial, so ready() is what
        // makes sure the first table gets built.
        if (!maker.ready() || frame.setSerial != setSerial) {
            vyl::Ref<VylMutableDictionaryRef> channels(store::aggregateOf(*frame.channels));
            if (!channels) throw std::bad_alloc();
            maker.channels(channels.get());
            setSerial = frame.setSerial;
        }
        vyl::Ref<VylMutableDictionaryRef> sample(store::sampleOf(*frame.channels, *frame.elements));
        if (!sample) throw std::bad_alloc();
        if (!each(maker.make(sample.get(), frame.times.wallNanos))) return;
    }
}

}  // namespace korvane_push
