// Samples made from crafted sample buffers, checked against the per-channel walk from the first
// run, on a table of buffers and on random ones.
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>

#include "qel/QelProvider.h"
#include "sampling_support.h"

using namespace sampling_test;
using vyl::Ref;

namespace {

// Checks KorvaneCreateSamplesRaw against a reference model that is slow but simple. buildBuffer
// turns run lists into 64-byte elements, expectFor predicts the outcome with a separate walk for
// each channel, and checkAgainstWalk compares samples, error and channel types with that
// prediction. The table, the walk-order cases and the random buffers go through this comparison;
// the other tests look at arguments, ownership, learned types, memory bounds and failing
// allocations. A call may write learned types back into the source aggregate, so a prediction has
// to be made before the call it is for.
constexpr int32_t kError = KorvaneStatusError;
constexpr int32_t kNotFound = KorvaneStatusNotFound;
constexpr int32_t kBadArgument = KorvaneStatusBadArgument;

class RawSamplesTest : public korvane_test::LeakCheckTest {
protected:
    // The registry is reset ahead of the base class step here and in TearDown, so the base class
    // starts and ends with the registry in the same state.
    void SetUp() override {
        QelProviderResetRegistry();
        LeakCheckTest::SetUp();
    }
    void TearDown() override {
        QelProviderResetRegistry();
        LeakCheckTest::TearDown();
    }
};

// Runs the call on the buffer and checks it against the walk's verdict.
void checkAgainstWalk(VylDictionaryRef aggregate, const std::vector<uint8_t> &bytes, size_t length) {
    std::map<VylDictionaryRef, uint64_t> before;
    for (VylMutableDictionaryRef r : recordsOf(aggregate)) before[r] = channelType(r);
    // expectFor lists a record as learning a type only while its format is still 0. After the call
    // such a record would already be typed and drop out of the list, so the model has to run
    // first.
    const Expected expected = expectFor(aggregate, bytes.data(), length);

    Ref<VylDataRef> buffer(VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(length)));
    ASSERT_TRUE(buffer);
    VylErrorRef error = nullptr;
    Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate, buffer.get(), &error));
    // Takes over the error before the first assertion, since a failing ASSERT returns from this
    // helper at once, though not from the caller.
    Ref<VylErrorRef> errorHolder(error);
    if (expected.null) {
        ASSERT_FALSE(samples);
        ASSERT_TRUE(error);
        EXPECT_EQ(VylErrorGetCode(error), expected.status);
        EXPECT_EQ(failureReason(error), "couldn't create samples");
    } else {
        ASSERT_TRUE(samples);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(samplesOf(samples.get()), expected.samples);
    }
    // Runs for null results too. The prediction keeps the types learned before a stop while it
    // clears the samples, so a call that fails halfway must still leave those types in the source
    // aggregate.
    for (VylMutableDictionaryRef r : recordsOf(aggregate)) {
        auto learned = expected.learned.find(r);
        EXPECT_EQ(channelType(r), learned != expected.learned.end() ? learned->second : before[r]);
    }
}

constexpr uint64_t kSimple = typeWord(1, 1);
constexpr uint64_t kState3 = typeWord(2, 3, 4);

struct BufferCase {
    const char *name;
    std::vector<RunSpec> runs;
    size_t trailing;
    bool null;
    int32_t status;      // of a null result
    size_t sampleCount;  // of a result
};

// The aggregate: (1, 10) simple, (1, 11) three-state, (2, 10) format 0.
std::vector<ChannelSpec> tableChannels() {
    return {{1, 10, kSimple}, {1, 11, kState3}, {2, 10, 0}};
}

// A fifth value in a run is the number of elements written, where it differs from the count. In
// the row with a matching run past the end, (1, 11) claims 3 elements but writes 1: the area is
// 128 bytes, the run starts at 64 and needs 192 where 64 remain. (1, 11) is missing, and so is (2,
// 10), because the walk cannot step over that run. One sample is left.
const std::vector<BufferCase> &bufferCases() {
    // A zero count stops the walk before the IDs are compared, so it fails a channel even on that
    // channel's own run. Behind the needed runs it has no effect, because the walk for a channel
    // ends at its first match.
    static const std::vector<BufferCase> cases = {
        {"all present in order", {{1, 10, kSimple, 1}, {1, 11, kState3, 3}, {2, 10, kSimple, 1}}, 0, false, 0, 3},
        {"all present reversed", {{2, 10, kSimple, 1}, {1, 11, kState3, 3}, {1, 10, kSimple, 1}}, 0, false, 0, 3},
        {"trailing bytes ignored", {{1, 10, kSimple, 1}, {1, 11, kState3, 3}, {2, 10, kSimple, 1}}, 63, false, 0, 3},
        {"one missing", {{1, 10, kSimple, 1}, {2, 10, kSimple, 1}}, 0, false, 0, 2},
        {"none present", {{7, 7, kSimple, 1}, {8, 8, kSimple, 2}}, 5, false, 0, 0},
        {"first run wins", {{1, 10, kSimple, 1}, {1, 11, kState3, 3}, {1, 10, kSimple, 2}, {2, 10, kSimple, 1}},
         0, false, 0, 3},
        {"first run wins over the run after the last found",
         {{1, 11, kState3, 3}, {1, 10, kSimple, 1}, {1, 11, kState3, 3}, {2, 10, kSimple, 1}}, 0, false, 0, 3},
        {"zero count after every needed run",
         {{1, 10, kSimple, 1}, {1, 11, kState3, 3}, {2, 10, kSimple, 1}, {9, 9, kSimple, 0}, {1, 10, kSimple, 1}},
         0, false, 0, 3},
        {"zero count first", {{9, 9, kSimple, 0}, {1, 10, kSimple, 1}}, 0, true, kError, 0},
        {"zero count before a needed run", {{1, 10, kSimple, 1}, {1, 11, kState3, 3}, {2, 10, kSimple, 0},
                                            {2, 10, kSimple, 1}},
         0, true, kError, 0},
        {"zero count that is a channel's own run", {{1, 10, kSimple, 0}, {1, 11, kState3, 3}}, 0, true, kError, 0},
        {"matching run past the end is missing", {{1, 10, kSimple, 1}, {1, 11, kState3, 3, 1}}, 0, false, 0, 1},
        {"huge count past the end", {{1, 10, kSimple, 0xFFFF, 1}}, 17, false, 0, 0},
        {"other run past the end", {{1, 10, kSimple, 1}, {9, 9, kSimple, 40, 2}}, 0, false, 0, 1},
    };
    return cases;
}

TEST_F(RawSamplesTest, TableOfBuffersMatchesTheWalk) {
    for (const BufferCase &c : bufferCases()) {
        SCOPED_TRACE(c.name);
        // A new aggregate for each row, because (2, 10) would otherwise keep the type learned from
        // the row before.
        Ref<VylMutableDictionaryRef> aggregate(buildAggregate(tableChannels(), 1));
        ASSERT_TRUE(aggregate);
        const std::vector<uint8_t> bytes = buildBuffer(c.runs, c.trailing);
        const Expected expected = expectFor(aggregate.get(), bytes.data(), bytes.size());
        // The table states the outcome on its own, so the model is checked too.
        ASSERT_EQ(expected.null, c.null);
        if (c.null) {
            EXPECT_EQ(expected.status, c.status);
        } else {
            EXPECT_EQ(expected.samples.size(), c.sampleCount);
        }
        checkAgainstWalk(aggregate.get(), bytes, bytes.size());
    }
}

TEST_F(RawSamplesTest, ShortBuffersAndNullArguments) {
    Ref<VylMutableDictionaryRef> aggregate(buildAggregate({{1, 10, kSimple}}));
    const std::vector<uint8_t> bytes = buildBuffer({{1, 10, kSimple, 1}});
    struct Case {
        VylDictionaryRef aggregate;
        VylIndex length;
    } cases[] = {{aggregate.get(), 63}, {aggregate.get(), 0}, {nullptr, 64}};
    for (const Case &c : cases) {
        Ref<VylDataRef> buffer(VylDataCreate(nullptr, bytes.data(), c.length));
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneCreateSamplesRaw(c.aggregate, buffer.get(), &error), nullptr);
        Ref<VylErrorRef> hold(error);
        ASSERT_TRUE(error);
        EXPECT_EQ(VylErrorGetCode(error), kBadArgument);
        EXPECT_EQ(failureReason(error), "couldn't create samples");
    }
    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCreateSamplesRaw(aggregate.get(), nullptr, &error), nullptr);
    Ref<VylErrorRef> hold(error);
    EXPECT_EQ(VylErrorGetCode(error), kBadArgument);
    EXPECT_EQ(KorvaneCreateSamplesRaw(aggregate.get(), nullptr, nullptr), nullptr);  // no error location
}

TEST_F(RawSamplesTest, SixtyFourBytesMakeOneSampleThatOwnsItsCopy) {
    Ref<VylMutableDictionaryRef> aggregate(buildAggregate({{1, 10, kSimple}}));
    std::vector<uint8_t> bytes = buildBuffer({{1, 10, kSimple, 1}});
    ASSERT_EQ(bytes.size(), 64u);
    // Wraps the vector's own memory. With a copying VylDataCreate, the later overwrite of bytes
    // would not reach the buffer, and a sample that merely pointed into the buffer would go
    // unnoticed.
    Ref<VylDataRef> buffer(VylDataCreateWithBytesNoCopy(nullptr, bytes.data(), 64));
    Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), nullptr));
    ASSERT_TRUE(samples);
    const std::vector<VylMutableDictionaryRef> records = recordsOf(samples.get());
    ASSERT_EQ(records.size(), 1u);
    VylDataRef raw = korvane::asData(VylDictionaryGetValue(records[0], korvane::key::RawElements));
    ASSERT_TRUE(raw);
    EXPECT_NE(VylDataGetBytePtr(raw), bytes.data());
    const std::vector<uint8_t> original = bytes;
    std::fill(bytes.begin(), bytes.end(), 0);  // the buffer changes; the sample keeps its copy
    buffer.reset();
    ASSERT_EQ(VylDataGetLength(raw), 64);
    EXPECT_EQ(std::memcmp(VylDataGetBytePtr(raw), original.data(), 64), 0);
    // The source record is untouched: the copy carries the elements.
    EXPECT_FALSE(VylDictionaryContainsKey(recordsOf(aggregate.get())[0], korvane::key::RawElements));
    // Clones carry no option word.
    EXPECT_FALSE(VylDictionaryContainsKey(samples.get(), korvane::key::QueryOpts));
}

TEST_F(RawSamplesTest, FormatZeroChannelLearnsItsTypeAndTheSourceSeesIt) {
    Ref<VylMutableDictionaryRef> aggregate(buildAggregate({{2, 10, 0}, {1, 10, kSimple}}));
    // The run of (2, 10) has count 2, the same as this type word, so buildBuffer writes the word
    // unchanged and the learned type can be compared with it directly.
    const uint64_t runType = typeWord(4, 2, 0x20);
    const std::vector<uint8_t> bytes = buildBuffer({{2, 10, runType, 2}, {1, 10, typeWord(3, 1), 1}});
    Ref<VylDataRef> buffer(VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
    Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), nullptr));
    ASSERT_TRUE(samples);
    for (VylMutableDictionaryRef r : recordsOf(samples.get())) {
        if (KorvaneChannelGetDriverID(r) == 2) {
            EXPECT_EQ(channelType(r), runType);
            EXPECT_EQ(KorvaneChannelGetFormat(r), 4);
        } else {
            EXPECT_EQ(channelType(r), kSimple);  // a set format keeps the legend's type
        }
    }
    for (VylMutableDictionaryRef r : recordsOf(aggregate.get()))
        EXPECT_EQ(channelType(r), KorvaneChannelGetDriverID(r) == 2 ? runType : kSimple);

    // The next buffer carries another type word: the learned type stays.
    const std::vector<uint8_t> next = buildBuffer({{2, 10, typeWord(1, 2), 2}, {1, 10, kSimple, 1}});
    Ref<VylDataRef> nextBuffer(VylDataCreate(nullptr, next.data(), static_cast<VylIndex>(next.size())));
    Ref<VylMutableDictionaryRef> again(KorvaneCreateSamplesRaw(aggregate.get(), nextBuffer.get(), nullptr));
    ASSERT_TRUE(again);
    for (VylMutableDictionaryRef r : recordsOf(aggregate.get()))
        EXPECT_EQ(channelType(r), KorvaneChannelGetDriverID(r) == 2 ? runType : kSimple);
}

// A failed call reports StatusNotFound exactly when a channel visited before the failure had no
// run: here the walk aborts on a malformed record after the first channel.
TEST_F(RawSamplesTest, FailureAfterAMissingChannelReportsNotFound) {
    // The outcome is written out here because recordsOf ignores the status of the iteration, so
    // the model cannot tell that a walk was aborted. With a run for channel 99, channel (1, 10) is
    // missing and the status becomes NotFound; with a run for channel 10 it is found and the
    // status stays at the general error.
    for (bool firstMissing : {true, false}) {
        SCOPED_TRACE(firstMissing);
        Ref<VylMutableDictionaryRef> aggregate(buildAggregate({{1, 10, kSimple}}));
        auto channels = korvane::asMutableArray(VylDictionaryGetValue(aggregate.get(), korvane::key::KorvaneChannels));
        ASSERT_TRUE(channels);
        ASSERT_TRUE(VylArrayAppendValue(channels, VYLSTR("not a record")));
        const std::vector<uint8_t> bytes = buildBuffer({{1, firstMissing ? 99 : 10, kSimple, 1}});
        Ref<VylDataRef> buffer(VylDataCreate(nullptr, bytes.data(), 64));
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), &error), nullptr);
        Ref<VylErrorRef> hold(error);
        ASSERT_TRUE(error);
        EXPECT_EQ(VylErrorGetCode(error), firstMissing ? kNotFound : kError);
        EXPECT_EQ(failureReason(error), "couldn't create samples");
    }
}

// Maps the run area so that it ends on a page boundary followed by an inaccessible page: a
// read of a trailing byte or of a truncated run faults.
class GuardedBuffer {
public:
    // readable must not exceed bytes.size(); bytes beyond it count in the length but are not
    // copied. With a page size of 4096 and readable 128, pages_ is (128 + 4095) / 4096 + 1 = 2 and
    // start_ is base_ + 4096 - 128, so the last readable byte is the last one of the first page.
    GuardedBuffer(const std::vector<uint8_t> &bytes, size_t readable) : length_(bytes.size()) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (readable + page_ - 1) / page_ + 1;
        base_ = static_cast<uint8_t *>(
            mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        start_ = base_ + (pages_ - 1) * page_ - readable;
        std::memcpy(start_, bytes.data(), readable);
        mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
    }
    ~GuardedBuffer() { munmap(base_, pages_ * page_); }
    // Reports the full length, although part of it may lie in the inaccessible page. The data
    // object does not own the memory, so it must not be read once this object is gone.
    VylDataRef wrap() const { return VylDataCreateWithBytesNoCopy(nullptr, start_, static_cast<VylIndex>(length_)); }

private:
    size_t length_, page_, pages_;
    uint8_t *base_, *start_;
};

TEST_F(RawSamplesTest, NeverReadsPastTheRunArea) {
    Ref<VylMutableDictionaryRef> aggregate(buildAggregate({{1, 10, kSimple}, {1, 11, kState3}}));
    // Two whole elements, then 40 trailing bytes that lie in the guard page.
    {
        const std::vector<uint8_t> bytes = buildBuffer({{1, 10, kSimple, 1}, {1, 11, kState3, 1}}, 40);
        // The length is 168 with 128 bytes readable. The 40 bytes left over make no whole element,
        // so the run area ends at 128. buffer is declared after guarded and is therefore released
        // first.
        GuardedBuffer guarded(bytes, 128);
        Ref<VylDataRef> buffer(guarded.wrap());
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), nullptr));
        ASSERT_TRUE(samples);
        // (1, 11) has count 1 here, so both are found whole.
        EXPECT_EQ(samplesOf(samples.get()).size(), 2u);
    }
    // The three-state run claims three elements; only one lies before the guard page.
    {
        // The run at offset 64 needs 3 * 64 = 192 bytes and 64 remain. Its header lies in the
        // readable part, but copying the claimed run would fault.
        const std::vector<uint8_t> bytes = buildBuffer({{1, 10, kSimple, 1}, {1, 11, kState3, 3, 1}});
        GuardedBuffer guarded(bytes, 128);
        Ref<VylDataRef> buffer(guarded.wrap());
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), &error));
        ASSERT_TRUE(samples);
        EXPECT_EQ(error, nullptr);
        const std::vector<SampleKey> found = samplesOf(samples.get());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(std::get<1>(found[0]), 10);
    }
}

// Random buffers: runs of channels from a small pool (some in the aggregate, some not), with
// random counts (zero among them), duplicates, truncation and trailing bytes.
TEST_F(RawSamplesTest, RandomBuffersMatchTheWalk) {
    std::mt19937_64 random(20240611);
    const std::vector<ChannelSpec> pool = {{1, 10, kSimple}, {1, 11, kState3}, {2, 10, 0},
                                           {2, 12, typeWord(3, 4)}, {3, 1, typeWord(4, 2)}, {3, 2, 0}};
    for (int iteration = 0; iteration < 3000; ++iteration) {
        SCOPED_TRACE(iteration);
        std::vector<ChannelSpec> wanted;
        for (const ChannelSpec &c : pool)
            if (random() % 3 != 0) wanted.push_back(c);
        if (wanted.empty()) wanted.push_back(pool[0]);
        if (random() % 6 == 0) wanted.push_back(wanted[random() % wanted.size()]);  // a channel twice
        Ref<VylMutableDictionaryRef> aggregate(buildAggregate(wanted, static_cast<int32_t>(random() % 4)));
        ASSERT_TRUE(aggregate);

        std::vector<RunSpec> runs;
        const int runCount = static_cast<int>(random() % 9);
        for (int i = 0; i < runCount; ++i) {
            const ChannelSpec &c = random() % 5 ? pool[random() % pool.size()] : ChannelSpec{9, 9, kSimple};
            // A 0 drawn here becomes 1 below unless the next draw asks for a zero. That keeps zero
            // counts near one in twelve, so that many walks get past the first runs.
            uint16_t count = static_cast<uint16_t>(random() % 4);
            if (random() % 12 == 0) count = 0;
            else if (count == 0) count = 1;
            // Any 16-bit count can appear here, while at most 4 elements are written. A run of
            // count 6 then covers two elements of whatever follows it, and one of count 500 claims
            // 32000 bytes, far more than eight runs of 4 elements fill (2048).
            if (random() % 25 == 0) count = static_cast<uint16_t>(random());
            const uint16_t elements = static_cast<uint16_t>(count == 0 ? 1 : std::min<uint16_t>(count, 4));
            runs.push_back({c.driverID, c.channelID, typeWord(static_cast<uint8_t>(random() % 5), 0), count, elements});
        }
        std::vector<uint8_t> bytes = buildBuffer(runs, random() % 2 ? random() % 64 : 0);
        // Reached only without runs and trailing bytes. The filler reads as count 0x1111 = 4369,
        // or 279616 bytes, so the very first run reaches past the end and no wanted channel is
        // found.
        if (bytes.empty()) bytes.resize(64 + random() % 64, 0x11);
        size_t length = bytes.size();
        // Cuts at any byte, from nothing up to the whole buffer. Lengths under 64 must give a bad
        // argument, and a cut inside an element takes that element out of the area.
        if (random() % 4 == 0) length = random() % (length + 1);
        checkAgainstWalk(aggregate.get(), bytes, length);
    }
}

// Buffers in the walk's order, where each run follows the one taken before: every channel still
// takes the first run of its IDs when a channel comes twice, when a driver comes back, or when a
// driver's channel IDs fall.
TEST_F(RawSamplesTest, RunsInWalkOrderStillGiveTheFirstRunOfEachChannel) {
    // Elements carry serial numbers, so taking a later run with the same IDs shows even if the
    // sizes agree. In the row where a driver comes back, the third channel, (1, 10), must return
    // to the single element at offset 0 and not take the two-element run at offset 128.
    struct Case {
        const char *name;
        std::vector<ChannelSpec> channels;
        std::vector<RunSpec> runs;
    };
    const std::vector<Case> cases = {
        {"ascending", {{1, 10, kSimple}, {1, 11, kSimple}, {2, 3, kSimple}},
         {{1, 10, kSimple, 1}, {1, 11, kSimple, 2}, {2, 3, kSimple, 1}}},
        {"a channel twice", {{1, 10, kSimple}, {1, 10, kSimple}, {1, 11, kSimple}},
         {{1, 10, kSimple, 1}, {1, 10, kSimple, 2}, {1, 11, kSimple, 1}}},
        {"falling channel IDs", {{1, 11, kSimple}, {1, 10, kSimple}, {1, 11, kState3}},
         {{1, 11, kSimple, 1}, {1, 10, kSimple, 1}, {1, 11, kState3, 3}}},
        {"a driver comes back", {{1, 10, kSimple}, {2, 10, kSimple}, {1, 10, kSimple}, {1, 12, kSimple}},
         {{1, 10, kSimple, 1}, {2, 10, kSimple, 1}, {1, 10, kSimple, 2}, {1, 12, kSimple, 1}}},
        {"a zero count where the next run would be", {{1, 10, kSimple}, {1, 11, kSimple}},
         {{1, 10, kSimple, 1}, {1, 11, kSimple, 0}, {1, 11, kSimple, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Option 0 keeps the channels in one flat array, visited in the order of the row. Grouping
        // by driver would bring the channels of driver 1 together and lose the case of a returning
        // driver.
        Ref<VylMutableDictionaryRef> aggregate(buildAggregate(c.channels, 0));
        ASSERT_TRUE(aggregate);
        const std::vector<uint8_t> bytes = buildBuffer(c.runs);
        checkAgainstWalk(aggregate.get(), bytes, bytes.size());
    }
}

TEST_F(RawSamplesTest, AllocationFailuresGiveNullOrTheWholeResult) {
    // (9, 9) has no run in the buffer. An allocation that fails before this channel is visited
    // gives the general error, and one that fails after it gives NotFound, which is why both codes
    // are accepted below.
    Ref<VylMutableDictionaryRef> aggregate(buildAggregate({{1, 10, kSimple}, {9, 9, kSimple}, {1, 11, kState3}}, 1));
    const std::vector<uint8_t> bytes = buildBuffer({{1, 11, kState3, 3}, {1, 10, kSimple, 1}});
    Ref<VylDataRef> buffer(VylDataCreate(nullptr, bytes.data(), static_cast<VylIndex>(bytes.size())));
    // One prediction serves the whole sweep because all three channels have a format, so no call
    // changes their types.
    const Expected expected = expectFor(aggregate.get(), bytes.data(), bytes.size());
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamplesRaw(aggregate.get(), buffer.get(), &error));
        Ref<VylErrorRef> hold(error);
        if (fired()) {
            ASSERT_FALSE(samples);
            ASSERT_TRUE(error);
            const int64_t code = VylErrorGetCode(error);
            EXPECT_TRUE(code == kError || code == kNotFound) << code;
            EXPECT_EQ(failureReason(error), "couldn't create samples");
        } else {
            ASSERT_TRUE(samples);
            EXPECT_EQ(samplesOf(samples.get()), expected.samples);
        }
    });
    EXPECT_GT(made, 2);
}

}  // namespace
