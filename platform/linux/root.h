// Reading the kernel's files below a root: the host's "/" or a fixture tree that tests build.
// Statistics files are read with one read where the kernel hands the whole file over at once
// (seq_file and sysfs attributes do): a short read is the end, with no second read to find it,
// which some hwmon drivers answer with EAGAIN.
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

// How many files have been opened for reading in this process: tests check that an update
// reads each source once, and only for subscribed channels.
uint64_t fileReadCount();

}  // namespace qel_linux
