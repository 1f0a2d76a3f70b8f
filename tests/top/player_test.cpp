// korvane top --at: the player over a recording made by korvane_at_root record (the vm2 host
// shape, whose files do not change): the interval shown after each step, the bounds, the
// intervals handed on for the histories, a cut file, and the playback keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "korvane/Korvane.h"
#include "readings/selection.h"
#include "store/reader.h"
#include "store/writer.h"
#include "top/keys.h"
#include "top/player.h"

namespace {

namespace fs = std::filesystem;
using korvane_top::Player;

// A recording of `intervals` intervals at 100 ms in a directory of its own (removed at the end).
class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korvane-player-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Records into the directory; `frames` in it then (intervals + 1 for a first run).
    void record(int intervals, size_t frames = 0) {
        const std::string command = "KORVANE_TEST_ROOT='" + std::string(KORVANE_HOSTS_DIR) + "/vm2' '" +
                                    KORVANE_AT_ROOT_PATH + "' record --dir '" + dir_.string() + "' --count " +
                                    std::to_string(intervals) + " --interval 100ms";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        korvane::store::Reader reader(dir_.string());
        for (korvane::store::Frame frame; reader.next(frame);) frames_.push_back(frame.times);
        ASSERT_EQ(frames_.size(), frames != 0 ? frames : size_t(intervals) + 1);
    }

    // What a move handed on: the end times of its intervals, which was fresh, which shown.
    struct Handed {
        std::vector<int64_t> walls;
        std::vector<bool> fresh, shown;
        std::vector<double> seconds;
        size_t channels = 0;  // of the shown interval's table
    };
    static Player::OnTick into(Handed &h) {
        h = {};
        return [&h](const korvane::readings::Tick &tick, bool fresh, bool shown) {
            h.walls.push_back(tick.wallNanos);
            h.fresh.push_back(fresh);
            h.shown.push_back(shown);
            h.seconds.push_back(tick.seconds);
            if (shown) h.channels = tick.table->size();
        };
    }
    // The frames' wall times from `first` to `last`, inclusive.
    std::vector<int64_t> walls(size_t first, size_t last) const {
        std::vector<int64_t> out;
        for (size_t i = first; i <= last; ++i) out.push_back(frames_[i].wallNanos);
        return out;
    }
    static std::vector<bool> only(size_t n, size_t at) {
        std::vector<bool> out(n, false);
        out[at] = true;
        return out;
    }

    fs::path dir_;
    std::vector<korvane::store::FrameTimes> frames_;
};

TEST_F(Recording, StepsThroughEveryIntervalAndStopsAtBothEnds) {
    ASSERT_NO_FATAL_FAILURE(record(6));
    Player player(dir_.string());
    Handed h;
    std::string problem;
    // From before the recording: its first interval, which ends at the second frame.
    ASSERT_TRUE(player.start(INT64_MIN / 2, into(h), problem)) << problem;
    EXPECT_EQ(h.walls, walls(1, 1));
    EXPECT_EQ(h.fresh, only(1, 0));
    EXPECT_EQ(player.shownWall(), frames_[1].wallNanos);
    EXPECT_FALSE(player.back(into(h)));  // at the start: nothing changes
    EXPECT_TRUE(h.walls.empty());
    EXPECT_EQ(player.shownWall(), frames_[1].wallNanos);

    for (size_t i = 2; i <= 6; ++i) {
        ASSERT_TRUE(player.forward(into(h))) << i;
        EXPECT_EQ(h.walls, walls(i, i));
        EXPECT_EQ(h.fresh, std::vector<bool>{false});  // the histories go on
        EXPECT_EQ(h.shown, std::vector<bool>{true});
        EXPECT_DOUBLE_EQ(h.seconds[0], double(frames_[i].monotonicNanos - frames_[i - 1].monotonicNanos) / 1e9);
    }
    EXPECT_FALSE(player.forward(into(h)));  // at the end
    EXPECT_EQ(player.shownWall(), frames_[6].wallNanos);

    // Back: the intervals up to the one before, the histories from the first again.
    ASSERT_TRUE(player.back(into(h)));
    EXPECT_EQ(h.walls, walls(1, 5));
    EXPECT_EQ(h.fresh, only(5, 0));
    EXPECT_EQ(h.shown, only(5, 4));
    ASSERT_TRUE(player.back(into(h)));
    EXPECT_EQ(h.walls, walls(1, 4));
    // And forward from there reads on after the frame shown.
    ASSERT_TRUE(player.forward(into(h)));
    EXPECT_EQ(h.walls, walls(5, 5));
    EXPECT_EQ(player.shownWall(), frames_[5].wallNanos);
}

TEST_F(Recording, StartsAtTheFirstFrameAtOrAfterTheTimeWithItsLeadOfIntervals) {
    ASSERT_NO_FATAL_FAILURE(record(6));
    struct Case {
        int64_t at;
        size_t shown;  // the frame the shown interval ends at
    } cases[] = {
        {frames_[3].wallNanos, 3},
        {frames_[3].wallNanos - 1, 3},
        {frames_[3].wallNanos + 1, 4},
        {frames_[0].wallNanos, 1},
        {frames_[6].wallNanos, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        // Two intervals of lead at most.
        Player player(dir_.string(), nullptr, 2);
        Handed h;
        std::string problem;
        ASSERT_TRUE(player.start(c.at, into(h), problem)) << problem;
        const size_t first = c.shown > 3 ? c.shown - 2 : 1;
        EXPECT_EQ(h.walls, walls(first, c.shown));
        EXPECT_EQ(h.shown.back(), true);
        EXPECT_EQ(h.fresh.front(), true);
    }
    Player player(dir_.string());
    Handed h;
    std::string problem;
    EXPECT_FALSE(player.start(frames_[6].wallNanos + 1, into(h), problem));
    EXPECT_EQ(problem, "nothing recorded in " + dir_.string() + " at or after " +
                           korvane_top::recordedTime(frames_[6].wallNanos + 1));
    EXPECT_TRUE(h.walls.empty());
}

TEST_F(Recording, ASecondRunIsPlayedOnWithoutAnIntervalAcrossTheRestart) {
    // Two runs of the recorder: frames 0 to 3, then 4 to 7 on a monotonic clock begun again.
    ASSERT_NO_FATAL_FAILURE(record(3));
    frames_.clear();
    ASSERT_NO_FATAL_FAILURE(record(3, 8));
    ASSERT_LE(frames_[4].monotonicNanos, frames_[3].monotonicNanos);
    Player player(dir_.string());
    Handed h;
    std::string problem;
    ASSERT_TRUE(player.start(frames_[3].wallNanos, into(h), problem)) << problem;
    EXPECT_EQ(h.walls, walls(1, 3));
    ASSERT_TRUE(player.forward(into(h)));  // over the restart: the second run's first interval
    EXPECT_EQ(h.walls, walls(5, 5));
    EXPECT_EQ(h.fresh, std::vector<bool>{true});
    ASSERT_TRUE(player.back(into(h)));  // and back: the first run's last
    EXPECT_EQ(h.walls, walls(1, 3));
    ASSERT_TRUE(player.forward(into(h)));
    ASSERT_TRUE(player.forward(into(h)));
    EXPECT_EQ(h.walls, walls(6, 6));
    // The lead of the second run's intervals leaves out the one across the restart.
    ASSERT_TRUE(player.back(into(h)));
    EXPECT_EQ(h.walls, (std::vector<int64_t>{frames_[1].wallNanos, frames_[2].wallNanos, frames_[3].wallNanos,
                                              frames_[5].wallNanos}));
    // From the second run's first frame: the interval that ends at the frame after it.
    ASSERT_TRUE(player.start(frames_[4].wallNanos, into(h), problem)) << problem;
    EXPECT_EQ(h.shown.size(), h.walls.size());
    EXPECT_EQ(h.walls.back(), frames_[5].wallNanos);
}

TEST_F(Recording, KeepsTheChannelsTheFilterKeeps) {
    ASSERT_NO_FATAL_FAILURE(record(2));
    Handed all, memory;
    std::string problem;
    Player everything(dir_.string());
    ASSERT_TRUE(everything.start(INT64_MIN / 2, into(all), problem)) << problem;
    size_t memoryChannels = 0;
    Player some(dir_.string(), [&memoryChannels](VylDictionaryRef record) {
        const bool keep = korvane::readings::textOf(KorvaneChannelGetGroup(record)) == "Memory";
        memoryChannels += keep;
        return keep;
    });
    ASSERT_TRUE(some.start(INT64_MIN / 2, into(memory), problem)) << problem;
    EXPECT_GT(memory.channels, 0u);
    EXPECT_LT(memory.channels, all.channels);
    EXPECT_EQ(memory.walls, all.walls);
}

TEST_F(Recording, NoRecordingIsSaidSo) {
    fs::create_directories(dir_);
    Player player(dir_.string());
    std::string problem;
    Handed h;
    EXPECT_FALSE(player.start(0, into(h), problem));
    EXPECT_EQ(problem, "no recording in " + dir_.string());
    Player missing((dir_ / "none").string());
    EXPECT_FALSE(missing.start(0, into(h), problem));
    EXPECT_EQ(problem, "no recording in " + (dir_ / "none").string());
}

TEST_F(Recording, ACutFileIsPlayedUpToTheCutWithTheReadersMessageOnce) {
    ASSERT_NO_FATAL_FAILURE(record(12));
    const std::vector<std::string> files = korvane::store::recordingFiles(dir_.string());
    ASSERT_EQ(files.size(), 1u);
    // Cut into the last frames' record: what the reader reads, the player plays.
    fs::resize_file(files[0], fs::file_size(files[0]) - 5);
    korvane::store::Reader reader(dir_.string());
    std::vector<int64_t> readable;
    for (korvane::store::Frame frame; reader.next(frame);) readable.push_back(frame.times.wallNanos);
    ASSERT_EQ(reader.problems().size(), 1u);
    ASSERT_GE(readable.size(), 2u);
    ASSERT_LT(readable.size(), frames_.size());

    Player player(dir_.string());
    Handed h;
    std::string problem;
    ASSERT_TRUE(player.start(INT64_MIN / 2, into(h), problem)) << problem;
    std::vector<int64_t> played = {readable[0], player.shownWall()};
    while (player.forward(into(h))) played.push_back(player.shownWall());
    EXPECT_EQ(played, readable);
    EXPECT_EQ(player.takeProblems(), reader.problems());
    // Read again on the way back, the damage is not told again.
    ASSERT_TRUE(player.back(into(h)));
    EXPECT_TRUE(player.forward(into(h)));
    EXPECT_FALSE(player.forward(into(h)));
    EXPECT_TRUE(player.takeProblems().empty());
}

// The playback keys: the steps, play and pause, the speeds, a time to go to; the live view
// ignores the steps.
TEST(PlaybackKeys, StepPlayAndSpeed) {
    using korvane_top::KeyResult;
    korvane_top::SpecialKeys keys;
    keys.left = 1001;
    keys.right = 1002;
    korvane_top::ViewState live;
    EXPECT_EQ(korvane_top::applyKey(live, '[', keys), KeyResult::Ignored);
    EXPECT_EQ(korvane_top::applyKey(live, keys.right, keys), KeyResult::Ignored);

    korvane_top::ViewState view;
    view.playback.on = true;
    const struct {
        int key;
        KeyResult result;
        bool playing;
        int speed;
    } steps[] = {
        {' ', KeyResult::Redraw, true, 1},  {'+', KeyResult::Redraw, true, 2},
        {'=', KeyResult::Redraw, true, 4},  {'[', KeyResult::StepBack, false, 4},  // a step pauses
        {'p', KeyResult::Redraw, true, 4},  {keys.right, KeyResult::StepForward, false, 4},
        {keys.left, KeyResult::StepBack, false, 4}, {']', KeyResult::StepForward, false, 4},
        {'-', KeyResult::Redraw, false, 2}, {'_', KeyResult::Redraw, false, 1},
        {'-', KeyResult::Ignored, false, 1}, {'P', KeyResult::Redraw, true, 1},
        {'q', KeyResult::Quit, true, 1},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ(korvane_top::applyKey(view, s.key, keys), s.result);
        EXPECT_EQ(view.playback.playing, s.playing);
        EXPECT_EQ(view.playback.speed, s.speed);
        EXPECT_FALSE(view.paused);
        EXPECT_EQ(view.intervalNanos, 1000000000);  // + and - leave the interval alone
    }
    // g: a time to go to, typed; Enter goes (and pauses), Escape cancels; other keys are text.
    view.playback.playing = true;
    const struct {
        int key;
        KeyResult result;
        bool jumping;
        const char *text;
    } typed[] = {
        {'g', KeyResult::Redraw, true, ""},      {'q', KeyResult::Redraw, true, "q"},
        {127, KeyResult::Redraw, true, ""},      {'@', KeyResult::Redraw, true, "@"},
        {'5', KeyResult::Redraw, true, "@5"},    {'\n', KeyResult::Jump, false, "@5"},
        {'g', KeyResult::Redraw, true, ""},      {'1', KeyResult::Redraw, true, "1"},
        {27, KeyResult::Redraw, false, ""},      {'g', KeyResult::Redraw, true, ""},
        {'\r', KeyResult::Redraw, false, ""},  // nothing typed: nowhere to go
    };
    for (const auto &t : typed) {
        SCOPED_TRACE(t.key);
        EXPECT_EQ(korvane_top::applyKey(view, t.key, keys), t.result);
        EXPECT_EQ(view.playback.jumping, t.jumping);
        EXPECT_EQ(view.playback.jumpText, t.text);
    }
    EXPECT_FALSE(view.playback.playing);
    for (int i = 0; i < 10; ++i) korvane_top::applyKey(view, '+', keys);
    EXPECT_EQ(view.playback.speed, 64);
    EXPECT_EQ(korvane_top::applyKey(view, '+', keys), KeyResult::Ignored);
}

}  // namespace
