// korvane top: one sampler loop feeds the panels; keys and resizes redraw between intervals.
#include "top.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "keys.h"
#include "model.h"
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
    View(Terminal &terminal, const TopOptions &options) : terminal_(terminal) {
        state_.intervalNanos = options.intervalNanos;
    }

    ViewState &state() { return state_; }

    void tick(const rd::Tick &tick) {
        clock_ = clockText(tick.wallNanos);
        if (state_.paused) return;  // the sample keeps the next interval short; nothing changes
        model_ = builder_.build(*tick.table, tick.seconds);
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
            switch (applyKey(state_, key, keys_)) {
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
        drawScreen(screen.lines, terminal_.colours(), state_.help, std::exchange(full_, false));
    }

    bool quit() const { return quit_; }
    bool takeIntervalChange() { return std::exchange(intervalChanged_, false); }
    uint64_t redraws() const { return redraws_; }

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
};

// The loop on a terminal already taken; the exit status and a message for after it is restored.
int runOnTerminal(Terminal &terminal, const TopOptions &options, std::string &message) {
    initPalette(terminal.colours());
    View view(terminal, options);
    view.draw();
    for (;;) {
        rd::SamplerOptions sampling;
        sampling.intervalNanos = view.state().intervalNanos;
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
            return 128 + outcome.signal;
        case rd::End::Empty:
            message = options.noChannels;
            return 1;
        case rd::End::Failed:
            message = outcome.problem;
            return 1;
        case rd::End::Stopped:
            if (view.quit()) return 0;
            if (view.takeIntervalChange()) continue;  // sample again at the new interval
            return 0;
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
        Terminal terminal;
        if (!terminal.ok()) {
            std::fprintf(stderr, "%s\n", NeedsTerminal);
            return NeedsTerminalStatus;
        }
        status = runOnTerminal(terminal, options, message);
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
