// The process-wide registry state, the first-use initialisation and the constant keys.
#include <atomic>

#include "qel/qel_internal.h"

namespace {

constexpr VylConstantStringStorage propertyMatchStorage = VYL_CONSTANT_STRING_INITIALIZER("QelPropertyMatch");
constexpr VylConstantStringStorage providerClassStorage = VYL_CONSTANT_STRING_INITIALIZER("QelProviderClass");
constexpr VylConstantStringStorage nameMatchStorage = VYL_CONSTANT_STRING_INITIALIZER("QelNameMatch");

std::once_flag initFlag;
std::atomic<bool> initDone{false};
thread_local bool initRunning = false;

std::atomic<QelProviderHookFunction> hookFirstUse{nullptr}, hookRefresh{nullptr}, hookReset{nullptr};

}  // namespace

extern "C" const VylStringRef kQelPropertyMatchKey = reinterpret_cast<VylStringRef>(&propertyMatchStorage);
extern "C" const VylStringRef kQelProviderClassKey = reinterpret_cast<VylStringRef>(&providerClassStorage);
extern "C" const VylStringRef kQelNameMatchKey = reinterpret_cast<VylStringRef>(&nameMatchStorage);

namespace qel {


State &state() noexcept {
    // Made in place, never destroyed: threads may still call in while the process exits. Its
    // making allocates nothing, so no call fails for want of memory to make it.
    alignas(State) static unsigned char storage[sizeof(State)];
    static State *instance = new (storage) State;
    return *instance;
}

void ensureInit() noexcept {
    if (initDone.load(std::memory_order_acquire) || initRunning) return;
    try {
        std::call_once(initFlag, [] {
            // The host drivers publish through the public calls, which come back here; the
            // thread-local flag lets them through instead of waiting on the once-flag.
            initRunning = true;
            QelProviderInstallHub();
            QelProviderInstallHubLatency();
            if (QelProviderHookFunction firstUse = hookFirstUse.load()) firstUse();
            initRunning = false;
            initDone.store(true, std::memory_order_release);
        });
    } catch (...) {
        // std::call_once reports a failure to start a thread-safe wait as an exception; the
        // registry then works without its first-use content.
        initRunning = false;
    }
}

void runRefreshHook() noexcept {
    if (initRunning) return;
    if (QelProviderHookFunction refresh = hookRefresh.load()) refresh();
}

void runResetHook() noexcept {
    if (QelProviderHookFunction reset = hookReset.load()) reset();
}

}  // namespace qel

extern "C" void QelProviderSetHooks(const QelProviderHooks *hooks) noexcept {
    hookFirstUse.store(hooks ? hooks->firstUse : nullptr);
    hookRefresh.store(hooks ? hooks->refresh : nullptr);
    hookReset.store(hooks ? hooks->reset : nullptr);
    // Registered after the registry's set-up: the provider's first use is now.
    if (initDone.load(std::memory_order_acquire) && hooks && hooks->firstUse) hooks->firstUse();
}

extern "C" QelTask QelTaskSelf(void) noexcept { return qel::kSelfTask; }
