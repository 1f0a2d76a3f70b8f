// The fixture trees of the host shapes (data/hosts) are what make_hosts.py writes: a tree edited
// by hand, or a script changed without writing the trees again, fails here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(HostShapeTrees, AreWhatTheirScriptWrites) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 to run make_hosts.py";
    const std::string command = "python3 '" KORVANE_TEST_DATA "/hosts/make_hosts.py' --check";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
