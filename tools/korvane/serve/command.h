// The serve subcommand as the korvane command runs it.
#pragma once

#include <string>

#include "serve/processes.h"
#include "tool.h"

namespace korvane_tool {

// Whether --listen's value is an address to listen on; the usage message when not.
bool checkListen(const std::string &listen, std::string &problem);
// The process series korvane serve exports for --process-groups (given: its value, else empty)
// and --process: by default both groupings, unless a filter other than --group Processes is
// given, which keeps the process table off unless one of these options asks for it. False with
// the usage message for a bad value or a name that is no regular expression.
bool processOptions(const Filters &filters, const std::string *groups, const std::vector<std::string> &named,
                    korvane_serve::ProcessOptions &options, std::string &problem);
// korvane serve on these channels and this address, until SIGINT or SIGTERM: the exit status.
int runServe(const Filters &filters, const std::string &listen, const korvane_serve::ProcessOptions &processes);

}  // namespace korvane_tool
