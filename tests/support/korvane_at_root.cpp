// korvane_at_root: the korvane command for tests, with the host drivers reading the fixture tree
// named by KORVANE_TEST_ROOT instead of the host. The shipped command has no such switch; this
// program is built for the tests and never installed.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "qel/QelHost.h"

namespace {

// Runs before main, after the libraries have registered their providers: the first discovery of
// the command then finds the fixture's drivers only.
__attribute__((constructor)) void installFixtureRoot() {
    const char *root = std::getenv("KORVANE_TEST_ROOT");
    if (root == nullptr || *root == '\0') return;
    if (access(root, R_OK | X_OK) != 0 || QelProviderInstallHostDrivers(root) != kQelReturnSuccess) {
        std::fprintf(stderr, "korvane_at_root: can't install the host drivers over %s\n", root);
        _exit(70);
    }
}

}  // namespace
