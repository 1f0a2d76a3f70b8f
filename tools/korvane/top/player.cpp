// korvane top --at: reading a recording back interval by interval.
#include "player.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>
#include <utility>

#include "korvane/Korvane.h"
#include "store/channels.h"

namespace korvane_top {

namespace rd = korvane::readings;
namespace st = korvane::store;

std::string recordedTime(int64_t wallNanos, bool milliseconds) {
    const time_t seconds = time_t(wallNanos / 1000000000);
    tm parts;
    localtime_r(&seconds, &parts);
    char date[32], zone[16], text[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
    std::strftime(zone, sizeof zone, "%Z", &parts);
    if (milliseconds) std::snprintf(text, sizeof text, "%s.%03d %s", date, int(wallNanos / 1000000 % 1000), zone);
    else std::snprintf(text, sizeof text, "%s %s", date, zone);
    return text;
}

// One recorded frame made a sample aggregate, with the table of its channel set.
struct Player::Held {
    st::FrameTimes times;
    vyl::Ref<VylMutableDictionaryRef> sample;
    std::shared_ptr<rd::Table> table;
};

Player::Player(std::string dir, Keep keep, std::size_t lead)
    : dir_(std::move(dir)), keep_(std::move(keep)), lead_(lead), reader_(dir_) {}

Player::~Player() = default;

int64_t Player::shownWall() const { return current_ ? current_->times.wallNanos : 0; }

std::vector<std::string> Player::takeProblems() {
    // A file read again after a seek tells its damage again: each message is handed out once.
    std::vector<std::string> out;
    const auto &problems = reader_.problems();
    for (; problemsSeen_ < problems.size(); ++problemsSeen_)
        if (told_.insert(problems[problemsSeen_]).second) out.push_back(problems[problemsSeen_]);
    return out;
}

void Player::seek(int64_t wallNanos) {
    reader_.seek(wallNanos);
    table_.reset();  // the first frame read brings its channel set again
}

bool Player::readNext(Held &out) {
    st::Frame frame;
    if (!reader_.next(frame)) return false;
    if (!table_ || frame.setSerial != serial_) {
        vyl::Ref<VylMutableDictionaryRef> channels(st::aggregateOf(*frame.channels));
        if (!channels) throw std::bad_alloc();
        if (keep_)
            KorvanePrune(channels.get(), [this](VylMutableDictionaryRef record) -> int32_t {
                return keep_(record) ? KorvaneIterResultContinue : KorvaneIterResultDrop;
            });
        table_ = std::make_shared<rd::Table>(channels.get());
        serial_ = frame.setSerial;
    }
    out.times = frame.times;
    out.table = table_;
    out.sample.reset(st::sampleOf(*frame.channels, *frame.elements));
    if (!out.sample) throw std::bad_alloc();
    return true;
}

// Two frames make an interval unless the recording restarted between them (the monotonic clock
// began again).
static bool makesInterval(const st::FrameTimes &previous, const st::FrameTimes &current) {
    return current.monotonicNanos > previous.monotonicNanos;
}

// The frames up to the first one at or after `target` (the last `keep` of them), read from a seek
// a little more than `keep` intervals before it and from further back while there are fewer and
// the recording began earlier (twice at most for the lead of a gap in the recording; until
// the frame before the target is found). False when no frame is at or after the target. The
// reader is left just past the last frame.
bool Player::window(int64_t target, std::size_t keep, std::deque<Held> &frames) {
    int64_t span = std::max<int64_t>(intervalNanos_, 1000000) * int64_t(keep + 1);
    for (int widened = 0;; ++widened) {
        frames.clear();
        const int64_t from = target > LLONG_MIN + span ? target - span : LLONG_MIN;
        seek(from);
        bool reached = false;
        for (Held held; !reached && readNext(held);) {
            reached = held.times.wallNanos >= target;
            frames.push_back(std::move(held));
            if (frames.size() > keep) frames.pop_front();
        }
        if (!reached) return false;
        if (frames.size() >= keep || from <= first_ || (frames.size() >= 2 && widened >= 2)) return true;
        span = span > LLONG_MAX / 4 ? LLONG_MAX : span * 4;
    }
}

// The reader again just past the current frame (after a look further on).
void Player::reposition() {
    seek(current_->times.wallNanos);
    Held skipped;
    readNext(skipped);
}

void Player::emit(const Held &previous, const Held &current, bool fresh, bool shown, const OnTick &onTick) {
    rd::Tick tick;
    tick.index = ++ticks_;
    tick.seconds = double(current.times.monotonicNanos - previous.times.monotonicNanos) / 1e9;
    tick.wallNanos = current.times.wallNanos;
    tick.previous = previous.sample.get();
    tick.current = current.sample.get();
    current.table->read(previous.sample.get(), current.sample.get(), tick.seconds);
    tick.table = current.table.get();
    if (shown) intervalNanos_ = current.times.monotonicNanos - previous.times.monotonicNanos;
    onTick(tick, fresh, shown);
}

// Hands on the intervals of the frames, the last one shown, and keeps its two frames.
void Player::hand(std::deque<Held> &frames, const OnTick &onTick) {
    bool fresh = true;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (!makesInterval(frames[i - 1].times, frames[i].times)) continue;
        const bool shown = i + 1 == frames.size();
        emit(frames[i - 1], frames[i], std::exchange(fresh, false), shown, onTick);
    }
    current_ = std::make_unique<Held>(std::move(frames.back()));
    frames.pop_back();
    previous_ = std::make_unique<Held>(std::move(frames.back()));
}

bool Player::start(int64_t wallNanos, const OnTick &onTick, std::string &problem) {
    // Failing, the interval shown (if any) stays, the reader just past it again.
    if (!locate(wallNanos, onTick, problem)) {
        if (current_) reposition();
        return false;
    }
    return true;
}

bool Player::locate(int64_t wallNanos, const OnTick &onTick, std::string &problem) {
    Held first;
    seek(LLONG_MIN);
    if (reader_.empty() || !readNext(first)) {
        problem = "no recording in " + dir_;
        return false;
    }
    first_ = first.times.wallNanos;
    std::deque<Held> frames;
    if (!window(std::max(wallNanos, first_), lead_ + 2, frames)) {
        problem = "nothing recorded in " + dir_ + " at or after " + recordedTime(wallNanos);
        return false;
    }
    // The interval ends at that frame; from the first frame (or one just after a restart), at
    // the next one.
    while (frames.size() < 2 || !makesInterval(frames[frames.size() - 2].times, frames.back().times)) {
        Held next;
        if (!readNext(next)) {
            problem = "no recorded interval in " + dir_ + " at or after " + recordedTime(wallNanos);
            return false;
        }
        frames.push_back(std::move(next));
        if (frames.size() > lead_ + 2) frames.pop_front();
    }
    hand(frames, onTick);
    return true;
}

bool Player::forward(const OnTick &onTick) {
    if (!current_) return false;
    Held next;
    if (!readNext(next)) return false;
    if (!makesInterval(current_->times, next.times)) {
        // A restart: its first interval ends at the frame after.
        Held after;
        if (!readNext(after)) {
            reposition();
            return false;
        }
        previous_ = std::make_unique<Held>(std::move(next));
        current_ = std::make_unique<Held>(std::move(after));
        if (!makesInterval(previous_->times, current_->times)) return false;
        emit(*previous_, *current_, true, true, onTick);
        return true;
    }
    previous_ = std::move(current_);
    current_ = std::make_unique<Held>(std::move(next));
    emit(*previous_, *current_, false, true, onTick);
    return true;
}

bool Player::back(const OnTick &onTick) {
    if (!current_ || previous_->times.wallNanos <= first_) return false;
    std::deque<Held> frames;
    const int64_t target = previous_->times.wallNanos;
    bool moved = window(target, lead_ + 2, frames);
    // Before a restart the interval before ends at the last frame of the earlier run.
    while (moved && frames.size() >= 2 && !makesInterval(frames[frames.size() - 2].times, frames.back().times))
        frames.pop_back();
    moved = moved && frames.size() >= 2 && frames.back().times.wallNanos < current_->times.wallNanos;
    if (!moved) {
        reposition();
        return false;
    }
    const bool pastLast = frames.back().times.wallNanos != target;
    hand(frames, onTick);
    if (pastLast) reposition();
    return true;
}

}  // namespace korvane_top
