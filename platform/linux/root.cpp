// Reading below a root.
#include "linux/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "linux/text.h"

namespace qel_linux {

namespace {

std::atomic<uint64_t> filesRead{0};
constexpr size_t kMaxFile = 64u << 20;  // no statistics file is this large

ReadResult failure(int error) {
    return (error == EAGAIN || error == EBUSY || error == ENODATA || error == EINTR) ? ReadResult::Busy
                                                                                       : ReadResult::Missing;
}

int openForRead(const std::string &full) {
    filesRead.fetch_add(1, std::memory_order_relaxed);
    return ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

uint64_t fileReadCount() { return filesRead.load(std::memory_order_relaxed); }

void Buffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

Root::Root(std::string base) : base_(base == "/" ? std::string() : std::move(base)) {}

std::string Root::path(std::string_view relative) const {
    std::string full;
    full.reserve(base_.size() + relative.size());
    full.append(base_).append(relative);
    return full;
}

ReadResult Root::readFull(const std::string &full, Buffer &buffer) {
    buffer.setSize(0);
    const int fd = openForRead(full);
    if (fd < 0) return failure(errno);
    if (buffer.capacity() < 4096) buffer.reserve(4096);
    ReadResult result = ReadResult::Ok;
    for (;;) {
        const size_t room = buffer.capacity() - buffer.size();
        const ssize_t n = ::read(fd, buffer.data() + buffer.size(), room);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = failure(errno);
            break;
        }
        buffer.setSize(buffer.size() + size_t(n));
        if (size_t(n) < room) break;  // the kernel gave all it had: no read to find the end
        if (buffer.capacity() >= kMaxFile) {
            result = ReadResult::Missing;
            break;
        }
        buffer.reserve(buffer.capacity() * 2);
    }
    ::close(fd);
    return result;
}

ReadResult Root::read(std::string_view relative, Buffer &buffer) const { return readFull(path(relative), buffer); }

std::optional<std::string> Root::readLine(std::string_view relative) const {
    Buffer buffer;
    if (read(relative, buffer) != ReadResult::Ok) return std::nullopt;
    std::string_view text = buffer.view();
    return std::string(text.substr(0, std::min(text.find('\n'), text.size())));
}

ReadResult Root::readCountFull(const std::string &full, uint64_t &value) {
    const int fd = openForRead(full);
    if (fd < 0) return failure(errno);
    char text[64];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (n < 0) return failure(error);
    std::string_view content(text, size_t(n));
    Line line(content.substr(0, content.find('\n') == std::string_view::npos ? content.size() : content.find('\n')));
    if (!line.count(value)) return ReadResult::Missing;
    return ReadResult::Ok;
}

std::optional<uint64_t> Root::readCount(std::string_view relative) const {
    uint64_t value = 0;
    if (readCountFull(path(relative), value) != ReadResult::Ok) return std::nullopt;
    return value;
}

std::vector<std::string> Root::list(std::string_view relative) const {
    std::vector<std::string> names;
    DIR *dir = ::opendir(path(relative).c_str());
    if (dir == nullptr) return names;
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) { return naturalLess(a, b); });
    return names;
}

}  // namespace qel_linux
