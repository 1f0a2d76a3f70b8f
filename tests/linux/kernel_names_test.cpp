// Kernel names are bytes: an interface, a mount point or a cgroup whose name is not UTF-8 keeps its
// channels under its name with the bad bytes escaped (\xHH), and costs no other channel.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "linux/driver_probe.h"
#include "linux/sources/sources.h"
#include "linux/text.h"

namespace {

// Each byte of a malformed sequence gets an escape of its own, so the three bytes of the surrogate
// come out as twelve characters. A backslash already in a name is not doubled, so a name that
// holds the text \xff reads the same as one with that byte escaped, and the result cannot be
// turned back into the bytes.
TEST(NameText, EscapesEveryByteThatIsNotWellFormedUtf8) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"eth0", "eth0"},
        {"", ""},
        {"kv\xff\xfe", "kv\\xff\\xfe"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},             // é stays
        {"\xe2\x82\xac-\xf0\x9f\x98\x80", "\xe2\x82\xac-\xf0\x9f\x98\x80"},  // € and an emoji stay
        {"a\xc3", "a\\xc3"},                        // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                 // an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\x80x", "\\x80x"},                        // a lone continuation byte
        {"back\\slash", "back\\slash"},
    };
    for (const auto &c : cases) EXPECT_EQ(qel_linux::nameText(c.in), c.out) << c.in;
}

class KernelNamesTest : public linux_test::DriverProbe {};

TEST_F(KernelNamesTest, AMountPointThatIsNotUtf8KeepsItsRowsAndTheOthers) {
    load("filesystems", qel_linux::makeFileSystemDriver);
    write("proc/self/mounts",
          "/dev/vda1 / ext4 rw,relatime 0 0\n"
          "/dev/vdb /kv\xff ext4 rw,relatime 0 0\n"
          "/dev/vdc /data ext4 rw,relatime 0 0\n");
    // The directory carries the raw byte, as the mounts line does; only the channel names and
    // subgroups expected below are escaped.
    std::filesystem::create_directories(root_ / "kv\xff");
    describe();
    ASSERT_TRUE(present_);
    // A mount point has several channels, which the set folds into one subgroup. Comparing the
    // whole set catches a lost mount point as well as an unescaped or extra one.
    std::set<std::string> points;
    for (const auto &c : channels_) points.insert(c.subgroup);
    EXPECT_EQ(points, (std::set<std::string>{"Files", "/", "/kv\\xff", "/data"}));
    ASSERT_NE(find("/kv\\xff size", "/kv\\xff"), nullptr);
}

TEST_F(KernelNamesTest, AnInterfaceThatIsNotUtf8KeepsItsRowsAndTheOthers) {
    load("host", qel_linux::makeNetworkDriver);
    write("proc/net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
          "    lo:     100       1    0    0    0     0          0         0      100       1    0    0    0     0       0          0\n"
          "kv\xff\xfe:     200       2    0    0    0     0          0         0      300       3    0    0    0     0       0          0\n");
    describe();
    ASSERT_TRUE(present_);
    std::set<std::string> interfaces;
    for (const auto &c : channels_) interfaces.insert(c.subgroup);
    EXPECT_EQ(interfaces, (std::set<std::string>{"lo", "kv\\xff\\xfe"}));
    // The interface is part of the channel's name as well as its subgroup, so the escaping has to
    // show in both.
    EXPECT_NE(find("kv\\xff\\xfe rx bytes", "kv\\xff\\xfe"), nullptr);
}

TEST_F(KernelNamesTest, ACgroupThatIsNotUtf8KeepsItsRowsAndTheOthers) {
    load("cgroups", qel_linux::makeCgroupDriver);
    // The dot ends the hex escape. A C++ \x escape takes in every hex digit that follows, so a
    // letter from a to f there would change the byte.
    write("sys/fs/cgroup/system.slice/kv\xff.service/cpu.stat", "usage_usec 11\n");
    write("sys/fs/cgroup/system.slice/kv\xff.service/io.stat", "8:0 rbytes=1 wbytes=2 rios=3 wios=4\n");
    describe();
    ASSERT_TRUE(present_);
    EXPECT_EQ(value("system.slice/kv\\xff.service cpu usage", "system.slice/kv\\xff.service"), 11);
    // Here the subgroup is the disk, not the cgroup: the 8:0 line is shown as sda, and its wios=4
    // is the value expected.
    EXPECT_EQ(value("system.slice/kv\\xff.service sda writes", "sda"), 4);
    // Neither write above makes this cgroup; it stands for the others, which must keep their
    // channels beside the badly named one.
    EXPECT_NE(find("system.slice/ssh.service cpu usage", "system.slice/ssh.service"), nullptr);
}

}  // namespace
