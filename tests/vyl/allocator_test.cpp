// The allocation path's block pools: freed blocks are reused (no page fault in a steady state),
// blocks move between threads, resizing keeps the bytes, and every size class round-trips.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "vyl/block_pool.h"
#include "vyl/vyl_internal.h"
#include "vyl_test_util.h"

namespace {

class AllocatorTest : public korvane_test::LeakCheckTest {};

#define SKIP_UNLESS_POOLED()                                                              \
    if (!vyl::pool::kPooled) {                                                           \
        GTEST_SKIP() << "this build gives every runtime block straight from malloc";     \
    }

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Sizes across the small classes, the shared large classes and the direct blocks.
const size_t kSizes[] = {0, 1, 15, 16, 17, 100, 256, 257, 1000, 1024, 1025, 4096, 4097,
                         5121, 65536, 1 << 20, (32 << 20) - 1, 32 << 20, (32 << 20) + 1};

TEST_F(AllocatorTest, EverySizeHoldsItsBytesAndIsAligned) {
    for (size_t size : kSizes) {
        auto *block = static_cast<uint8_t *>(VylAllocatorAllocate(nullptr, size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
        std::memset(block, 0xA5, size);
        if (size) {
            EXPECT_EQ(block[size - 1], 0xA5);
        }
        VylAllocatorDeallocate(nullptr, block);
    }
}

TEST_F(AllocatorTest, ResizeKeepsTheBytesAcrossClasses) {
    const int64_t live = VylRuntimeGetLiveAllocationCount();
    auto *block = static_cast<uint8_t *>(vyl::allocate(10));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 10; ++i) block[i] = static_cast<uint8_t>(i + 1);
    size_t filled = 10;
    for (size_t size : {size_t(12), size_t(300), size_t(5000), size_t(3) << 20, size_t(40) << 20, size_t(41) << 20}) {
        auto *grown = static_cast<uint8_t *>(vyl::reallocate(block, size));
        ASSERT_NE(grown, nullptr) << size;
        block = grown;
        for (size_t i = 0; i < filled; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i % 251 + 1)) << size;
        for (size_t i = filled; i < size; ++i) block[i] = static_cast<uint8_t>(i % 251 + 1);
        filled = size;
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), live + 1);  // still one block
    }
    // A failed resize leaves the block as it was.
    VylRuntimeSetAllocationFailure(1);
    EXPECT_EQ(vyl::reallocate(block, size_t(50) << 20), nullptr);
    EXPECT_EQ(block[filled - 1], static_cast<uint8_t>((filled - 1) % 251 + 1));
    vyl::deallocate(block);
}

TEST_F(AllocatorTest, FreedBlocksAreReused) {
    SKIP_UNLESS_POOLED();
    for (size_t size : {size_t(48), size_t(3000), size_t(1) << 20}) {
        std::vector<void *> first(64);
        for (void *&p : first) p = VylAllocatorAllocate(nullptr, size);
        for (void *p : first) VylAllocatorDeallocate(nullptr, p);
        std::vector<void *> second(64);
        for (void *&p : second) p = VylAllocatorAllocate(nullptr, size);
        EXPECT_EQ(std::set<void *>(first.begin(), first.end()), std::set<void *>(second.begin(), second.end()))
            << size;
        for (void *p : second) VylAllocatorDeallocate(nullptr, p);
    }
}

// New small blocks are carved a batch at a time from large chunks: several chunks' worth of
// blocks of mixed classes, all alive at once, never overlap and keep their bytes.
TEST_F(AllocatorTest, CarvedBlocksNeverOverlap) {
    struct Block {
        uint8_t *at;
        size_t size;
    };
    std::vector<Block> blocks;
    size_t total = 0;
    for (size_t i = 0; total < (size_t{6} << 20); ++i) {
        const size_t size = 24 + (i % 5) * 700;  // 24 to 2824 bytes
        auto *at = static_cast<uint8_t *>(VylAllocatorAllocate(nullptr, size));
        ASSERT_NE(at, nullptr);
        std::memset(at, static_cast<int>(i % 251), size);
        blocks.push_back({at, size});
        total += size;
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        ASSERT_TRUE(std::all_of(blocks[i].at, blocks[i].at + blocks[i].size,
                                [i](uint8_t b) { return b == i % 251; })) << i;
    std::vector<Block> sorted = blocks;
    std::sort(sorted.begin(), sorted.end(), [](const Block &a, const Block &b) { return a.at < b.at; });
    for (size_t i = 1; i < sorted.size(); ++i) ASSERT_LE(sorted[i - 1].at + sorted[i - 1].size, sorted[i].at) << i;
    for (const Block &b : blocks) VylAllocatorDeallocate(nullptr, b.at);
}

// A steady state of many blocks made and freed takes no page fault once warm.
TEST_F(AllocatorTest, SteadyStateTakesNoPageFault) {
    SKIP_UNLESS_POOLED();
    std::vector<void *> blocks(50000);
    long faults = 0;
    for (int round = 0; round < 6; ++round) {
        const long before = minorFaults();
        for (size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] = VylAllocatorAllocate(nullptr, 16 + (i % 13) * 40);
            static_cast<char *>(blocks[i])[0] = 1;
        }
        void *big = VylAllocatorAllocate(nullptr, 800000);
        std::memset(big, 1, 800000);
        VylAllocatorDeallocate(nullptr, big);
        for (void *p : blocks) VylAllocatorDeallocate(nullptr, p);
        if (round >= 2) faults += minorFaults() - before;
    }
    EXPECT_EQ(faults, 0);
}

// Blocks made on one thread and freed on another (and threads that end holding cached blocks)
// keep their bytes and leave nothing behind.
TEST_F(AllocatorTest, BlocksMoveBetweenThreads) {
    constexpr int kBlocks = 5000;
    for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t *> made(kBlocks);
        std::thread producer([&] {
            for (int i = 0; i < kBlocks; ++i) {
                const size_t size = 16 + static_cast<size_t>(i % 7) * 100;
                made[i] = static_cast<uint8_t *>(VylAllocatorAllocate(nullptr, size));
                if (made[i]) std::memset(made[i], i & 0xFF, size);
            }
        });
        producer.join();
        std::thread consumer([&] {
            for (int i = 0; i < kBlocks; ++i) {
                ASSERT_NE(made[i], nullptr);
                const size_t size = 16 + static_cast<size_t>(i % 7) * 100;
                EXPECT_TRUE(std::all_of(made[i], made[i] + size, [i](uint8_t b) { return b == (i & 0xFF); }));
                VylAllocatorDeallocate(nullptr, made[i]);
            }
        });
        consumer.join();
    }
    // Several threads making and freeing at once, through the shared pool.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            std::vector<void *> held(3000);
            for (int round = 0; round < 20; ++round) {
                for (void *&p : held) p = VylAllocatorAllocate(nullptr, 64);
                for (void *p : held) VylAllocatorDeallocate(nullptr, p);
            }
        });
    for (std::thread &t : threads) t.join();
}

}  // namespace
