// korvane top --at: a recording's intervals one at a time, as the Ticks the view takes from the
// sampler, with steps back and forth. Each move hands on the intervals before the one shown
// (a sparkline's length of them), so the screen of a recorded time is the same however it was
// reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "layout.h"
#include "readings/readings.h"
#include "readings/sampler.h"
#include "store/reader.h"

namespace korvane_top {

// A recorded time as the title shows it: "2027-01-01 03:00:05 UTC" (local time and its zone),
// with `milliseconds` "2027-01-01 03:00:05.250 UTC".
std::string recordedTime(int64_t wallNanos, bool milliseconds = false);

class Player {
public:
    // Whether a recorded channel (its record) is shown; null: every one.
    using Keep = std::function<bool(VylDictionaryRef record)>;
    // Each interval a move hands on, oldest first: `fresh` on the first one when the view's
    // histories start again with it, `shown` on the last (the one now shown). The tick is valid
    // during the call only.
    using OnTick = std::function<void(const korvane::readings::Tick &tick, bool fresh, bool shown)>;

    explicit Player(std::string dir, Keep keep = nullptr, std::size_t lead = History::Length - 1);
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    // Shows the interval that ends at the first frame at or after `wallNanos` (the first
    // interval when that frame is the recording's first); false, with the reason in `problem`,
    // when the directory holds no recording or nothing was recorded from that time on (the
    // interval shown before, if any, stays).
    bool start(int64_t wallNanos, const OnTick &onTick, std::string &problem);
    // One interval forward; false at the end of the recording (nothing changes).
    bool forward(const OnTick &onTick);
    // One interval back; false at its start (nothing changes).
    bool back(const OnTick &onTick);

    // The end time of the interval shown.
    int64_t shownWall() const;
    // The reader's messages (one per damaged file) not taken before.
    std::vector<std::string> takeProblems();

private:
    struct Held;
    bool locate(int64_t wallNanos, const OnTick &onTick, std::string &problem);
    bool readNext(Held &out);
    void seek(int64_t wallNanos);
    bool window(int64_t target, std::size_t keep, std::deque<Held> &frames);
    void reposition();
    void hand(std::deque<Held> &frames, const OnTick &onTick);
    void emit(const Held &previous, const Held &current, bool fresh, bool shown, const OnTick &onTick);

    std::string dir_;
    Keep keep_;
    std::size_t lead_;
    korvane::store::Reader reader_;
    std::shared_ptr<korvane::readings::Table> table_;  // of the channel set being read
    uint64_t serial_ = 0;
    int64_t first_ = 0;               // the recording's first frame
    int64_t intervalNanos_ = 1000000000;  // the last interval's length, for how far back to seek
    std::unique_ptr<Held> previous_, current_;  // the interval shown; the reader is just past it
    uint64_t ticks_ = 0;
    std::set<std::string> told_;
    std::size_t problemsSeen_ = 0;
};

}  // namespace korvane_top
