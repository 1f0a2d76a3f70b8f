// The korvane command: shared declarations of its pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/Korvane.h"
#include "push/frames.h"
#include "push/sender.h"
#include "readings/readings.h"
#include "readings/sampler.h"
#include "readings/selection.h"
#include "readings/vocabulary.h"
#include "views/views.h"

namespace korvane_tool {

// Which channels a command works on: the readings' selection and how it was asked for.
struct Filters : korvane::readings::Selection {
    std::string given;  // the filter options as given, e.g. "--group CPU", for messages
};

// A failure to report: the message goes to standard error, the process exits 1.
struct Failure {
    std::string message;
};

// The selected channels as a new aggregate (the caller releases it), or null with a Failure.
// An empty selection is no failure here: see noChannelsMessage.
VylMutableDictionaryRef copySelectedChannels(const Filters &filters, Failure &failure);
// The same with the host's process table beside them (which it publishes).
VylMutableDictionaryRef copySelectedChannelsAndProcesses(const Filters &filters, Failure &failure);
// "no channels match --group X" (or "no channels match: no driver publishes channels").
std::string noChannelsMessage(const Filters &filters);

// ---- Option values ----------------------------------------------------------------------

// "1s", "250ms", "2m", "1.5" (seconds): the duration in nanoseconds (1 ms to 24 h), or nullopt.
std::optional<int64_t> parseDuration(const std::string &text);
// "simple", "state", "histogram", "array": the report format, or nullopt.
std::optional<uint8_t> parseFormat(const std::string &text);
// Decimal digits, or hexadecimal after 0x, that fit in `bits` bits; nullopt otherwise.
std::optional<uint64_t> parseUnsigned(const std::string &text, int bits);
// A category mask: a number (decimal, or 0x...) or names joined by commas (cpu,memory,...).
std::optional<uint16_t> parseCategories(const std::string &text);
// A unit word (decimal or 0x...), or nullopt.
std::optional<uint64_t> parseUnitWord(const std::string &text);
// Category names and unit labels come from the readings' vocabulary: isUnitLabel (B, KiB, s,
// ms, events, "-", ...), categoryNames (of a mask, "-" for none), categoryList (for --help).
using korvane::readings::categoryList;
using korvane::readings::categoryNames;
using korvane::readings::isUnitLabel;

// The failure reason of an error object, or a fallback text.
using korvane::readings::reasonOf;

// ---- Output -----------------------------------------------------------------------------

// Writes all of text to standard output. On failure prints one line on standard error (nothing
// for a closed pipe) and returns false; the command then exits 1.
bool writeOut(const std::string &text);

// ---- Commands ---------------------------------------------------------------------------

// verbose: also says on standard error why drivers the host could have are absent.
int runList(const Filters &filters, bool verbose = false);

// The views of one interval come from the views library (views/views.h).
enum class View { Report, Lines, Json, Csv };
struct SampleOptions : korvane::views::ReportOptions {
    int64_t intervalNanos = 1000000000;
    uint64_t count = 0;  // 0: until interrupted
    View view = View::Report;
};
int runSample(const Filters &filters, const SampleOptions &options);

// korvane record: every interval's sample into the history store of `dir`.
struct RecordOptions {
    int64_t intervalNanos = 1000000000;
    uint64_t count = 0;
    std::string dir;
    int64_t retainNanos = 365LL * 86400 * 1000000000;  // --retain: nothing older is kept
    uint64_t maxBytes = 0;                              // --max-size: 0, no cap
    bool processes = false;                             // --processes: the process table too
    std::optional<korvane_push::SenderOptions> push;  // --push URL: every sample sent there too
};
// "7d", "24h", "30m", "90s": a span of up to ten years in nanoseconds, or nullopt.
std::optional<int64_t> parseSpan(const std::string &text);
// "1G", "500M", "64k", "1000": bytes (binary multiples, at least 1 MiB), or nullopt.
std::optional<uint64_t> parseSize(const std::string &text);
// /var/lib/korvane/history for root, else $XDG_STATE_HOME/korvane/history (or
// ~/.local/state/korvane/history).
std::string defaultHistoryDir();
int runRecord(const Filters &filters, const RecordOptions &options);

// korvane push: every interval's sample sent to a Prometheus remote write receiver.
struct PushOptions {
    int64_t intervalNanos = 15'000'000'000;
    uint64_t count = 0;  // 0: until stopped
    korvane_push::SenderOptions sender;
    std::string dir;              // --dir: send this recording (from `from` on) instead of sampling
    std::optional<int64_t> from;  // wall-clock nanoseconds
};
int runPush(const Filters &filters, const PushOptions &options);
// The sender's options as the command's texts give them (--label k=v, sizes, --timeout, the
// auth files), or a usage message. Reads the auth file.
struct PushArgs {
    std::string url, queueSamples = "500000", batchSamples = "2000", timeout = "10s", basicAuthFile, bearerTokenFile;
    std::vector<std::string> labels;
};
bool resolvePushArgs(const PushArgs &args, korvane_push::SenderOptions &sender, std::string &problem);
// What runs when pushing: sends each tick's sample (and, on the first, the earlier one too).
class TickPusher {
public:
    explicit TickPusher(korvane_push::Sender &sender) : sender_(sender) {}
    void onTick(const korvane::readings::Tick &tick);
private:
    korvane_push::Sender &sender_;
    korvane_push::FrameMaker maker_;
};

// korvane report: a recorded span shown as korvane sample shows a live one.
struct HistoryOptions : korvane::views::ReportOptions {
    std::string dir;
    std::optional<int64_t> from, to;  // wall-clock nanoseconds
    int64_t everyNanos = 0;           // 0: every recorded interval
    View view = View::Report;
};
int runHistoryReport(const Filters &filters, const HistoryOptions &options);
// Whether a recorded channel (its record) passes the filters.
bool keepsRecorded(const Filters &filters, VylDictionaryRef record);
// A time as a user writes it: "now", "3m ago", "2h ago", "yesterday 03:00", "03:00" (today),
// "2027-01-01 03:00[:SS]" (local time), the same with a "Z" or "T...Z" (UTC), "@1798761600" (Unix
// seconds). Wall-clock nanoseconds, or nullopt.
std::optional<int64_t> parseTime(const std::string &text, int64_t nowNanos);

}  // namespace korvane_tool
