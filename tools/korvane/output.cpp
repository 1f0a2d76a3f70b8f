// Checked writes to standard output: every byte written, or the command ends with exit 1.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool.h"

namespace korvane_tool {

bool writeOut(const std::string &text) {
    const char *at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(STDOUT_FILENO, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A reader that went away (korvane ... | head) ends the command quietly, as filters do.
            if (n < 0 && errno != EPIPE)
                std::fprintf(stderr, "korvane: couldn't write the output: %s\n", std::strerror(errno));
            else if (n == 0)
                std::fprintf(stderr, "korvane: couldn't write the output\n");
            return false;
        }
        at += n;
        left -= size_t(n);
    }
    return true;
}

}  // namespace korvane_tool
