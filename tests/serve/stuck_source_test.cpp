// korvane serve, the shipped command, with a source that does not answer: a statvfs or an open
// of one path that sleeps for a minute (tests/support/stuck_calls.c, preloaded), as a network
// mount whose server went away or a device that does not wake would. The other sources are
// served, scrapes are answered in time, and SIGTERM ends it within a second.
#include <gtest/gtest.h>

#include "support/serve_client.h"

// The sanitizers' runtime must come first in the process: a library preloaded before it
// stops the program at its start.
#include "support/sanitizers.h"

using namespace serve_test;

namespace {

const std::string Preload = std::string("LD_PRELOAD=") + KORVANE_STUCK_CALLS_PATH;

// A mount point the host's file systems driver serves (one whose label needs no escape), from
// one scrape of a plain korvane serve; "" when there is none.
std::string servedMountPoint() {
    Child serve;
    if (!serve.start({KORVANE_TOOL_PATH, "serve", "--listen", "127.0.0.1:0"}) || !serve.waitFor("/metrics\n", 10s))
        return "";
    const std::string body = get(portOf(serve.errText()), "/metrics").body;
    serve.stop(SIGTERM, 5s);
    const std::string series = "korvane_file_systems_size_bytes{mountpoint=\"";
    for (size_t at = body.find(series); at != std::string::npos; at = body.find(series, at + 1)) {
        const size_t start = at + series.size(), end = body.find('"', start);
        const std::string point = body.substr(start, end - start);
        if (point.find('\\') == std::string::npos) return point;
    }
    return "";
}

TEST(StuckSource, AStuckStatvfsCostsOnlyItsMountAndSigtermStillEndsServeWithinASecond) {
#ifdef KORVANE_SANITIZED_BUILD
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizers' runtime";
#endif
    const std::string point = servedMountPoint();
    if (point.empty()) GTEST_SKIP() << "the file systems driver serves no mount point on this host";
    Child serve;
    ASSERT_TRUE(serve.start({KORVANE_TOOL_PATH, "serve", "--listen", "127.0.0.1:0"}, "",
                            {Preload, "KORVANE_STUCK_STATVFS=" + point}));
    ASSERT_TRUE(serve.waitFor("/metrics\n", 10s)) << serve.errText();
    const uint16_t port = portOf(serve.errText());
    for (int scrape = 0; scrape < 3; ++scrape) {
        const auto start = Clock::now();
        const Reply reply = get(port, "/metrics", "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n");
        const auto took = Clock::now() - start;
        EXPECT_LT(took, 2s) << "scrape " << scrape;
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find("korvane_file_systems_files_late_mounts{driver=\"KorvaneFileSystems\"} 1\n"),
                  std::string::npos)
            << point;
        // The late mount has no values, not stale ones; the other drivers are all there.
        EXPECT_EQ(reply.body.find("{mountpoint=\"" + point + "\""), std::string::npos) << point;
        for (const char *other : {"korvane_cpu_time_seconds_total{cpu=\"0\",mode=\"user\",driver=\"KorvaneCPUTime\"} ",
                                  "korvane_network_rx_bytes_total{device=\"lo\",driver=\"KorvaneNetwork\"} ",
                                  "korvane_file_systems_open_file_handles{driver=\"KorvaneFileSystems\"} "})
            EXPECT_NE(reply.body.find(other), std::string::npos) << other;
        if (scrape == 0) std::printf("a scrape with statvfs(\"%s\") stuck took %.1f ms\n", point.c_str(),
                                     std::chrono::duration<double, std::milli>(took).count());
    }
    const auto stopping = Clock::now();
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0) << serve.errText();
    const auto took = Clock::now() - stopping;
    EXPECT_LT(took, 1s);
    std::printf("SIGTERM to exit: %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_NE(serve.errText().find("korvane serve: terminated, stopping\n"), std::string::npos) << serve.errText();
}

TEST(StuckSource, SigtermEndsServeWithinASecondWhileASourceHoldsItsFirstSampling) {
#ifdef KORVANE_SANITIZED_BUILD
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizers' runtime";
#endif
    // /proc/stat, which the CPU time driver opens at its first read, does not open for a minute.
    Child serve;
    ASSERT_TRUE(serve.start({KORVANE_TOOL_PATH, "serve", "--listen", "127.0.0.1:0"}, "",
                            {Preload, "KORVANE_STUCK_OPEN=/proc/stat"}));
    EXPECT_FALSE(serve.waitFor("/metrics\n", 1s)) << serve.errText();  // still in its first sampling
    const auto stopping = Clock::now();
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0) << serve.errText();
    const auto took = Clock::now() - stopping;
    EXPECT_LT(took, 1s);
    std::printf("SIGTERM to exit with the sampling stuck: %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_EQ(serve.errText(), "korvane serve: terminated, stopping\n"
                               "korvane serve: a source has not answered, leaving without it\n");
}

}  // namespace
