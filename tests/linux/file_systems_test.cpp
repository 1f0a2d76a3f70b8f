/*
 * Checks which mounts become file system channels and what those channels report. Parser cases
 * feed mount text to a sink and undo the octal escapes; driver cases rewrite proc/self/mounts and
 * proc/filesystems in a private tree and watch the legend follow. Sizes come from statvfs, so
 * expected values are computed at run time on the same path instead of being written down.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>


#include "linux/driver_probe.h"
#include "linux/sources/sources.h"

namespace {

using namespace qel_linux;

// Joins the three fields of a mount into one string, with the mount point unescaped, so a single
// vector comparison covers content, order and skipped lines.
struct Mounts final : MountSink {
    void mount(std::string_view source, std::string_view point, std::string_view type) override {
        std::string unescaped;
        unescapeMountField(point, unescaped);
        seen.push_back(std::string(source) + "|" + unescaped + "|" + std::string(type));
    }
    std::vector<std::string> seen;
};

TEST(MountsParser, SkipsLinesOfAnotherShapeAndUndoesEscapes) {
    const std::string text = linux_test::fixtureText("malformed/mounts");
    Mounts mounts;
    EXPECT_TRUE(parseMounts(text, mounts));
    // An incomplete or non-octal escape does not reject the line: its backslash and what follows
    // are kept as they stand.
    EXPECT_EQ(mounts.seen, (std::vector<std::string>{"/dev/a|/a|ext4", "/dev/c|/c\\04|ext4", "/dev/d|/d\\x|ext4"}));
    Mounts none;
    EXPECT_FALSE(parseMounts("", none));
    EXPECT_FALSE(parseMounts("\n\n x\n", none));
}

// An escape is a backslash and three octal digits: \040 is 4 * 8 = 32, a space, and \134 is 64 +
// 24 + 4 = 92, a backslash. "\04" is too short and "\089" has digits that are not octal, so both
// stay unchanged.
TEST(MountsParser, Unescapes) {
    const struct {
        const char *in, *out;
    } cases[] = {{"/my\\040disk", "/my disk"}, {"/a\\011b\\012c", "/a\tb\nc"}, {"/back\\134slash", "/back\\slash"},
                 {"/end\\04", "/end\\04"},    {"/not\\089", "/not\\089"},    {"/plain", "/plain"}};
    for (const auto &c : cases) {
        std::string out;
        unescapeMountField(c.in, out);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

class FileSystemDriverTest : public linux_test::DriverProbe {
protected:
    void SetUp() override {
        DriverProbe::SetUp();
        load("filesystems", makeFileSystemDriver);
    }
};

TEST_F(FileSystemDriverTest, RealFileSystemsOnceEachAndOpenFiles) {
    ASSERT_TRUE(present_);
    // Pseudo file systems, the squashfs image, the bind mount of /dev/vda1 at /srv, a mount
    // point that does not exist and a relative one are left out.
    std::vector<std::string> points;
    // The subgroup is the mount point, and picking the " size" channel lists each file system
    // once. The length test comes first because substr would throw if the subtraction wrapped
    // around.
    for (const auto &c : channels_)
        if (c.name.size() > 5 && c.name.substr(c.name.size() - 5) == " size") points.push_back(c.subgroup);
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/data", "/my disk", "/mnt/nfs"}));
    const linux_test::Described *size = find("/data size");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->group, "File systems");
    EXPECT_TRUE(size->level);
    EXPECT_EQ(size->unit, QelUnitWord(kQelUnitBits, kQelScaleBytes));
    EXPECT_EQ(find("/data inodes")->unit, QelUnitWord(kQelUnitNone, 0));
    const linux_test::Described *open = find("open file handles", "Files");
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->level);
    EXPECT_EQ(value("open file handles"), 2848);

    struct statvfs fs;
    // The mount point is looked up below root_, so /data is measured in the private copy and not
    // on the host.
    ASSERT_EQ(::statvfs((root_ / "data").c_str(), &fs), 0);
    driver_->beginUpdate();
    // f_blocks counts units of f_frsize, not of f_bsize; widening before the multiplication keeps
    // large sizes from overflowing where the fields are 32 bits wide.
    EXPECT_EQ(read(*size), int64_t(uint64_t(fs.f_blocks) * fs.f_frsize));
    EXPECT_EQ(read(*find("/data inodes")), int64_t(fs.f_files));
}

TEST_F(FileSystemDriverTest, MountsThatComeAndGoRepublishTheLegend) {
    const std::string mounts = "/dev/vda1 / ext4 rw 0 0\n/dev/vdb /data xfs rw 0 0\n";
    write("proc/self/mounts", mounts);
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(names("/data").size(), 6u);
    EXPECT_TRUE(names("/my disk").empty());
    // A new file system type (its module loaded since) is looked up again.
    write("proc/filesystems", "nodev\tproc\nnodev\tfuse\n\text4\n\txfs\n\tvfat\n");
    write("proc/self/mounts", mounts + "/dev/sdb1 /srv vfat rw 0 0\n");
    ASSERT_TRUE(updateAndReshape());
    EXPECT_EQ(names("/srv").size(), 6u);
    EXPECT_FALSE(updateAndReshape());
    // A fuse subtype is a fuse file system; a type the kernel does not list is looked up once,
    // and later updates read only the mounts and file-nr.
    write("proc/self/mounts", mounts + "/dev/sdb1 /srv vfat rw 0 0\nme@host:/ /srv/ssh fuse.sshfs rw 0 0\n"
                                       "/dev/sdz /srv weirdfs rw 0 0\n");
    EXPECT_FALSE(updateAndReshape());
    // Taken after the update that looked up the unknown type, so that lookup is not part of the
    // count.
    const uint64_t before = fileReadCount();
    EXPECT_FALSE(updateAndReshape());
    EXPECT_EQ(fileReadCount() - before, 2u);
}

class FileSystemLive : public linux_test::DriverProbe {};

TEST_F(FileSystemLive, RootMatchesStatvfs) {
    loadHost(makeFileSystemDriver);
    if (!present_) GTEST_SKIP() << "this host has no readable /proc/self/mounts";
    if (find("/ size") == nullptr) GTEST_SKIP() << "/ is no real file system here";
    const int64_t bytes = value("/ size");
    struct statvfs fs;
    ASSERT_EQ(::statvfs("/", &fs), 0);
    // The total size is compared because it holds still between the two calls, which free space
    // need not do.
    EXPECT_EQ(bytes, int64_t(uint64_t(fs.f_blocks) * fs.f_frsize));
}

}  // namespace
