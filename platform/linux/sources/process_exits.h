// Exit records of processes from the kernel's per-task statistics (the generic netlink family
// "TASKSTATS"): a listener registered for every possible CPU receives one record for each task
// that exits, with its lifetime totals, so that the process table can give a process that left
// between two updates its final CPU time and io instead of losing what it used since its last
// read. Registering needs CAP_NET_ADMIN in the initial namespaces (root on the host); without it
// the listener is off and the table works as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel_linux {

// What one taskstats record tells of an exited task.
struct TaskExit {
    uint32_t pid = 0;   // the task (thread) ID; for a group record the thread group's
    uint32_t tgid = 0;  // its thread group, 0 when the record has none (before version 12)
    bool group = false;  // the thread group's record, sent with the last of several threads
    uint32_t ppid = 0, uid = 0;
    uint64_t startSeconds = 0;   // since the epoch, rounded down
    uint64_t elapsedMicros = 0;  // from its start to its exit
    uint64_t userMicros = 0, systemMicros = 0;
    uint64_t cpuNanos = 0;  // user and system together (0 without delay accounting)
    uint64_t minorFaults = 0, majorFaults = 0;
    uint64_t charsRead = 0, charsWritten = 0, readSyscalls = 0, writeSyscalls = 0;
    uint64_t readBytes = 0, writeBytes = 0;  // storage io
    uint64_t voluntarySwitches = 0, involuntarySwitches = 0;
};

// What parseTaskstatsMessage made of one netlink message.
enum class TaskstatsParse {
    Records,     // one or two records (the task's, and its group's when the group ended)
    Short,       // shorter than its headers, its length or an attribute says
    NotTaskstats,  // another family's message, another command, or a netlink error or notice
    Version,     // a record of a struct version we do not read
    Incomplete,  // no record, or one without its ID, its statistics or the fields we read
};

// The records of one netlink message (nlmsghdr onwards, `bytes` holding at least the message)
// from the family `family`; out[0..count) are filled only when it returns Records.
inline constexpr size_t MaxExitsPerMessage = 2;
TaskstatsParse parseTaskstatsMessage(std::string_view bytes, uint16_t family, TaskExit (&out)[MaxExitsPerMessage],
                                     size_t &count);
// The first netlink message of a datagram, `rest` moved past it; empty when none is whole.
std::string_view nextNetlinkMessage(std::string_view &rest);

// Which records a drain keeps (the process table's: those of PIDs it knows).
class ExitFilter {
public:
    virtual bool wanted(const TaskExit &exit) const = 0;

protected:
    ~ExitFilter() = default;
};

// Where the process table takes exit records from at each update.
class ExitSource {
public:
    virtual ~ExitSource() = default;
    // Whether records can arrive at all.
    virtual bool on() const { return true; }
    // Appends the records that arrived since the last call and that `filter` wants to `into`,
    // never beyond its capacity (the rest wait for the next call), and never waits.
    virtual void drain(std::vector<TaskExit> &into, const ExitFilter &filter) = 0;
};

// How the listener fared since it was opened.
struct ExitListenerCounts {
    bool on = false;
    int error = 0;          // why it is off: the errno of the step that failed
    uint64_t records = 0;   // records received
    uint64_t lost = 0;      // receive overruns (each one record or more the kernel dropped)
    uint64_t rejected = 0;  // messages that were no record we read
};

// The taskstats exit listener: a non-blocking generic netlink socket, its descriptor closed
// with it. Opening tries once; when any step fails the listener is off (counts().error says
// why) and drain() gives nothing.
class ExitListener final : public ExitSource {
public:
    ExitListener();
    ~ExitListener() override;
    ExitListener(const ExitListener &) = delete;
    ExitListener &operator=(const ExitListener &) = delete;

    bool on() const override { return counts_.on; }
    void drain(std::vector<TaskExit> &into, const ExitFilter &filter) override;
    const ExitListenerCounts &counts() const { return counts_; }

private:
    int open();
    bool request(uint16_t type, uint8_t command, uint16_t attribute, std::string_view payload, bool ack,
                 std::string_view *reply);

    int fd_ = -1;
    uint16_t family_ = 0;
    uint32_t sequence_ = 0;
    std::string cpus_;  // the possible CPUs as the kernel lists them ("0-15")
    std::unique_ptr<char[]> buffer_;
    ExitListenerCounts counts_;
};

}  // namespace qel_linux
