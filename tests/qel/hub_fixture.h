// A hub client for the tests: open, configure, map and update, as the library does.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <array>

#include "qel_fixture.h"

namespace qel_test {

using Interest = std::array<uint64_t, 3>;  // driver ID, channel ID, type word

// The list is an 8-byte header, with the count in its first 4 bytes, followed by 24 bytes for each
// interest: two interests make 56 bytes and three make 80. The 0xEE filler makes it visible if a
// reader takes the unused header bytes for data.
inline std::vector<uint8_t> interestList(const std::vector<Interest> &interests) {
    const uint32_t count = static_cast<uint32_t>(interests.size());
    std::vector<uint8_t> list(QelInterestListSize(count), 0xEE);  // padding bytes carry no meaning
    std::memcpy(list.data(), &count, sizeof count);
    for (uint32_t i = 0; i < count; ++i) {
        const QelInterestEntry entry = {interests[i][0], interests[i][1], interests[i][2]};
        QelInterestListSetEntry(list.data(), i, &entry);
    }
    return list;
}

// Elements are 64 bytes, eight words of 8 bytes each: element 1, word 4 is at byte 64 + 32 = 96.
// The copy through memcpy avoids reading the buffer through a pointer of another type.
inline uint64_t word(uint64_t base, size_t element, size_t index) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const uint8_t *>(base) + element * 64 + index * 8, 8);
    return value;
}

// Whether the page holding address is mapped in this process.
inline bool pageMapped(uint64_t address) {
    // mincore takes page-aligned addresses, so the low bits are masked off: with 4096-byte pages
    // 0x12345 becomes 0x12000. It fails for an unmapped page, so the return value is the answer
    // and the residency byte is ignored.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    unsigned char residency = 0;
    return mincore(reinterpret_cast<void *>(address & ~(page - 1)), page, &residency) == 0;
}

// The calls must follow the order open, configure, map, update: configure yields the token that
// the later steps pass on, and map yields the address and size. The destructor closes a connection
// that is still held.
struct Session {
    QelConnectRef connect = 0;
    uint64_t token = 0;
    uint64_t address = 0;
    uint64_t size = 0;

    QelReturn open() {
        // Lets a session be started again without losing its earlier connection. Token, address
        // and size keep their old values until configure() and map() replace them.
        if (connect) close();
        QelServiceRef hub = QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching("KorvaneHub"));
        if (!hub) return kQelReturnNotFound;
        QelReturn status = QelServiceOpen(hub, QelTaskSelf(), 0, &connect);
        // Released before the status is looked at, so neither path leaks the hub handle; the
        // connection does not depend on it.
        QelObjectRelease(hub);
        if (status != kQelReturnSuccess) return status;
        return QelConnectCallScalarMethod(connect, 0, nullptr, 0, nullptr, nullptr);
    }
    QelReturn configure(const std::vector<uint8_t> &list) {
        // On input this is the room for outputs: one, for the token.
        uint32_t outputs = 1;
        return QelConnectCallMethod(connect, 2, nullptr, 0, list.data(), list.size(), &token, &outputs, nullptr,
                                    nullptr);
    }
    QelReturn map() {
        // Mapping takes the token cut to 32 bits, while update() passes it in full.
        return QelConnectMapMemory(connect, static_cast<uint32_t>(token), QelTaskSelf(), &address, &size,
                                   kQelMapAnywhere);
    }
    QelReturn update() { return QelConnectCallMethod(connect, 3, &token, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr); }
    // The address is kept, so a test can check afterwards that its page is gone or try to unmap it
    // twice.
    QelReturn unmap() { return QelConnectUnmapMemory(connect, static_cast<uint32_t>(token), QelTaskSelf(), address); }
    QelReturn close() {
        QelReturn status = QelServiceClose(connect);
        // Cleared even when the close fails, so a caller who wants to try again must have saved
        // the handle.
        connect = 0;
        return status;
    }
    // Stops at the first failing step and returns its status. It does not update, so the buffer
    // still holds what the mapping gave it.
    QelReturn start(const std::vector<Interest> &interests) {
        QelReturn status = open();
        if (status == kQelReturnSuccess) status = configure(interestList(interests));
        if (status == kQelReturnSuccess) status = map();
        return status;
    }
    ~Session() {
        if (connect) QelServiceClose(connect);
    }
};

// Drivers 0x2a (channels 0x10 simple, 0x11 array of 3 elements, 0x12 with no elements) and
// 0x30 (channel 0x20, a state channel of 2 elements), and the hub.
class HubTest : public RegistryTest {
protected:
    // The base class prepares the registry first. The events are reset last, so a test starts with
    // an empty record.
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        publishDriver("DriverA", 0x2a, {{0x10, typeWord(1, 1)}, {0x11, typeWord(4, 3)}, {0x12, typeWord(1, 0)}});
        publishDriver("DriverB", 0x30, {{0x20, typeWord(2, 2)}});
        QelProviderHubResetEvents();
    }
    std::vector<QelHubEvent> events() {
        std::vector<QelHubEvent> out(64);
        // There is room for 64 events, and the vector is then cut to the number copied.
        out.resize(QelProviderHubCopyEvents(out.data(), out.size()));
        return out;
    }
};

}  // namespace qel_test
