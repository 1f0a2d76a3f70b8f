// korvane sample: the sampler loop of readings, with one of three views per interval: the
// report, the library's text lines, or JSON lines. Each interval is built whole into one reused
// buffer, then written.
#include <cstdio>

#include "readings/host_reads.h"
#include "readings/sampler.h"
#include "tool.h"

namespace korvane_tool {

int runSample(const Filters &filters, const SampleOptions &options) {
    using namespace korvane::readings;
    SamplerOptions loop;
    loop.intervalNanos = options.intervalNanos;
    loop.count = options.count;
    loop.readTable = options.view != View::Lines;
    loop.select = [&filters](std::string &problem) -> VylMutableDictionaryRef {
        Failure failure;
        VylMutableDictionaryRef channels = copySelectedChannels(filters, failure);
        if (!channels) problem = failure.message;
        return channels;
    };
    SampleOptions shown = options;
    shown.named = shown.named || filters.subgroup.has_value();
    Sampler sampler(std::move(loop));
    bool writeFailed = false, warned = false;
    std::string problem;
    // One report layout and one buffer for every interval: the text is built in place, then
    // written with one write.
    korvane::views::Report report(shown);
    std::string out;
    Outcome outcome = sampler.run([&](const Tick &tick) {
        // Host files that could not be opened (no descriptor or memory to spare) are said once;
        // when nothing of the host could be read, the command fails rather than show the hub alone.
        if (const std::string failed = takeHostReadFailures(); !failed.empty()) {
            if (!warned) std::fprintf(stderr, "korvane: %s\n", failed.c_str());
            warned = true;
            if (!holdsHostChannels(tick.current)) {
                problem = "none of the host's statistics could be read";
                return false;
            }
        }
        out.clear();
        switch (options.view) {
            case View::Report: report.append(out, tick); break;
            case View::Json: korvane::views::appendJson(out, tick); break;
            case View::Csv:
                if (tick.index == 1) korvane::views::appendCsvHeader(out);
                korvane::views::appendCsv(out, tick);
                break;
            case View::Lines:
                if (!korvane::views::appendLines(out, tick, problem)) return false;
                break;
        }
        if (!writeOut(out)) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    switch (outcome.end) {
        case End::Done: return 0;
        case End::Signal: return 128 + outcome.signal;
        case End::Empty: std::fprintf(stderr, "korvane: %s\n", noChannelsMessage(filters).c_str()); return 1;
        case End::Failed: std::fprintf(stderr, "korvane: %s\n", outcome.problem.c_str()); return 1;
        case End::Stopped:
            if (!writeFailed) std::fprintf(stderr, "korvane: %s\n", problem.c_str());
            return 1;
    }
    return 1;
}

}  // namespace korvane_tool
