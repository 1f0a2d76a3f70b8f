// The store: values and frames as bytes and back, a recording read back whole, from a time on,
// after a channel set change, and after damage at any byte; one recorder per directory; a write
// that fails leaves a file that reads clean.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <set>
#include <tuple>

#include "store/encoding.h"
#include "store/format.h"
#include "store/frames.h"
#include "store_fixture.h"

namespace {

using namespace store_test;

TEST(StoreEncoding, VarintsAndZigzagAtTheEdges) {
    for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, ~0ull}) {
        std::string bytes;
        putVarint(bytes, v);
        std::string_view in = bytes;
        uint64_t back = 0;
        ASSERT_TRUE(getVarint(in, back));
        EXPECT_EQ(back, v);
        EXPECT_TRUE(in.empty());
    }
    for (int64_t v : {int64_t(0), int64_t(-1), int64_t(1), INT64_MIN, INT64_MAX}) EXPECT_EQ(unzigzag(zigzag(v)), v);
    EXPECT_EQ(zigzag(-1), 1u);
    EXPECT_EQ(zigzag(1), 2u);
    // Cut, and one byte past 64 bits.
    std::string_view cut("\x80\x80", 2), tooLong("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10);
    uint64_t v;
    EXPECT_FALSE(getVarint(cut, v));
    EXPECT_EQ(cut.size(), 2u);
    EXPECT_FALSE(getVarint(tooLong, v));
    // The CRC-32C check value.
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
}

class StoreValues : public korvane_test::LeakCheckTest {};

TEST_F(StoreValues, PropertyValuesComeBackAsTheyWere) {
    vyl::Ref<VylDictionaryRef> info = unitInfo(0x0102);
    const int64_t big = INT64_MIN;
    const double half = 0.5;
    vyl::Ref<VylNumberRef> n1(VylNumberCreate(nullptr, kVylNumberSInt64Type, &big)),
        n2(VylNumberCreate(nullptr, kVylNumberDoubleType, &half));
    const uint8_t raw[] = {0, 1, 2, 255};
    vyl::Ref<VylDataRef> data(VylDataCreate(nullptr, raw, 4));
    vyl::Ref<VylStringRef> s = text("guest_nice \xc3\xa9");
    const void *items[] = {n1.get(), n2.get(), data.get(), s.get(), kVylBooleanTrue, info.get()};
    vyl::Ref<VylArrayRef> array(VylArrayCreate(nullptr, items, 6));
    std::string bytes;
    ASSERT_TRUE(putValue(bytes, array.get()));
    std::string_view in = bytes;
    vyl::Ref<VylArrayRef> back(static_cast<VylArrayRef>(takeValue(in)));
    ASSERT_TRUE(back);
    EXPECT_TRUE(in.empty());
    ASSERT_EQ(VylArrayGetCount(back.get()), 6);
    int64_t i64 = 0;
    double d = 0;
    EXPECT_TRUE(VylNumberGetValue(static_cast<VylNumberRef>(VylArrayGetValueAtIndex(back.get(), 0)), kVylNumberSInt64Type, &i64));
    EXPECT_EQ(i64, big);
    EXPECT_TRUE(VylNumberIsFloatType(static_cast<VylNumberRef>(VylArrayGetValueAtIndex(back.get(), 1))));
    VylNumberGetValue(static_cast<VylNumberRef>(VylArrayGetValueAtIndex(back.get(), 1)), kVylNumberDoubleType, &d);
    EXPECT_EQ(d, 0.5);
    auto backData = static_cast<VylDataRef>(VylArrayGetValueAtIndex(back.get(), 2));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(VylDataGetBytePtr(backData)), 4), std::string("\0\1\2\xff", 4));
    EXPECT_STREQ(VylStringGetUTF8Bytes(static_cast<VylStringRef>(VylArrayGetValueAtIndex(back.get(), 3)), nullptr),
                 "guest_nice \xc3\xa9");
    EXPECT_EQ(VylArrayGetValueAtIndex(back.get(), 4), kVylBooleanTrue);
    auto backInfo = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(back.get(), 5));
    VylNumberGetValue(static_cast<VylNumberRef>(VylDictionaryGetValue(backInfo, VYLSTR(kQelLegendChannelUnitKey))),
                      kVylNumberSInt64Type, &i64);
    EXPECT_EQ(i64, 0x0102);
    // Every cut of the bytes and an unknown tag give nothing (and leave nothing behind).
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        std::string_view part(bytes.data(), cut);
        EXPECT_EQ(takeValue(part), nullptr) << cut;
    }
    std::string_view unknown("\x09", 1);
    EXPECT_EQ(takeValue(unknown), nullptr);
}

TEST(StoreFrames, ARestingFrameIsABitAnElementAndComesBackExactly) {
    auto channels = someChannels(6);
    FrameCodec writer, reader;
    writer.reset(channels.size());
    reader.reset(channels.size());
    std::vector<std::string> elements = elementsAt(channels, 5);
    elements[3].clear();  // absent from this sample
    std::string first, again;
    writer.encode(first, {10, 20}, elements);
    writer.encode(again, {11, 21}, elements);
    // Against the last frame nothing changed: two time deltas, a byte saying the counts are as
    // before, and a bitmap of the elements with no bit set.
    size_t elementCount = 0;
    for (const std::string &e : elements) elementCount += e.size() / 64;
    EXPECT_EQ(again.size(), 2 + 1 + (elementCount + 7) / 8);
    EXPECT_EQ(again.substr(2), std::string(1 + (elementCount + 7) / 8, '\0'));
    FrameTimes t;
    std::vector<std::string> back;
    ASSERT_TRUE(reader.decode(first, t, back));
    EXPECT_EQ(back, elements);
    ASSERT_TRUE(reader.decode(again, t, back));
    EXPECT_EQ(back, elements);
    EXPECT_EQ(t.wallNanos, 11);
    EXPECT_EQ(t.monotonicNanos, 21);
}

constexpr int64_t Second = 1000000000, Start = 1798761600LL * Second;  // (as the fixture's)

// Words of every pattern a channel shows, channels that come and go and change their element
// count, a family whose first channel is partly the sum of the others, times that jitter: every
// frame comes back exactly in both frame versions a writer makes, with each prediction of
// version 3 on or off.
TEST(StoreFrames, EveryPatternOfWordsComesBackExactlyInVersions2And3) {
    constexpr uint64_t Frames = 60;
    uint64_t noise = 0x9E3779B97F4A7C15ull;
    std::vector<std::vector<std::string>> frames;
    std::vector<FrameTimes> times;
    for (uint64_t n = 0; n < Frames; ++n) {
        noise = noise * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t stopping = n < 10 ? 5 * n : n < 20 ? 50 : 50 + 7 * (n - 20);
        const uint64_t words[8] = {1000 * n,                          // a counter at a steady rate
                                   42,                                // a level at rest
                                   stopping,                          // a counter that stops and goes on
                                   noise >> 20,                       // a level that jumps
                                   ~uint64_t(0) - 3 + 2 * n,          // a counter that wraps
                                   n % 2 ? uint64_t(INT64_MIN) : uint64_t(INT64_MAX),
                                   n % 5 == 0 ? n : 0,                // now and then
                                   n * n};                            // a counter that speeds up
        std::vector<std::string> elements(7);
        elements[0].assign(reinterpret_cast<const char *>(words), 64);
        elements[0].append(reinterpret_cast<const char *>(words), 64);
        elements[1] = std::string(64 * (n % 4), char(n / 3));        // counts 0..3 (0: absent)
        if (n % 3 != 0) elements[2].assign(reinterpret_cast<const char *>(words), 64);  // absent every third
        elements[3] = "not whole";                                   // not an element: absent
        // A family: channel 4 is the sum of 5 and 6 in words 0-3, not in the others.
        uint64_t a[8], b[8], total[8];
        for (uint64_t w = 0; w < 8; ++w) {
            a[w] = words[w] * (w + 3) + (noise >> (w + 30));
            b[w] = words[(w + 3) % 8] ^ (noise >> 40);
            total[w] = w < 4 ? a[w] + b[w] : words[w] + 5;
        }
        elements[4].assign(reinterpret_cast<const char *>(total), 64);
        elements[5].assign(reinterpret_cast<const char *>(a), 64);
        elements[6].assign(reinterpret_cast<const char *>(b), 64);
        if (n == 30) elements[6].clear();  // (a member away: no sum that frame)
        frames.push_back(std::move(elements));
        times.push_back({Start + int64_t(n) * Second + int64_t(noise % 3000) - 1500, int64_t(n) * Second + int64_t(noise % 7)});
    }
    const std::vector<uint32_t> families{0, 1, 2, 3, 4, 4, 4};
    size_t total[2] = {0, 0};
    for (auto [version, family, ratios] : {std::tuple{2u, false, false}, {3u, false, false}, {3u, true, false}, {3u, true, true}}) {
        FrameCodec writer, reader;
        writer.reset(7, family ? families : std::vector<uint32_t>(), ratios);
        reader.reset(7, family ? families : std::vector<uint32_t>(), ratios);
        for (uint64_t n = 0; n < Frames; ++n) {
            std::string bytes;
            writer.encode(bytes, times[n], frames[n], version);
            if (version == 3 && !ratios) total[family] += bytes.size();
            FrameTimes t;
            std::vector<std::string> back;
            ASSERT_TRUE(reader.decode(bytes, t, back, version)) << version << " " << n;
            std::vector<std::string> expected = frames[n];
            expected[3].clear();
            EXPECT_EQ(back, expected) << version << " " << n;
            EXPECT_EQ(t.wallNanos, times[n].wallNanos);
            EXPECT_EQ(t.monotonicNanos, times[n].monotonicNanos);
        }
    }
    // The sum takes the family's first channel's words 0-3 out of the frames.
    EXPECT_LT(total[1] + 30 * 4, total[0]);
}

// Version 3 predicts a counter at a steady rate: once learned, its frames cost what a frame at
// rest costs (two bytes of times, the counts byte, a bitmap of no bits), where version 2 writes
// every change.
TEST(StoreFrames, ACounterAtASteadyRateCostsNothingOnceLearned) {
    std::vector<std::string> written[2];
    for (uint32_t version : {2u, 3u}) {
        FrameCodec writer;
        writer.reset(2);
        for (uint64_t n = 0; n < 8; ++n) {
            uint64_t words[8];
            for (uint64_t w = 0; w < 8; ++w) words[w] = (w + 1) * 1000003 * n + w;
            std::vector<std::string> elements(2, std::string(reinterpret_cast<const char *>(words), 64));
            std::string bytes;
            writer.encode(bytes, {Start + int64_t(n) * Second, int64_t(n) * Second}, elements, version);
            written[version - 2].push_back(bytes);
        }
    }
    // Version 2: the steps of the times, the counts byte, both elements in the bitmap, every word
    // changed in each, then each word's change for both elements.
    std::string changing;
    putVarint(changing, zigzag(Second));
    putVarint(changing, zigzag(Second));
    changing += std::string("\0\x03\xff\xff", 4);
    for (uint64_t w = 0; w < 8; ++w)
        for (int e = 0; e < 2; ++e) putVarint(changing, zigzag(int64_t((w + 1) * 1000003)));
    for (uint64_t n = 1; n < 8; ++n) EXPECT_EQ(written[0][n], changing) << n;
    // Version 3, from the fourth frame: no change of the times' step, the counts byte, no bits.
    for (uint64_t n = 3; n < 8; ++n) EXPECT_EQ(written[1][n], std::string(4, '\0')) << n;
    EXPECT_GT(written[1][2].size(), 4u);  // (the step is learned from the third frame)
}

TEST_F(StoreTest, ARecordingReadsBackWholeAcrossSegmentsAndFromATime) {
    auto channels = someChannels(9);
    const uint64_t frames = FramesPerSegment + 150;  // two segments
    record(channels, frames);
    Read all = readBack();
    EXPECT_EQ(all.problems, std::vector<std::string>{});
    ASSERT_EQ(all.elements.size(), frames);
    for (uint64_t n = 0; n < frames; n += 97) {
        EXPECT_EQ(all.elements[n], elementsAt(channels, n)) << n;
        EXPECT_EQ(all.times[n].wallNanos, Start + int64_t(n) * Second);
        EXPECT_EQ(all.times[n].monotonicNanos, int64_t(n) * Second);
    }
    // From a time in the second segment: exactly the frames from then on.
    const int64_t from = Start + int64_t(FramesPerSegment + 20) * Second;
    Read later = readBack(from);
    ASSERT_EQ(later.elements.size(), frames - FramesPerSegment - 20);
    EXPECT_EQ(later.times.front().wallNanos, from);
    EXPECT_EQ(later.elements.front(), elementsAt(channels, FramesPerSegment + 20));
}

TEST_F(StoreTest, AChannelSetChangeIsRecordedAndReadBackWithItsFrames) {
    auto before = someChannels(4);
    auto after = someChannels(6);  // two more channels of the same driver
    std::string problem;
    {
        auto writer = Writer::open({dir_.string()}, problem);
        ASSERT_TRUE(writer) << problem;
        for (uint64_t n = 0; n < 10; ++n) {
            const auto &set = n < 5 ? before : after;
            vyl::Ref<VylMutableDictionaryRef> sample(sampleOf(set, elementsAt(set, n)));
            ASSERT_TRUE(writer->append(sample.get(), n == 5, {Start + int64_t(n) * Second, int64_t(n) * Second}, problem));
        }
    }
    Reader reader(dir_.string());
    Frame frame;
    std::vector<size_t> sizes;
    std::vector<uint64_t> serials;
    while (reader.next(frame)) {
        sizes.push_back(frame.channels->size());
        serials.push_back(frame.setSerial);
        if (sizes.size() == 10) {
            EXPECT_EQ(channelName(frame.channels->at(5)), "ch5");
            EXPECT_EQ(*frame.elements, elementsAt(after, 9));
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 4, 4, 4, 6, 6, 6, 6, 6}));
    EXPECT_EQ(serials.front() + 1, serials.back());
}

// Every cut and every flipped byte: the frames before the damage come back exactly, and one
// message names the file and the offset.
// A set change in the middle of a segment that drops a channel, adds one and turns the order
// around: what was learned of the channels that stay goes on, and every frame reads back exactly.
TEST_F(StoreTest, ChannelsThatStayThroughASetChangeReadBackExactly) {
    auto before = someChannels(6);
    std::vector<RecordedChannel> after;
    {
        auto all = someChannels(7);
        for (int i : {6, 5, 4, 3, 1, 0}) after.push_back(std::move(all[size_t(i)]));  // (2 left)
    }
    std::string problem;
    {
        auto writer = Writer::open({dir_.string()}, problem);
        ASSERT_TRUE(writer) << problem;
        for (uint64_t n = 0; n < 40; ++n) {
            const auto &set = n < 20 ? before : after;
            vyl::Ref<VylMutableDictionaryRef> sample(sampleOf(set, elementsAt(set, n)));
            ASSERT_TRUE(writer->append(sample.get(), n == 20, {Start + int64_t(n) * Second, int64_t(n) * Second}, problem));
        }
    }
    const Read read = readBack();
    EXPECT_EQ(read.problems, std::vector<std::string>{});
    ASSERT_EQ(read.elements.size(), 40u);
    for (uint64_t n = 0; n < 40; ++n) {
        EXPECT_EQ(read.elements[n], elementsAt(n < 20 ? before : after, n)) << n;
        EXPECT_EQ(read.times[n].wallNanos, Start + int64_t(n) * Second) << n;
    }
}

TEST_F(StoreTest, ADamagedFileIsReadUpToTheDamageWithOneMessage) {
    auto channels = someChannels(5);
    const std::string file = record(channels, 40);
    std::ifstream in(file, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Read good = readBack();
    ASSERT_EQ(good.elements.size(), 40u);
    // Where records begin: a cut there looks like the end of a recording.
    std::set<size_t> boundaries;
    for (size_t at = HeaderSize; at + RecordHeaderSize <= whole.size(); at += RecordHeaderSize + getFixed32(whole.data() + at))
        boundaries.insert(at);
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        const bool flip = round % 2 == 1;
        const size_t at = std::uniform_int_distribution<size_t>(0, whole.size() - 1)(random);
        std::string damaged = flip ? whole : whole.substr(0, at);
        if (flip) damaged[at] = char(damaged[at] ^ (1 << (round % 8)));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
        const Read read = readBack();
        ASSERT_LE(read.elements.size(), good.elements.size()) << at;
        for (size_t i = 0; i < read.elements.size(); ++i) ASSERT_EQ(read.elements[i], good.elements[i]) << at;
        if (!flip && boundaries.count(at) && read.problems.empty()) continue;  // cut between two records
        ASSERT_EQ(read.problems.size(), 1u) << at << (flip ? " flipped" : " cut");
        EXPECT_EQ(read.problems[0].rfind(file + ": damaged at offset ", 0), 0u) << read.problems[0];
    }
}

// Runs begun in one second get files with suffixes; they read back in the order they began.
TEST_F(StoreTest, RunsBegunInOneSecondReadBackInTheOrderTheyBegan) {
    auto channels = someChannels(3);
    std::vector<int64_t> walls;
    for (int run = 0; run < 12; ++run) {
        std::string problem;
        auto writer = Writer::open({dir_.string()}, problem);
        ASSERT_TRUE(writer) << problem;
        const int64_t wall = Start + run * 1000;  // all in the same second
        vyl::Ref<VylMutableDictionaryRef> sample(sampleOf(channels, elementsAt(channels, uint64_t(run))));
        ASSERT_TRUE(writer->append(sample.get(), true, {wall, 0}, problem)) << problem;
        walls.push_back(wall);
    }
    std::vector<std::string> names;
    for (const std::string &f : recordingFiles(dir_.string())) names.push_back(fs::path(f).filename().string());
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[0], "20270101T000000Z.kvh");
    EXPECT_EQ(names[1], "20270101T000000Z.1.kvh");
    EXPECT_EQ(names[2], "20270101T000000Z.2.kvh");
    EXPECT_EQ(names[11], "20270101T000000Z.11.kvh");
    const Read read = readBack();
    std::vector<int64_t> got;
    for (const FrameTimes &t : read.times) got.push_back(t.wallNanos);
    EXPECT_EQ(got, walls);
}

TEST_F(StoreTest, ASecondRecorderOnTheDirectoryIsRefused) {
    std::string problem;
    auto first = Writer::open({dir_.string()}, problem);
    ASSERT_TRUE(first) << problem;
    auto second = Writer::open({dir_.string()}, problem);
    EXPECT_FALSE(second);
    EXPECT_EQ(problem, dir_.string() + " is being recorded by another recorder (process " + std::to_string(::getpid()) + ")");
    first.reset();
    EXPECT_TRUE(Writer::open({dir_.string()}, problem)) << problem;
}

// A file size limit stands for a full disk: the write fails, the recording says so, and the file
// ends at the last whole record.
TEST_F(StoreTest, AWriteThatFailsLeavesAFileThatReadsClean) {
    auto channels = someChannels(40);
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {6000, 6000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string problem;
        auto writer = Writer::open({dir_.string()}, problem);
        if (!writer) ::_exit(2);
        for (uint64_t n = 0; n < 10000; ++n) {
            vyl::Ref<VylMutableDictionaryRef> sample(sampleOf(channels, elementsAt(channels, n)));
            if (!writer->append(sample.get(), n == 0, {Start + int64_t(n) * Second, int64_t(n) * Second}, problem))
                ::_exit(problem.find("cannot write " + writer->currentFile() + ": File too large") == 0 ? 0 : 3);
        }
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const Read read = readBack();
    EXPECT_EQ(read.problems, std::vector<std::string>{});
    ASSERT_GT(read.elements.size(), 0u);
    for (size_t n = 0; n < read.elements.size(); ++n) ASSERT_EQ(read.elements[n], elementsAt(channels, n)) << n;
}

TEST_F(StoreTest, FilesOfALaterVersionAndStrangersAreNamedAndLeftOut) {
    auto channels = someChannels(3);
    const std::string file = record(channels, 3);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "00000000T000000Z.kvh") << "not a recording";
    std::ifstream in(file, std::ios::binary);
    std::string later((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    later[8] = 9;  // version 9
    const uint32_t crc = crc32c(later.data(), 28);
    std::memcpy(later.data() + 28, &crc, 4);
    std::ofstream(dir_ / "99990101T000000Z.kvh", std::ios::binary) << later;
    const Read read = readBack();
    EXPECT_EQ(read.elements.size(), 3u);
    EXPECT_EQ(read.problems, (std::vector<std::string>{
                                 (dir_ / "00000000T000000Z.kvh").string() + ": damaged at offset 0 (no recording header); nothing read",
                                 (dir_ / "99990101T000000Z.kvh").string() + ": written by a later version (format 9); not read"}));
}

}  // namespace

namespace {

using namespace store_test;

// tests/store/data/v1, v2 and v3 are recordings of the first three versions (4 channels, 10
// samples), each written by the DISABLED_ test below when its format was the writer's: every
// later reader reads them.
class EarlierVersions : public StoreTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EarlierVersions, AFileOfAnEarlierVersionIsReadExactly) {
    dir_ = fs::path(KORVANE_TEST_DATA) / GetParam();
    const auto channels = someChannels(4);
    Reader reader(dir_.string());
    Frame frame;
    uint64_t n = 0;
    while (reader.next(frame)) {
        ASSERT_EQ(frame.channels->size(), 4u);
        EXPECT_EQ(channelName(frame.channels->at(3)), "ch3");
        EXPECT_EQ(*frame.elements, elementsAt(channels, n));
        EXPECT_EQ(frame.times.wallNanos, Start + int64_t(n) * Second);
        ++n;
    }
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(reader.problems(), std::vector<std::string>{});
    dir_.clear();  // (not removed)
}

INSTANTIATE_TEST_SUITE_P(Store, EarlierVersions, ::testing::Values("v1", "v2", "v3"));

TEST_F(StoreTest, DISABLED_WriteTheCurrentVersionsFixture) {
    dir_ = fs::path(KORVANE_TEST_DATA) / ("v" + std::to_string(FormatVersion));
    fs::remove_all(dir_);
    record(someChannels(4), 10);
    fs::remove(dir_ / ".lock");
    dir_.clear();
}

}  // namespace
