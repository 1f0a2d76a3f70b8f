// korvane serve: the command's filters select the channels, discovered again on every registry
// change.
#include "serve/command.h"

#include <regex>

#include "serve/serve.h"

namespace korvane_tool {

// The parsed host and port are discarded: only the verdict and the message matter here, and
// runServe later passes on the unparsed string.
bool checkListen(const std::string &listen, std::string &problem) {
    std::string host, port;
    return korvane_serve::parseListen(listen, host, port, problem);
}

bool processOptions(const Filters &filters, const std::string *groups, const std::vector<std::string> &named,
                    korvane_serve::ProcessOptions &options, std::string &problem) {
    options = {};
    // With a filter other than --group Processes the process table stays off unless asked for.
    const bool admitsProcesses = filters.given.empty() || filters.given == std::string("--group ") + korvane::readings::ProcessGroupName;
    // An explicit value is looked at before the filter, so with --group GPU a value of comm is
    // still parsed and applied, while no value at all turns both groupings off.
    if (groups != nullptr) {
        if (!korvane_serve::parseProcessGroups(*groups, options)) {
            problem = "--process-groups takes none, comm, cgroup or both";
            return false;
        }
    } else if (!admitsProcesses) {
        options.byComm = options.byCgroup = false;
    }
    // Each pattern is compiled only to catch a bad one before serving starts; the names are stored
    // as text once all have passed.
    for (const std::string &name : named) {
        try {
            std::regex check(name, std::regex::ECMAScript);
        } catch (const std::regex_error &) {
            problem = "--process takes a command name or a regular expression: " + name;
            return false;
        }
    }
    options.named = named;
    return true;
}

int runServe(const Filters &filters, const std::string &listen, const korvane_serve::ProcessOptions &processes) {
    korvane_serve::ServeOptions options;
    options.listen = listen;
    options.processes = processes;
    // With the process group itself as the filter, copySelectedChannels already selects the table,
    // so there is nothing to merge.
    const bool mergeProcesses = processes.any() && filters.group != korvane::readings::ProcessGroupName;
    return korvane_serve::runServe(
        [filters, mergeProcesses](std::string &problem) {
            Failure failure;
            VylMutableDictionaryRef channels = copySelectedChannels(filters, failure);
            // The process table's channels join those of the filters (which leave them out).
            if (channels != nullptr && mergeProcesses) {
                korvane::readings::Selection table;
                table.group = korvane::readings::ProcessGroupName;
                korvane::readings::Selected selected = korvane::readings::selectChannels(table);
                // A failed selection short-circuits the merge, so no null table is dereferenced;
                // otherwise the merge adds to channels in place and its stop bit means failure.
                if (!selected.channels ||
                    KorvaneMergeChannels(channels, selected.channels.get(), selected.error.out()) & KorvaneIterResultStop) {
                    // The filters' channels are given up too, so a failed merge reports its reason
                    // instead of serving without the process table.
                    VylRelease(channels);
                    channels = nullptr;
                    failure.message = reasonOf(selected.error.get(), selected.failure ? selected.failure
                                                                                     : "couldn't add the process table");
                }
            }
            if (channels == nullptr) {
                problem = failure.message;
            } else if (KorvaneGetChannelCount(channels) <= 0) {
                // Counted after the merge, so filters that match nothing still succeed when the
                // process table adds channels. An empty dictionary is released here because the
                // caller gets only null and the message.
                VylRelease(channels);
                channels = nullptr;
                problem = noChannelsMessage(filters);
            }
            return channels;
        },
        options);
}

}  // namespace korvane_tool
