// Connections to the hub: opening and closing them, the method selectors and the shared
// buffer's mapping.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "qel/faults.h"
#include "qel/hub_latency.h"
#include "qel/qel_internal.h"

namespace qel {
namespace {

// Opens and closes connections to the hub and carries out the calls made on them. A client opens a
// connection, configures it with an interest list and gets a token back; mapping the buffer then
// needs the token's memory type, and updating needs the token itself. Calls on an open connection
// find it under the registry lock, let that lock go, then hold the connection's own mutex
// throughout and take the registry lock again inside it for short stretches. That order,
// connection before registry, must hold everywhere.
constexpr uint32_t kSelectorOpen = kKorvaneUserClientOpen;
constexpr uint32_t kSelectorConfigure = kKorvaneUserClientConfigureInterests;
constexpr uint32_t kSelectorUpdate = kKorvaneUserClientUpdate;

// The caller holds the connection's mutex. Clearing the fields makes a repeated call do nothing;
// the token and the configured flag stay, so the buffer can be mapped again without a new
// configure.
void unmapLocked(Connection &c) noexcept {
    if (c.mapAddress) munmap(c.mapAddress, c.mapLength);
    c.mapAddress = nullptr;
    c.mapLength = 0;
    c.reportedSize = 0;
}

// The live connection a handle names, or null.
std::shared_ptr<Connection> findConnection(uint32_t handle) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Handle *h = findHandle(s, handle);
    if (!h || h->kind != Kind::Connection) return nullptr;
    // The shared pointer is copied out, so the connection outlives a close that erases its handle
    // while a call still uses it.
    return h->connection;
}

// Records the call's event and returns the status a fault control forces on it (0 for none).
QelReturn enterSelector(uint32_t selector) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    QelCall call = kQelCallAny;
    switch (selector) {
    case kSelectorOpen: recordEvent(s, kQelHubEventAccept); call = kQelCallSelectorOpen; break;
    case kSelectorConfigure: recordEvent(s, kQelHubEventConfigure); call = kQelCallSelectorConfigure; break;
    case kSelectorUpdate: recordEvent(s, kQelHubEventUpdate); call = kQelCallSelectorUpdate; break;
    // An unknown selector is neither recorded nor counted; the caller's own switch then turns it
    // down as unsupported.
    default: return 0;
    }
    // A counted fault control wins over the status set for the selector as a whole.
    if (const QelReturn forced = failingCall(call)) return forced;
    auto it = s.failSelector.find(selector);
    return it == s.failSelector.end() ? 0 : it->second;
}

QelReturn configure(Connection &c, const uint64_t *input, uint32_t inputCount, const void *inputStruct,
                    size_t inputStructSize, uint64_t *output, uint32_t *outputCount) {
    (void)input;
    // The header must be there in full before the count is read from it.
    if (inputCount != 0 || !inputStruct || inputStructSize < kQelInterestHeaderSize) return kQelReturnBadArgument;
    const uint32_t count = QelInterestListGetCount(inputStruct);
    // The size must match the count exactly, so the list that is resolved below has neither
    // missing nor surplus bytes.
    if (count == 0 || inputStructSize != QelInterestListSize(count)) return kQelReturnBadArgument;
    if (!output || !outputCount || *outputCount < 1) return kQelReturnBadArgument;
    const auto *list = static_cast<const uint8_t *>(inputStruct);
    // Copied before the lock is taken, and declared before it too: after the swap this holds the
    // previous list, which is then freed once the lock is released.
    std::vector<uint8_t> copy(list, list + inputStructSize);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Resolved before anything of the connection changes, so if this throws the earlier token and
    // runs stay in force.
    std::vector<Run> runs = resolveInterests(s, list, count);
    uint32_t memoryType = s.nextToken++;
    // When the counter wraps round, 0 is skipped, so no configure hands out memory type 0.
    if (memoryType == 0) memoryType = s.nextToken++;
    s.lastInterestList.swap(copy);
    // Unique per configure call; the low half is the memory type of the buffer's mapping.
    c.token = (static_cast<uint64_t>(memoryType) << 32) | memoryType;
    c.configured = true;
    c.runs.swap(runs);
    output[0] = c.token;
    *outputCount = 1;
    return kQelReturnSuccess;
}

// Runs `call` on the open connection, holding its lock; NotOpen for a closed or unknown one.
template <class Call>
QelReturn onOpenConnection(QelConnectRef connect, Call &&call) noexcept {
    ensureInit();
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        std::shared_ptr<Connection> c = findConnection(connect);
        if (!c) return kQelReturnNotOpen;
        std::lock_guard<std::mutex> lock(c->mutex);
        // A close may have ended the connection between the lookup and the taking of its mutex.
        if (c->closed) return kQelReturnNotOpen;
        return call(c);
    });
}

QelReturn update(Connection &c, const uint64_t *input, uint32_t inputCount) {
    // Each configure replaces the token, so one from an earlier configure is refused here.
    if (inputCount != 1 || !input || !c.configured || input[0] != c.token) return kQelReturnBadArgument;
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The plan is kept in the connection, so it can still be read after the registry lock is
        // released.
        makeUpdatePlan(s, c);
    }
    // Drivers fill their channels without the registry lock, so they may use the registry.
    const auto start = std::chrono::steady_clock::now();
    // The connection's mutex is still held, which keeps the buffer from being unmapped or replaced
    // during the write. Only this step is timed, not the planning.
    writeUpdate(c, c.plan);
    const auto took = std::chrono::steady_clock::now() - start;
    recordUpdateLatency(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    return kQelReturnSuccess;
}

}  // namespace

// Waits for a call in progress to give up the mutex before unmapping. The closed flag then stops
// calls that had already looked the connection up. The caller must not hold the registry lock.
void endConnection(Connection &connection) noexcept {
    std::lock_guard<std::mutex> lock(connection.mutex);
    unmapLocked(connection);
    connection.closed = true;
}

}  // namespace qel

using namespace qel;

extern "C" QelReturn QelServiceOpen(QelServiceRef service, QelTask owningTask, uint32_t type,
                                    QelConnectRef *connect) noexcept {
    ensureInit();
    // Cleared first, so a failed open leaves 0 rather than an old handle.
    if (connect) *connect = 0;
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        State &s = state();
        Handle handle;
        handle.kind = Kind::Connection;
        handle.connection = std::make_shared<Connection>();
        std::lock_guard<std::mutex> lock(s.mutex);
        Entry *entry = nullptr;
        QelReturn status = findEntry(s, service, &entry);
        if (status != kQelReturnSuccess) return status;
        if (!entry->hasClass || entry->providerClass != kHubClassName) return kQelReturnUnsupported;
        recordEvent(s, kQelHubEventOpen);
        // Forced failures come after the service is known to be the hub but before the arguments
        // are checked, so they hide a bad argument.
        if (const QelReturn forced = failingCall(kQelCallServiceOpen)) return forced;
        if (s.failOpen != 0) return s.failOpen;
        if (!connect || type != 0 || owningTask != kSelfTask) return kQelReturnBadArgument;
        *connect = addHandle(s, std::move(handle));
        return kQelReturnSuccess;
    });
}

extern "C" QelReturn QelServiceClose(QelConnectRef connect) noexcept {
    ensureInit();
    // A forced failure returns before the handle is touched: the connection stays open and can be
    // closed again.
    if (const QelReturn forced = failingCall(kQelCallServiceClose)) return forced;
    return guarded(kQelReturnNoMemory, [&]() -> QelReturn {
        State &s = state();
        // Lives outside the inner block so that the registry lock is gone before endConnection
        // takes the connection's mutex. Holding both in that order could deadlock with an update,
        // which takes them the other way round.
        Handle dead;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            auto it = s.handles.find(connect);
            if (it == s.handles.end() || it->second.kind != Kind::Connection) return kQelReturnNotOpen;
            dead = std::move(it->second);
            s.handles.erase(it);
            recordEvent(s, kQelHubEventClose);
        }
        endConnection(*dead.connection);
        return kQelReturnSuccess;
    });
}

extern "C" QelReturn QelConnectCallMethod(QelConnectRef connect, uint32_t selector, const uint64_t *input,
                                          uint32_t inputCount, const void *inputStruct, size_t inputStructSize,
                                          uint64_t *output, uint32_t *outputCount, void *outputStruct,
                                          size_t *outputStructSize) noexcept {
    (void)outputStruct;
    return onOpenConnection(connect, [&](const std::shared_ptr<Connection> &c) -> QelReturn {
        const QelReturn forced = enterSelector(selector);
        if (forced != 0) return forced;
        // Stays in place for a selector that no case handles.
        QelReturn status = kQelReturnUnsupported;
        switch (selector) {
        case kSelectorOpen:
            status = inputCount == 0 ? kQelReturnSuccess : kQelReturnBadArgument;
            // Output counts are set to 0 on success only; after a failure the caller's values are
            // unchanged.
            if (status == kQelReturnSuccess && outputCount) *outputCount = 0;
            break;
        case kSelectorConfigure:
            status = configure(*c, input, inputCount, inputStruct, inputStructSize, output, outputCount);
            break;
        case kSelectorUpdate:
            status = update(*c, input, inputCount);
            if (status == kQelReturnSuccess && outputCount) *outputCount = 0;
            break;
        default:
            break;
        }
        if (status == kQelReturnSuccess && outputStructSize) *outputStructSize = 0;
        return status;
    });
}

extern "C" QelReturn QelConnectCallScalarMethod(QelConnectRef connect, uint32_t selector, const uint64_t *input,
                                                uint32_t inputCount, uint64_t *output,
                                                uint32_t *outputCount) noexcept {
    // Configure always fails with a bad argument this way, as it needs an input structure.
    return QelConnectCallMethod(connect, selector, input, inputCount, nullptr, 0, output, outputCount, nullptr,
                                nullptr);
}

extern "C" QelReturn QelConnectMapMemory(QelConnectRef connect, uint32_t memoryType, QelTask intoTask,
                                         uint64_t *address, uint64_t *size, uint32_t options) noexcept {
    return onOpenConnection(connect, [&](const std::shared_ptr<Connection> &c) -> QelReturn {
        uint64_t reported = 0;
        {
            State &s = state();
            std::lock_guard<std::mutex> registryLock(s.mutex);
            recordEvent(s, kQelHubEventMap);
            if (const QelReturn forced = failingCall(kQelCallMapMemory)) return forced;
            if (s.failMapping != 0) return s.failMapping;
            if (!address || !size || intoTask != kSelfTask || (options & kQelMapAnywhere) == 0 || !c->configured ||
                memoryType != QelTokenMemoryType(c->token))
                return kQelReturnBadArgument;
            reported = runBytes(c->runs);
            // With no channel found the buffer still holds one padding element, so a reader
            // sees a buffer without its channels rather than one too short to read.
            if (reported < kElementSize) reported = kElementSize;
            // Grows the buffer to the largest one queued at this moment: with runs of 64 bytes and
            // a queued buffer of 200, 200 is reported. Buffers queued later do not enlarge an
            // existing mapping.
            for (const auto &pending : s.pendingBuffers)
                if (pending.size() > reported) reported = pending.size();
        }
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: with pages of 4096 bytes, 100 and 4096 both give 4096, and
        // 4097 gives 8192.
        const uint64_t length = (reported + page - 1) / page * page;
        if (length > SIZE_MAX) return kQelReturnNoMemory;
        // Made before the old mapping is dropped, so a failure here leaves the old one usable.
        void *mapped = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (mapped == MAP_FAILED) return kQelReturnNoMemory;
        // A connection maps one buffer at a time: a new mapping replaces the old one.
        unmapLocked(*c);
        c->mapAddress = mapped;
        c->mapMemoryType = memoryType;
        c->mapLength = static_cast<size_t>(length);
        // The size told to the caller, without the rounding; mapLength keeps the rounded one for
        // munmap.
        c->reportedSize = reported;
        writePadding(static_cast<uint8_t *>(mapped), reported);  // no channel has values before an update
        *address = reinterpret_cast<uintptr_t>(mapped);
        *size = reported;
        return kQelReturnSuccess;
    });
}

extern "C" QelReturn QelConnectUnmapMemory(QelConnectRef connect, uint32_t memoryType, QelTask fromTask,
                                           uint64_t address) noexcept {
    return onOpenConnection(connect, [&](const std::shared_ptr<Connection> &c) -> QelReturn {
        {
            State &s = state();
            std::lock_guard<std::mutex> registryLock(s.mutex);
            recordEvent(s, kQelHubEventUnmap);
            // A forced failure leaves the mapping as it was.
            if (const QelReturn forced = failingCall(kQelCallUnmapMemory)) return forced;
        }
        if (fromTask != kSelfTask || !c->mapAddress || memoryType != c->mapMemoryType || address != reinterpret_cast<uintptr_t>(c->mapAddress))
            return kQelReturnBadArgument;  // nothing of this connection is mapped there
        unmapLocked(*c);
        return kQelReturnSuccess;
    });
}
