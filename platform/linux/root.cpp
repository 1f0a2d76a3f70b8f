// Reading below a root.
#include "linux/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "linux/host_driver.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

std::atomic<uint64_t> filesRead{0};
std::atomic<uint64_t> forkGeneration{0};
std::atomic<size_t> keptFiles{0};
std::atomic<size_t> keptProcessFiles{0};  // the process table's, bounded on their own
constexpr size_t LimitUnset = SIZE_MAX;
std::atomic<size_t> keptLimit{LimitUnset};
constexpr size_t kMaxFile = 64u << 20;  // no statistics file is this large

// A child of a fork closes the descriptors it inherited before it reads: they are its parent's
// open files (the parent's /proc/self, namespaces and mount view).
const bool forksCounted = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
}();

// Reads that failed for want of the process's resources (descriptors, memory), not because the
// file is absent or its driver has nothing: how many since the last look, and the first of them.
struct ResourceFailures {
    std::mutex lock;
    uint64_t count = 0;
    int error = 0;
    char path[256] = "";
};
std::atomic<bool> anyResourceFailure{false};
// Made in static storage, never destroyed (read after exit handlers), and with nothing to
// allocate: the first failure noted may be one for want of memory.
ResourceFailures &resourceFailures() noexcept {
    alignas(ResourceFailures) static unsigned char storage[sizeof(ResourceFailures)];
    static ResourceFailures *failures = new (storage) ResourceFailures();
    return *failures;
}

bool forWantOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

void noteResourceFailure(int error, const std::string &path) noexcept {
    ResourceFailures &failures = resourceFailures();
    std::lock_guard<std::mutex> hold(failures.lock);
    if (failures.count++ == 0) {
        failures.error = error;
        std::snprintf(failures.path, sizeof failures.path, "%s", path.c_str());
    }
    anyResourceFailure.store(true, std::memory_order_release);
}

ReadResult failure(int error, const std::string &path) {
    if (forWantOfResources(error)) noteResourceFailure(error, path);
    return (error == EAGAIN || error == EBUSY || error == ENODATA || error == EINTR) ? ReadResult::Busy
                                                                                       : ReadResult::Missing;
}

// Errors of a kept descriptor whose file has gone (its device removed): the path may lead to a
// new one.
bool gone(int error) { return error == ENODEV || error == ENOENT || error == ENXIO || error == ESTALE; }

// An open descriptor that is closed when it goes out of scope, unless released.
class Descriptor {
public:
    explicit Descriptor(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Attributes below /sys come whole in one read (and some hwmon drivers answer a second read with
// EAGAIN). A /proc file of many records (cpuinfo, diskstats, net/dev, mounts, vmstat) comes one
// page of records per read, so it is read until a read gives nothing.
bool comesWhole(const std::string &path) { return path.find("/sys/") != std::string::npos; }

// Reads the whole file from offset 0: 0, or the error of the read that failed.
int readWhole(int fd, Buffer &buffer, bool whole) {
    buffer.setSize(0);
    if (buffer.capacity() < 4096) buffer.reserve(4096);
    for (;;) {
        const size_t room = buffer.capacity() - buffer.size();
        const ssize_t n = ::pread(fd, buffer.data() + buffer.size(), room, off_t(buffer.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        buffer.setSize(buffer.size() + size_t(n));
        if (n == 0 || (whole && size_t(n) < room)) return 0;
        if (size_t(n) < room) continue;  // room left for the next page of records
        if (buffer.capacity() >= kMaxFile) return EFBIG;
        buffer.reserve(buffer.capacity() * 2);
    }
}

// Reads a small file (a sysfs attribute) with one read from offset 0: 0, or the read's error.
int readSmall(int fd, char *text, size_t room, size_t &length) {
    ssize_t n;
    do {
        n = ::pread(fd, text, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    length = size_t(n);
    return 0;
}

// The count on the first line of a small file's text.
ReadResult parseCountText(const char *text, size_t length, uint64_t &value) {
    std::string_view content(text, length);
    Line line(content.substr(0, std::min(content.find('\n'), content.size())));
    return line.count(value) ? ReadResult::Ok : ReadResult::Missing;
}

}  // namespace

uint64_t fileReadCount() { return filesRead.load(std::memory_order_relaxed); }

namespace {

// The default bound: a quarter of the soft RLIMIT_NOFILE, so that the embedding program keeps
// most of its descriptors, and at most 16,384 (each kept /proc file holds a page of the
// kernel's memory for its text).
constexpr size_t DefaultKeptMost = 16384;
std::atomic<size_t> defaultLimit{LimitUnset};
std::atomic<int64_t> defaultLimitRead{0};  // when the soft limit was last read for it

size_t limitOfSoft() {
    rlimit files{};
    const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    return soft == RLIM_INFINITY ? DefaultKeptMost : std::min<size_t>(DefaultKeptMost, size_t(soft / 4));
}

// The default bound, read again from the soft limit when it was reached, at most every 100 ms
// (not beside every open beyond the bound): a program that raises its limit after its first
// read gets the room.
size_t defaultKeptLimit(bool reached) {
    size_t limit = defaultLimit.load(std::memory_order_relaxed);
    if (limit != LimitUnset && !reached) return limit;
    const int64_t now = monotonicNanos();
    if (limit != LimitUnset && now - defaultLimitRead.load(std::memory_order_relaxed) < 100'000'000) return limit;
    defaultLimitRead.store(now, std::memory_order_relaxed);
    limit = limitOfSoft();
    defaultLimit.store(limit, std::memory_order_relaxed);
    return limit;
}

}  // namespace

size_t keptFileLimit() {
    const size_t limit = keptLimit.load(std::memory_order_relaxed);
    return limit != LimitUnset ? limit : defaultKeptLimit(false);
}

void setKeptFileLimit(size_t limit) {
    if (limit == LimitUnset) defaultLimit.store(LimitUnset, std::memory_order_relaxed);  // read anew
    keptLimit.store(limit, std::memory_order_relaxed);
}
size_t keptFileCount() { return keptFiles.load(std::memory_order_relaxed); }
size_t keptProcessFileCount() { return keptProcessFiles.load(std::memory_order_relaxed); }

void Buffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

File::File(std::string path, Role role) : path_(std::move(path)), role_(role), whole_(comesWhole(path_)) {}

File File::whole(std::string path, Role role) {
    File file(std::move(path), role);
    file.whole_ = true;
    return file;
}

File::File(File &&other) noexcept
    : path_(std::move(other.path_)), forks_(other.forks_), absentSince_(other.absentSince_),
      fd_(std::exchange(other.fd_, -1)), role_(other.role_), keep_(other.keep_), absent_(other.absent_),
      whole_(other.whole_) {}

File &File::operator=(File &&other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        forks_ = other.forks_;
        absentSince_ = other.absentSince_;
        role_ = other.role_;
        keep_ = other.keep_;
        absent_ = other.absent_;
        whole_ = other.whole_;
    }
    return *this;
}

void File::release() {
    if (fd_ < 0) return;
    ::close(fd_);
    forget();
}

void File::forget() {
    fd_ = -1;
    (role_ == Role::Process ? keptProcessFiles : keptFiles).fetch_sub(1, std::memory_order_relaxed);
}

bool File::mayKeep(int fd) {
    if (!forksCounted) return false;  // without fork handling a child would read its parent's files
    if (keep_ == Keep::Unknown) {
        struct statfs fs;
        const bool kernel = ::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC ||
                                                        fs.f_type == CGROUP2_SUPER_MAGIC);
        keep_ = kernel ? Keep::Yes : Keep::No;
    }
    if (keep_ == Keep::No) return false;
    size_t limit = keptFileLimit();
    auto allowed = [this](size_t bound) { return role_ == Role::Instance ? bound - bound / 4 : bound; };
    std::atomic<size_t> &count = role_ == Role::Process ? keptProcessFiles : keptFiles;
    size_t kept = count.load(std::memory_order_relaxed);
    // At the default bound, the soft limit may have been raised since it was read.
    if (kept >= allowed(limit) && keptLimit.load(std::memory_order_relaxed) == LimitUnset)
        limit = defaultKeptLimit(true);
    do {
        if (kept >= allowed(limit)) return false;
    } while (!count.compare_exchange_weak(kept, kept + 1, std::memory_order_relaxed));
    return true;
}

template <class Transfer>
ReadResult File::readWith(Transfer &&transfer) {
    if (fd_ >= 0 && forks_ != forkGeneration.load(std::memory_order_relaxed)) release();
    // A fixed file found absent (a source this kernel lacks) is looked for again only now and
    // then, so that every update does not pay for a failed open.
    if (fd_ < 0 && absent_ && !rescanDue(absentSince_)) return ReadResult::Missing;
    filesRead.fetch_add(1, std::memory_order_relaxed);
    if (fd_ >= 0) {
        const int error = transfer(fd_);
        if (error == 0) return ReadResult::Ok;
        if (error == EBADF) forget();  // closed behind our back: the number is not ours to close
        else if (!gone(error)) return failure(error, path_);
        else release();
    }
    Descriptor fd(path_);
    if (fd.get() < 0) {
        const int error = errno;
        absent_ = error == ENOENT && role_ == Role::Fixed;
        if (absent_) absentSince_ = monotonicNanos();
        return failure(error, path_);
    }
    absent_ = false;
    const int error = transfer(fd.get());
    if (!gone(error) && mayKeep(fd.get())) {
        fd_ = fd.release();
        forks_ = forkGeneration.load(std::memory_order_relaxed);
    }
    return error == 0 ? ReadResult::Ok : failure(error, path_);
}

ReadResult File::read(Buffer &buffer) {
    buffer.setSize(0);
    return readWith([&](int fd) { return readWhole(fd, buffer, whole_); });
}

ReadResult File::readCount(uint64_t &value) {
    char text[64];
    size_t length = 0;
    const ReadResult result = readWith([&](int fd) { return readSmall(fd, text, sizeof text, length); });
    return result == ReadResult::Ok ? parseCountText(text, length, value) : result;
}

void FileCarry::put(File &&file) {
    if (file.path().empty()) return;
    files_.push_back({file.path(), std::move(file), false});
    sorted_ = false;
}

File FileCarry::take(std::string path, File::Role role) {
    if (!sorted_) {
        std::sort(files_.begin(), files_.end(), [](const Carried &a, const Carried &b) { return a.path < b.path; });
        sorted_ = true;
    }
    auto found = std::lower_bound(files_.begin(), files_.end(), path,
                                  [](const Carried &a, const std::string &b) { return a.path < b; });
    for (; found != files_.end() && found->path == path; ++found)
        if (!found->taken) {
            found->taken = true;
            return std::move(found->file);
        }
    return File(std::move(path), role);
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
    filesRead.fetch_add(1, std::memory_order_relaxed);
    Descriptor fd(full);
    if (fd.get() < 0) return failure(errno, full);
    const int error = readWhole(fd.get(), buffer, comesWhole(full));
    return error == 0 ? ReadResult::Ok : failure(error, full);
}

ReadResult Root::read(std::string_view relative, Buffer &buffer) const { return readFull(path(relative), buffer); }

std::optional<std::string> Root::readLine(std::string_view relative) const {
    Buffer buffer;
    if (read(relative, buffer) != ReadResult::Ok) return std::nullopt;
    std::string_view text = buffer.view();
    return std::string(text.substr(0, std::min(text.find('\n'), text.size())));
}

ReadResult Root::readCountFull(const std::string &full, uint64_t &value) {
    filesRead.fetch_add(1, std::memory_order_relaxed);
    Descriptor fd(full);
    if (fd.get() < 0) return failure(errno, full);
    char text[64];
    size_t length = 0;
    const int error = readSmall(fd.get(), text, sizeof text, length);
    return error == 0 ? parseCountText(text, length, value) : failure(error, full);
}

std::optional<uint64_t> Root::readCount(std::string_view relative) const {
    uint64_t value = 0;
    if (readCountFull(path(relative), value) != ReadResult::Ok) return std::nullopt;
    return value;
}

std::vector<std::string> Root::list(std::string_view relative) const {
    std::vector<std::string> names;
    const std::string full = path(relative);
    DIR *dir = ::opendir(full.c_str());
    if (dir == nullptr) {
        (void)failure(errno, full);
        return names;
    }
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) { return naturalLess(a, b); });
    return names;
}

uint64_t takeResourceFailures(int &error, std::string &path) {
    if (!anyResourceFailure.load(std::memory_order_acquire)) return 0;
    ResourceFailures &failures = resourceFailures();
    std::lock_guard<std::mutex> hold(failures.lock);
    const uint64_t count = std::exchange(failures.count, 0);
    error = failures.error;
    path = failures.path;
    anyResourceFailure.store(false, std::memory_order_relaxed);
    return count;
}

}  // namespace qel_linux
