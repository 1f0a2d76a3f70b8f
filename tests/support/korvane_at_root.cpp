// korvane_at_root: the korvane command for tests. With KORVANE_TEST_ROOT, the host drivers read
// the fixture tree it names instead of the host; with KORVANE_TEST_FIXTURE=top, the registry
// holds korvane top's synthetic fixture drivers instead (tests/top/fixture.h). The shipped
// command has no such switch; this program is built for the tests and never installed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qel/QelHost.h"
#include "top/fixture.h"

namespace {

// Runs before main, after the libraries have registered their providers: the first discovery of
// the command then finds the fixture's drivers only.
__attribute__((constructor)) void installFixture() {
    if (const char *fixture = std::getenv("KORVANE_TEST_FIXTURE"); fixture != nullptr && *fixture != '\0') {
        if (std::strcmp(fixture, "top") != 0 || !korvane_top::publishFixture()) {
            std::fprintf(stderr, "korvane_at_root: can't publish the fixture \"%s\"\n", fixture);
            _exit(70);
        }
        return;
    }
    const char *root = std::getenv("KORVANE_TEST_ROOT");
    if (root == nullptr || *root == '\0') return;
    if (access(root, R_OK | X_OK) != 0 || QelProviderInstallHostDrivers(root) != kQelReturnSuccess) {
        std::fprintf(stderr, "korvane_at_root: can't install the host drivers over %s\n", root);
        _exit(70);
    }
}

}  // namespace
