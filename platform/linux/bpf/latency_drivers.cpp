// The latency drivers: histogram channels over the BPF programs' maps, read once per update.
// "KorvaneBlockLatency" has a read and a write channel per disk (Latency/<disk>, "vda read"),
// and "KorvaneRunQueueLatency" one for the host and one per CPU (Latency/Run queue, "host",
// "cpu0"). A group of their own: the Storage and CPU groups keep the channels they had. Buckets are
// microseconds, described by two configuration records: one linear bucket up to 1 us, then 24
// that double up to 2^24 us (about 16.8 s).
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux/bpf/latency_maps.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

constexpr uint64_t BlockIDBase = 0x424c4b4c00000000ull;  // "BLKL"
constexpr uint64_t RunQueueIDBase = 0x52554e5100000000ull;  // "RUNQ"
constexpr uint64_t LatencyType(uint16_t category) {
    return channelType(kQelFormatHistogram, category, LatencyBuckets);
}

std::vector<uint8_t> bucketConfig() {
    const QelBucketRecord records[2] = {QelBucketRecordMake(1, kQelBucketLinear, 1),
                                        QelBucketRecordMake(2, kQelBucketExponential, LatencyBuckets - 1)};
    std::vector<uint8_t> config(sizeof records);
    std::memcpy(config.data(), records, sizeof records);
    return config;
}

void fillHistogram(const LatencyHistogram &h, uint8_t *elements) {
    for (int i = 0; i < LatencyBuckets; ++i) {
        uint8_t *element = elements + size_t(kQelElementSize) * size_t(i);
        const LatencyBucket &b = h.buckets[i];
        setWord(element, kQelBucketHits, b.hits);
        setWord(element, kQelBucketMin, b.hits ? b.min : 0);
        setWord(element, kQelBucketMax, b.hits ? b.max : 0);
        setWord(element, kQelBucketSum, b.sum);
    }
}

class BlockLatencyDriver final : public HostDriver {
public:
    BlockLatencyDriver(const Root &root, std::unique_ptr<BlockLatencyMaps> maps)
        : root_(root), maps_(std::move(maps)) {}
    const char *entryName() const override { return "KorvaneBlockLatency"; }

    bool describe(Legend &legend) override {
        if (maps_->failed()) return false;  // the programs could not be loaded after all
        scan();
        // Describing never starts a load: the disks the programs saw are added once loaded.
        if (!maps_->loaded() || !maps_->read(read_)) read_.clear();
        std::vector<std::pair<std::string, uint32_t>> shown;  // name, dev
        for (const auto &[dev, name] : names_) shown.emplace_back(name, dev);
        for (const DiskLatency &d : read_)
            if (!nameOf(d.dev)) shown.emplace_back(devText(d.dev), d.dev);
        std::sort(shown.begin(), shown.end());
        shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
        devs_.clear();
        uint64_t digest = 0;
        for (const auto &[name, dev] : shown) {
            legend.group("Latency", name, UnitMicroseconds, Kind::Counter, bucketConfig());
            legend.channel(channelID(dev, 0), LatencyType(CategoryStorage), name + " read");
            legend.channel(channelID(dev, 1), LatencyType(CategoryStorage), name + " write");
            devs_.push_back(dev);
            digest = digestAdd(digestAdd(digest, name), dev);
        }
        std::sort(devs_.begin(), devs_.end());
        described(digest);
        return !shown.empty();
    }

    void beginUpdate() override {
        if (!maps_->read(read_)) {
            read_.clear();
            if (maps_->failed()) wantReshape();
            return;
        }
        for (const DiskLatency &d : read_)
            if (!std::binary_search(devs_.begin(), devs_.end(), d.dev)) wantReshape();
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        if (count != uint32_t(LatencyBuckets) || (channelID & 0xFFFFFFFF00000000ull) != BlockIDBase) return false;
        const uint32_t dev = uint32_t((channelID & 0xFFFFFFFFull) >> 1), op = uint32_t(channelID & 1);
        for (const DiskLatency &d : read_)
            if (d.dev == dev && d.op == op) {
                fillHistogram(d.histogram, elements);
                return true;
            }
        // Known but without I/O yet: empty buckets (none once the programs failed to load).
        if (maps_->failed() || !std::binary_search(devs_.begin(), devs_.end(), dev)) return false;
        fillHistogram(LatencyHistogram{}, elements);
        return true;
    }

private:
    // Channel IDs hold the device number (32 bits, shifted past the direction bit, which the
    // minor's top bit never reaches in practice) under the "BLKL" tag.
    static uint64_t channelID(uint32_t dev, uint32_t op) {
        return BlockIDBase | ((uint64_t(dev) << 1) & 0xFFFFFFFEull) | op;
    }
    static std::string devText(uint32_t dev) {
        return std::to_string(dev >> 20) + ":" + std::to_string(dev & 0xFFFFF);
    }
    const std::string *nameOf(uint32_t dev) const {
        for (const auto &[d, name] : names_)
            if (d == dev) return &name;
        return nullptr;
    }
    // The whole disks of /sys/block, less RAM disks and loop devices with nothing attached.
    void scan() {
        names_.clear();
        for (const std::string &device : root_.list("/sys/block")) {
            if (device.rfind("ram", 0) == 0) continue;
            if (device.rfind("loop", 0) == 0 && root_.readCount("/sys/block/" + device + "/size").value_or(0) == 0)
                continue;
            const std::optional<std::string> number = root_.readLine("/sys/block/" + device + "/dev");
            if (!number) continue;
            const size_t colon = number->find(':');
            if (colon == std::string::npos) continue;
            uint64_t major = 0, minor = 0;
            if (!parseCount(std::string_view(*number).substr(0, colon), major) ||
                !parseCount(std::string_view(*number).substr(colon + 1), minor))
                continue;
            names_.emplace_back(uint32_t(major << 20 | (minor & 0xFFFFF)), device);
        }
    }

    Root root_;
    std::unique_ptr<BlockLatencyMaps> maps_;
    std::vector<std::pair<uint32_t, std::string>> names_;
    std::vector<uint32_t> devs_;  // described, sorted
    std::vector<DiskLatency> read_;
};

class RunQueueLatencyDriver final : public HostDriver {
public:
    explicit RunQueueLatencyDriver(std::unique_ptr<RunQueueLatencyMaps> maps) : maps_(std::move(maps)) {}
    const char *entryName() const override { return "KorvaneRunQueueLatency"; }

    bool describe(Legend &legend) override {
        if (maps_->failed()) return false;  // the programs could not be loaded after all
        const uint32_t cpus = maps_->cpuCount();
        legend.group("Latency", "Run queue", UnitMicroseconds, Kind::Counter, bucketConfig());
        legend.channel(RunQueueIDBase, LatencyType(CategoryCPU), "host");
        for (uint32_t cpu = 0; cpu < cpus; ++cpu)
            legend.channel(RunQueueIDBase | (cpu + 1), LatencyType(CategoryCPU), "cpu" + std::to_string(cpu));
        described(cpus);
        return true;
    }

    void beginUpdate() override {
        ok_ = maps_->read(cpus_) && cpus_.size() == maps_->cpuCount();
        if (!ok_) {
            if (maps_->failed()) wantReshape();
            return;
        }
        host_ = LatencyHistogram{};
        for (const LatencyHistogram &h : cpus_) addHistogram(host_, h);
    }

    bool fill(uint64_t channelID, uint64_t, uint8_t *elements, uint32_t count) override {
        if (!ok_ || count != uint32_t(LatencyBuckets) || (channelID & 0xFFFFFFFF00000000ull) != RunQueueIDBase)
            return false;
        const uint64_t index = channelID & 0xFFFFFFFFull;
        if (index == 0) {
            fillHistogram(host_, elements);
            return true;
        }
        if (index > cpus_.size()) return false;
        fillHistogram(cpus_[index - 1], elements);
        return true;
    }

private:
    std::unique_ptr<RunQueueLatencyMaps> maps_;
    std::vector<LatencyHistogram> cpus_;
    LatencyHistogram host_{};
    bool ok_ = false;
};

// A driver with nothing to publish: its entry stays absent (its note says why).
class AbsentDriver final : public HostDriver {
public:
    explicit AbsentDriver(const char *entry) : entry_(entry) {}
    const char *entryName() const override { return entry_; }
    bool describe(Legend &) override { return false; }
    void beginUpdate() override {}
    bool fill(uint64_t, uint64_t, uint8_t *, uint32_t) override { return false; }

private:
    const char *entry_;
};

std::mutex notesLock;
std::vector<std::pair<std::string, std::string>> &notes() {
    static auto *list = new std::vector<std::pair<std::string, std::string>>();  // lives for the process
    return *list;
}

// Loads in progress, and loads started, in this process.
std::atomic<int> loadsUnderWay{0};
std::atomic<uint64_t> loadsStarted{0};

// A load that the first read starts on a thread of its own. The thread shares the outcome with
// the maps, so either may go first: a driver removed during a load leaves the programs to be
// closed when the load ends. Nothing waits for the thread; an exit during the load ends it.
template <class Maps>
class LazyLoad {
public:
    using Loader = std::unique_ptr<Maps> (*)(std::string &);
    LazyLoad(Loader load, const char *entry) : load_(load), entry_(entry) {}

    // The loaded maps, or null while they load (the first call starts the load) or after it failed.
    Maps *maps() {
        const int phase = outcome_->phase.load(std::memory_order_acquire);
        if (phase == Ready) return outcome_->maps.get();
        if (phase == Idle) start();
        return nullptr;
    }
    bool ready() const { return outcome_->phase.load(std::memory_order_acquire) == Ready; }
    bool failed() const { return outcome_->phase.load(std::memory_order_acquire) == Failed; }

private:
    enum { Idle, Loading, Ready, Failed };
    struct Outcome {
        std::atomic<int> phase{Idle};
        std::unique_ptr<Maps> maps;  // set before phase is Ready
    };

    void start() {
        outcome_->phase.store(Loading, std::memory_order_relaxed);
        loadsUnderWay.fetch_add(1, std::memory_order_relaxed);
        loadsStarted.fetch_add(1, std::memory_order_relaxed);
        // The thread takes no signals: a SIGINT sent to the command reaches a thread that is not
        // held in the kernel's verifier, and the command's stop is not delayed by the load.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread([outcome = outcome_, load = load_, entry = entry_] {
                std::string reason;
                std::unique_ptr<Maps> maps = load(reason);
                if (!maps) note(entry, reason);
                outcome->maps = std::move(maps);
                outcome->phase.store(outcome->maps ? Ready : Failed, std::memory_order_release);
                loadsUnderWay.fetch_sub(1, std::memory_order_release);
            }).detach();
        } catch (...) {  // no thread to be had: the driver goes absent
            note(entry_, "no thread to load the programs on");
            outcome_->phase.store(Failed, std::memory_order_release);
            loadsUnderWay.fetch_sub(1, std::memory_order_release);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    static void note(const char *entry, const std::string &reason) noexcept {
        try {
            setDriverNote(entry, reason.empty() ? "the programs did not load" : reason);
        } catch (...) {  // out of memory: the driver is absent without its note
        }
    }

    const Loader load_;
    const char *const entry_;
    const std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

class LazyBlockMaps final : public BlockLatencyMaps {
public:
    LazyBlockMaps(BlockLoader load, const char *entry) : lazy_(load, entry) {}
    // No hits until the programs are loaded: nothing was traced before.
    bool read(std::vector<DiskLatency> &disks) override {
        if (BlockLatencyMaps *maps = lazy_.maps()) return maps->read(disks);
        disks.clear();
        return !lazy_.failed();
    }
    bool loaded() const override { return lazy_.ready(); }
    bool failed() const override { return lazy_.failed(); }
    bool programRuns(uint64_t &runs, uint64_t &nanoseconds) const override {
        return lazy_.ready() && const_cast<LazyLoad<BlockLatencyMaps> &>(lazy_).maps()->programRuns(runs, nanoseconds);
    }

private:
    LazyLoad<BlockLatencyMaps> lazy_;
};

class LazyRunQueueMaps final : public RunQueueLatencyMaps {
public:
    LazyRunQueueMaps(RunQueueLoader load, const char *entry, uint32_t cpus) : lazy_(load, entry), cpus_(cpus) {}
    uint32_t cpuCount() const override { return cpus_; }
    bool read(std::vector<LatencyHistogram> &cpus) override {
        if (RunQueueLatencyMaps *maps = lazy_.maps()) return maps->cpuCount() == cpus_ && maps->read(cpus);
        if (lazy_.failed()) return false;
        cpus.assign(cpus_, LatencyHistogram{});
        return true;
    }
    bool failed() const override { return lazy_.failed(); }
    bool programRuns(uint64_t &runs, uint64_t &nanoseconds) const override {
        return lazy_.ready() &&
               const_cast<LazyLoad<RunQueueLatencyMaps> &>(lazy_).maps()->programRuns(runs, nanoseconds);
    }

private:
    LazyLoad<RunQueueLatencyMaps> lazy_;
    const uint32_t cpus_;
};

}  // namespace

void addHistogram(LatencyHistogram &into, const LatencyHistogram &from) {
    for (int i = 0; i < LatencyBuckets; ++i) {
        LatencyBucket &a = into.buckets[i];
        const LatencyBucket &b = from.buckets[i];
        if (b.hits == 0) continue;
        if (a.hits == 0 || b.min < a.min) a.min = b.min;
        if (a.hits == 0 || b.max > a.max) a.max = b.max;
        a.hits += b.hits;
        a.sum += b.sum;
    }
}

std::unique_ptr<HostDriver> makeBlockLatencyDriverWith(const Root &root, std::unique_ptr<BlockLatencyMaps> maps) {
    return std::make_unique<BlockLatencyDriver>(root, std::move(maps));
}

std::unique_ptr<HostDriver> makeRunQueueLatencyDriverWith(std::unique_ptr<RunQueueLatencyMaps> maps) {
    return std::make_unique<RunQueueLatencyDriver>(std::move(maps));
}

void setDriverNote(const char *entry, std::string note) {
    std::lock_guard<std::mutex> hold(notesLock);
    auto &list = notes();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->first == entry) {
            if (note.empty()) list.erase(it);
            else it->second = std::move(note);
            return;
        }
    if (!note.empty()) list.emplace_back(entry, std::move(note));
}

std::string driverNotes() {
    std::lock_guard<std::mutex> hold(notesLock);
    std::string text;
    for (const auto &[entry, note] : notes()) text += entry + ": " + note + "\n";
    return text;
}

std::unique_ptr<BlockLatencyMaps> lazyBlockLatency(BlockLoader load, const char *entry) {
    return std::make_unique<LazyBlockMaps>(load, entry);
}

std::unique_ptr<RunQueueLatencyMaps> lazyRunQueueLatency(RunQueueLoader load, const char *entry, uint32_t cpus) {
    return std::make_unique<LazyRunQueueMaps>(load, entry, cpus);
}

bool waitForLatencyPrograms(int milliseconds) {
    for (int waited = 0; loadsUnderWay.load(std::memory_order_acquire) > 0; waited += 5) {
        if (waited >= milliseconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

uint64_t latencyLoadsStarted() { return loadsStarted.load(std::memory_order_relaxed); }

// The host's own drivers: over the host's root (a fixture tree has no kernel to trace) and where
// the checks that load nothing allow them, present; their programs load when an update first
// reads them.
std::unique_ptr<HostDriver> makeBlockLatencyDriver(const Root &root) {
    const char *entry = "KorvaneBlockLatency";
    const std::string reason = root.base().empty() ? latencyRefusal() : "not loaded over a fixture root";
    setDriverNote(entry, reason);
    if (!reason.empty()) return std::make_unique<AbsentDriver>(entry);
    return makeBlockLatencyDriverWith(root, lazyBlockLatency(loadBlockLatency, entry));
}

std::unique_ptr<HostDriver> makeRunQueueLatencyDriver(const Root &root) {
    const char *entry = "KorvaneRunQueueLatency";
    std::string reason = root.base().empty() ? latencyRefusal() : "not loaded over a fixture root";
    const int cpus = reason.empty() ? possibleCpus() : 0;
    if (reason.empty() && cpus <= 0) reason = "the number of possible CPUs is unknown";
    setDriverNote(entry, reason);
    if (!reason.empty()) return std::make_unique<AbsentDriver>(entry);
    return makeRunQueueLatencyDriverWith(lazyRunQueueLatency(loadRunQueueLatency, entry, uint32_t(cpus)));
}

}  // namespace qel_linux
