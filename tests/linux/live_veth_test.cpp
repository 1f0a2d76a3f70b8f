// Live: a veth pair made in a network namespace of the test's own appears among the channels
// that discovery returns, under its name even when that is not UTF-8, and leaves with the pair. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "korvane/Korvane.h"
#include "linux/child_process.h"
#include "linux/driver_probe.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"

namespace {

// The subgroups of the "Network" group that discovery returns now.
std::set<std::string> interfaces() {
    std::set<std::string> names;
    VylMutableDictionaryRef all = KorvaneCopyAllChannels(0, nullptr);
    KorvaneIterate(all, [&](VylMutableDictionaryRef channel) -> int32_t {
        if (linux_test::vylText(KorvaneChannelGetGroup(channel)) == "Network")
            names.insert(linux_test::vylText(KorvaneChannelGetSubGroup(channel)));
        return 0;
    });
    VylRelease(all);
    return names;
}

// Gives the sets a readable form for the failure message: {"kvtest0", "lo"} becomes "{kvtest0 lo}"
// and an empty set "{}".
std::string join(const std::set<std::string> &names) {
    std::string text;
    for (const std::string &n : names) text += (text.empty() ? "" : " ") + n;
    return "{" + text + "}";
}

struct VethCase {
    const char *label;
    const char *add;  // the ip command's arguments (a shell word may make bytes with printf)
    const char *del;
    std::set<std::string> during;
};

// A plain pair, and a pair one of whose names is not UTF-8: it keeps its channels under its
// name with the bad bytes escaped, beside its peer.
const VethCase Cases[] = {
    {"plain", "ip link add kvtest0 type veth peer name kvtest1", "ip link del kvtest0", {"lo", "kvtest0", "kvtest1"}},
    {"not UTF-8", "ip link add $(printf 'kv\\377\\376') type veth peer name kvpeer", "ip link del kvpeer",
     {"lo", "kv\\xff\\xfe", "kvpeer"}},
};

TEST(LiveHotPlug, AVethPairInANamespaceOfItsOwnComesAndGoes) {
    if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command";
    for (const VethCase &c : Cases) {
        SCOPED_TRACE(c.label);
        linux_test::inChild([&c](std::string &message) {
            if (unshare(CLONE_NEWNET) != 0)
                return message = std::string("unshare(CLONE_NEWNET) is not permitted here: ") + std::strerror(errno), 77;
            QelProviderResetRegistry();
            QelProviderInstallHub();
            QelProviderInstallHostDrivers(nullptr);
            const std::set<std::string> before = interfaces();
            if (std::system((std::string(c.add) + " >/dev/null 2>&1").c_str()) != 0)
                return message = "ip link add ... type veth failed in the new namespace", 77;
            const std::set<std::string> during = interfaces();
            const int deleted = std::system((std::string(c.del) + " >/dev/null 2>&1").c_str());
            const std::set<std::string> after = interfaces();
            message = "before " + join(before) + ", during " + join(during) + ", after " + join(after);
            const bool ok = before == std::set<std::string>{"lo"} && during == c.during && deleted == 0 &&
                            after == std::set<std::string>{"lo"};
            return ok ? 0 : 1;
        });
    }
}

}  // namespace
