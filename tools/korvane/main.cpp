// korvane: list and sample the reporting channels of this host.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "tool.h"
#include "top/top.h"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "0.0.0"
#endif

namespace {

using namespace korvane_tool;

// Adds the channel filters shared by both commands; values are checked after parsing.
struct FilterOptions {
    std::string group, subgroup, categories, format, unit;
    void add(CLI::App *command) {
        command->add_option("--group", group, "only channels of this group");
        command->add_option("--subgroup", subgroup, "only channels of this subgroup");
        command->add_option("--categories", categories, "only channels sharing a bit with this 16-bit mask");
        command->add_option("--format", format, "only channels of this format: simple, state, histogram or array");
        command->add_option("--unit", unit, "only channels of this 64-bit unit word");
    }
    // The filters, or a usage message.
    bool resolve(CLI::App *command, Filters &filters, std::string &problem) const {
        if (command->count("--group")) filters.group = group;
        if (command->count("--subgroup")) filters.subgroup = subgroup;
        if (command->count("--categories")) {
            auto v = parseUnsigned(categories, 16);
            if (!v) return problem = "--categories takes a 16-bit mask, e.g. 0x8", false;
            filters.categories = static_cast<uint16_t>(*v);
        }
        if (command->count("--format")) {
            auto v = parseFormat(format);
            if (!v) return problem = "--format takes simple, state, histogram or array", false;
            filters.format = *v;
        }
        if (command->count("--unit")) {
            auto v = parseUnsigned(unit, 64);
            if (!v) return problem = "--unit takes a 64-bit unit word, e.g. 0x0100000000000000", false;
            filters.unit = *v;
        }
        return true;
    }
};

int usage(const std::string &message) {
    std::fprintf(stderr, "korvane: %s\nRun 'korvane --help' for usage.\n", message.c_str());
    return 2;
}


// korvane top: the live view over the selected channels.
int runTopCommand(CLI::App *top, const FilterOptions &topFilters, const std::string &interval, long count) {
    Filters filters;
    std::string problem;
    if (!topFilters.resolve(top, filters, problem)) return usage(problem);
    korvane_top::TopOptions options;
    auto nanos = parseDuration(interval);
    if (!nanos) return usage("--interval takes a duration from 1ms to 24h, e.g. 1s or 250ms");
    options.intervalNanos = *nanos;
    options.count = uint64_t(count);
    options.select = [filters](std::string &why) -> VylMutableDictionaryRef {
        Failure failure;
        VylMutableDictionaryRef channels = copySelectedChannels(filters, failure);
        if (channels == nullptr) why = failure.message;
        return channels;
    };
    return korvane_top::runTop(options);
}

int run(CLI::App *list, const FilterOptions &listFilters, CLI::App *sample, const FilterOptions &sampleFilters,
        const std::string &interval, long count, bool json) {
    Filters filters;
    std::string problem;
    if (list->parsed()) {
        if (!listFilters.resolve(list, filters, problem)) return usage(problem);
        return runList(filters);
    }
    if (!sampleFilters.resolve(sample, filters, problem)) return usage(problem);
    SampleOptions options;
    auto nanos = parseDuration(interval);
    if (!nanos) return usage("--interval takes a duration from 1ms to 24h, e.g. 1s or 250ms");
    options.intervalNanos = *nanos;
    options.count = count;
    options.json = json;
    return runSample(filters, options);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"korvane: list and sample the reporting channels that drivers publish", "korvane"};
    app.set_version_flag("--version", "korvane " KORVANE_VERSION);
    app.require_subcommand(1);

    CLI::App *list = app.add_subcommand("list", "print one description line per channel");
    FilterOptions listFilters;
    listFilters.add(list);

    CLI::App *sample = app.add_subcommand("sample", "print the change of the channels' values every interval");
    FilterOptions sampleFilters;
    sampleFilters.add(sample);
    std::string interval = "1s";
    long count = 0;
    bool json = false;
    sample->add_option("--interval", interval, "time between samples, e.g. 1s, 500ms (default 1s)");
    sample->add_option("--count", count, "number of intervals to print (default: until interrupted)")
        ->check(CLI::NonNegativeNumber);
    sample->add_flag("--json", json, "print each interval's processed samples as one JSON object per line");

    CLI::App *top = app.add_subcommand("top", "a live full-screen view of the channels, redrawn every interval");
    FilterOptions topFilters;
    topFilters.add(top);
    std::string topInterval = "1s";
    long topCount = 0;
    top->add_option("--interval", topInterval, "time between redraws, e.g. 1s, 500ms (default 1s)");
    top->add_option("--count", topCount, "redraws before it ends by itself (default: until q)")
        ->check(CLI::NonNegativeNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }

    try {
        if (top->parsed()) return runTopCommand(top, topFilters, topInterval, topCount);
        return run(list, listFilters, sample, sampleFilters, interval, count, json);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvane: %s\n", e.what());
        return 1;
    }
}

