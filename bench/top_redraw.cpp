// korvane top against korvane sample: CPU time per interval of each, both writing to a
// pseudo-terminal of 120 x 50. Each run goes twice, for a short and a long count of short
// intervals; the difference of the two runs' CPU time (user + system, from wait4) over the
// difference of their counts is the cost of one interval without the start-up.
//
// top reads the host's channels and the process table (its process panel), so its sample is
// both: `korvane sample` of every host channel plus `korvane sample --group Processes`, and, as
// a floor, the library's sample of the same channels in this process. Prints each round's
// figures, then the ratios of top to each, with their spread over the rounds.
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "korvane/Korvane.h"
#include "qel/QelHost.h"

namespace {

constexpr int Rounds = 5;
constexpr int ShortCount = 20, LongCount = 220;
const char *const Interval = "10ms";

double seconds(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// CPU seconds of one run of `korvane <command> [group] --interval 10ms --count n` on a
// pseudo-terminal.
double cpuOfRun(const char *command, const char *group, int count) {
    winsize size = {};
    size.ws_row = 50;
    size.ws_col = 120;
    int master = -1;
    const std::string counted = std::to_string(count);
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv("TERM", "xterm-256color", 1);
        setenv("LANG", "C.UTF-8", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        if (group != nullptr)
            execl(KORVANE_TOOL_PATH, KORVANE_TOOL_PATH, command, "--group", group, "--interval", Interval, "--count",
                  counted.c_str(), static_cast<char *>(nullptr));
        else
            execl(KORVANE_TOOL_PATH, KORVANE_TOOL_PATH, command, "--interval", Interval, "--count", counted.c_str(),
                  static_cast<char *>(nullptr));
        _exit(127);
    }
    char buffer[65536];
    while (read(master, buffer, sizeof buffer) > 0) {
    }
    close(master);
    int status = 0;
    rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double perInterval(const char *command, const char *group = nullptr) {
    const double a = cpuOfRun(command, group, ShortCount), b = cpuOfRun(command, group, LongCount);
    if (a < 0 || b < 0) return -1;
    return (b - a) / (LongCount - ShortCount);
}

double cpuNow() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The library's samples of every host channel and the process table, as top subscribes them.
class LibrarySample {
public:
    LibrarySample() {
        // The host drivers publish the process table only once a program asks for it.
        if (QelProviderSetHostProcessTable(1) != kQelReturnSuccess) return;
        vyl::Ref<VylMutableDictionaryRef> channels(KorvaneCopyAllChannels(0, nullptr));
        vyl::Ref<VylStringRef> group(VylStringCreateWithCString(nullptr, "Processes", kVylStringEncodingUTF8));
        vyl::Ref<VylMutableDictionaryRef> processes(KorvaneCopyChannelsInGroup(group.get(), nullptr, 0, nullptr));
        if (!channels || !processes || (KorvaneMergeChannels(channels.get(), processes.get(), nullptr) & KorvaneIterResultStop))
            return;
        VylMutableDictionaryRef out = nullptr;
        subscription_.reset(KorvaneCreateSubscription(nullptr, channels.get(), &out, 0, nullptr));
        subscribed_.reset(out);
        channels_ = KorvaneGetChannelCount(channels.get());
    }
    int32_t channels() const { return channels_; }
    // CPU seconds per sample over n samples; -1 without a subscription.
    double perSample(int n) {
        if (!subscription_) return -1;
        const double start = cpuNow();
        for (int i = 0; i < n; ++i) {
            vyl::Ref<VylMutableDictionaryRef> samples(KorvaneCreateSamples(subscription_.get(), subscribed_.get(), nullptr));
            if (!samples) return -1;
        }
        return (cpuNow() - start) / n;
    }

private:
    vyl::Ref<KorvaneSubscriptionRef> subscription_;
    vyl::Ref<VylMutableDictionaryRef> subscribed_;
    int32_t channels_ = 0;
};

void printRatios(const char *what, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s: median %.2f (min %.2f, max %.2f over %zu rounds)\n", what, ratios[ratios.size() / 2],
                ratios.front(), ratios.back(), ratios.size());
}

}  // namespace

int main() {
    LibrarySample library;
    std::vector<double> same, hostOnly, floor;
    std::printf("CPU per interval (ms), %d intervals of %s, 120x50 pseudo-terminal; %d channels with the process table\n",
                LongCount - ShortCount, Interval, library.channels());
    for (int round = 1; round <= Rounds; ++round) {
        const double host = perInterval("sample"), processes = perInterval("sample", "Processes");
        const double top = perInterval("top"), alone = library.perSample(LongCount - ShortCount);
        if (host <= 0 || processes <= 0 || top < 0 || alone <= 0) {
            std::fprintf(stderr, "bench_top_redraw: a run failed\n");
            return 1;
        }
        same.push_back(top / (host + processes));
        hostOnly.push_back(top / host);
        floor.push_back(top / alone);
        std::printf("round %d: korvane sample %.3f ms + sample --group Processes %.3f ms  korvane top %.3f ms  "
                    "ratio %.2f; library sample of the same channels %.3f ms\n",
                    round, host * 1e3, processes * 1e3, top * 1e3, top / (host + processes), alone * 1e3);
    }
    printRatios("ratio top / sample of the same channels (host + process table)", same);
    printRatios("ratio top / the library's sample of the same channels", floor);
    printRatios("ratio top / sample of the host channels alone", hostOnly);
    return 0;
}
