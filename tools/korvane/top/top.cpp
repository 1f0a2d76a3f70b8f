// korvane top: one view over a source of intervals, the sampler loop (live) or a recording's
// player (--at); keys and resizes redraw between intervals.
#include "top.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "keys.h"
#include "model.h"
#include "player.h"
#include "readings/sampler.h"
#include "render.h"
#include "screen.h"
#include "terminal.h"

namespace korvane_top {

namespace rd = korvane::readings;

namespace {

std::string clockText(int64_t wallNanos) {
    const time_t seconds = time_t(wallNanos / 1000000000);
    tm parts;
    localtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// The view between ticks: what is shown and how.
class View {
public:
    // Holds the terminal by reference, so the terminal must outlive the view. Of the options it
    // takes only the interval; the count and the selection stay with runOnTerminal.
    View(Terminal &terminal, const TopOptions &options) : terminal_(terminal) {
        state_.intervalNanos = options.intervalNanos;
    }

    ViewState &state() { return state_; }

    // Builds the model from the sampler's table and draws it. While paused only the clock moves
    // on, so a redraw for a key then shows the new time over the old readings.
    void tick(const rd::Tick &tick) {
        clock_ = clockText(tick.wallNanos);
        if (state_.paused) return;  // the sample keeps the next interval short; nothing changes
        model_ = builder_.build(*tick.table, tick.seconds);
        // Counts ticks drawn, not redraws for keys or resizes; runOnTerminal takes it off the
        // count for the next sampler.
        ++redraws_;
        draw();
    }

    // A recorded interval: each one goes into the histories, the shown one onto the screen.
    void feed(const rd::Tick &tick, bool fresh, bool shown) {
        if (fresh) builder_ = ModelBuilder();
        Model model = builder_.build(*tick.table, tick.seconds);
        if (!shown) return;
        model_ = std::move(model);
        clock_ = recordedTime(tick.wallNanos, tick.seconds < 1);  // a shorter interval: to the millisecond
        // The recorded interval to the millisecond ("1s", not "1000ms" for 1.000012 s).
        state_.intervalNanos = std::max<int64_t>(std::llround(tick.seconds * 1e3), 1) * 1000000;
        ++redraws_;
        draw();
    }

    // Keys and resizes; false to leave the loop (quit, or a new interval).
    bool wake() {
        bool redraw = false;
        if (terminal_.takeResize()) redraw = full_ = true;
        for (int key; (key = terminal_.nextKey()) >= 0;) {
            if (key == Terminal::ResizeKey) {
                redraw = full_ = true;
                continue;
            }
            const KeyResult result = applyKey(state_, key, keys_);
            switch (result) {
            case KeyResult::Quit:
                quit_ = true;
                return false;
            case KeyResult::IntervalChanged:
                intervalChanged_ = true;
                draw();
                return false;
            case KeyResult::Redraw:
                redraw = true;
                break;
            case KeyResult::StepBack:
            case KeyResult::StepForward:
                steps_.push_back(result == KeyResult::StepBack ? -1 : 1);
                redraw = true;
                break;
            case KeyResult::Jump:
                jumps_.push_back(std::exchange(state_.playback.jumpText, {}));
                redraw = true;
                break;
            case KeyResult::Ignored:
                break;
            }
        }
        if (redraw) draw();
        return true;
    }

    void draw() {
        const ViewScreen screen = viewScreen(model_ ? &*model_ : nullptr, state_, clock_, screenRows(),
                                             std::size_t(std::max(screenColumns(), 0)), terminal_.utf8(),
                                             terminal_.colours());
        noteScreen(state_, screen);
        drawScreen(screen.lines, terminal_.colours(), state_.help, std::exchange(full_, false), state_.playback.on);
    }

    bool quit() const { return quit_; }
    bool takeIntervalChange() { return std::exchange(intervalChanged_, false); }
    uint64_t redraws() const { return redraws_; }
    // The steps back (-1) and forward (1) asked for by keys since the last call.
    std::vector<int> takeSteps() { return std::exchange(steps_, {}); }
    // The times to go to typed since the last call.
    std::vector<std::string> takeJumps() { return std::exchange(jumps_, {}); }

private:
    Terminal &terminal_;
    ViewState state_;
    ModelBuilder builder_;
    const SpecialKeys keys_ = Terminal::specialKeys();
    std::optional<Model> model_;
    std::string clock_ = "--:--:--";
    bool quit_ = false, intervalChanged_ = false;
    bool full_ = true;  // the next draw redraws every row
    uint64_t redraws_ = 0;
    std::vector<int> steps_;
    std::vector<std::string> jumps_;
};

// The loop on a terminal already taken; the exit status and a message for after it is restored.
int runOnTerminal(Terminal &terminal, const TopOptions &options, std::string &message) {
    initPalette(terminal.colours());
    View view(terminal, options);
    view.draw();
    for (;;) {
        // An interval change starts a new sampler, while the view lives on with its model, focus
        // and clock.
        rd::SamplerOptions sampling;
        sampling.intervalNanos = view.state().intervalNanos;
        // A new sampler gets only what is left: a count of 10 after 4 redraws leaves 6. A count of
        // zero stays zero, for no limit.
        sampling.count = options.count == 0 ? 0 : options.count - view.redraws();
        sampling.select = options.select;
        sampling.wakeFd = terminal.wakeFd();
        sampling.onWake = [&view] { return view.wake(); };
        rd::Sampler sampler(std::move(sampling));
        const rd::Outcome outcome = sampler.run([&view](const rd::Tick &tick) {
            view.tick(tick);
            return true;
        });
        switch (outcome.end) {
        case rd::End::Done:
            return 0;
        case rd::End::Signal:
            // The shell's convention: SIGINT, number 2, gives 130 and SIGTERM, 15, gives 143.
            return 128 + outcome.signal;
        case rd::End::Empty:
            message = options.noChannels;
            return 1;
        case rd::End::Failed:
            message = outcome.problem;
            return 1;
        case rd::End::Stopped:
            // Two things make wake() return false; the quit flag and the interval flag tell them
            // apart.
            if (view.quit()) return 0;
            if (view.takeIntervalChange()) continue;  // sample again at the new interval
            return 0;
        }
    }
}

// The loop over a recording: keys step and play; playing, the next interval is due one recorded
// interval (divided by the speed) after the last one shown.
int runRecorded(Terminal &terminal, const TopOptions &options, std::string &message) {
    using Clock = std::chrono::steady_clock;
    initPalette(terminal.colours());
    View view(terminal, options);
    Playback &play = view.state().playback;
    play.on = true;
    Player player(options.recorded->dir, options.recorded->keep);
    const Player::OnTick feed = [&view](const rd::Tick &tick, bool fresh, bool shown) { view.feed(tick, fresh, shown); };
    std::string damage, problem;  // the reader's last message; why the player cannot start
    if (!player.start(options.recorded->atNanos, feed, problem)) {
        message = problem;
        return 1;
    }
    // After each move: the reader's new message, or that the recording ended.
    const auto noteMove = [&](bool atEnd) {
        for (std::string &p : player.takeProblems()) damage = std::move(p);
        std::string status = damage;
        if (atEnd) status = "the end of the recording (" + recordedTime(player.shownWall()) + ")" + (damage.empty() ? "" : "; " + damage);
        if (status != play.status) {
            play.status = std::move(status);
            view.draw();
        }
    };
    noteMove(false);
    rd::StopSignals &signals = rd::StopSignals::install();
    Clock::time_point shownAt = Clock::now();
    for (;;) {
        if (options.count != 0 && view.redraws() >= options.count) return 0;
        const auto due = shownAt + std::chrono::nanoseconds(view.state().intervalNanos / play.speed);
        int timeout = -1;
        if (play.playing)
            timeout = int(std::max<int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
        pollfd fds[2] = {{terminal.wakeFd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        if (signals.received() != 0) return 128 + signals.received();
        if (fds[0].revents != 0) {
            const bool wasPlaying = play.playing;
            if (!view.wake() && view.quit()) return 0;
            if (play.playing && !wasPlaying) shownAt = Clock::now();  // plays from now on
            for (int step : view.takeSteps()) {
                const bool moved = step < 0 ? player.back(feed) : player.forward(feed);
                noteMove(step > 0 && !moved);
            }
            for (const std::string &text : view.takeJumps()) {
                const auto parse = options.recorded->parseTime;
                const std::optional<int64_t> time = parse ? parse(text) : std::nullopt;
                if (!time) problem = "not a time: " + text;
                else if (player.start(*time, feed, problem)) problem.clear();
                noteMove(false);
                if (!problem.empty()) {
                    // The interval shown stays; the status says why.
                    play.status = problem;
                    view.draw();
                }
            }
            continue;
        }
        if (play.playing && Clock::now() >= due) {
            shownAt = due;
            if (!player.forward(feed)) {
                play.playing = false;  // the end: paused on the last interval
                view.draw();
            }
            noteMove(!play.playing);
        }
    }
}

}  // namespace

int runTop(const TopOptions &options) {
    std::string message;
    int status = 0;
    try {
        // Caught before the terminal is taken, so ncurses leaves SIGINT and SIGTERM to the loop.
        rd::StopSignals::install();
        if (options.recorded) {
            // Nothing to show is said before the terminal is taken.
            Player probe(options.recorded->dir, options.recorded->keep, 0);
            if (!probe.start(options.recorded->atNanos, [](const rd::Tick &, bool, bool) {}, message)) {
                std::fprintf(stderr, "korvane: %s\n", message.c_str());
                return 1;
            }
        }
        Terminal terminal;
        if (!terminal.ok()) {
            std::fprintf(stderr, "%s\n", NeedsTerminal);
            return NeedsTerminalStatus;
        }
        status = options.recorded ? runRecorded(terminal, options, message) : runOnTerminal(terminal, options, message);
    } catch (const std::bad_alloc &) {
        message = "out of memory";
        status = 1;
    } catch (const std::exception &e) {
        message = e.what();
        status = 1;
    }
    // The terminal is restored by now: the message lands on a normal screen.
    if (!message.empty()) std::fprintf(stderr, "korvane: %s\n", message.c_str());
    return status;
}

}  // namespace korvane_top
