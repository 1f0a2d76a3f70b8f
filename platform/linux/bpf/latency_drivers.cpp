// The latency drivers: histogram channels over the BPF programs' maps, read once per update.
// "KorvaneBlockLatency" has a read and a write channel per disk (Latency/<disk>, "vda read"),
// and "KorvaneRunQueueLatency" one for the host and one per CPU (Latency/Run queue, "host",
// "cpu0"). A group of their own: the Storage and CPU groups keep the channels they had. Buckets are
// microseconds, described by two configuration records: one linear bucket up to 1 us, then 24
// that double up to 2^24 us (about 16.8 s).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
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
        scan();
        if (!maps_->read(read_)) read_.clear();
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
        // Known but without I/O yet: empty buckets.
        if (!std::binary_search(devs_.begin(), devs_.end(), dev)) return false;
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
        if (!ok_) return;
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

// The host's own drivers: the programs are loaded only over the host's root (a fixture tree has
// no kernel to trace).
std::unique_ptr<HostDriver> makeBlockLatencyDriver(const Root &root) {
    const char *entry = "KorvaneBlockLatency";
    std::string reason = "not loaded over a fixture root";
    std::unique_ptr<BlockLatencyMaps> maps;
    if (root.base().empty()) maps = loadBlockLatency(reason);
    if (!maps) {
        setDriverNote(entry, reason);
        return std::make_unique<AbsentDriver>(entry);
    }
    setDriverNote(entry, "");
    return makeBlockLatencyDriverWith(root, std::move(maps));
}

std::unique_ptr<HostDriver> makeRunQueueLatencyDriver(const Root &root) {
    const char *entry = "KorvaneRunQueueLatency";
    std::string reason = "not loaded over a fixture root";
    std::unique_ptr<RunQueueLatencyMaps> maps;
    if (root.base().empty()) maps = loadRunQueueLatency(reason);
    if (!maps) {
        setDriverNote(entry, reason);
        return std::make_unique<AbsentDriver>(entry);
    }
    setDriverNote(entry, "");
    return makeRunQueueLatencyDriverWith(std::move(maps));
}

}  // namespace qel_linux
