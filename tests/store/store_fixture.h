// Channels and samples for the store's tests, made as a selection makes them: a driver of three
// channels (a simple counter, an array of levels, a state channel) and samples whose values
// follow the sample's number.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/leak_check.h"
#include "qel/QelWire.h"
#include "store/channels.h"
#include "store/reader.h"
#include "store/writer.h"

namespace store_test {

using namespace korvane::store;
namespace fs = std::filesystem;

// The Ref takes over the reference that the Create call returns; wrapping a borrowed pointer needs
// Ref::retain instead, as someChannels does for its shared info.
inline vyl::Ref<VylStringRef> text(const char *s) {
    return vyl::Ref<VylStringRef>(VylStringCreateWithCString(nullptr, s, kVylStringEncodingUTF8));
}

inline vyl::Ref<VylDictionaryRef> unitInfo(int64_t unit) {
    vyl::Ref<VylNumberRef> number(VylNumberCreate(nullptr, kVylNumberSInt64Type, &unit));
    const void *keys[] = {VYLSTR(kQelLegendChannelUnitKey)};
    const void *values[] = {number.get()};
    return vyl::Ref<VylDictionaryRef>(VylDictionaryCreate(nullptr, keys, values, 1));
}

// `count` channels of one driver; channel i has i % 3 + 1 elements.
inline std::vector<RecordedChannel> someChannels(int count, int64_t driverID = 0x100000001) {
    // IDs, names and types depend on the index alone, so a shorter list is a prefix of a longer
    // one: someChannels(6) is someChannels(4) plus two, which lets a test grow or reorder the set.
    std::vector<RecordedChannel> channels;
    vyl::Ref<VylDictionaryRef> info = unitInfo(0x0102);
    for (int i = 0; i < count; ++i) {
        RecordedChannel c;
        c.driverID = driverID;
        c.channelID = 1000 + i;
        // The element count sits in the type word, where elementsAt reads it back from bits 32 to
        // 47. Channel 4 gets 4 % 3 + 1 = 2 elements.
        c.channelType = QelTypeWord(kQelFormatArray, 1, uint16_t(i % 3 + 1));
        c.driverName = text("KorvaneTest");
        c.channelName = text(("ch" + std::to_string(i)).c_str());
        c.group = text("Test");
        c.subgroup = text(i % 2 ? "odd" : "even");
        // Odd channels keep a null info, so both cases get recorded. Each even one holds its own
        // reference to the one dictionary.
        if (i % 2 == 0) c.info = vyl::Ref<VylDictionaryRef>::retain(info.get());
        channels.push_back(std::move(c));
    }
    return channels;
}

// The elements of sample `n`: counters that grow, levels that go up and down, a word that stays.
inline std::vector<std::string> elementsAt(const std::vector<RecordedChannel> &channels, uint64_t n) {
    // Depends on nothing but its arguments, so a test recomputes the expected elements instead of
    // keeping what it wrote.
    std::vector<std::string> elements;
    for (size_t c = 0; c < channels.size(); ++c) {
        const size_t count = size_t((channels[c].channelType >> 32) & 0xFFFF);
        std::string bytes(64 * count, '\0');
        for (size_t e = 0; e < count; ++e) {
            // The growth rate follows the position in the list, not the channel's ID. For n = 9
            // and c = 2 the last four words are 27, 2, 42 and 81, the same in each element of the
            // channel.
            const uint64_t words[8] = {uint64_t(channels[c].channelID), channels[c].channelType, 0, 0,
                                       n * (c + 1), n % 7, 42, n * n};
            std::memcpy(bytes.data() + 64 * e, words, 64);
        }
        elements.push_back(std::move(bytes));
    }
    return elements;
}

inline std::string channelName(const RecordedChannel &c) {
    VylIndex n = 0;
    const char *bytes = VylStringGetUTF8Bytes(c.channelName.get(), &n);
    return bytes ? std::string(bytes, size_t(n)) : std::string();
}

class StoreTest : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        LeakCheckTest::SetUp();
        // Process ID and test name keep tests that run at the same time apart.
        dir_ = fs::temp_directory_path() / ("korvane-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override {
        // A test that points dir_ at files to be kept clears it before it ends, and nothing is
        // removed.
        if (!dir_.empty()) fs::remove_all(dir_);
        LeakCheckTest::TearDown();
    }

    // Records `frames` samples of `channels` at 1 s from `start`; returns the file written.
    std::string record(const std::vector<RecordedChannel> &channels, uint64_t frames, int64_t start = Start) {
        std::string problem;
        auto writer = Writer::open({dir_.string()}, problem);
        // EXPECT and a return, since ASSERT macros work only in functions returning void.
        EXPECT_TRUE(writer) << problem;
        if (!writer) return {};
        for (uint64_t n = 0; n < frames; ++n) {
            vyl::Ref<VylMutableDictionaryRef> sample(sampleOf(channels, elementsAt(channels, n)));
            EXPECT_TRUE(writer->append(sample.get(), n == 0, {start + int64_t(n) * Second, int64_t(n) * Second}, problem))
                << problem;
        }
        return writer->currentFile();
    }

    // times and elements run in parallel: index i in both is the same frame.
    struct Read {
        std::vector<FrameTimes> times;
        std::vector<std::vector<std::string>> elements;
        std::vector<std::string> problems;
    };
    Read readBack(int64_t from = INT64_MIN) {
        Read out;
        Reader reader(dir_.string());
        // INT64_MIN stands for no seek, so reading starts at the first frame.
        if (from != INT64_MIN) reader.seek(from);
        Frame frame;
        while (reader.next(frame)) {
            out.times.push_back(frame.times);
            // Copied, because the next round refills the same frame.
            out.elements.push_back(*frame.elements);
        }
        // Taken after the loop, so that damage met on the way is included.
        out.problems = reader.problems();
        return out;
    }

    static constexpr int64_t Second = 1000000000;
    static constexpr int64_t Start = 1798761600LL * Second;  // 2027-01-01T00:00:00Z
    fs::path dir_;
};

}  // namespace store_test
