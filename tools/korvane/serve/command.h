// The serve subcommand as the korvane command runs it.
#pragma once

#include <string>

#include "tool.h"

namespace korvane_tool {

// Whether --listen's value is an address to listen on; the usage message when not.
bool checkListen(const std::string &listen, std::string &problem);
// korvane serve on these channels and this address, until SIGINT or SIGTERM: the exit status.
int runServe(const Filters &filters, const std::string &listen);

}  // namespace korvane_tool
