// Publishing the host drivers: one registry entry per statistics source the host has, each with
// a public legend, and value reporting attached to the hub.
#include <mutex>
#include <new>

#include "linux/host_driver.h"
#include "qel/qel_internal.h"

namespace qel_linux {

namespace {

// A published driver: the hub calls into it from update calls, one at a time per driver. An
// update may have picked up the context just before the driver was removed and call it later, so
// a removed Installed is never freed: its driver is dropped under the lock and the calls that
// still arrive find none.
struct Installed {
    std::unique_ptr<HostDriver> driver;  // null once removed
    uint64_t entryID = 0;
    std::mutex lock;
};

std::mutex installLock;
std::vector<std::unique_ptr<Installed>> &installed() {
    static auto *list = new std::vector<std::unique_ptr<Installed>>();  // lives for the process
    return *list;
}
std::vector<std::unique_ptr<Installed>> &retired() {
    static auto *list = new std::vector<std::unique_ptr<Installed>>();  // lives for the process
    return *list;
}

void beginUpdate(void *context) {
    auto *entry = static_cast<Installed *>(context);
    std::lock_guard<std::mutex> hold(entry->lock);
    if (!entry->driver) return;
    try {
        entry->driver->beginUpdate();
    } catch (...) {  // out of memory while reading: the channels report nothing this time
    }
}

bool fill(void *context, uint64_t channelID, uint64_t channelType, uint8_t *elements, uint32_t count) {
    auto *entry = static_cast<Installed *>(context);
    std::lock_guard<std::mutex> hold(entry->lock);
    if (!entry->driver) return false;
    try {
        return entry->driver->fill(channelID, channelType, elements, count);
    } catch (...) {
        return false;
    }
}

// Publishes one driver's entry; false when its source is absent or publishing failed.
bool publish(Installed &entry) {
    Legend legend;
    if (!entry.driver->describe(legend) || legend.empty()) return false;
    VylArrayRef array = legend.create();
    if (array == nullptr) return false;
    const void *keys[] = {VYLSTR("KorvaneLegendPublic"), VYLSTR("KorvaneLegend")};
    const void *values[] = {kVylBooleanTrue, array};
    VylDictionaryRef properties = VylDictionaryCreate(nullptr, keys, values, 2);
    VylRelease(array);
    if (properties == nullptr) return false;
    QelReturn status = QelProviderPublishEntry(entry.driver->entryName(), 0, nullptr, properties, &entry.entryID);
    VylRelease(properties);
    if (status != kQelReturnSuccess) return false;
    if (QelProviderRegisterDriver(entry.entryID, beginUpdate, fill, &entry) != kQelReturnSuccess) {
        QelProviderRemoveEntry(entry.entryID);
        return false;
    }
    return true;
}

void removeAll() {
    auto &list = installed();
    retired().reserve(retired().size() + list.size());
    for (auto &entry : list) {
        QelProviderUnregisterDriver(entry->entryID);
        QelProviderRemoveEntry(entry->entryID);
        std::unique_ptr<HostDriver> dropped;
        {
            std::lock_guard<std::mutex> hold(entry->lock);
            dropped = std::move(entry->driver);
        }
        retired().push_back(std::move(entry));  // room reserved above: cannot throw
    }
    list.clear();
}

}  // namespace

}  // namespace qel_linux

extern "C" QelReturn QelProviderInstallHostDrivers(const char *root) noexcept {
    using namespace qel_linux;
    // The registry's first-use set-up installs host drivers itself: let it finish before the
    // install lock is taken, or the publication below would start it under that lock.
    qel::ensureInit();
    try {
        std::lock_guard<std::mutex> hold(installLock);
        removeAll();
        const std::string base = (root == nullptr || std::string(root) == "/") ? "" : root;
        std::unique_ptr<HostDriver> (*const makers[])(const std::string &) = {
            makeCpuTimeDriver, makeCpuFrequencyDriver, makeCpuIdleDriver, makeNetworkDriver,
            makeBlockDriver,   makeMemoryDriver,       makePressureDriver, makeEnergyDriver,
            makeHubLatencyDriver};
        for (auto make : makers) {
            auto entry = std::make_unique<Installed>();
            entry->driver = make(base);
            // Listed before it is published: a published driver is never left unowned.
            installed().push_back(std::move(entry));
            if (!publish(*installed().back())) installed().pop_back();
        }
        return kQelReturnSuccess;
    } catch (const std::bad_alloc &) {
        return kQelReturnNoMemory;
    } catch (...) {
        return kQelReturnError;
    }
}

extern "C" void QelProviderRemoveHostDrivers(void) noexcept {
    using namespace qel_linux;
    try {
        std::lock_guard<std::mutex> hold(qel_linux::installLock);
        removeAll();
    } catch (...) {
    }
}
