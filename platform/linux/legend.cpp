// The drivers' legends with kernel names, and the small helpers every driver shares.
#include <atomic>
#include <chrono>
#include <cstring>

#include "linux/host_driver.h"
#include "linux/text.h"

namespace qel_linux {

// Packs up to eight bytes, the first in the top byte, so "cpu" gives 0x6370750000000000; texts
// that share their first eight bytes get the same ID.
uint64_t tagID(std::string_view text) {
    uint64_t id = 0;
    for (size_t i = 0; i < text.size() && i < 8; ++i) id |= uint64_t(uint8_t(text[i])) << (56 - 8 * i);
    return id;
}

uint64_t digestAdd(uint64_t digest, std::string_view text) {
    // The text is hashed on its own from a fixed start, then its hash and length enter the running
    // digest as two numbers.
    uint64_t h = 1469598103934665603ull;
    for (char c : text) h = (h ^ uint8_t(c)) * 1099511628211ull;
    return digestAdd(digestAdd(digest, h), text.size());
}

namespace {
std::atomic<int64_t> rescanInterval{2'000'000'000};
}  // namespace

void setRescanInterval(int64_t nanoseconds) { rescanInterval.store(nanoseconds, std::memory_order_relaxed); }

int64_t monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The caller keeps the timestamp, which moves only when a scan is due: at the default 2 s, a last
// scan at 5 s makes 7 s the next.
bool rescanDue(int64_t &lastScan) {
    const int64_t now = monotonicNanos();
    if (now - lastScan < rescanInterval.load(std::memory_order_relaxed)) return false;
    lastScan = now;
    return true;
}

namespace {

// Kernel names pass through nameText before they are taken as UTF-8.
VylStringRef nameString(std::string_view name) {
    const std::string text = nameText(name);
    return VylStringCreateWithBytes(nullptr, text.data(), VylIndex(text.size()), kVylStringEncodingUTF8);
}

}  // namespace

Legend::Legend() : qel::Legend(nameString) {}

}  // namespace qel_linux
