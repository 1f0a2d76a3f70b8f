// The taskstats exit listener and the parser of its messages.
//
// Opening: a NETLINK_GENERIC socket (non-blocking, close-on-exec), the family ID of "TASKSTATS"
// asked of the generic netlink controller, then TASKSTATS_CMD_GET with
// TASKSTATS_CMD_ATTR_REGISTER_CPUMASK naming every possible CPU, so the kernel sends this socket
// a record of each task that exits on any of them. Each request waits for its answer at most a
// second in all; any failure (no such family: a kernel without taskstats; EPERM: not root;
// another network namespace) leaves the listener off, its descriptor closed, the error kept
// once. Its registration is undone when it closes.
//
// Records: one netlink message per exit, holding TASKSTATS_TYPE_AGGR_PID (the task's ID and its
// struct taskstats) and, when the last of a process's several threads exits, also
// TASKSTATS_TYPE_AGGR_TGID (the process's). The struct only grows at its end from version to
// version: a record is read when its version is at least 2 (version 1 ends before the
// accounting fields) and its payload reaches the last field read (nivcsw); fields of later
// versions (ac_btime64 from 10, ac_tgid from 12) are read when the payload holds them. A larger
// payload, from a newer kernel, is read up to our struct's size. Only messages from the kernel
// (port 0) are read.
//
// Draining reads what is queued without waiting, at most as many records as the caller has room
// for; the rest wait in the socket for the next drain. A receive buffer that overflowed between
// two drains (the kernel drops records then) answers ENOBUFS once: counted as lost.
#include "linux/sources/process_exits.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

namespace qel_linux {

namespace {

constexpr size_t BufferSize = 16384;  // a record is about 500 bytes, two in a message
constexpr int AnswerMillis = 1000;
constexpr size_t MaxMessagesPerDrain = 16384;
constexpr uint16_t MinVersion = 2;
constexpr size_t NeededStats = offsetof(taskstats, nivcsw) + sizeof(uint64_t);

uint16_t load16(const char *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint32_t load32(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Walks the attributes of one level: each yields its type (flags masked off) and payload.
class Attributes {
public:
    explicit Attributes(std::string_view bytes) : rest_(bytes) {}
    // False at the end; `broken` when an attribute overran what holds it.
    bool next(uint16_t &type, std::string_view &payload) {
        if (rest_.size() < NLA_HDRLEN) {
            broken_ = broken_ || !rest_.empty();
            return false;
        }
        const uint16_t length = load16(rest_.data());
        if (length < NLA_HDRLEN || length > rest_.size()) {
            broken_ = true;
            return false;
        }
        type = load16(rest_.data() + 2) & NLA_TYPE_MASK;
        payload = rest_.substr(NLA_HDRLEN, length - NLA_HDRLEN);
        rest_.remove_prefix(std::min(rest_.size(), size_t(NLA_ALIGN(length))));
        return true;
    }
    bool broken() const { return broken_; }

private:
    std::string_view rest_;
    bool broken_ = false;
};

// One TASKSTATS_TYPE_AGGR_PID or _AGGR_TGID: its ID and statistics into `out`.
TaskstatsParse parseAggregate(std::string_view nested, bool group, TaskExit &out) {
    Attributes attributes(nested);
    uint16_t type;
    std::string_view payload, stats;
    bool haveID = false;
    uint32_t id = 0;
    while (attributes.next(type, payload)) {
        if ((type == TASKSTATS_TYPE_PID && !group) || (type == TASKSTATS_TYPE_TGID && group)) {
            if (payload.size() < sizeof(uint32_t)) return TaskstatsParse::Short;
            id = load32(payload.data());
            haveID = true;
        } else if (type == TASKSTATS_TYPE_STATS) {
            stats = payload;
        }
    }
    if (attributes.broken()) return TaskstatsParse::Short;
    if (!haveID || stats.size() < offsetof(taskstats, ac_exitcode)) return TaskstatsParse::Incomplete;
    taskstats ts;
    std::memset(&ts, 0, sizeof ts);
    std::memcpy(&ts, stats.data(), std::min(stats.size(), sizeof ts));
    if (ts.version < MinVersion) return TaskstatsParse::Version;
    if (stats.size() < NeededStats) return TaskstatsParse::Incomplete;
    const auto holds = [&](size_t offset, size_t size, uint16_t since) {
        return ts.version >= since && stats.size() >= offset + size;
    };
    TaskExit e;
    e.pid = id;
    e.group = group;
    e.tgid = group ? id : holds(offsetof(taskstats, ac_tgid), sizeof ts.ac_tgid, 12) ? ts.ac_tgid : 0;
    e.ppid = ts.ac_ppid;
    e.uid = ts.ac_uid;
    e.startSeconds = holds(offsetof(taskstats, ac_btime64), sizeof ts.ac_btime64, 10) && ts.ac_btime64 != 0
                         ? ts.ac_btime64
                         : ts.ac_btime;
    e.elapsedMicros = ts.ac_etime;
    e.userMicros = ts.ac_utime;
    e.systemMicros = ts.ac_stime;
    e.cpuNanos = ts.cpu_run_real_total;
    e.minorFaults = ts.ac_minflt;
    e.majorFaults = ts.ac_majflt;
    e.charsRead = ts.read_char;
    e.charsWritten = ts.write_char;
    e.readSyscalls = ts.read_syscalls;
    e.writeSyscalls = ts.write_syscalls;
    e.readBytes = ts.read_bytes;
    e.writeBytes = ts.write_bytes;
    e.voluntarySwitches = ts.nvcsw;
    e.involuntarySwitches = ts.nivcsw;
    out = e;
    return TaskstatsParse::Records;
}

int64_t monotonicMillis() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void closeDescriptor(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string_view nextNetlinkMessage(std::string_view &rest) {
    if (rest.size() < NLMSG_HDRLEN) return {};
    const uint32_t length = load32(rest.data());
    if (length < NLMSG_HDRLEN || length > rest.size()) return {};
    const std::string_view message = rest.substr(0, length);
    rest.remove_prefix(std::min(rest.size(), size_t(NLMSG_ALIGN(length))));
    return message;
}

TaskstatsParse parseTaskstatsMessage(std::string_view bytes, uint16_t family, TaskExit (&out)[MaxExitsPerMessage],
                                     size_t &count) {
    count = 0;
    if (bytes.size() < NLMSG_HDRLEN) return TaskstatsParse::Short;
    const uint32_t length = load32(bytes.data());
    if (length < NLMSG_HDRLEN || length > bytes.size()) return TaskstatsParse::Short;
    bytes = bytes.substr(0, length);
    if (load16(bytes.data() + offsetof(nlmsghdr, nlmsg_type)) != family) return TaskstatsParse::NotTaskstats;
    if (bytes.size() < NLMSG_HDRLEN + GENL_HDRLEN) return TaskstatsParse::Short;
    if (uint8_t(bytes[NLMSG_HDRLEN]) != TASKSTATS_CMD_NEW) return TaskstatsParse::NotTaskstats;
    Attributes attributes(bytes.substr(NLMSG_HDRLEN + GENL_HDRLEN));
    uint16_t type;
    std::string_view payload;
    TaskExit found[MaxExitsPerMessage];
    size_t n = 0;
    while (attributes.next(type, payload)) {
        if (type != TASKSTATS_TYPE_AGGR_PID && type != TASKSTATS_TYPE_AGGR_TGID) continue;
        if (n == MaxExitsPerMessage) break;
        const TaskstatsParse parsed = parseAggregate(payload, type == TASKSTATS_TYPE_AGGR_TGID, found[n]);
        if (parsed != TaskstatsParse::Records) return parsed;
        ++n;
    }
    if (attributes.broken()) return TaskstatsParse::Short;
    if (n == 0) return TaskstatsParse::Incomplete;
    for (size_t i = 0; i < n; ++i) out[i] = found[i];
    count = n;
    return TaskstatsParse::Records;
}

ExitListener::ExitListener() {
    counts_.error = open();
    counts_.on = counts_.error == 0;
    if (!counts_.on) {
        closeDescriptor(fd_);
        buffer_.reset();
    }
}

ExitListener::~ExitListener() {
    if (fd_ >= 0 && !cpus_.empty())  // the kernel would also drop us at its next failed send
        (void)request(family_, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, cpus_, false, nullptr);
    closeDescriptor(fd_);
}

int ExitListener::open() {
    buffer_.reset(new (std::nothrow) char[BufferSize]);
    if (!buffer_) return ENOMEM;
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd_ < 0) return errno;
    // Room for bursts between two updates (a build forks thousands of processes a second);
    // beyond the limit the kernel's own bound (rmem_max) applies.
    const int room = 4 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) return errno;

    std::string_view reply;
    if (!request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME,
                 std::string_view(TASKSTATS_GENL_NAME, sizeof TASKSTATS_GENL_NAME), false, &reply))
        return errno != 0 ? errno : EPROTO;
    Attributes attributes(reply.substr(NLMSG_HDRLEN + GENL_HDRLEN));
    uint16_t type;
    std::string_view payload;
    while (attributes.next(type, payload))
        if (type == CTRL_ATTR_FAMILY_ID && payload.size() >= sizeof(uint16_t)) family_ = load16(payload.data());
    if (family_ == 0) return EPROTO;

    // The possible CPUs as the kernel lists them ("0-15"), else counted.
    char text[256];
    const int cpus = ::open("/sys/devices/system/cpu/possible", O_RDONLY | O_CLOEXEC);
    ssize_t n = cpus >= 0 ? ::read(cpus, text, sizeof text - 1) : -1;
    if (cpus >= 0) ::close(cpus);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    if (n > 0) cpus_.assign(text, size_t(n));
    else cpus_ = "0-" + std::to_string(std::max(1, ::get_nprocs_conf()) - 1);
    cpus_.push_back('\0');
    if (!request(family_, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus_, true, nullptr)) {
        const int error = errno != 0 ? errno : EPROTO;
        cpus_.clear();
        return error;
    }
    return 0;
}

// Sends one generic netlink request with one attribute; with `reply` or `ack`, waits for the
// answer of its sequence number (records that arrive meanwhile are skipped). False with errno
// set when it failed or was refused.
bool ExitListener::request(uint16_t type, uint8_t command, uint16_t attribute, std::string_view payload, bool ack,
                           std::string_view *reply) {
    char message[NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + 512] = {};
    if (payload.size() > 512) {
        errno = E2BIG;
        return false;
    }
    const uint32_t sequence = ++sequence_;
    auto *header = reinterpret_cast<nlmsghdr *>(message);
    header->nlmsg_len = uint32_t(NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + payload.size());
    header->nlmsg_type = type;
    header->nlmsg_flags = uint16_t(NLM_F_REQUEST | (ack ? NLM_F_ACK : 0));
    header->nlmsg_seq = sequence;
    auto *genl = reinterpret_cast<genlmsghdr *>(message + NLMSG_HDRLEN);
    genl->cmd = command;
    genl->version = TASKSTATS_GENL_VERSION;
    auto *nla = reinterpret_cast<nlattr *>(message + NLMSG_HDRLEN + GENL_HDRLEN);
    nla->nla_len = uint16_t(NLA_HDRLEN + payload.size());
    nla->nla_type = attribute;
    std::memcpy(message + NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN, payload.data(), payload.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, message, header->nlmsg_len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) < 0)
        return false;
    if (!ack && reply == nullptr) return true;
    // One deadline for the answer, however many records arrive before it.
    const int64_t deadline = monotonicMillis() + AnswerMillis;
    for (;;) {
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::max<int64_t>(0, deadline - monotonicMillis())));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            if (polled == 0) errno = ETIMEDOUT;
            return false;
        }
        sockaddr_nl from{};
        socklen_t fromSize = sizeof from;
        const ssize_t got =
            ::recvfrom(fd_, buffer_.get(), BufferSize, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            return false;
        }
        if (from.nl_pid != 0 || size_t(got) > BufferSize) continue;
        std::string_view rest(buffer_.get(), size_t(got));
        for (std::string_view m = nextNetlinkMessage(rest); !m.empty(); m = nextNetlinkMessage(rest)) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(m.data());
            if (h->nlmsg_seq != sequence) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (m.size() < NLMSG_HDRLEN + sizeof(int)) {
                    errno = EPROTO;
                    return false;
                }
                int error;
                std::memcpy(&error, m.data() + NLMSG_HDRLEN, sizeof error);
                if (error != 0 || reply != nullptr) {
                    errno = error != 0 ? -error : EPROTO;
                    return false;
                }
                return true;  // the acknowledgement
            }
            if (reply != nullptr && m.size() >= NLMSG_HDRLEN + GENL_HDRLEN) {
                *reply = m;
                return true;
            }
        }
    }
}

void ExitListener::drain(std::vector<TaskExit> &into, const ExitFilter &filter) {
    if (fd_ < 0) return;
    TaskExit exits[MaxExitsPerMessage];
    // Bounded also in messages, so that a host forking without pause cannot hold the update.
    for (size_t messages = 0; messages < MaxMessagesPerDrain && into.size() + MaxExitsPerMessage <= into.capacity();
         ++messages) {
        sockaddr_nl from{};
        socklen_t fromSize = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer_.get(), BufferSize, MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                ++counts_.lost;
                continue;
            }
            return;  // EAGAIN: nothing more queued
        }
        if (from.nl_pid != 0 || size_t(got) > BufferSize) {
            ++counts_.rejected;
            continue;
        }
        std::string_view rest(buffer_.get(), size_t(got));
        for (std::string_view m = nextNetlinkMessage(rest); !m.empty(); m = nextNetlinkMessage(rest)) {
            size_t count = 0;
            if (parseTaskstatsMessage(m, family_, exits, count) != TaskstatsParse::Records) {
                ++counts_.rejected;
                continue;
            }
            counts_.records += count;
            for (size_t i = 0; i < count; ++i)
                if (into.size() < into.capacity() && filter.wanted(exits[i])) into.push_back(exits[i]);
        }
    }
}

}  // namespace qel_linux
