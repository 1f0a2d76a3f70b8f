// korvane serve as a user runs it, over the host's channels: the exposition promtool accepts,
// loopback by default, a port in use, usage errors, and an orderly stop on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include "families.h"
#include "support/serve_client.h"

using namespace serve_test;

namespace {

// Starts korvane serve with these arguments and waits for its "listening" line.
uint16_t startServe(Child &child, std::vector<std::string> args) {
    // Puts the tool path and the subcommand ahead of the arguments. Any failure gives 0, which
    // cannot be the port of a listening server: when port 0 is asked for, the system picks a free
    // one.
    args.insert(args.begin(), {KORVANE_TOOL_PATH, "serve"});
    if (!child.start(std::move(args))) return 0;
    // Waits for the end of the line, so the port in front of "/metrics" has arrived in full before
    // portOf looks for it.
    if (!child.waitFor("/metrics\n", 10s)) return 0;
    return portOf(child.errText());
}

TEST(ServeCommand, TheHostsChannelsPassPromtoolInBothFormats) {
    Child serve;
    const uint16_t port = startServe(serve, {"--listen", "127.0.0.1:0"});
    ASSERT_NE(port, 0) << serve.errText();
    // rfind with position 0 matches at the start alone, so nothing may be printed ahead of this
    // line.
    EXPECT_EQ(serve.errText().rfind("korvane serve: listening on http://127.0.0.1:", 0), 0u) << serve.errText();
    Reply reply = get(port, "/metrics");
    ASSERT_EQ(reply.status, 200);
    // Texts that end in a space leave the value open. The last entry is two adjacent literals that
    // form one string, so the two reason lines must directly follow each other.
    for (const char *expected : {"# TYPE korvane_cpu_time_seconds_total counter\n",
                                 "korvane_cpu_time_seconds_total{cpu=\"0\",mode=\"user\",driver=\"KorvaneCPUTime\"} ",
                                 "# TYPE korvane_hub_update_latency_seconds histogram\n",
                                 "korvane_hub_update_latency_seconds_bucket{le=\"+Inf\",driver=\"KorvaneHubLatency\"} ",
                                 "korvane_serve_channels_exposed ",
                                 // Nothing failed for want of descriptors or memory.
                                 "korvane_serve_host_read_failures_total{reason=\"descriptors\"} 0\n"
                                 "korvane_serve_host_read_failures_total{reason=\"memory\"} 0\n"})
        EXPECT_NE(reply.body.find(expected), std::string::npos) << expected;
    // The README's table of families names every family this host gives.
    EXPECT_EQ(missingFrom(familiesOf(reply.body), readmeFamilies()), "");
    // The checks above need only the server, so they still count on a host without promtool.
    if (!executable("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    std::string output;
    EXPECT_EQ(runWithInput({"/usr/bin/promtool", "check", "metrics"}, reply.body, output), 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0);
}

TEST(ServeCommand, SigintAndSigtermStopItInOrderWithStatusZero) {
    for (int signal : {SIGINT, SIGTERM}) {
        Child serve;
        const uint16_t port = startServe(serve, {"--listen", "127.0.0.1:0", "--group", "CPU"});
        ASSERT_NE(port, 0) << serve.errText();
        EXPECT_EQ(get(port, "/metrics").status, 200);
        // The clock starts once a request has been answered, so start-up time is left out. The 5s
        // are the limit given to stop; the stricter 2s bound is the one tested.
        const auto start = Clock::now();
        EXPECT_EQ(serve.stop(signal, 5s), 0) << serve.errText();
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_NE(serve.errText().find(signal == SIGINT ? "korvane serve: interrupted, stopping\n"
                                                        : "korvane serve: terminated, stopping\n"),
                  std::string::npos)
            << serve.errText();
        EXPECT_LT(connectTo(port), 0);  // nothing listens any more
    }
}

TEST(ServeCommand, FiltersSelectTheChannelsServed) {
    Child serve;
    const uint16_t port = startServe(serve, {"--listen", "127.0.0.1:0", "--group", "Network"});
    ASSERT_NE(port, 0) << serve.errText();
    Reply reply = get(port, "/metrics");
    EXPECT_NE(reply.body.find("korvane_network_rx_bytes_total{device=\"lo\",driver=\"KorvaneNetwork\"} "), std::string::npos);
    EXPECT_EQ(reply.body.find("korvane_cpu_"), std::string::npos);
    // Another group than Processes keeps the process table off.
    EXPECT_EQ(reply.body.find("korvane_process_"), std::string::npos);
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0);
}

TEST(ServeCommand, ProcessNamesTheProcessesServedOnTheirOwn) {
    // korvane serve itself: the one process with that name it is sure to find.
    Child serve;
    // The dot in "korv.ne" matches any character, so finding "korvane" shows that the argument is
    // taken as a regular expression.
    const uint16_t port = startServe(serve, {"--listen", "127.0.0.1:0", "--process-groups", "none", "--process", "korv.ne"});
    ASSERT_NE(port, 0) << serve.errText();
    const Reply reply = get(port, "/metrics");
    // For pid 4321 this is {pid="4321",comm="korvane" without the closing brace, so more labels
    // may follow. The newline put before the family name below ties the match to the start of a
    // line.
    const std::string self = "{pid=\"" + std::to_string(serve.pid()) + "\",comm=\"korvane\"";
    for (const char *family : {"korvane_process_cpu_seconds_total", "korvane_process_resident_bytes",
                                      "korvane_process_open_fds", "korvane_process_start_time_seconds"})
        EXPECT_NE(reply.body.find("\n" + std::string(family) + self), std::string::npos) << family << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("korvane_process_group_"), std::string::npos);
    EXPECT_EQ(reply.body.find("korvane_process_cgroup_"), std::string::npos);
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0);

    const struct {
        std::vector<std::string> args;
        const char *said;
    } bad[] = {{{"--process-groups", "all"}, "--process-groups takes none, comm, cgroup or both"},
               {{"--process", "(unclosed"}, "--process takes a command name or a regular expression: (unclosed"}};
    for (const auto &b : bad) {
        Child usage;
        // The listen address is a valid one, so the argument under test is what has to end the
        // program with status 2.
        std::vector<std::string> args = {KORVANE_TOOL_PATH, "serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        ASSERT_TRUE(usage.start(args));
        EXPECT_EQ(usage.wait(5s), 2) << b.said;
        EXPECT_NE(usage.errText().find(b.said), std::string::npos) << usage.errText();
    }
}

TEST(ServeCommand, AStartThatCannotServeEndsWithStatusOneAndAMessage) {
    Child first;
    const uint16_t port = startServe(first, {"--listen", "127.0.0.1:0"});
    ASSERT_NE(port, 0) << first.errText();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Child second;
    ASSERT_TRUE(second.start({KORVANE_TOOL_PATH, "serve", "--listen", address}));
    EXPECT_EQ(second.wait(10s), 1);
    // The process can end before its last output has been read, so the line gets up to a second to
    // arrive. The comparison below takes the whole text, with nothing before or after the message.
    second.waitFor("\n", 1s);
    EXPECT_EQ(second.errText(),
              "korvane serve: " + address + " is already in use by another program (choose another with --listen)\n");
    EXPECT_EQ(first.stop(SIGTERM, 5s), 0);

    // A well-formed filter that selects no channel ends with status 1, like a port in use. Status
    // 2 is for arguments that cannot be accepted as written.
    Child empty;
    ASSERT_TRUE(empty.start({KORVANE_TOOL_PATH, "serve", "--listen", "127.0.0.1:0", "--group", "NoSuchGroup"}));
    EXPECT_EQ(empty.wait(10s), 1);
    EXPECT_EQ(empty.errText().rfind("korvane serve: ", 0), 0u) << empty.errText();
}

TEST(ServeCommand, ListenIsLoopbackUnlessGivenAndBadAddressesAreUsageErrors) {
    // Without --listen: 127.0.0.1:9464, or the message that it is taken; never another address.
    Child serve;
    ASSERT_TRUE(serve.start({KORVANE_TOOL_PATH, "serve"}));
    serve.waitFor("\n", 10s);
    const std::string said = serve.errText();
    // The port is fixed here, so another program on the host may hold it, and both outcomes pass.
    // Comparing the whole text makes a server on some other address fail.
    const bool listening = said == "korvane serve: listening on http://127.0.0.1:9464/metrics\n";
    EXPECT_TRUE(listening || said.find("127.0.0.1:9464 is already in use") != std::string::npos) << said;
    if (listening) EXPECT_EQ(serve.stop(SIGTERM, 5s), 0);
    else EXPECT_EQ(serve.wait(5s), 1);

    // In order: no host, an empty host, a port above 65535, an unclosed bracket, and a port that
    // is not a number.
    for (const char *bad : {"9464", ":9464", "127.0.0.1:99999", "[::1", "host:port"}) {
        Child usage;
        ASSERT_TRUE(usage.start({KORVANE_TOOL_PATH, "serve", "--listen", bad}));
        EXPECT_EQ(usage.wait(5s), 2) << bad;
        EXPECT_NE(usage.errText().find("--listen"), std::string::npos) << usage.errText();
    }
}

}  // namespace
