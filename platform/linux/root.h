// Reading the kernel's files below a root: the host's "/" or a fixture tree that tests build.
// Attributes below /sys are read with one read, as the kernel hands each over whole: a short read
// is the end, with no second read to find it, which some hwmon drivers answer with EAGAIN.
// Files of /proc are read until a read gives nothing: those of many records (cpuinfo,
// diskstats, net/dev, mounts, vmstat) come one page of records per read. Those of one record
// (stat, meminfo, loadavg, ...) come whole, and their sources say so (File::whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel_linux {

// A growable byte buffer kept across updates, so that steady-state reads allocate nothing.
class Buffer {
public:
    std::string_view view() const { return {data_.get(), size_}; }
    char *data() { return data_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void setSize(size_t size) { size_ = size; }
    void reserve(size_t capacity);  // keeps the contents

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0, size_ = 0;
};

// The result of reading one file.
enum class ReadResult {
    Ok,
    Missing,  // absent, removed, or gone with its device: the instance has left
    Busy,     // the driver has no value right now (EAGAIN, EBUSY, ENODATA): try the next update
};

class Root {
public:
    explicit Root(std::string base = "");  // "" or "/" reads the host itself

    // The full path of a path below the root ("/proc/stat" -> base + "/proc/stat").
    std::string path(std::string_view relative) const;
    const std::string &base() const { return base_; }

    // Reads the whole file at a full path (from path()) into buffer.
    static ReadResult readFull(const std::string &full, Buffer &buffer);
    ReadResult read(std::string_view relative, Buffer &buffer) const;
    // The first line of a file, without its line end; nullopt when it cannot be read.
    std::optional<std::string> readLine(std::string_view relative) const;
    // A file whose first line is one unsigned decimal count (sysfs attributes), read into a
    // small stack buffer: one open, one read, one close.
    static ReadResult readCountFull(const std::string &full, uint64_t &value);
    std::optional<uint64_t> readCount(std::string_view relative) const;
    // File names in a directory, sorted, without "." entries; empty when it cannot be read.
    std::vector<std::string> list(std::string_view relative) const;

private:
    std::string base_;
};

// A statistics file that is read on every update. On the kernel's own file systems (procfs,
// sysfs, cgroup2) its descriptor is kept open and each read is a pread at offset 0, on which the
// kernel generates the content anew; the file of a device that has gone answers ENODEV on its
// kept descriptor, which is then closed and the path opened again (the device may be back), or
// the file is Missing. Files of other file systems (the fixture trees of tests) are opened for
// every read: a kept descriptor would go on reading a file that was replaced or removed. The
// child of a fork opens its own descriptors. Kept descriptors are bounded process-wide (see
// setKeptFileLimit); beyond the bound files are opened for every read. A fixed file that is absent
// is looked for again at the rescan interval. A kept descriptor that a program closed behind the
// library's back (EBADF) is opened again; one it closed and whose number it reused cannot be told
// apart, so programs that close descriptors they did not open should do so before using the host
// drivers or remove them first (QelProviderRemoveHostDrivers).
class File {
public:
    // What the file is to its source: one of a fixed set of paths, one of a set that grows with
    // the host's instances (CPUs, sensors, cgroups), which may keep only part of the bound, or a
    // file of the process table, which has a bound of its own (see setKeptFileLimit).
    enum class Role : uint8_t { Fixed, Instance, Process };

    File() = default;
    explicit File(std::string path, Role role = Role::Fixed);
    // A fixed /proc file that the kernel writes in one piece (a single record: stat, meminfo,
    // loadavg, pressure, snmp, ...): a short read is its end, so it takes one read, not two.
    static File whole(std::string path, Role role = Role::Fixed);
    File(File &&other) noexcept;
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File() { release(); }

    const std::string &path() const { return path_; }
    // The whole file into buffer (the read rules of Root::readFull).
    ReadResult read(Buffer &buffer);
    // A file whose first line is one unsigned decimal count.
    ReadResult readCount(uint64_t &value);
    // Whether a descriptor is kept open now.
    bool kept() const { return fd_ >= 0; }
    // Closes the kept descriptor, if any; the next read opens the path again.
    void release();

private:
    enum class Keep : uint8_t { Unknown, Yes, No };
    template <class Transfer>
    ReadResult readWith(Transfer &&transfer);
    bool mayKeep(int fd);
    void forget();  // drops the kept descriptor without closing it

    std::string path_;
    uint64_t forks_ = 0;  // the fork generation in which fd_ was opened
    int64_t absentSince_ = 0;
    int fd_ = -1;
    Role role_ = Role::Fixed;
    Keep keep_ = Keep::Unknown;  // whether the path is on a file system whose files are kept
    bool absent_ = false;        // a fixed file that was not there at the last look
    bool whole_ = false;         // a short read is the end (sysfs attributes, single records)
};

// Files passed from one scan of a source's instances to the next by path, so that the
// descriptors kept open outlive the scan. What is not taken again is closed with the carry.
class FileCarry {
public:
    void put(File &&file);
    // The file of that path from the last scan, or a new one.
    File take(std::string path, File::Role role = File::Role::Instance);

private:
    struct Carried {
        std::string path;
        File file;
        bool taken;
    };
    std::vector<Carried> files_;  // sorted by path once take is first called
    bool sorted_ = false;
};

// The bound on descriptors kept open in this process; 0 keeps none. By default a quarter of the
// soft RLIMIT_NOFILE, at most 16,384, so that the embedding program keeps most of its
// descriptors, followed when the program raises its limit (looked at again when the bound is
// reached, at most every 100 ms); the library never raises the limit itself. Instance files may use three quarters of
// it, the rest stays for the fixed ones. The process table's files count against a bound of the
// same size of their own, so that a busy host's processes do not take the room of the CPU, disk
// and cgroup files, nor these that of the processes: in all at most half the soft limit.
// setKeptFileLimit(SIZE_MAX) goes back to the default, read from the soft limit then.
void setKeptFileLimit(size_t limit);
size_t keptFileLimit();
size_t keptFileCount();         // kept files but the process table's
size_t keptProcessFileCount();  // the process table's

// How many files have been read in this process (one count per whole-file read, whether the
// descriptor was opened for it or kept): tests check that an update reads each source once, and
// only for subscribed channels.
uint64_t fileReadCount();

// Reads that failed since the last call because the process ran out of descriptors or memory
// (EMFILE, ENFILE, ENOMEM): how many, with the first one's error and path. A source whose files
// cannot be opened for such a reason looks absent to its driver; this is how a program learns it.
uint64_t takeResourceFailures(int &error, std::string &path);

}  // namespace qel_linux
