// korvane serve against hostile clients and a short descriptor limit, run as a user runs it:
// slowloris and idle keep-alive floods do not lock out a fresh scraper, a small `ulimit -n`
// does not make the server spin, and its help tells the exit status it really has.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/serve_client.h"
#include "support/valgrind.h"

using namespace serve_test;

namespace {

// Starts korvane serve (the CPU group: a quick sampling) through sh, which applies `limits`
// (e.g. "ulimit -n 32") first; waits for its "listening" line.
uint16_t startServe(Child &child, const std::string &limits = "") {
    const std::string command = (limits.empty() ? "" : limits + "; ") + "exec '" KORVANE_TOOL_PATH
                                "' serve --listen 127.0.0.1:0 --group CPU";
    if (!child.start({"/bin/sh", "-c", command})) return 0;
    if (!child.waitFor("/metrics\n", 10s)) return 0;
    return portOf(child.errText());
}

// A loopback connection from the given source address (all of 127/8 is loopback), or -1.
int connectFrom(const std::string &source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection (waiting up to `limit` for it).
bool closedByServer(int fd, std::chrono::milliseconds limit) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// The CPU time (user and system) of a process so far, from /proc.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A fresh scrape from 127.0.0.1: its status, and how long it took.
std::pair<int, Clock::duration> freshScrape(uint16_t port) {
    const auto start = Clock::now();
    const int fd = connectFrom("127.0.0.1", port);
    if (fd < 0) return {0, Clock::now() - start};
    bool closed = false;
    std::string raw;
    if (sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) raw = readAll(fd, 5s, &closed);
    close(fd);
    return {parseReply(raw, closed).status, Clock::now() - start};
}

struct Flood {
    const char *name;
    int addresses;  // the flood comes from 127.0.0.2 onwards, spread over this many addresses;
                    // 0: from 127.0.0.1, the scraper's own
    bool idle;      // kept-alive connections idle after one scrape; else a request that trickles
};

TEST(ServeHostile, FloodsOfSlowAndIdleConnectionsDoNotLockOutAFreshScraper) {
    const Flood floods[] = {
        {"slowloris from one address", 1, false},
        {"slowloris from the scraper's own address", 0, false},
        {"slowloris from eight addresses", 8, false},
        {"idle keep-alive from eight addresses", 8, true},
    };
    for (const Flood &flood : floods) {
        SCOPED_TRACE(flood.name);
        Child serve;
        const uint16_t port = startServe(serve);
        ASSERT_NE(port, 0) << serve.errText();
        std::vector<int> attackers;
        for (int i = 0; i < 64; ++i) {
            const std::string from = flood.addresses == 0 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i % flood.addresses);
            const int fd = connectFrom(from, port);
            ASSERT_GE(fd, 0);
            attackers.push_back(fd);
            sendAll(fd, flood.idle ? "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" : "G");
        }
        std::this_thread::sleep_for(300ms);
        for (int round = 0; round < 3; ++round) {
            if (!flood.idle)
                for (int fd : attackers) sendAll(fd, "E");  // one more byte each
            const auto [status, took] = freshScrape(port);
            EXPECT_EQ(status, 200) << "round " << round;
            if (!korvane_test::runningOnValgrind()) {
                EXPECT_LT(took, 2s) << "round " << round;
            }
        }
        if (flood.addresses <= 1) {
            // One address holds half the table: 32 of its connections were closed at once. For
            // the scraper's own address one more goes for the first scrape to get in, and a later
            // scrape may take one more where it comes before the server has let go of the slot
            // of the scrape before it (a loaded host).
            int closed = 0;
            for (int fd : attackers) closed += closedByServer(fd, 0ms) ? 1 : 0;
            if (flood.addresses == 1) {
                EXPECT_EQ(closed, 32);
            } else {
                EXPECT_GE(closed, 33);
                EXPECT_LE(closed, 35);
            }
        }
        for (int fd : attackers) close(fd);
        EXPECT_EQ(serve.stop(SIGTERM, 5s), 0) << serve.errText();
    }
}

TEST(ServeHostile, ARequestTricklingInIsClosedAtItsDeadline) {
    Child serve;
    const uint16_t port = startServe(serve);
    ASSERT_NE(port, 0) << serve.errText();
    const int fresh = connectFrom("127.0.0.2", port);
    Connection kept(port);  // answered once, then its next request trickles
    ASSERT_EQ(kept.get("/metrics").status, 200);
    ASSERT_GE(fresh, 0);
    const auto start = Clock::now();
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    bool freshClosed = false;
    for (size_t i = 0; i < request.size() && Clock::now() - start < 8s; ++i) {
        // A byte every 400 ms keeps the idle timeout (10 s) from ever running out.
        freshClosed = !sendAll(fresh, request.substr(i, 1)) || closedByServer(fresh, 400ms);
        if (freshClosed) break;
    }
    const auto took = Clock::now() - start;
    EXPECT_TRUE(freshClosed);
    EXPECT_GE(took, 4s);  // the deadline is 5 s from the connection's opening
    if (!korvane_test::runningOnValgrind()) {
        EXPECT_LT(took, 6500ms);
    }
    close(fresh);
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0) << serve.errText();
}

TEST(ServeHostile, ASmallDescriptorLimitWithIdleConnectionsDoesNotSpin) {
    Child serve;
    const uint16_t port = startServe(serve, "ulimit -n 32");
    ASSERT_NE(port, 0) << serve.errText();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectFrom("127.0.0." + std::to_string(2 + i % 4), port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    const double before = cpuSeconds(serve.pid());
    std::this_thread::sleep_for(3s);
    const double used = cpuSeconds(serve.pid()) - before;
    EXPECT_GE(used, 0);
    EXPECT_LT(used, 0.5);  // a spinning accept loop burns the whole 3 s, or more
    for (int fd : idle) close(fd);
    // With the flood gone, scrapes are answered again.
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (status != 200 && Clock::now() < deadline) status = freshScrape(port).first;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0) << serve.errText();
}

TEST(ServeHostile, TheHelpTellsTheExitStatusServeHas) {
    std::string output;
    EXPECT_EQ(runWithInput({KORVANE_TOOL_PATH, "serve", "--help"}, "", output), 0);
    EXPECT_NE(output.find("Exit status: 0 after SIGINT or SIGTERM (an orderly stop), 1 failure, 2 usage error.\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("130"), std::string::npos) << output;
    // The other commands keep theirs.
    EXPECT_EQ(runWithInput({KORVANE_TOOL_PATH, "sample", "--help"}, "", output), 0);
    EXPECT_NE(output.find("130 after SIGINT, 143 after SIGTERM"), std::string::npos) << output;
}

}  // namespace
