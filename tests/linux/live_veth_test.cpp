// Live: a veth pair made in a network namespace of the test's own appears among the channels
// that discovery returns, and leaves with the pair. Skipped where namespaces cannot be made.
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
#include "qel/QelHost.h"
#include "qel/QelProvider.h"

namespace {

// The subgroups of the "Network" group that discovery returns now.
std::set<std::string> interfaces() {
    std::set<std::string> names;
    VylMutableDictionaryRef all = KorvaneCopyAllChannels(0, nullptr);
    KorvaneIterate(all, [&](VylMutableDictionaryRef channel) -> int32_t {
        // Both buffers start as empty strings, so a channel without a group or subgroup compares
        // as "" and never as leftover bytes from another channel.
        char group[64] = "", subgroup[64] = "";
        if (VylStringRef g = KorvaneChannelGetGroup(channel)) VylStringGetCString(g, group, sizeof group, kVylStringEncodingUTF8);
        if (VylStringRef s = KorvaneChannelGetSubGroup(channel))
            VylStringGetCString(s, subgroup, sizeof subgroup, kVylStringEncodingUTF8);
        if (std::string(group) == "Network") names.insert(subgroup);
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

TEST(LiveHotPlug, AVethPairInANamespaceOfItsOwnComesAndGoes) {
    if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command";
    // unshare moves the calling process itself into the new namespace, so the body runs in a child
    // and the test process keeps its own. The body returns 77 with a reason when the setup cannot
    // be made, 1 when the sets differ.
    linux_test::inChild([](std::string &message) {
        if (unshare(CLONE_NEWNET) != 0)
            return message = std::string("unshare(CLONE_NEWNET) is not permitted here: ") + std::strerror(errno), 77;
        // The drivers are installed after unshare, by a process that already sees only the new
        // namespace.
        QelProviderResetRegistry();
        QelProviderInstallHub();
        QelProviderInstallHostDrivers(nullptr);
        const std::set<std::string> before = interfaces();
        if (std::system("ip link add kvtest0 type veth peer name kvtest1 >/dev/null 2>&1") != 0)
            return message = "ip link add ... type veth failed in the new namespace", 77;
        const std::set<std::string> during = interfaces();
        // Deleting one end of a veth pair removes its peer too, so one command must make both
        // names vanish.
        const int deleted = std::system("ip link del kvtest0 >/dev/null 2>&1");
        const std::set<std::string> after = interfaces();
        message = "before " + join(before) + ", during " + join(during) + ", after " + join(after);
        // A new network namespace holds the loopback interface alone, hence exactly "lo" before
        // and after.
        const bool ok = before == std::set<std::string>{"lo"} &&
                        during == std::set<std::string>{"lo", "kvtest0", "kvtest1"} && deleted == 0 &&
                        after == std::set<std::string>{"lo"};
        return ok ? 0 : 1;
    });
}

}  // namespace
