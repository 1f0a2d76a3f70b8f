// korvane serve's cost per scrape of every host channel, against the library's own sample and
// against node_exporter 1.5 collecting the same kernel sources (korvane serve without its
// process table, which those collectors do not read).
//
// Three figures: the in-process cost of a sample and of a scrape (sample, readings, exposition
// text; Google Benchmark, per channel); their ratio over interleaved rounds; and the two servers
// run as processes and scraped over loopback HTTP side by side, each one's CPU time per scrape
// read from /proc (user + system of all its threads), in interleaved rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serve/exposition.h"
#include "serve/scraper.h"
#include "support/serve_client.h"
#include "support/host_rounds.h"

namespace {

using namespace bench_support;

using korvane_serve::Format;
using korvane_serve::Sampling;
using korvane_serve::Scraper;

// The library's sample of every host channel, alone.
struct LibrarySample {
    void operator()() const {
        vyl::Ref<VylMutableDictionaryRef> samples(
            KorvaneCreateSamples(host().subscription.get(), host().subscribed.get(), nullptr));
        benchmark::DoNotOptimize(samples.get());
    }
};

// One scrape as the server answers it, without the HTTP: sample, readings, exposition text.
struct ServeScrape {
    Scraper scraper{[](std::string &) { return KorvaneCopyAllChannels(0, nullptr); }};
    std::string out;
    size_t bytes = 0;
    void operator()() {
        std::shared_ptr<const Sampling> sampling = scraper.scrape();
        out.clear();
        korvane_serve::Health health = sampling->health;
        health.started = std::chrono::steady_clock::now();
        korvane_serve::writeExposition(out, sampling->plan.get(), sampling->values, health, Format::Text);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
};

void BM_LibrarySample(benchmark::State &state) {
    LibrarySample sample;
    for (auto _ : state) sample();
    perChannel(state);
}
BENCHMARK(BM_LibrarySample)->Unit(benchmark::kMicrosecond);

void BM_ServeScrape(benchmark::State &state) {
    ServeScrape scrape;
    for (auto _ : state) scrape();
    perChannel(state);
    state.counters["bytes"] = double(scrape.bytes);
}
BENCHMARK(BM_ServeScrape)->Unit(benchmark::kMicrosecond);

// The exposition text alone, from one sampling.
void BM_ExpositionText(benchmark::State &state) {
    ServeScrape scrape;
    std::shared_ptr<const Sampling> sampling = scrape.scraper.scrape();
    std::string out;
    for (auto _ : state) {
        out.clear();
        korvane_serve::writeExposition(out, sampling->plan.get(), sampling->values, sampling->health, Format::Text);
        benchmark::DoNotOptimize(out.data());
    }
    perChannel(state);
}
BENCHMARK(BM_ExpositionText)->Unit(benchmark::kMicrosecond);

void inProcessRounds() {
    LibrarySample sample;
    ServeScrape scrape;
    const Rounds r = interleaved(sample, scrape, 9, 300);
    std::printf("\n%d channels, %zu bytes of exposition; CPU time in process:\n", host().count, scrape.bytes);
    printSpread("  library sample", r.baseline, " ms", 1e3);
    printSpread("  scrape: sample + readings + exposition", r.contender, " ms", 1e3);
    printSpread("  ratio scrape / sample", r.ratios, "x", 1);
}

// User + system CPU seconds of a process and all its threads so far.
double processCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The server's CPU seconds per scrape over n scrapes on one kept-alive connection, as
// Prometheus scrapes (without compression); -1 when a scrape fails.
double serverCpuPerScrape(pid_t pid, uint16_t port, int n, size_t &bytes) {
    serve_test::Connection connection(port);
    const double start = processCpu(pid);
    for (int i = 0; i < n; ++i) {
        serve_test::Reply reply = connection.get("/metrics");
        if (reply.status != 200) return -1;
        bytes = reply.body.size();
    }
    return (processCpu(pid) - start) / n;
}

void processRounds() {
    using namespace std::chrono_literals;
    const char *nodeExporter = "/usr/bin/prometheus-node-exporter";
#ifndef KORVANE_TOOL_PATH
    return;
#else
    serve_test::Child serve;
    // Without the process table, which node_exporter's collectors below do not read.
    if (!serve.start({KORVANE_TOOL_PATH, "serve", "--listen", "127.0.0.1:0", "--process-groups", "none"}) ||
        !serve.waitFor("/metrics\n", 10s)) {
        std::printf("\nkorvane serve did not start; no process figures\n");
        return;
    }
    const uint16_t servePort = serve_test::portOf(serve.errText());
    if (!serve_test::executable(nodeExporter)) {
        std::printf("\n%s is not installed (Debian package prometheus-node-exporter); no comparison\n", nodeExporter);
        return;
    }
    // The collectors of the same kernel sources: /proc/stat, /proc/net/dev, /proc/diskstats,
    // /proc/meminfo, /proc/buddyinfo, /proc/pressure, /proc/loadavg, /proc/vmstat,
    // /proc/net/netstat and snmp, /proc/sys/fs/file-nr, the mounts' statfs, cpufreq and powercap;
    // no exporter metrics.
    const uint16_t nodePort = serve_test::freePort();
    serve_test::Child node;
    node.start({nodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(nodePort), "--collector.disable-defaults",
                "--collector.cpu", "--collector.stat", "--collector.netdev", "--no-collector.netdev.netlink",
                "--collector.diskstats", "--collector.meminfo", "--collector.buddyinfo", "--collector.pressure",
                "--collector.cpufreq", "--collector.rapl", "--collector.loadavg", "--collector.vmstat",
                "--collector.netstat", "--collector.filefd", "--collector.filesystem", "--web.disable-exporter-metrics"},
               "/dev/null");
    for (int i = 0; i < 100 && serve_test::get(nodePort, "/metrics").status != 200; ++i)
        std::this_thread::sleep_for(50ms);
    std::vector<double> korvane, exporter, ratios;
    size_t korvaneBytes = 0, exporterBytes = 0;
    for (int round = 0; round < 7; ++round) {
        const double k = serverCpuPerScrape(serve.pid(), servePort, 1000, korvaneBytes);
        const double e = serverCpuPerScrape(node.pid(), nodePort, 200, exporterBytes);
        if (k <= 0 || e <= 0) {
            std::printf("\na scrape failed; no process figures\n");
            return;
        }
        korvane.push_back(k);
        exporter.push_back(e);
        ratios.push_back(e / k);
    }
    std::printf("\nthe servers as processes, scraped over loopback HTTP (%zu and %zu bytes per answer):\n", korvaneBytes,
                exporterBytes);
    printSpread("  korvane serve CPU per scrape", korvane, " ms", 1e3);
    printSpread("  node_exporter CPU per scrape", exporter, " ms", 1e3);
    printSpread("  ratio node_exporter / korvane serve", ratios, "x", 1);
    serve.stop(SIGTERM, 5s);
    node.stop(SIGTERM, 5s);
#endif
}

}  // namespace

int main(int argc, char **argv) {
    return bench_support::runHostBenchmarks(argc, argv, [] {
        inProcessRounds();
        processRounds();
    });
}
