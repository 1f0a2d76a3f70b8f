// Publishing the host drivers: one registry entry per statistics source the host has, each with
// a public legend, and value reporting attached to the hub. The registry calls in through the
// provider hooks: on first use (install over "/"), before each search (drivers look again and
// republish what changed, so discovery sees devices that came or went) and on reset. Updates
// look again, at the rescan interval, at the sources that had nothing to report.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "linux/host_driver.h"
#include "qel/QelHost.h"
#include "linux/bpf/latency_maps.h"
#include "linux/sources/sources.h"

namespace qel_linux {

namespace {

// Every source, in the order their entries are published. The latency histograms come from
// BPF programs, loaded when an update first reads them (absent, with a note, where not permitted). The process table comes last and
// only when enabled (QelProviderSetHostProcessTable).
const DriverMaker Makers[] = {
    makeCpuTimeDriver, makeCpuFrequencyDriver, makeCpuIdleDriver, makeNetworkDriver, makeBlockDriver,
    makeMemoryDriver,  makeBuddyDriver,        makePressureDriver, makeEnergyDriver,
    makeSensorsDriver, makeFileSystemDriver, makeNetworkProtocolDriver,
    makeCurrentFrequencyDriver, makeCgroupDriver, makeLoadDriver, makeVmStatDriver,
    makeSoftIrqDriver, makeBlockLatencyDriver, makeRunQueueLatencyDriver, makeProcessDriver,
};
constexpr size_t MakerCount = sizeof Makers / sizeof Makers[0];

// Whether the process table is published, and the root the drivers were installed over.
std::atomic<bool> processTable{false};
std::string &installedRoot() {
    static auto *root = new std::string();  // lives for the process
    return *root;
}

// A driver and its entry. The hub calls into it from update calls, one at a time per driver. An
// update may have picked up the context just before the driver was removed and call it later, so
// an Installed is never freed: its driver is dropped under the lock and the calls that still
// arrive find none.
struct Installed {
    std::unique_ptr<HostDriver> driver;  // null once removed
    uint64_t entryID = 0;
    bool published = false;
    bool present = false;  // the last description found channels
    uint64_t publishedShape = 0;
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

void beginUpdate(void *context);
bool fill(void *context, uint64_t channelID, uint64_t channelType, uint8_t *elements, uint32_t count);

// Describes the driver and brings its entry in line: published when its source has channels,
// its legend replaced when they changed (an empty legend once the source is gone). The caller
// holds the entry's lock.
void sync(Installed &entry) {
    Legend legend;
    const bool present = entry.driver->describe(legend);
    entry.present = present;
    if (entry.published && entry.driver->shapeVersion() == entry.publishedShape) return;
    if (!entry.published && !present) return;
    vyl::Ref<VylArrayRef> array(legend.create());
    if (!array) return;
    if (entry.published) {
        if (QelProviderSetEntryProperty(entry.entryID, VYLSTR(kQelLegendKey), array.get()) == kQelReturnSuccess)
            entry.publishedShape = entry.driver->shapeVersion();
        return;
    }
    vyl::Ref<VylDictionaryRef> published(Legend::properties(array.get()));
    if (!published ||
        QelProviderPublishEntry(entry.driver->entryName(), 0, nullptr, published.get(), &entry.entryID) !=
            kQelReturnSuccess)
        return;
    if (QelProviderRegisterDriver(entry.entryID, beginUpdate, fill, &entry) != kQelReturnSuccess) {
        QelProviderRemoveEntry(entry.entryID);
        return;
    }
    entry.published = true;
    entry.publishedShape = entry.driver->shapeVersion();
}

// When the sources with nothing to report were last looked at (monotonic nanoseconds).
std::atomic<int64_t> lastAbsentLook{0};

// A source with nothing to report (no cgroup below the root yet, the last one gone, pressure
// files not there) has no channel a client could subscribe to, so no update reaches its driver
// and only a search would describe it again. Updates look at those sources at the rescan
// interval instead, so that what appears is published (and the registry changes) as quickly as
// instances that join a source that has some. Called with no entry's lock held.
void lookAtAbsentSources() noexcept {
    int64_t last = lastAbsentLook.load(std::memory_order_relaxed);
    int64_t now = last;
    if (!rescanDue(now)) return;
    // One update of those running at once takes the look.
    if (!lastAbsentLook.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    // An install or a search that holds the lock describes every driver itself; a removal leaves
    // none to look at.
    std::unique_lock<std::mutex> hold(installLock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    try {
        for (auto &entry : installed()) {
            std::lock_guard<std::mutex> held(entry->lock);
            if (entry->driver && !entry->present) sync(*entry);
        }
    } catch (...) {  // out of memory: the next look tries again
    }
}

void beginUpdate(void *context) {
    lookAtAbsentSources();
    auto *entry = static_cast<Installed *>(context);
    std::lock_guard<std::mutex> hold(entry->lock);
    if (!entry->driver) return;
    try {
        entry->driver->beginUpdate();
        if (entry->driver->reshapeWanted()) sync(*entry);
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

// Unpublishes an entry and drops its driver; the entry itself is kept (see Installed). The
// caller has made room for it in retired().
void retire(std::unique_ptr<Installed> &entry) {
    if (entry->published) {
        QelProviderUnregisterDriver(entry->entryID);
        QelProviderRemoveEntry(entry->entryID);
    }
    std::unique_ptr<HostDriver> dropped;
    {
        std::lock_guard<std::mutex> hold(entry->lock);
        dropped = std::move(entry->driver);
    }
    retired().push_back(std::move(entry));  // room reserved by the caller: cannot throw
}

void removeAll() {
    auto &list = installed();
    retired().reserve(retired().size() + list.size());
    for (auto &entry : list) retire(entry);
    list.clear();
}

// Makes, lists and publishes one driver. The caller holds the install lock.
void add(DriverMaker make, const Root &root) {
    auto entry = std::make_unique<Installed>();
    entry->driver = make(root);
    // Listed before it is published: a published driver is never left unowned.
    installed().push_back(std::move(entry));
    Installed &added = *installed().back();
    std::lock_guard<std::mutex> hold(added.lock);
    sync(added);
}

// When the registry's first use installed the drivers (monotonic nanoseconds; 0 after another
// install or a removal). The first use is usually a search, and a program's discovery makes a few
// more at once (korvane sample: its watch, then the channels): each refresh would have every
// driver read its source again moments after the install did. Refreshes within 50 ms of the
// first-use install are left out, which halves a listing's reads; later ones look again.
std::atomic<int64_t> firstUseInstalled{0};
constexpr int64_t FreshNanos = 50'000'000;

void refreshAll() noexcept {
    if (const int64_t installed = firstUseInstalled.load(std::memory_order_relaxed); installed != 0) {
        if (monotonicNanos() - installed < FreshNanos) return;
        firstUseInstalled.store(0, std::memory_order_relaxed);
    }
    try {
        std::lock_guard<std::mutex> hold(installLock);
        for (auto &entry : installed()) {
            std::lock_guard<std::mutex> hold(entry->lock);
            if (entry->driver) sync(*entry);
        }
    } catch (...) {
    }
}

void installOnFirstUse() noexcept {
    if (QelProviderInstallHostDrivers(nullptr) == kQelReturnSuccess)
        firstUseInstalled.store(monotonicNanos(), std::memory_order_relaxed);
}

// Registers with the registry when the library is loaded.
const bool registered = [] {
    const QelProviderHooks hooks = {installOnFirstUse, refreshAll, QelProviderRemoveHostDrivers};
    QelProviderSetHooks(&hooks);
    return true;
}();

}  // namespace

}  // namespace qel_linux

extern "C" QelReturn QelProviderInstallHostDrivers(const char *root) noexcept {
    using namespace qel_linux;
    (void)registered;
    // The registry's first-use set-up installs the host drivers itself (the firstUse hook): any
    // registry call starts it, so let it finish before the install lock is taken, or the
    // publication below would start it under that lock.
    (void)QelProviderGetGeneration();
    try {
        firstUseInstalled.store(0, std::memory_order_relaxed);  // a refresh after this one looks again
        const Root base(root == nullptr ? "" : root);
        std::lock_guard<std::mutex> hold(installLock);
        removeAll();
        installedRoot() = base.base();
        for (DriverMaker make : Makers)
            if (make != makeProcessDriver || processTable.load(std::memory_order_relaxed)) add(make, base);
        lastAbsentLook.store(monotonicNanos(), std::memory_order_relaxed);
        return kQelReturnSuccess;
    } catch (const std::bad_alloc &) {
        return kQelReturnNoMemory;
    } catch (...) {
        return kQelReturnError;
    }
}

extern "C" void QelProviderRemoveHostDrivers(void) noexcept {
    using namespace qel_linux;
    firstUseInstalled.store(0, std::memory_order_relaxed);
    try {
        std::lock_guard<std::mutex> hold(installLock);
        removeAll();
    } catch (...) {
    }
}

extern "C" uint64_t QelProviderTakeHostReadFailures(int *error, char *path, size_t size) noexcept {
    try {
        int first = 0;
        std::string where;
        const uint64_t count = qel_linux::takeResourceFailures(first, where);
        if (error != nullptr) *error = first;
        if (path != nullptr && size > 0) std::snprintf(path, size, "%s", where.c_str());
        return count;
    } catch (...) {
        if (error != nullptr) *error = ENOMEM;
        if (path != nullptr && size > 0) path[0] = '\0';
        return 1;
    }
}

extern "C" QelReturn QelProviderSetHostProcessTable(int enabled) noexcept {
    using namespace qel_linux;
    (void)QelProviderGetGeneration();  // the registry's first use installs the drivers: not under the lock
    try {
        std::lock_guard<std::mutex> hold(installLock);
        processTable.store(enabled != 0, std::memory_order_relaxed);
        auto &list = installed();
        if (list.empty()) return kQelReturnSuccess;  // not installed: the install follows the setting
        // The process table is the last entry when it is there.
        const bool there = list.size() == MakerCount;
        if (enabled && !there) {
            add(makeProcessDriver, Root(installedRoot()));
        } else if (!enabled && there) {
            retired().reserve(retired().size() + 1);
            retire(list.back());
            list.pop_back();
        }
        return kQelReturnSuccess;
    } catch (const std::bad_alloc &) {
        return kQelReturnNoMemory;
    } catch (...) {
        return kQelReturnError;
    }
}

extern "C" size_t QelProviderGetHostDriverNotes(char *text, size_t size) noexcept {
    try {
        const std::string notes = qel_linux::driverNotes();
        if (text != nullptr && size > 0) std::snprintf(text, size, "%s", notes.c_str());
        return notes.size();
    } catch (...) {
        if (text != nullptr && size > 0) text[0] = '\0';
        return 0;
    }
}
