// The calling process's name, as monitoring clients show it.
#include <errno.h>
#include <unistd.h>

#include "discovery/discovery.h"

extern "C" VylStringRef KorvaneCopyCurrentProcessName() noexcept {
    const char *name = program_invocation_short_name;
    return VylStringCreateWithFormat(nullptr, VYLSTR("%s <pid %d>"), name ? name : "",
                                     static_cast<int>(getpid()));
}
