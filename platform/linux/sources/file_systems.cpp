// File systems: space and inodes of each real mounted file system, from /proc/self/mounts and
// statvfs (levels), and the open file handles of /proc/sys/fs/file-nr. A file system is real
// when its type needs a device (/proc/filesystems does not mark it "nodev") or it is a network
// or host-shared one; a device mounted again elsewhere (a bind mount) counts once, at its first
// mount point. Read-only images (squashfs, erofs, iso9660) are always full and are left out.
#include <sys/statvfs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linux/deadline_calls.h"
#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

enum Column { Size, Free, Available, Inodes, FreeInodes, AvailableInodes, OpenFiles, Late, ColumnCount };
const Field Fields[ColumnCount] = {
    {"size", UnitBytes, Kind::Level},
    {"free", UnitBytes, Kind::Level},
    {"available", UnitBytes, Kind::Level},
    {"inodes", UnitNone, Kind::Level},
    {"free inodes", UnitNone, Kind::Level},
    {"available inodes", UnitNone, Kind::Level},
    {"open file handles", UnitNone, Kind::Level, "Files"},
    // How many file systems did not answer statvfs in time in this update: their rows have no
    // values until they answer again.
    {"late mounts", UnitNone, Kind::Level, "Files"},
};
const TableShape Shape = {"KorvaneFileSystems", "File systems", nullptr, CategoryStorage, Fields, ColumnCount};

// Types without a device of their own that still hold files of their own.
const char *const SharedTypes[] = {"nfs", "nfs4", "cifs", "smb3", "ceph", "9p", "virtiofs", "zfs"};
const char *const ImageTypes[] = {"squashfs", "erofs", "iso9660"};

template <size_t N>
bool among(const char *const (&list)[N], std::string_view type) {
    return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

class FileSystemSource final : public TableSource, private MountSink {
public:
    explicit FileSystemSource(const Root &root)
        : root_(root),
          mounts_(root.path("/proc/self/mounts")),
          fileNrFile_(File::whole(root.path("/proc/sys/fs/file-nr"))) {}
    const TableShape &shape() const override { return Shape; }

    void scan(const Root &root) override {
        unknownTypes_.clear();
        loadTypes(root);
        describing_ = true;  // the driver reads next to describe its rows
    }

    bool read(const Root &, TableRows &rows) override {
        rows_ = &rows;
        sources_.clear();
        bool any = false;
        points_.clear();
        fullPaths_.clear();
        if (mounts_.read(buffer_) == ReadResult::Ok) any = parseMounts(buffer_.view(), *this);
        // statvfs waits for the file system's server (a network mount whose server is gone can
        // take minutes): the calls get a deadline, and a late one leaves its row without values
        // this time, rather than hold every other channel of the update.
        statvfs_.run(fullPaths_, results_);
        late_ = 0;
        if (describing_) lateUndescribed_.clear();
        for (size_t i = 0; i < points_.size(); ++i) {
            const StatvfsCalls::Result &result = results_[i];
            if (result.late) ++late_;
            if (!result.ok) {
                // A described file system that is late keeps its channels, with no values now;
                // one late since before it was described stays unknown until it answers.
                const bool undescribed = std::find(lateUndescribed_.begin(), lateUndescribed_.end(), points_[i]) !=
                                         lateUndescribed_.end();
                if (result.late && describing_) lateUndescribed_.push_back(points_[i]);
                else if (result.late && !undescribed) rows.row(points_[i]);
                continue;
            }
            const struct statvfs &fs = result.fs;
            uint64_t *row = rows.row(points_[i]);
            const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
            row[Size] = uint64_t(fs.f_blocks) * unit;
            row[Free] = uint64_t(fs.f_bfree) * unit;
            row[Available] = uint64_t(fs.f_bavail) * unit;
            row[Inodes] = fs.f_files;
            row[FreeInodes] = fs.f_ffree;
            row[AvailableInodes] = fs.f_favail;
        }
        describing_ = false;
        uint64_t *files = any ? rows.row("") : nullptr;
        if (files) files[Late] = late_;
        if (fileNrFile_.read(fileNr_) == ReadResult::Ok) {
            // "allocated  free  maximum": the handles in use are the allocated ones not free.
            Lines lines(fileNr_.view());
            Line line;
            uint64_t allocated, unused;
            if (lines.next(line) && line.count(allocated) && line.count(unused) && unused <= allocated) {
                if (!files) files = rows.row("");
                files[OpenFiles] = allocated - unused;
                any = true;
            }
        }
        return any;
    }

private:
    // The types that need a device: "\text4" lines, not "nodev\tproc" ones.
    void loadTypes(const Root &root) {
        deviceTypes_.clear();
        otherTypes_.clear();
        Buffer text;
        haveTypes_ = root.read("/proc/filesystems", text) == ReadResult::Ok;
        if (!haveTypes_) return;
        Lines lines(text.view());
        Line line;
        while (lines.next(line)) {
            const std::string_view first = line.field(), second = line.field();
            if (first == "nodev" && !second.empty() && line.atEnd()) otherTypes_.emplace_back(second);
            else if (!first.empty() && second.empty()) deviceTypes_.emplace_back(first);
        }
    }

    bool real(std::string_view source, std::string_view type) {
        if (among(ImageTypes, type)) return false;
        if (among(SharedTypes, type)) return true;
        // Without /proc/filesystems, a source that names a device file decides.
        if (!haveTypes_) return !source.empty() && source[0] == '/';
        const std::string_view base = type.substr(0, type.find('.'));  // "fuse.sshfs" is a fuse one
        auto known = [&](const std::vector<std::string> &list) {
            return std::find(list.begin(), list.end(), base) != list.end();
        };
        for (int pass = 0; pass < 2; ++pass) {
            if (known(deviceTypes_)) return true;
            if (known(otherTypes_) || known(unknownTypes_)) return false;
            // A type registered since the last look (its module just loaded): look once more,
            // and only once for a type that stays unknown.
            if (pass == 0) loadTypes(root_);
        }
        unknownTypes_.emplace_back(base);
        return false;
    }

    void mount(std::string_view source, std::string_view point, std::string_view type) override {
        if (!real(source, type)) return;
        if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return;  // bind mount
        sources_.push_back(source);
        unescapeMountField(point, point_);
        points_.push_back(point_);
        fullPaths_.push_back(root_.base() + point_);
    }

    Root root_;
    File mounts_, fileNrFile_;
    Buffer buffer_, fileNr_;
    std::vector<std::string> deviceTypes_, otherTypes_, unknownTypes_;
    bool haveTypes_ = false;
    std::vector<std::string_view> sources_;  // the real devices seen in this read
    std::string point_;
    std::vector<std::string> points_, fullPaths_;  // the real file systems of this read
    StatvfsCalls statvfs_;
    std::vector<std::string> lateUndescribed_;  // late at the last description: not rows yet
    bool describing_ = false;
    std::vector<StatvfsCalls::Result> results_;
    uint64_t late_ = 0;
    TableRows *rows_ = nullptr;
};

}  // namespace

void unescapeMountField(std::string_view field, std::string &into) {
    // The kernel writes space, tab, newline and backslash as \040, \011, \012 and \134.
    into.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            into.push_back(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            into.push_back(field[i]);
        }
    }
}

bool parseMounts(std::string_view text, MountSink &sink) {
    // "/dev/vda / ext4 rw,relatime 0 0"
    Lines lines(text);
    Line line;
    bool any = false;
    while (lines.next(line)) {
        const std::string_view source = line.field(), point = line.field(), type = line.field();
        if (type.empty() || point[0] != '/' || line.field().empty()) continue;
        sink.mount(source, point, type);
        any = true;
    }
    return any;
}

std::unique_ptr<HostDriver> makeFileSystemDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<FileSystemSource>(root));
}

}  // namespace qel_linux
