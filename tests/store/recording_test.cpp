// A recording's tiers: the samples at the ends of coarser steps, files kept for their tier's
// span and within the size cap, and the tier a span at a step is read from.
#include <fcntl.h>
#include <sys/stat.h>

#include "store/recording.h"
#include "store_fixture.h"

namespace {

using namespace store_test;

constexpr int64_t Day = 86400LL * 1000000000;

class RecordingTest : public StoreTest {
protected:
    // `frames` samples at 1 s from `start` by a new recording (a new file in every tier).
    void recordRun(int64_t start, int frames, RecordingOptions options = {}) {
        options.dir = dir_.string();
        std::string problem;
        auto recording = Recording::open(options, problem);
        ASSERT_TRUE(recording) << problem;
        const auto channels = someChannels(3);
        for (int n = 0; n < frames; ++n) {
            vyl::Ref<VylMutableDictionaryRef> sample(sampleOf(channels, elementsAt(channels, uint64_t(n))));
            ASSERT_TRUE(recording->append(sample.get(), n == 0, {start + n * Second, n * Second}, problem)) << problem;
        }
        // The files were last written at the run's last sample, as if it had run then.
        const int64_t last = start + (frames - 1) * Second;
        const struct timespec times[2] = {{last / Second, 0}, {last / Second, 0}};
        for (const RecordedFile &f : recordedFiles(dir_.string()))
            if (f.startNanos == start / Second * Second) ::utimensat(AT_FDCWD, f.path.c_str(), times, 0);
    }
    std::vector<int64_t> wallTimes(const std::string &dir) {
        std::vector<int64_t> times;
        Reader reader(dir);
        Frame frame;
        while (reader.next(frame)) times.push_back((frame.times.wallNanos - Start) / Second);
        return times;
    }
    std::vector<std::string> names(int tier) {
        std::vector<std::string> out;
        for (const RecordedFile &f : recordedFiles(dir_.string()))
            if (f.tier == tier) out.push_back(f.path.substr(f.path.rfind('/') + 1));
        return out;
    }
};

TEST_F(RecordingTest, EachTierHoldsTheSampleThatBeginsEachOfItsSteps) {
    RecordingOptions options;
    options.minuteNanos = 5 * Second;
    options.hourNanos = 20 * Second;
    recordRun(Start + 3 * Second, 40, options);  // seconds 3 to 42
    EXPECT_EQ(wallTimes(dir_.string()).size(), 40u);
    EXPECT_EQ(wallTimes((dir_ / "1m").string()), (std::vector<int64_t>{3, 5, 10, 15, 20, 25, 30, 35, 40}));
    EXPECT_EQ(wallTimes((dir_ / "1h").string()), (std::vector<int64_t>{3, 20, 40}));
    // A counter's change over a tier's step is the change between its samples.
    Reader reader((dir_ / "1m").string());
    Frame frame;
    ASSERT_TRUE(reader.next(frame) && reader.next(frame));
    EXPECT_EQ(*frame.elements, elementsAt(someChannels(3), 2));  // second 5 is the run's third sample
}

TEST_F(RecordingTest, FilesGoWhenTheirTierNoLongerKeepsThemOrTheRecordingRetainsThem) {
    const int64_t now = Start + 100 * Day;
    recordRun(now - 40 * Day, 3);
    recordRun(now - 2 * Day, 3);
    recordRun(now - 60 * Second, 3);
    // The last run's recording already let the samples of the first two go (older than a day),
    // and the minutes of the first (older than 30 days).
    EXPECT_EQ(names(0), std::vector<std::string>{"20270410T235900Z.kvh"});
    EXPECT_EQ(names(1), (std::vector<std::string>{"20270409T000000Z.kvh", "20270410T235900Z.kvh"}));
    EXPECT_EQ(names(2).size(), 3u);
    RecordingOptions options;
    options.dir = dir_.string();
    options.retainNanos = 10 * Day;
    std::string problem;
    auto recording = Recording::open(options, problem);
    ASSERT_TRUE(recording) << problem;
    // The samples: a day, so only the last run's file. One-minute steps: 30 days, capped at 10 by
    // the retention. One-hour steps: the same cap.
    recording->prune(now);
    EXPECT_EQ(names(0), std::vector<std::string>{"20270410T235900Z.kvh"});
    EXPECT_EQ(names(1), (std::vector<std::string>{"20270409T000000Z.kvh", "20270410T235900Z.kvh"}));
    EXPECT_EQ(names(2), (std::vector<std::string>{"20270409T000000Z.kvh", "20270410T235900Z.kvh"}));
}

TEST_F(RecordingTest, TheSizeCapTakesTheOldestFilesFirstButNeverOneBeingWritten) {
    for (int run = 0; run < 4; ++run) recordRun(Start + run * 3600 * Second, 5);
    uint64_t total = 0;
    for (const RecordedFile &f : recordedFiles(dir_.string())) total += f.bytes;
    RecordingOptions options;
    options.dir = dir_.string();
    options.maxBytes = total / 2;
    std::string problem;
    auto recording = Recording::open(options, problem);
    ASSERT_TRUE(recording);
    recording->prune(Start + 4 * 3600 * Second);
    uint64_t left = 0;
    int64_t oldest = INT64_MAX;
    for (const RecordedFile &f : recordedFiles(dir_.string())) {
        left += f.bytes;
        oldest = std::min(oldest, f.startNanos);
    }
    EXPECT_LE(left, total / 2);
    EXPECT_GT(oldest, Start);  // the first run went first
    EXPECT_EQ(names(0).back(), "20270101T030000Z.kvh");
}

TEST_F(RecordingTest, ASpanIsReadFromTheCoarsestTierThatHoldsItAtItsStep) {
    // Samples only from the last day; the tiers from 25 days back.
    const int64_t now = Start + 100 * Day;
    recordRun(now - 25 * Day, 3);
    recordRun(now - 60 * Second, 3);
    std::string problem;
    RecordingOptions options;
    options.dir = dir_.string();
    Recording::open(options, problem)->prune(now);
    const std::string d = dir_.string();
    const int64_t minute = 60 * Second, hour = 3600 * Second;
    EXPECT_EQ(tierToRead(d, 0, INT64_MIN), d);                       // every sample
    EXPECT_EQ(tierToRead(d, 0, now - 20 * Day), d);                  // a step finer than any tier's
    EXPECT_EQ(tierToRead(d, minute, now - 30 * Second), d + "/1m");  // both have it: the coarser
    EXPECT_EQ(tierToRead(d, minute, now - 20 * Day), d + "/1m");
    EXPECT_EQ(tierToRead(d, hour, now - 20 * Day), d + "/1h");
    EXPECT_EQ(tierToRead(d, hour, INT64_MIN), d + "/1h");           // reaches back furthest
}

}  // namespace
