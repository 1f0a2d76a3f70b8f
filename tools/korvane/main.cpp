// korvane: list and sample the reporting channels of this host.
//
// Exit status: 0 done; 1 a failure (its reason on standard error, one line); 2 a usage error;
// 128 + the signal when SIGINT (130) or SIGTERM (143) ended the command, except for serve, for
// which either signal is its orderly stop (0).
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>
#include <cstring>
#include <sstream>

#include "serve/command.h"
#include "tool.h"
#include "top/top.h"

#ifndef KORVANE_VERSION
// Has to be a string literal, as main joins it to "korvane " by writing the two side by side. A
// build that defines KORVANE_VERSION itself must therefore define it with its quotes.
#define KORVANE_VERSION "0.0.0"
#endif

namespace {

using namespace korvane_tool;

// Adds the channel filters shared by the commands; values are checked after parsing.
struct FilterOptions {
    // The raw texts from the command line. They stay as typed until resolve(), so that a bad value
    // is answered with this tool's own wording and exit status 2.
    std::string group, subgroup, categories, format, unit;
    // CLI11 keeps references to these members and writes to them during app.parse(), so the object
    // must stay at the same address until then: main declares it as a local beside its command and
    // never copies or moves it before the parse.
    void add(CLI::App *command) {
        command->add_option("--group", group, "only channels of this group (CPU, Memory, Network, ...)");
        command->add_option("--subgroup", subgroup, "only channels of this subgroup (Time, eth0, ...)");
        command->add_option("--categories", categories,
                            std::string("only channels in one of these categories: names joined by commas (") +
                                categoryList() + ") or a 16-bit mask, decimal or 0x...");
        command->add_option("--format", format, "only channels of this format: simple, state, histogram or array");
        command->add_option("--unit", unit,
                            "only channels of this unit: a label (B, KiB, MiB, b, s, ms, us, ns, J, W, C, Hz, "
                            "events, packets, ..., - for none) or a 64-bit unit word");
    }
    // The filters, or a usage message.
    bool resolve(CLI::App *command, Filters &filters, std::string &problem) const {
        // Keeps the accepted options as one line of text, in the order of the checks below and not
        // in that of the command line: "--unit B --group CPU" becomes "--group CPU --unit B". It
        // is called after a value has been accepted, so a refused one is not added.
        auto given = [&](const char *option, const std::string &value) {
            if (!filters.given.empty()) filters.given += ' ';
            filters.given += std::string(option) + " " + value;
        };
        // count() asks whether the option was on the command line, not whether its text is empty;
        // a filter that was not given stays unset. Group and subgroup are taken as they are, with
        // no check that such a channel exists.
        if (command->count("--group")) filters.group = group, given("--group", group);
        if (command->count("--subgroup")) filters.subgroup = subgroup, given("--subgroup", subgroup);
        if (command->count("--categories")) {
            // A failed check uses the comma operator: the message goes to problem, then false is
            // returned. Filters may be partly filled by then, so a caller must not use them after
            // false.
            auto v = parseCategories(categories);
            if (!v)
                return problem = std::string("--categories takes category names (") + categoryList() +
                                 ") or a 16-bit mask, e.g. network,storage or 0xc",
                       false;
            filters.categories = *v;
            given("--categories", categories);
        }
        if (command->count("--format")) {
            // From here the optional's value is one of the four formats named in the message; any
            // other text ends the resolve.
            auto v = parseFormat(format);
            if (!v) return problem = "--format takes simple, state, histogram or array", false;
            filters.format = *v;
            given("--format", format);
        }
        if (command->count("--unit")) {
            // The text is tried as a unit word first and as a label second, so text that could be
            // read both ways counts as a word. At most one of filters.unit and filters.unitLabel
            // is set here.
            if (auto word = parseUnitWord(unit)) filters.unit = *word;
            else if (isUnitLabel(unit)) filters.unitLabel = unit;
            else return problem = std::string("--unit ") + korvane::readings::unitFilterRule(), false;
            given("--unit", unit);
        }
        return true;
    }
};

// The help or version text, written as every other output is: a full disk or a closed output
// ends the command with exit 1 and one line on standard error.
int helpOrVersion(const CLI::App &app, const CLI::Error &e) {
    // app.exit() would print to the standard streams by itself and a failed write would go unseen.
    // Both of its streams are pointed at this buffer instead, and writeOut reports whether the
    // text really went out.
    std::ostringstream text;
    // CLI11 gives 0 for help and version, which is passed on unless the write fails.
    const int code = app.exit(e, text, text);
    return writeOut(text.str()) ? code : 1;
}

int usage(const std::string &message) {
    // Prints and returns, but does not end the process: the caller has to return this value for
    // the command to stop with status 2.
    std::fprintf(stderr, "korvane: %s\nRun 'korvane --help' for usage.\n", message.c_str());
    return 2;
}

// A count of intervals: digits only, within 64 bits.
bool parseCount(const std::string &text, uint64_t &count, std::string &problem) {
    // The digits are checked apart from the range so that each mistake gets its own message. "",
    // "-1" and "1e3" fail here; 18446744073709551616 is all digits but one past 64 bits, so it
    // passes here and fails the range check. On either failure count keeps its old value.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    auto value = digits ? parseUnsigned(text, 64) : std::nullopt;
    if (!digits) return problem = "--count takes a whole number from 0", false;
    if (!value) return problem = "--count takes a whole number from 0 to 18446744073709551615", false;
    count = *value;
    return true;
}

// What CLI11 would call "a subcommand is required" when the first word is no command: names it.
bool checkCommandWord(const CLI::App &app, int argc, char **argv, std::string &problem) {
    // Runs before app.parse() and looks at the first word alone; the words after it are left to
    // CLI11. The names gathered here go into the messages, so a newly added command appears in
    // them without a change.
    std::string names;
    bool known = false;
    const char *first = argc > 1 ? argv[1] : nullptr;
    // With an empty filter get_subcommands returns the commands that were declared. Without an
    // argument it would return those already parsed, which at this point are none.
    for (const CLI::App *command : app.get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + command->get_name();
        if (first && command->get_name() == first) known = true;
    }
    // Covers a bare "korvane", where argc is 1 and there is no first word to quote.
    if (first == nullptr) return problem = "a command is required: " + names, false;
    if (known) return true;
    const std::string word = first;
    // Let through although they are no commands: CLI11 answers them by throwing, and main turns
    // that into the help or version text.
    if (word == "--help" || word == "-h" || word == "--version") return true;
    // The test for an empty word comes before word[0]. An empty first argument is reported below
    // as unknown command ''.
    if (!word.empty() && word[0] == '-') return problem = "unknown option " + word + " (commands: " + names + ")", false;
    return problem = "unknown command '" + word + "' (commands: " + names + ")", false;
}

// korvane top: the live view over the selected channels.
int runTopCommand(CLI::App *top, const FilterOptions &topFilters, const std::string &interval,
                  const std::string &count, const std::string &at, const std::string &dir) {
    // Checks the filters, --interval and --count first, as both ways of running need them, then
    // splits on --at: a recording to step through, or live sampling. Either way runTop gets one
    // TopOptions, and options.recorded being set tells the two apart.
    Filters filters;
    std::string problem;
    if (!topFilters.resolve(top, filters, problem)) return usage(problem);
    korvane_top::TopOptions options;
    // The default "1s" takes the same path as a value from the command line, so the default text
    // must itself be one that parseDuration accepts.
    auto nanos = parseDuration(interval);
    if (!nanos) return usage("--interval takes a duration from 1ms to 24h, e.g. 1s or 250ms");
    options.intervalNanos = *nanos;
    if (!parseCount(count, options.count, problem)) return usage(problem);
    // --at: the recorded intervals from that time on, of the channels the filters keep.
    if (top->count("--at") == 0 && top->count("--dir") != 0) return usage("--dir goes with --at");
    // --interval is refused together with --at, and the test uses count() because the interval
    // text is never empty: it holds "1s" even when nobody typed it.
    if (top->count("--at") != 0) {
        if (top->count("--interval") != 0) return usage("--at shows the recorded intervals: --interval is for the live view");
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // The time is in nanoseconds since the epoch. The seconds are widened to int64_t before
        // the multiplication, which would overflow where time_t has 32 bits.
        const auto time = parseTime(at, int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
        if (!time) return usage("--at takes a time such as \"3m ago\", \"yesterday 03:00\" or \"2027-01-01 03:00\"");
        korvane_top::TopOptions::Recorded recorded;
        // An absent --dir and an empty one both select the default history directory.
        recorded.dir = dir.empty() ? defaultHistoryDir() : dir;
        recorded.atNanos = *time;
        // Holds its own copy of the filters, so the callback does not depend on this function's
        // locals.
        recorded.keep = [filters](VylDictionaryRef record) { return keepsRecorded(filters, record); };
        // Handed to the view for times entered while it runs. The clock is read again at every
        // call, so a relative time such as "3m ago" counts from that moment and not from the start
        // of the command.
        recorded.parseTime = [](const std::string &text) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            return parseTime(text, int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
        };
        // The recording path returns from here with options.select and options.noChannels not set;
        // they belong to the live view.
        options.recorded = std::move(recorded);
        return korvane_top::runTop(options);
    }
    // Called by the view to get its channels. A null result means failure, with the reason in why.
    // The dictionary is handed on without a release here, so whoever calls select takes over what
    // the copy function returned.
    options.select = [filters](std::string &why) -> VylMutableDictionaryRef {
        // The process panel: the process table beside the channels asked for, unless a group
        // was named (then the view shows that group only).
        Failure failure;
        // Only --group and --subgroup drop the process table. With "--categories cpu" or "--unit
        // B" alone it is still copied beside the selected channels.
        VylMutableDictionaryRef channels = !filters.group && !filters.subgroup
                                               ? copySelectedChannelsAndProcesses(filters, failure)
                                               : copySelectedChannels(filters, failure);
        if (channels == nullptr) why = failure.message;
        return channels;
    };
    // Made now, while the filters are at hand, for the view to show when the selection turns out
    // empty.
    options.noChannels = noChannelsMessage(filters);
    return korvane_top::runTop(options);
}

// The host drivers keep the files they read every interval open within a quarter of the soft
// descriptor limit (the process table three per process): the command raises its soft limit
// towards the hard one, at most 65,536, so that a host of a few thousand processes keeps them.
// The library leaves the limits of the programs that embed it alone.
void raiseDescriptorLimit() {
    // A ceiling even where the hard limit is higher or unlimited.
    constexpr rlim_t Wanted = 65536;
    rlimit files{};
    // Nothing to do when the limit cannot be read or is already high enough. This also keeps the
    // function from ever lowering a soft limit.
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= Wanted) return;
    // With a soft limit of 1024, a hard limit of 4096 gives 4096, and one of 524288 gives 65536.
    // The hard limit is left as it is, so no privilege is needed.
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? Wanted : std::min(files.rlim_max, Wanted);
    setrlimit(RLIMIT_NOFILE, &files);  // a refusal leaves the limit as it was
}

}  // namespace

// Declares the commands and binds their options to locals, checks the first word, parses, then
// runs the one command that was parsed. The locals must outlive app.parse(), which writes to them
// through references. Option values are checked after the parse, in the branch of their command,
// so that a mistake ends in usage() and status 2.
int main(int argc, char **argv) {
    // Done first, so that the limit is in place before a command opens its files.
    raiseDescriptorLimit();
    CLI::App app{"korvane: list and sample the reporting channels that drivers publish", "korvane"};
    app.set_version_flag("--version", "korvane " KORVANE_VERSION);
    // Exactly one command per run. The dispatch at the end relies on it: when none of the other
    // commands was parsed, it must have been sample.
    app.require_subcommand(1);
    app.footer("Exit status: 0 done, 1 failure, 2 usage error, 130 after SIGINT, 143 after SIGTERM.");

    CLI::App *list = app.add_subcommand("list", "print one line per channel: group, name, format, kind, unit, ...");
    FilterOptions listFilters;
    listFilters.add(list);
    bool listVerbose = false;
    list->add_flag("--verbose", listVerbose, "also say on standard error why drivers this host could have are absent");

    CLI::App *sample = app.add_subcommand("sample", "print the host's readings every interval");
    FilterOptions sampleFilters;
    sampleFilters.add(sample);
    // Kept as text and converted after the parse, so that CLI11's own conversion errors do not
    // replace the tool's messages. A count of 0 stands for no end.
    std::string interval = "1s", count = "0";
    bool json = false, lines = false, csv = false, all = false, noPerCpu = false;
    sample->add_option("--interval", interval, "time between samples, e.g. 1s, 500ms (default 1s)");
    sample->add_option("--count", count, "number of intervals to print (default 0: until interrupted)");
    sample->add_flag("--json", json, "print each interval as one JSON object per line");
    sample->add_flag("--lines", lines, "print the library's text lines of each interval's delta samples");
    sample->add_flag("--csv", csv, "print one CSV row per value (time,driver,group,subgroup,channel,kind,item,field,value,unit)");
    sample->add_flag("--all", all, "show rows whose values are all zero too, and per-CPU counts by CPU");
    sample->add_flag("--no-per-cpu", noPerCpu, "fold the per-CPU lines into the 'all' line");

    CLI::App *top = app.add_subcommand("top", "a live full-screen view of the channels, redrawn every interval");
    FilterOptions topFilters;
    topFilters.add(top);
    // Separate variables from sample's, since each command has its own defaults and CLI11 writes
    // to whatever an option is bound to.
    std::string topInterval = "1s", topCount = "0";
    top->add_option("--interval", topInterval, "time between redraws, e.g. 1s, 500ms (default 1s)");
    top->add_option("--count", topCount, "redraws before it ends by itself (default 0: until q)");
    std::string topAt, topDir;
    top->add_option("--at", topAt, "show a recording from this time on, written as korvane report's --from; "
                                   "keys step and play it");
    top->add_option("--dir", topDir, "the history directory of --at (as korvane record's)");

    CLI::App *serve = app.add_subcommand("serve", "serve the channels as Prometheus metrics over HTTP");
    FilterOptions serveFilters;
    serveFilters.add(serve);
    // The default goes through checkListen like an address that was typed.
    std::string listen = "127.0.0.1:9464";
    serve->add_option("--listen", listen, "host:port to listen on (default 127.0.0.1:9464, this host only)");
    std::string processGroups;
    std::vector<std::string> namedProcesses;
    serve->add_option("--process-groups", processGroups,
                      "sum the processes by command name (comm), by cgroup, both (the default) or none");
    // An option bound to a vector would otherwise take the words that follow as further values.
    // With extra arguments off, each --process takes one value, and several processes need the
    // option repeated.
    serve->add_option("--process", namedProcesses,
                      "export this process on its own, by command name or a regular expression over it (repeatable)")
        ->allow_extra_args(false);
    serve->footer("Exit status: 0 after SIGINT or SIGTERM (an orderly stop), 1 failure, 2 usage error.");

    CLI::App *record = app.add_subcommand("record", "record the channels into the history store every interval");
    FilterOptions recordFilters;
    recordFilters.add(record);
    // The last three have no default text: empty means not given, and the branch for record then
    // uses the default directory or leaves the RecordOptions value alone.
    std::string recordInterval = "1s", recordCount = "0", recordDir, recordRetain, recordMaxSize;
    record->add_option("--interval", recordInterval, "time between samples, e.g. 1s, 10s (default 1s)");
    record->add_option("--count", recordCount, "number of intervals to record (default 0: until stopped)");
    record->add_option("--dir", recordDir, "the history directory (default /var/lib/korvane/history for root, "
                                            "else ~/.local/state/korvane/history)");
    record->add_option("--retain", recordRetain, "keep nothing older, e.g. 7d (default 365d; the samples themselves "
                                                  "24h, 1-minute steps 30d, 1-hour steps a year)");
    record->add_option("--max-size", recordMaxSize, "keep the recording within this size, oldest first out, e.g. 1G");
    bool recordProcesses = false;
    record->add_flag("--processes", recordProcesses, "record the process table beside the channels selected");
    record->footer("Exit status: 0 after SIGINT or SIGTERM (everything recorded is on the disk), 1 failure "
                   "(another recorder on the directory, a full disk), 2 usage error.");

    // korvane push, and korvane record --push: Prometheus remote write.
    CLI::App *push = app.add_subcommand("push", "send the channels to a Prometheus remote write receiver every interval");
    FilterOptions pushFilters;
    pushFilters.add(push);
    // One set for push and one for record --push, filled by the same helper below.
    PushArgs pushArgs, recordPush;
    std::string pushInterval = "15s", pushCount = "0";
    // The prefix keeps the two sets of names apart: "" gives --label and --timeout, "push-" gives
    // --push-label and --push-timeout. args must be a reference to main's own object, because
    // CLI11 writes to it long after this lambda has returned.
    const auto addPushArgs = [](CLI::App *command, PushArgs &args, const std::string &prefix) {
        command->add_option("--" + prefix + "label", args.labels, "a label name=value added to every series (repeatable)")
            ->allow_extra_args(false);
        command->add_option("--" + prefix + "queue-samples", args.queueSamples,
                            "samples kept in memory while the receiver is behind (default 500000)");
        command->add_option("--" + prefix + "batch-samples", args.batchSamples, "samples per request (default 2000)");
        command->add_option("--" + prefix + "timeout", args.timeout, "time a request may take (default 10s)");
        command->add_option("--" + prefix + "basic-auth-file", args.basicAuthFile,
                            "a private file (mode 600) holding user:password for basic auth");
        command->add_option("--" + prefix + "bearer-token-file", args.bearerTokenFile,
                            "a private file (mode 600) holding a bearer token");
    };
    // Without --url the parse itself fails and ends as a usage error, so the push branch can count
    // on the option having been given.
    push->add_option("--url", pushArgs.url, "the receiver, e.g. http://127.0.0.1:9090/api/v1/write")->required();
    push->add_option("--interval", pushInterval, "time between samples, e.g. 15s, 1s (default 15s)");
    push->add_option("--count", pushCount, "number of intervals to push (default 0: until stopped)");
    std::string pushDir, pushFrom;
    push->add_option("--dir", pushDir, "send this recording (of korvane record) instead of sampling, then end");
    push->add_option("--from", pushFrom, "with --dir: from this time on, written as report's --from");
    addPushArgs(push, pushArgs, "");
    push->footer("Exit status: 0 after SIGINT or SIGTERM (what is queued gets 5 s to go out), 1 failure, 2 usage error.");
    // Not required, unlike push's --url: an empty URL is how the record branch knows that nothing
    // is to be sent.
    record->add_option("--push", recordPush.url, "also send every sample to this remote write receiver; what it "
                                                 "misses while down is sent from the recording once it is back");
    addPushArgs(record, recordPush, "push-");

    CLI::App *report = app.add_subcommand("report", "show a recorded span as korvane sample shows a live one");
    FilterOptions reportFilters;
    reportFilters.add(report);
    std::string reportFrom, reportTo, reportDir, reportEvery;
    bool reportJson = false, reportLines = false, reportCsv = false, reportAll = false, reportNoPerCpu = false;
    report->add_option("--from", reportFrom, "the span's start: \"3m ago\", \"yesterday 03:00\", \"2027-01-01 03:00\" "
                                            "(local), \"2027-01-01T03:00Z\" (UTC), \"@<unix seconds>\" (default: the first)");
    report->add_option("--to", reportTo, "the span's end, written as --from (default: the last)");
    report->add_option("--dir", reportDir, "the history directory (as korvane record's)");
    report->add_option("--every", reportEvery, "one interval per step of this length, e.g. 1m (default: as recorded)");
    report->add_flag("--json", reportJson, "print each interval as one JSON object per line");
    report->add_flag("--lines", reportLines, "print the library's text lines of each interval's delta samples");
    report->add_flag("--csv", reportCsv, "print one CSV row per value (time,driver,group,subgroup,channel,kind,item,field,value,unit)");
    report->add_flag("--all", reportAll, "show rows whose values are all zero too, and per-CPU counts by CPU");
    report->add_flag("--no-per-cpu", reportNoPerCpu, "fold the per-CPU lines into the 'all' line");

    std::string problem;
    // Must come before the parse, since CLI11 would otherwise answer a mistyped command first,
    // without naming the word or listing the commands.
    if (!checkCommandWord(app, argc, argv, problem)) return usage(problem);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // The three handlers for help and version have to stand before the one for ParseError,
        // from which their types derive. After it they would never be reached, and "korvane
        // --help" would end as a usage error with status 2.
        return helpOrVersion(app, e);
    } catch (const CLI::CallForAllHelp &e) {
        return helpOrVersion(app, e);
    } catch (const CLI::CallForVersion &e) {
        return helpOrVersion(app, e);
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }

    try {
        // Exactly one parsed() is true here, so the order of these branches does not matter,
        // except that sample has no test and must stay last.
        if (serve->parsed()) {
            Filters filters;
            korvane_serve::ProcessOptions processes;
            // The order counts: processOptions reads the filters that resolve fills. The chain
            // stops at the first check that fails, so problem holds that one's message.
            if (!serveFilters.resolve(serve, filters, problem) || !checkListen(listen, problem) ||
                !processOptions(filters, serve->count("--process-groups") ? &processGroups : nullptr, namedProcesses,
                                processes, problem))
                return usage(problem);
            return runServe(filters, listen, processes);
        }
        if (top->parsed()) return runTopCommand(top, topFilters, topInterval, topCount, topAt, topDir);
        // Shared by the branches below, of which one runs; serve and top have filters of their
        // own.
        Filters filters;
        if (record->parsed()) {
            if (!recordFilters.resolve(record, filters, problem)) return usage(problem);
            RecordOptions options;
            auto nanos = parseDuration(recordInterval);
            if (!nanos) return usage("--interval takes a duration from 1ms to 24h, e.g. 1s or 250ms");
            options.intervalNanos = *nanos;
            if (!parseCount(recordCount, options.count, problem)) return usage(problem);
            options.dir = recordDir.empty() ? defaultHistoryDir() : recordDir;
            options.processes = recordProcesses;
            // Without a value the default already in RecordOptions stands; the same goes for
            // --max-size below.
            if (!recordRetain.empty()) {
                auto span = parseSpan(recordRetain);
                if (!span) return usage("--retain takes a span such as 7d, 24h or 90m");
                options.retainNanos = *span;
            }
            if (!recordMaxSize.empty()) {
                auto size = parseSize(recordMaxSize);
                if (!size) return usage("--max-size takes a size of at least 1M, such as 500M or 1G");
                options.maxBytes = *size;
            }
            if (!recordPush.url.empty()) {
                // Built and checked in a local, then moved into options.push, so a refused
                // argument returns before the push part of the options is set.
                korvane_push::SenderOptions sender;
                if (!resolvePushArgs(recordPush, sender, problem)) return usage(problem);
                options.push = std::move(sender);
            }
            return runRecord(filters, options);
        }
        if (push->parsed()) {
            if (!pushFilters.resolve(push, filters, problem)) return usage(problem);
            PushOptions options;
            auto nanos = parseDuration(pushInterval);
            if (!nanos) return usage("--interval takes a duration from 1ms to 24h, e.g. 15s or 1s");
            options.intervalNanos = *nanos;
            if (!parseCount(pushCount, options.count, problem)) return usage(problem);
            if (!resolvePushArgs(pushArgs, options.sender, problem)) return usage(problem);
            // No default directory here, unlike record and report: giving --dir is what asks for a
            // recording to be sent instead of live samples, so an absent one has to stay empty.
            options.dir = pushDir;
            if (!pushFrom.empty()) {
                // A start time has a meaning only for a recording, so --from alone is a usage
                // error and not silently ignored.
                if (pushDir.empty()) return usage("--from goes with --dir");
                struct timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                options.from = parseTime(pushFrom, int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
                if (!options.from) return usage("--from takes a time such as \"3m ago\", \"yesterday 03:00\" or \"2027-01-01 03:00\"");
            }
            return runPush(filters, options);
        }
        if (report->parsed()) {
            if (!reportFilters.resolve(report, filters, problem)) return usage(problem);
            HistoryOptions options;
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            // Read once for both ends of the span, so that "10m ago" and "5m ago" are measured
            // from the same instant.
            const int64_t nowNanos = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
            // Runs the same steps for both ends; the pointers let the loop read each text and
            // store into the matching field of options.
            for (auto [text, into, name] : {std::tuple{&reportFrom, &options.from, "--from"}, {&reportTo, &options.to, "--to"}}) {
                // An end that was not given stays unset, which leaves the span open on that side.
                if (text->empty()) continue;
                *into = parseTime(*text, nowNanos);
                if (!*into) return usage(std::string(name) + " takes a time such as \"3m ago\", \"yesterday 03:00\" or \"2027-01-01 03:00\"");
            }
            if (!reportEvery.empty()) {
                auto every = parseDuration(reportEvery);
                if (!every) return usage("--every takes a duration from 1ms to 24h, e.g. 1m");
                options.everyNanos = *every;
            }
            // Each flag counts as 0 or 1: a sum of 0 is the plain report, 1 picks a view, and 2 or
            // 3 is refused. The choice below can then test the flags in any order.
            if (int(reportJson) + int(reportLines) + int(reportCsv) > 1)
                return usage("--json, --lines and --csv are three views: choose one");
            options.view = reportJson ? View::Json : reportLines ? View::Lines : reportCsv ? View::Csv : View::Report;
            options.all = reportAll;
            // The flag is the negative of the option: --no-per-cpu turns off a field that is
            // otherwise on.
            options.perCpu = !reportNoPerCpu;
            options.dir = reportDir.empty() ? defaultHistoryDir() : reportDir;
            return runHistoryReport(filters, options);
        }
        if (list->parsed()) {
            if (!listFilters.resolve(list, filters, problem)) return usage(problem);
            return runList(filters, listVerbose);
        }
        // Reached when no branch above returned, which leaves sample as the parsed command.
        if (!sampleFilters.resolve(sample, filters, problem)) return usage(problem);
        SampleOptions options;
        auto nanos = parseDuration(interval);
        if (!nanos) return usage("--interval takes a duration from 1ms to 24h, e.g. 1s or 250ms");
        options.intervalNanos = *nanos;
        if (!parseCount(count, options.count, problem)) return usage(problem);
        if (int(json) + int(lines) + int(csv) > 1) return usage("--json, --lines and --csv are three views: choose one");
        options.view = json ? View::Json : lines ? View::Lines : csv ? View::Csv : View::Report;
        options.all = all;
        options.perCpu = !noPerCpu;
        return runSample(filters, options);
    } catch (const std::bad_alloc &) {
        // Caught ahead of std::exception, its base class, to give plain words instead of the
        // library's what() text. runList also throws bad_alloc by itself when the number of
        // element counts differs from the number of table rows.
        std::fprintf(stderr, "korvane: out of memory\n");
        return 1;
    } catch (const std::exception &e) {
        // The last stop for exceptions from the commands: a reason on standard error and status 1,
        // where an uncaught one would abort the process.
        std::fprintf(stderr, "korvane: %s\n", e.what());
        return 1;
    }
}
