// Fault controls: fail the nth call of a client function (or every call from the nth) with a
// given status, so tests can walk every failure path of the library's platform calls.
#include <atomic>
#include <mutex>
#include <new>

#include "qel/faults.h"

namespace qel {
namespace {

struct Control {
    bool armed = false;
    bool persistent = false;
    long target = 0;  // the call count at which the control fires
    QelReturn status = 0;
};

struct Faults {
    std::atomic<long> calls[kQelCallCount] = {};  // [kQelCallAny]: every counted kind
    std::atomic<int> armedControls{0};             // a fast path while no control is armed
    std::mutex mutex;                              // guards the rest
    Control controls[kQelCallCount];
    QelCall firstFailed = kQelCallAny;
    long failedCount = 0;
};

Faults &faults() noexcept {
    // Made in place (nothing to allocate, so nothing to fail), never destroyed: calls may come in
    // at exit.
    alignas(Faults) static unsigned char storage[sizeof(Faults)];
    static Faults *instance = new (storage) Faults;
    return *instance;
}

bool isReleasing(QelCall call) noexcept {
    return call == kQelCallObjectRelease || call == kQelCallServiceClose || call == kQelCallUnmapMemory;
}

bool valid(QelCall call) noexcept { return call >= kQelCallAny && call < kQelCallCount; }

// Whether the control fires on the call that brought its count to `count`.
bool fires(Control &control, long count) noexcept {
    if (!control.armed || count < control.target) return false;
    if (count == control.target || control.persistent) return true;
    return false;
}

}  // namespace

QelReturn failingCall(QelCall call) noexcept {
    Faults &f = faults();
    const long own = f.calls[call].fetch_add(1, std::memory_order_relaxed) + 1;
    const long any = isReleasing(call) ? 0 : f.calls[kQelCallAny].fetch_add(1, std::memory_order_relaxed) + 1;
    if (f.armedControls.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> lock(f.mutex);
    QelReturn status = 0;
    if (fires(f.controls[call], own)) status = f.controls[call].status;
    else if (!isReleasing(call) && fires(f.controls[kQelCallAny], any)) status = f.controls[kQelCallAny].status;
    if (status == 0) return 0;
    if (f.failedCount++ == 0) f.firstFailed = call;
    return status;
}

void resetFaults() noexcept {
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (Control &c : f.controls) c = Control{};
    f.armedControls.store(0, std::memory_order_release);
    f.firstFailed = kQelCallAny;
    f.failedCount = 0;
}

}  // namespace qel

using namespace qel;

extern "C" void QelProviderFailCall(QelCall call, long nth, QelReturn status, bool persistent) noexcept {
    if (!valid(call)) return;
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    Control &c = f.controls[call];
    const bool wasArmed = c.armed;
    c = Control{};
    if (nth > 0 && status != 0) {
        c.armed = true;
        c.persistent = persistent;
        c.status = status;
        c.target = f.calls[call].load(std::memory_order_relaxed) + nth;
    }
    f.armedControls.fetch_add(int(c.armed) - int(wasArmed), std::memory_order_release);
    f.firstFailed = kQelCallAny;
    f.failedCount = 0;
}

extern "C" void QelProviderResetFaults(void) noexcept { resetFaults(); }

extern "C" QelCall QelProviderGetFailedCall(void) noexcept {
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.firstFailed;
}

extern "C" long QelProviderGetFailedCallCount(void) noexcept {
    Faults &f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.failedCount;
}

extern "C" long QelProviderGetCallCount(QelCall call) noexcept {
    return valid(call) ? faults().calls[call].load(std::memory_order_relaxed) : 0;
}

extern "C" const char *QelProviderGetCallName(QelCall call) noexcept {
    static const char *const names[kQelCallCount] = {
        "any call",
        "QelServiceMatching",
        "QelServiceGetMatchingServices",
        "QelServiceGetMatchingService",
        "QelIteratorIsValid",
        "QelIteratorNext",
        "QelObjectRetain",
        "QelObjectRelease",
        "QelObjectGetUserRetainCount",
        "QelRegistryEntryCreateVylProperty",
        "QelRegistryEntryGetName",
        "QelRegistryEntryGetRegistryEntryID",
        "QelServiceOpen",
        "QelServiceClose",
        "selector 0",
        "selector 2",
        "selector 3",
        "QelConnectMapMemory",
        "QelConnectUnmapMemory",
    };
    return valid(call) ? names[call] : "unknown call";
}
