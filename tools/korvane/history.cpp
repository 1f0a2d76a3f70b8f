// korvane report: the report, JSON or lines of a recorded span, read back from the history store
// through the same readings as a live sample.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "readings/selection.h"
#include "store/reader.h"
#include "store/recording.h"
#include "tool.h"

namespace korvane_tool {

bool keepsRecorded(const Filters &filters, VylDictionaryRef record) {
    const auto textOf = [](VylStringRef s) { return korvane::readings::textOf(s); };
    if (filters.group && textOf(KorvaneChannelGetGroup(record)) != *filters.group) return false;
    if (filters.subgroup && textOf(KorvaneChannelGetSubGroup(record)) != *filters.subgroup) return false;
    return korvane::readings::keepsChannel(filters, record);
}

int runHistoryReport(const Filters &filters, const HistoryOptions &options) {
    using namespace korvane;
    // The coarsest tier that has the span at the step asked.
    store::Reader reader(store::tierToRead(options.dir, options.everyNanos, options.from.value_or(INT64_MIN)));
    if (options.from) reader.seek(*options.from);
    std::unique_ptr<readings::Table> table;
    vyl::Ref<VylMutableDictionaryRef> previous;
    store::FrameTimes previousTimes, lastTimes;
    std::map<std::pair<int64_t, int64_t>, store::LevelSummary> levels;
    uint64_t setSerial = 0, index = 0;
    store::Frame frame;
    bool any = false, writeFailed = false;
    size_t problemsShown = 0;
    const auto showProblems = [&] {
        for (; problemsShown < reader.problems().size(); ++problemsShown)
            std::fprintf(stderr, "korvane: %s\n", reader.problems()[problemsShown].c_str());
    };
    while (reader.next(frame)) {
        showProblems();
        if (options.to && frame.times.wallNanos > *options.to) break;
        if (!table || frame.setSerial != setSerial) {
            // The recorded channels that pass the filters, as a selection of them.
            vyl::Ref<VylMutableDictionaryRef> channels(store::aggregateOf(*frame.channels));
            if (!channels) throw std::bad_alloc();
            KorvanePrune(channels.get(), [&filters](VylMutableDictionaryRef record) -> int32_t {
                return keepsRecorded(filters, record) ? KorvaneIterResultContinue : KorvaneIterResultDrop;
            });
            table = std::make_unique<readings::Table>(channels.get());
            setSerial = frame.setSerial;
        }
        // A coarser step's level summaries, gathered over the frames a step of --every spans.
        if (frame.summaries != nullptr)
            for (const store::LevelSummary &l : *frame.summaries) {
                auto [at, added] = levels.try_emplace({l.driverID, l.channelID}, l);
                if (added) continue;
                store::LevelSummary &sum = at->second;
                const uint64_t n = sum.count + l.count;
                sum.mean = n == 0 ? sum.mean
                                  : int64_t(std::llround((double(sum.mean) * double(sum.count) + double(l.mean) * double(l.count)) / double(n)));
                sum.low = std::min(sum.low, l.low);
                sum.high = std::max(sum.high, l.high);
                sum.count = n;
            }
        // A frame that does not close a step of --every is passed over (the step's first sample
        // stays): the step ends at the frame nearest its length.
        const int64_t gap = frame.times.monotonicNanos - lastTimes.monotonicNanos;
        lastTimes = frame.times;
        if (previous && frame.times.monotonicNanos >= previousTimes.monotonicNanos &&
            frame.times.monotonicNanos - previousTimes.monotonicNanos + gap / 2 < options.everyNanos)
            continue;
        vyl::Ref<VylMutableDictionaryRef> current(store::sampleOf(*frame.channels, *frame.elements));
        if (!current) throw std::bad_alloc();
        // A recording that restarted (the monotonic clock began again) starts a new interval.
        if (previous && frame.times.monotonicNanos > previousTimes.monotonicNanos) {
            const double seconds = double(frame.times.monotonicNanos - previousTimes.monotonicNanos) / 1e9;
            table->read(previous.get(), current.get(), seconds);
            // A coarser step's levels: their lowest, mean and highest over the step.
            for (const auto &entry : levels) {
                const store::LevelSummary &l = entry.second;
                const size_t row = table->find(l.driverID, l.channelID);
                if (row >= table->size()) continue;
                readings::Reading &r = table->readingAt(row);
                const uint64_t unit = (*table)[row].identity.unit;
                r.stepLow = readings::toBase(l.low, unit);
                r.stepMean = readings::toBase(l.mean, unit);
                r.stepHigh = readings::toBase(l.high, unit);
            }
            readings::Tick tick;
            tick.index = ++index;
            tick.seconds = seconds;
            tick.wallNanos = frame.times.wallNanos;
            tick.previous = previous.get();
            tick.current = current.get();
            tick.table = table.get();
            std::string out, problem;
            switch (options.view) {
                case View::Report: views::appendReport(out, tick, options); break;
                case View::Json: views::appendJson(out, tick); break;
                case View::Csv:
                    if (index == 1) views::appendCsvHeader(out);
                    views::appendCsv(out, tick);
                    break;
                case View::Lines:
                    if (!views::appendLines(out, tick, problem)) {
                        std::fprintf(stderr, "korvane: %s\n", problem.c_str());
                        return 1;
                    }
                    break;
            }
            if (!writeOut(out)) {
                writeFailed = true;
                break;
            }
            any = true;
        }
        levels.clear();
        previous = std::move(current);
        previousTimes = frame.times;
    }
    showProblems();
    if (writeFailed) return 1;
    if (!any) {
        std::fprintf(stderr, "korvane: no recorded interval in %s%s\n", options.dir.c_str(),
                     options.from || options.to ? " for that span" : "");
        return 1;
    }
    return 0;
}

}  // namespace korvane_tool
