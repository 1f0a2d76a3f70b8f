// Several threads publishing, matching and driving the hub at once.
#include <atomic>
#include <thread>

#include "hub_fixture.h"

namespace qel_test {
namespace {

using Threads = HubTest;

// The test registers its `fills` counter as `context`, so the count of successful calls can be
// compared with the number of hub updates once all threads are joined.
bool registryReadingFill(void *context, uint64_t, uint64_t, uint8_t *elements, uint32_t) {
    // A fill that calls back into the registry while other threads change it.
    const uint64_t generation = QelProviderGetGeneration();
    // `memcpy` places no alignment demand on the byte buffer. No expectation reads the generation
    // back; the call matters for entering the registry from inside a fill.
    std::memcpy(elements + 32, &generation, 8);
    static_cast<std::atomic<long> *>(context)->fetch_add(1);
    return true;
}

TEST_F(Threads, PublishMatchAndHubCallsRunTogether) {
    std::atomic<long> fills{0};
    ASSERT_EQ(QelProviderRegisterDriver(0x2a, nullptr, registryReadingFill, &fills), kQelReturnSuccess);
    constexpr int kPublishers = 8, kRounds = 150, kHubClients = 2;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPublishers; ++t) {
        threads.emplace_back([t, &failures] {
            vyl::Ref<VylTypeRef> mark = num(int64_t{t});
            vyl::Ref<VylTypeRef> wanted = dict({{VYLSTR("Thread"), mark.get()}});
            vyl::Ref<VylTypeRef> props = dict({{VYLSTR("Thread"), mark.get()}});
            for (int r = 0; r < kRounds; ++r) {
                const uint64_t id = 0x1000 + static_cast<uint64_t>(t) * kRounds + static_cast<uint64_t>(r);
                if (QelProviderPublishEntry("worker", id, nullptr, D(props), nullptr) != kQelReturnSuccess) ++failures;
                vyl::Ref<VylTypeRef> matching = dict({{kQelPropertyMatchKey, wanted.get()}});
                QelIteratorRef it = 0;
                if (QelServiceGetMatchingServices(0, (VylDictionaryRef)matching.release(), &it) != kQelReturnSuccess)
                    ++failures;
                int found = 0;
                while (QelObjectRef e = QelIteratorNext(it)) {
                    vyl::Ref<VylTypeRef> value(QelRegistryEntryCreateVylProperty(e, VYLSTR("Thread"), nullptr, 0));
                    if (value && !VylEqual(value.get(), mark.get())) ++failures;
                    ++found;
                    QelObjectRelease(e);
                }
                if (found != 1) ++failures;  // each thread sees exactly its own live entry
                QelObjectRelease(it);
                if (QelProviderRemoveEntry(id) != kQelReturnSuccess) ++failures;
            }
        });
    }
    for (int t = 0; t < kHubClients; ++t) {
        threads.emplace_back([&failures] {
            for (int r = 0; r < kRounds; ++r) {
                Session s;
                if (s.start({{0x2a, 0x10, 0}, {0x30, 0x20, 0}}) != kQelReturnSuccess || s.update() != kQelReturnSuccess ||
                    word(s.address, 0, 1) != 0x10 || word(s.address, 1, 1) != 0x20)
                    ++failures;
                s.unmap();
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(fills.load(), kHubClients * kRounds);
    EXPECT_EQ(QelProviderGetLiveHandleCount(), 0);
}

}  // namespace
}  // namespace qel_test
