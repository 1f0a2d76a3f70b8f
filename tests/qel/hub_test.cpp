// The hub: the full cycle of a client, the buffer's runs and padding, validation, fault
// controls and the record of calls.
#include <atomic>
#include <cstdlib>
#include <new>

#include "hub_fixture.h"

// Every operator new of this program is counted while counting is on (a steady update must make
// none). Its blocks come from malloc and go back through the standard operator delete (free).
// Not under the sanitizers, which pair their own new and delete; under valgrind, which puts its
// own operator new in place, the test sees that its counter is not called and is skipped.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_TEST_NO_NEW_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_TEST_NO_NEW_COUNT 1
#endif
namespace {
std::atomic<bool> countingNews{false};
std::atomic<long> newsCounted{0};
}  // namespace
#ifndef KORVANE_TEST_NO_NEW_COUNT
void *operator new(size_t size) {
    if (countingNews.load(std::memory_order_relaxed)) newsCounted.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
#endif

namespace qel_test {
namespace {

using Hub = HubTest;
// Marks a word that has no value, and stands in the channel word of a padding run.
constexpr uint64_t kNoValue = 0x8000000000000000ull;

// Passed to the provider as a raw context pointer, so it has to outlive every update that can
// reach its driver. The counters record how often the hub called, and keep is what the fill
// returns.
struct FakeDriver {
    int begins = 0;
    int fills = 0;
    bool keep = true;
    uint64_t generationSeen = 0;
};

void fakeBegin(void *context) { ++static_cast<FakeDriver *>(context)->begins; }

// Writes the stamp to word 3, the value to word 4 and the type it was given to word 5. It leaves
// the header words and words 6 and 7 alone, so tests can see what the hub put there. Channel 0x20,
// element 1, gets stamp 101 and value 32 * 10 + 1 = 321.
bool fakeFill(void *context, uint64_t channelID, uint64_t channelType, uint8_t *elements, uint32_t count) {
    auto *d = static_cast<FakeDriver *>(context);
    ++d->fills;
    d->generationSeen = QelProviderGetGeneration();  // the registry is usable from a fill
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t stamp = 100 + i, value = channelID * 10 + i;
        std::memcpy(elements + 64 * i + 24, &stamp, 8);
        std::memcpy(elements + 64 * i + 32, &value, 8);
        std::memcpy(elements + 64 * i + 40, &channelType, 8);
    }
    return d->keep;
}

void expectHeader(uint64_t base, size_t element, uint64_t driver, uint64_t channel, uint64_t type) {
    EXPECT_EQ(word(base, element, 0), driver) << "element " << element;
    EXPECT_EQ(word(base, element, 1), channel) << "element " << element;
    EXPECT_EQ(word(base, element, 2), type) << "element " << element;
}

// A padding run has one header: driver 0, no channel, and its length in elements from bit 32 up,
// so a run of 3 has the type word 0x300000000. This checks the first element of the run; any
// others are plain zeros.
void expectPadding(uint64_t base, size_t element, uint64_t elements) {
    expectHeader(base, element, 0, kNoValue, elements << 32);
    for (size_t w = 3; w < 8; ++w) EXPECT_EQ(word(base, element, w), 0u);
}

TEST_F(Hub, FullCycleWritesRunsFromTheValueTableAndTheFillFunction) {
    FakeDriver b;
    // Driver 0x30 answers through functions while 0x2a has none, so one update covers both sources
    // of values.
    ASSERT_EQ(QelProviderRegisterDriver(0x30, fakeBegin, fakeFill, &b), kQelReturnSuccess);
    // The arguments after the element index are the stamp, 7, and then the four value words, which
    // appear as words 3 to 7.
    ASSERT_EQ(QelProviderSetElement(0x2a, 0x10, 0, 7, 42, -1, -2, -3), kQelReturnSuccess);
    ASSERT_EQ(QelProviderSetElement(0x2a, 0x11, 2, 9, 1, 2, 3, 4), kQelReturnSuccess);
    ASSERT_EQ(QelProviderSetElement(0x2a, 0x11, 5, 9, 1, 2, 3, 4), kQelReturnSuccess);  // past the run: unused

    Session s;
    ASSERT_EQ(s.open(), kQelReturnSuccess);
    // The second interest names a channel DriverA does not have; interests carry type 0.
    const auto list = interestList({{0x2a, 0x10, 0}, {0x2a, 0x99, 0}, {0x30, 0x20, 0}});
    ASSERT_EQ(s.configure(list), kQelReturnSuccess);
    uint8_t received[128];
    // Three interests make 8 + 3 * 24 = 80 bytes. The comparison takes in the filler bytes of the
    // header, so the list must have arrived unchanged.
    ASSERT_EQ(QelProviderHubCopyLastInterestList(received, sizeof received), 80u);
    EXPECT_EQ(std::memcmp(received, list.data(), 80), 0);
    // The low 32 bits are what the mapping call receives, so that half has to be non-zero by
    // itself.
    EXPECT_NE(static_cast<uint32_t>(s.token), 0u);

    ASSERT_EQ(s.map(), kQelReturnSuccess);
    EXPECT_EQ(s.size, 3u * 64);  // 0x10 (1 element) and 0x20 (2 elements)
    EXPECT_EQ(s.address % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);

    ASSERT_EQ(s.update(), kQelReturnSuccess);
    expectHeader(s.address, 0, 0x2a, 0x10, typeWord(1, 1));  // the legend's type, not the interest's
    EXPECT_EQ(word(s.address, 0, 3), 7u);
    EXPECT_EQ(word(s.address, 0, 4), 42u);
    EXPECT_EQ(static_cast<int64_t>(word(s.address, 0, 7)), -3);
    for (size_t e : {1u, 2u}) {
        expectHeader(s.address, e, 0x30, 0x20, typeWord(2, 2));
        EXPECT_EQ(word(s.address, e, 3), 100 + (e - 1));
        EXPECT_EQ(word(s.address, e, 4), 0x20 * 10 + (e - 1));
        // The fill stored the type it was passed: the legend's, although the interest carried 0.
        EXPECT_EQ(word(s.address, e, 5), typeWord(2, 2));
        // The fake fill does not write word 6, so this shows that the hub sets the value words to
        // "no value" before it calls the fill.
        EXPECT_EQ(word(s.address, e, 6), kNoValue);
    }
    EXPECT_EQ(b.begins, 1);
    EXPECT_EQ(b.fills, 1);
    EXPECT_EQ(b.generationSeen, QelProviderGetGeneration());

    // The fill has no values now: its run is left out and the tail reads as padding.
    b.keep = false;
    // Element 0 is still written. Elements 1 and 2 become one padding run of 2, with its header in
    // element 1 and zeros in element 2.
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    expectHeader(s.address, 0, 0x2a, 0x10, typeWord(1, 1));
    expectPadding(s.address, 1, 2);
    for (size_t w = 0; w < 8; ++w) EXPECT_EQ(word(s.address, 2, w), 0u);
    // Begin runs before the fill has answered, so a driver without values is counted as well.
    EXPECT_EQ(b.begins, 2);

    // Unmapped, the buffer is gone: a stale pointer would fault, and later calls touch nothing.
    const uint64_t address = s.address;
    ASSERT_TRUE(pageMapped(address));
    EXPECT_EQ(s.unmap(), kQelReturnSuccess);
    EXPECT_FALSE(pageMapped(address));
    EXPECT_EQ(s.unmap(), kQelReturnBadArgument);  // nothing mapped any more: harmless
    // An update without a mapping still succeeds; it has nowhere to write.
    EXPECT_EQ(s.update(), kQelReturnSuccess);
    EXPECT_EQ(s.close(), kQelReturnSuccess);
    // Open and accept are separate events, for QelServiceOpen and for selector 0. The refused
    // second unmap is recorded too, which is why that event appears twice.
    EXPECT_EQ(events(), (std::vector<QelHubEvent>{kQelHubEventOpen, kQelHubEventAccept, kQelHubEventConfigure,
                                                  kQelHubEventMap, kQelHubEventUpdate, kQelHubEventUpdate,
                                                  kQelHubEventUnmap, kQelHubEventUnmap, kQelHubEventUpdate,
                                                  kQelHubEventClose}));
}

TEST_F(Hub, BeginRunsOncePerDriverAndUpdate) {
    FakeDriver a;
    ASSERT_EQ(QelProviderRegisterDriver(0x2a, fakeBegin, fakeFill, &a), kQelReturnSuccess);
    FakeDriver unused;
    ASSERT_EQ(QelProviderRegisterDriver(0x30, fakeBegin, fakeFill, &unused), kQelReturnSuccess);
    Session s;
    ASSERT_EQ(s.start({{0x2a, 0x10, 0}, {0x2a, 0x11, 0}}), kQelReturnSuccess);
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    // Two channels over two updates make four fills, but begin runs once per update however many
    // channels the driver has.
    EXPECT_EQ(a.begins, 2);
    EXPECT_EQ(a.fills, 4);
    EXPECT_EQ(unused.begins, 0);  // no interest of this driver was found
    // Fill replaced by the value table once unregistered.
    ASSERT_EQ(QelProviderUnregisterDriver(0x2a), kQelReturnSuccess);
    EXPECT_EQ(QelProviderUnregisterDriver(0x2a), kQelReturnNotFound);
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    // Nothing was set in the value table, so the stamp is 0 and the value is "no value": what the
    // fill wrote earlier does not linger.
    EXPECT_EQ(word(s.address, 0, 3), 0u);
    EXPECT_EQ(word(s.address, 0, 4), kNoValue);
    expectHeader(s.address, 1, 0x2a, 0x11, typeWord(4, 3));
}

// The plan of a subscription that does not change is kept from one update to the next: an update
// allocates nothing, and still calls each driver's begin once and its fill for each channel.
TEST_F(Hub, ASteadySubscriptionUpdatesWithoutAllocating) {
    FakeDriver a, b;
    ASSERT_EQ(QelProviderRegisterDriver(0x2a, fakeBegin, fakeFill, &a), kQelReturnSuccess);
    ASSERT_EQ(QelProviderRegisterDriver(0x30, fakeBegin, fakeFill, &b), kQelReturnSuccess);
    Session s;
    ASSERT_EQ(s.start({{0x2a, 0x10, 0}, {0x30, 0x20, 0}, {0x2a, 0x11, 0}}), kQelReturnSuccess);
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    newsCounted = 0;
    countingNews = true;
    ::operator delete(::operator new(64));  // the counter is this program's operator new (a call, not elided)
    countingNews = false;
    if (newsCounted.load() != 1) GTEST_SKIP() << "operator new is not this program's here";
    newsCounted = 0;
    countingNews = true;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(s.update(), kQelReturnSuccess);
    countingNews = false;
    EXPECT_EQ(newsCounted.load(), 0);
    EXPECT_EQ(a.begins, 6);
    EXPECT_EQ(b.begins, 6);
    EXPECT_EQ(a.fills, 12);
    EXPECT_EQ(b.fills, 6);
    expectHeader(s.address, 0, 0x2a, 0x10, typeWord(1, 1));
    EXPECT_EQ(word(s.address, 0, 4), 0x10u * 10);
}

TEST_F(Hub, ChannelsWithoutElementsOrDriversAreLeftOut) {
    Session s;
    // No interest can be found: the buffer still holds one padding element.
    ASSERT_EQ(s.start({{0x2a, 0x12, typeWord(1, 1)}, {0x77, 0x10, 0}}), kQelReturnSuccess);
    EXPECT_EQ(s.size, 64u);
    expectPadding(s.address, 0, 1);  // already before the first update
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    expectPadding(s.address, 0, 1);
}

TEST_F(Hub, SetNextBufferWritesExactBytesOnceAndSizesTheMapping) {
    // 300 is not a multiple of 64, so the buffer ends in a partial element. The bytes count up
    // from 1 and wrap to 0 at index 255.
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(QelProviderHubSetNextBuffer(bytes.data(), bytes.size()), kQelReturnSuccess);
    Session s;
    ASSERT_EQ(s.start({{0x2a, 0x10, 0}}), kQelReturnSuccess);
    EXPECT_EQ(s.size, 300u);  // at least the set length
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(s.address), bytes.data(), 300), 0);
    // This byte lies past the reported size but inside the mapped page, so it can be read and must
    // not have been written.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(s.address)[300], 0);
    // Forgotten after one update: runs again, then padding over the rest (4 elements, 44 bytes).
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    expectHeader(s.address, 0, 0x2a, 0x10, typeWord(1, 1));
    // One element of data plus a padding run of 3 fills the four whole elements.
    expectPadding(s.address, 1, 3);
    for (size_t i = 256; i < 300; ++i) EXPECT_EQ(reinterpret_cast<const uint8_t *>(s.address)[i], 0) << i;

    // Set after mapping: truncated to the reported size, the rest zero.
    std::vector<uint8_t> longer(5000, 0xAB);
    // The size was fixed when the buffer was mapped, so 300 of the 5000 bytes are written and byte
    // 300 stays 0.
    ASSERT_EQ(QelProviderHubSetNextBuffer(longer.data(), longer.size()), kQelReturnSuccess);
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    const auto *mapped = reinterpret_cast<const uint8_t *>(s.address);
    EXPECT_EQ(mapped[0], 0xAB);
    EXPECT_EQ(mapped[299], 0xAB);
    EXPECT_EQ(mapped[300], 0);
    // An empty buffer zeroes everything (a zero-count run for the reader).
    ASSERT_EQ(QelProviderHubSetNextBuffer(nullptr, 0), kQelReturnSuccess);
    ASSERT_EQ(s.update(), kQelReturnSuccess);
    EXPECT_EQ(word(s.address, 0, 2), 0u);
    EXPECT_EQ(QelProviderHubSetNextBuffer(nullptr, 4), kQelReturnBadArgument);
}

TEST_F(Hub, LongTailsArePaddedWithRunsOfAtMost65535Elements) {
    // The buffer holds 65545 whole elements and 20 spare bytes. After one element of data 65544
    // are left, which split into padding runs of 65535 and 9, with headers at elements 1 and
    // 65536.
    const size_t length = (65535 + 10) * 64 + 20;
    std::vector<uint8_t> bytes(length, 0x5A);
    ASSERT_EQ(QelProviderHubSetNextBuffer(bytes.data(), bytes.size()), kQelReturnSuccess);
    Session s;
    ASSERT_EQ(s.start({{0x2a, 0x10, 0}}), kQelReturnSuccess);
    // Fatal if wrong, because the reads below reach up to the last byte.
    ASSERT_EQ(s.size, length);
    ASSERT_EQ(s.update(), kQelReturnSuccess);  // the set bytes
    // This update goes over a buffer full of 0x5A, so the zeros checked below must have been
    // written by the padding.
    ASSERT_EQ(s.update(), kQelReturnSuccess);  // runs and padding
    expectHeader(s.address, 0, 0x2a, 0x10, typeWord(1, 1));
    expectPadding(s.address, 1, 65535);
    for (size_t w = 0; w < 8; ++w) EXPECT_EQ(word(s.address, 2, w), 0u);
    expectPadding(s.address, 1 + 65535, 9);
    const auto *mapped = reinterpret_cast<const uint8_t *>(s.address);
    // The spare bytes are too few for an element and get no header, just zeros.
    for (size_t i = length - 20; i < length; ++i) EXPECT_EQ(mapped[i], 0) << i;
}

TEST_F(Hub, InterestListsAreValidatedLikeAKernel) {
    Session s;
    ASSERT_EQ(s.open(), kQelReturnSuccess);
    auto good = interestList({{0x2a, 0x10, 0}, {0x30, 0x20, 0}});
    auto zero = interestList({});
    const std::vector<uint8_t> shortList(good.begin(), good.begin() + static_cast<long>(good.size() - 1));
    auto longList = good;
    longList.push_back(0);
    // A capacity of 0 keeps the output pointer but leaves no room in it; output = false passes
    // null for both the token and its capacity.
    struct Case {
        const char *what;
        const void *data;
        size_t size;
        uint32_t capacity;
        bool output;
    } cases[] = {
        {"count 0", zero.data(), zero.size(), 1, true},
        {"shorter than its count", shortList.data(), shortList.size(), 1, true},
        {"longer than its count", longList.data(), longList.size(), 1, true},
        {"no header", good.data(), 4, 1, true},
        {"no structure", nullptr, 0, 1, true},
        {"no output room", good.data(), good.size(), 0, true},
        {"no output", good.data(), good.size(), 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t token = 0;
        // Copied because the call takes a pointer to the capacity and the cases are const.
        uint32_t capacity = c.capacity;
        EXPECT_EQ(QelConnectCallMethod(s.connect, 2, nullptr, 0, c.data, c.size, c.output ? &token : nullptr,
                                       c.output ? &capacity : nullptr, nullptr, nullptr),
                  kQelReturnBadArgument);
        // A refused list is not remembered. Asking with a null buffer and size 0 gives just the
        // stored length.
        EXPECT_EQ(QelProviderHubCopyLastInterestList(nullptr, 0), 0u);
    }
    // The list itself is good here; the scalar input alone makes the call fail.
    const uint64_t scalar = 1;
    uint64_t token = 0;
    uint32_t capacity = 1;
    EXPECT_EQ(QelConnectCallMethod(s.connect, 2, &scalar, 1, good.data(), good.size(), &token, &capacity, nullptr,
                                   nullptr),
              kQelReturnBadArgument);
    // The same connection accepts a good list after all those refusals. Its length is 8 + 2 * 24 =
    // 56.
    ASSERT_EQ(s.configure(good), kQelReturnSuccess);
    EXPECT_EQ(QelProviderHubCopyLastInterestList(nullptr, 0), 56u);
    const uint64_t first = s.token;
    ASSERT_EQ(s.configure(good), kQelReturnSuccess);
    EXPECT_NE(s.token, first);  // unique per configure call
}

TEST_F(Hub, FaultControlsForceTheirStatusUntilRestored) {
    const QelReturn status = static_cast<QelReturn>(0xE0000301);
    {
        // This fault is not counted like those of QelProviderFailCall: it holds for every open
        // until it is set to 0.
        QelProviderHubFailOpen(status);
        Session s;
        EXPECT_EQ(s.open(), status);
        EXPECT_EQ(s.connect, 0u);
        QelProviderHubFailOpen(0);
        EXPECT_EQ(s.open(), kQelReturnSuccess);
    }
    for (uint32_t selector : {0u, 2u, 3u}) {
        SCOPED_TRACE(selector);
        Session s;
        QelProviderHubFailSelector(selector, status);
        const QelReturn result = s.start({{0x2a, 0x10, 0}});
        // start() calls selectors 0 and 2, so their faults surface there. It never updates, so a
        // fault on 3 appears at the first update.
        if (selector != 3) {
            EXPECT_EQ(result, status);
        } else {
            EXPECT_EQ(result, kQelReturnSuccess);
            EXPECT_EQ(s.update(), status);
        }
        QelProviderHubFailSelector(selector, 0);
        // The same session starts again: open() first closes whatever connection the failed start
        // left behind.
        EXPECT_EQ(s.start({{0x2a, 0x10, 0}}), kQelReturnSuccess);
        EXPECT_EQ(s.update(), kQelReturnSuccess);
    }
    {
        Session s;
        QelProviderHubFailMapping(kQelReturnNoResources);
        EXPECT_EQ(s.start({{0x2a, 0x10, 0}}), kQelReturnNoResources);
        QelProviderHubFailMapping(0);
        // Open and configure had already succeeded, so the token is good and mapping alone
        // completes the session.
        EXPECT_EQ(s.map(), kQelReturnSuccess);
    }
}

TEST_F(Hub, WrongTokensSelectorsAndConnectionsAreRefused) {
    Session s;
    ASSERT_EQ(s.open(), kQelReturnSuccess);
    uint64_t address = 0, size = 0;
    EXPECT_EQ(QelConnectMapMemory(s.connect, 1, QelTaskSelf(), &address, &size, kQelMapAnywhere),
              kQelReturnBadArgument);  // not configured yet
    ASSERT_EQ(s.configure(interestList({{0x2a, 0x10, 0}})), kQelReturnSuccess);
    EXPECT_EQ(QelConnectMapMemory(s.connect, static_cast<uint32_t>(s.token) + 1, QelTaskSelf(), &address, &size,
                                  kQelMapAnywhere),
              kQelReturnBadArgument);
    EXPECT_EQ(QelConnectMapMemory(s.connect, static_cast<uint32_t>(s.token), QelTaskSelf() + 1, &address, &size,
                                  kQelMapAnywhere),
              kQelReturnBadArgument);
    ASSERT_EQ(s.map(), kQelReturnSuccess);
    const uint64_t wrong = s.token + 1;
    EXPECT_EQ(QelConnectCallMethod(s.connect, 3, &wrong, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              kQelReturnBadArgument);
    EXPECT_EQ(QelConnectCallMethod(s.connect, 3, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              kQelReturnBadArgument);
    EXPECT_EQ(QelConnectCallScalarMethod(s.connect, 3, &s.token, 1, nullptr, nullptr), kQelReturnSuccess);
    for (uint32_t selector : {1u, 4u, 99u})
        EXPECT_EQ(QelConnectCallScalarMethod(s.connect, selector, nullptr, 0, nullptr, nullptr), kQelReturnUnsupported);
    EXPECT_EQ(QelConnectUnmapMemory(s.connect, static_cast<uint32_t>(s.token), QelTaskSelf(), s.address + 64),
              kQelReturnBadArgument);
    EXPECT_TRUE(pageMapped(s.address));  // a wrong address unmaps nothing

    // A non-hub entry cannot be opened; nor a dead handle; nor a wrong type.
    vyl::Ref<VylTypeRef> name = str("DriverA");
    QelServiceRef driver = QelServiceGetMatchingService(0, (VylDictionaryRef)dict({{kQelNameMatchKey, name.get()}}).release());
    QelConnectRef other = 7;
    EXPECT_EQ(QelServiceOpen(driver, QelTaskSelf(), 0, &other), kQelReturnUnsupported);
    EXPECT_EQ(other, 0u);
    QelObjectRelease(driver);
    EXPECT_EQ(QelServiceOpen(driver, QelTaskSelf(), 0, &other), kQelReturnBadArgument);
    QelServiceRef hub = QelServiceGetMatchingService(0, QelServiceMatching("KorvaneHub"));
    EXPECT_EQ(QelServiceOpen(hub, QelTaskSelf(), 1, &other), kQelReturnBadArgument);
    EXPECT_EQ(QelServiceOpen(hub, QelTaskSelf(), 0, nullptr), kQelReturnBadArgument);
    // The hub removed: new opens fail, the open connection keeps working.
    QelProviderRemoveHub();
    EXPECT_EQ(QelServiceOpen(hub, QelTaskSelf(), 0, &other), kQelReturnNotFound);
    EXPECT_EQ(QelServiceGetMatchingService(0, QelServiceMatching("KorvaneHub")), 0u);
    QelObjectRelease(hub);
    EXPECT_EQ(s.update(), kQelReturnSuccess);

    // A closed connection answers nothing.
    const QelConnectRef closed = s.connect;
    const uint64_t mapped = s.address;
    EXPECT_EQ(s.close(), kQelReturnSuccess);
    EXPECT_FALSE(pageMapped(mapped));  // close unmaps what is still mapped
    EXPECT_EQ(QelServiceClose(closed), kQelReturnNotOpen);
    EXPECT_EQ(QelConnectCallScalarMethod(closed, 0, nullptr, 0, nullptr, nullptr), kQelReturnNotOpen);
    EXPECT_EQ(QelConnectCallMethod(closed, 3, &s.token, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              kQelReturnNotOpen);
    EXPECT_EQ(QelConnectMapMemory(closed, static_cast<uint32_t>(s.token), QelTaskSelf(), &address, &size,
                                  kQelMapAnywhere),
              kQelReturnNotOpen);
    EXPECT_EQ(QelConnectUnmapMemory(closed, static_cast<uint32_t>(s.token), QelTaskSelf(), mapped), kQelReturnNotOpen);
    EXPECT_EQ(QelServiceClose(0), kQelReturnNotOpen);
}

TEST_F(Hub, EventsRecordEveryCallInOrder) {
    {
        Session s;
        QelProviderHubFailSelector(2, kQelReturnError);
        // start() stops at the failing configure, so the record has no map event, while the failed
        // configure itself is in it.
        EXPECT_EQ(s.start({{0x2a, 0x10, 0}}), kQelReturnError);
        QelProviderHubFailSelector(2, 0);
        s.unmap();  // as a finaliser does, with nothing mapped
    }
    // The close event comes from the session's destructor at the end of the block above.
    EXPECT_EQ(events(), (std::vector<QelHubEvent>{kQelHubEventOpen, kQelHubEventAccept, kQelHubEventConfigure,
                                                  kQelHubEventUnmap, kQelHubEventClose}));
    QelProviderHubResetEvents();
    EXPECT_EQ(QelProviderHubCopyEvents(nullptr, 0), 0u);
    // The last reference to a connection closes it.
    Session s;
    ASSERT_EQ(s.start({{0x2a, 0x10, 0}}), kQelReturnSuccess);
    const uint64_t mapped = s.address;
    // Used in place of close(): the session holds the one reference, so dropping it ends the
    // connection and its mapping.
    EXPECT_EQ(QelObjectRelease(s.connect), kQelReturnSuccess);
    EXPECT_FALSE(pageMapped(mapped));
    EXPECT_EQ(s.update(), kQelReturnNotOpen);
    // The handle is dead, so it is cleared to keep the destructor from closing it again.
    s.connect = 0;
    // The refused update left no event, so calls on a closed connection are not recorded.
    EXPECT_EQ(events(), (std::vector<QelHubEvent>{kQelHubEventOpen, kQelHubEventAccept, kQelHubEventConfigure,
                                                  kQelHubEventMap, kQelHubEventClose}));
}

TEST_F(Hub, ResetEndsOpenConnections) {
    Session s;
    ASSERT_EQ(s.start({{0x2a, 0x10, 0}}), kQelReturnSuccess);
    const uint64_t mapped = s.address;
    // Resets the registry under a session that is open and mapped; its handle and address are left
    // stale.
    QelProviderResetRegistry();
    EXPECT_FALSE(pageMapped(mapped));
    EXPECT_EQ(s.update(), kQelReturnNotOpen);
    EXPECT_EQ(s.close(), kQelReturnNotOpen);
    EXPECT_EQ(QelServiceGetMatchingService(0, QelServiceMatching("KorvaneHub")), 0u);  // not reinstalled
    // The reset also emptied the record, and the two refused calls added nothing to it.
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace qel_test
