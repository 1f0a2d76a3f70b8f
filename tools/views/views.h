// The views of one interval's readings that korvane sample prints: the report (human units),
// JSON (one object per line) and the library's own text lines. One library, korvane_views,
// that the command, its tests and its benchmark link. Include as "views/views.h".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "readings/sampler.h"

namespace korvane::views {

// What the report shows beside the rows with a value.
struct ReportOptions {
    bool all = false;       // rows whose values are all zero too
    bool perCpu = true;     // one line per CPU besides "all"
    bool named = false;     // --subgroup named an instance (a disk, an interface): its rows of
                            // zero values show too
};

// Each appends the whole interval's text to `out`.
void appendReport(std::string &out, const readings::Tick &tick, const ReportOptions &options);

// The report of interval after interval: the blocks, rows and columns found for one interval's
// channels serve the next while its channels are the same; the text is appendReport's.
class Report {
public:
    explicit Report(const ReportOptions &options);
    ~Report();
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;
    void append(std::string &out, const readings::Tick &tick);

private:
    struct Layout;
    std::unique_ptr<Layout> layout_;
};
void appendJson(std::string &out, const readings::Tick &tick);
// One row per value in the columns of appendCsvHeader (time,driver,group,subgroup,channel,kind,
// item,field,value,unit).
void appendCsvHeader(std::string &out);
void appendCsv(std::string &out, const readings::Tick &tick);
// False with `problem` when the delta or a description cannot be made.
bool appendLines(std::string &out, const readings::Tick &tick, std::string &problem);

// "2026-12-23T16:50:01.123Z" for a CLOCK_REALTIME time in nanoseconds.
std::string wallClockText(int64_t wallNanos);

}  // namespace korvane::views
