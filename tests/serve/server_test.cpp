// The HTTP server in-process over fixture drivers: formats by Accept, the index page, and the
// bad-input list: unknown paths, other methods, malformed and oversized requests, a NUL in the
// request line, slow and trickling clients, half-closed clients, a sampling failure, concurrent
// scrapes, a port in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "fixture.h"
#include "serve/serve.h"
#include "support/serve_client.h"
#include "support/valgrind.h"

using namespace serve_test;
using korvane_serve::ServeOptions;
using korvane_serve::Service;
using namespace std::string_literals;

namespace {

// Each test talks over loopback to a Service in its own process. That lets it replace the fixture
// driver's update function, or make the hub fail, under a running server, and then look at the
// answers. Most timings below are measured against the one-second timeout set here.
class ServerTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        publishEveryFormat();
        reportEveryFormat();
        ServeOptions options;
        // Port 0 lets the system pick a free port, so tests that run side by side don't collide.
        // The real one is read back from the service's address, after its last colon.
        options.listen = "127.0.0.1:0";
        // Short, so that the test of stuck clients sees them closed within seconds.
        options.http.timeoutSeconds = 1;
        std::string problem;
        service_ = std::make_unique<Service>(everyChannel());
        ASSERT_TRUE(service_->start(options, problem)) << problem;
        port_ = uint16_t(std::stoi(service_->address().substr(service_->address().rfind(':') + 1)));
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        // The service goes first, since its sampling uses the drivers that the base class set up.
        service_.reset();
        RegistryTest::TearDown();
    }
    std::unique_ptr<Service> service_;
    uint16_t port_ = 0;
};

const char *const PrometheusAccept =
    "Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n";

TEST_F(ServerTest, MetricsAnswerInTheFormatTheScraperAsksFor) {
    Reply text = get(port_, "/metrics");
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // body begins with the HELP line.
    EXPECT_EQ(text.body.rfind("# HELP korvane_cpu_time_seconds_total ", 0), 0u);
    EXPECT_NE(text.body.find("korvane_power_watts{power=\"package\",driver=\"Sim\"} 35\n"), std::string::npos);
    EXPECT_EQ(text.header("Content-Length"), std::to_string(text.body.size()));

    Reply open = get(port_, "/metrics", PrometheusAccept);
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.header("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
    // OpenMetrics names a counter's family without _total, while the text format above keeps the
    // suffix.
    EXPECT_NE(open.body.find("# TYPE korvane_cpu_time_seconds counter\n"), std::string::npos);
    // Guards the next line: with a shorter body, size() - 6 would wrap round and substr would
    // throw.
    ASSERT_GE(open.body.size(), 6u);
    EXPECT_EQ(open.body.substr(open.body.size() - 6), "# EOF\n");

    // The query string plays no part in finding the page, and HEAD gets the status without a body.
    Reply head = get(port_, "/metrics?x=1", "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, AKeptAliveConnectionTakesOneScrapeAfterAnother) {
    Connection connection(port_);
    for (int i = 0; i < 3; ++i) {
        Reply reply = connection.get("/metrics");
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find("korvane_power_watts{power=\"package\",driver=\"Sim\"} 35\n"), std::string::npos);
    }
    // An error answer must leave the connection open: the scrape after it goes over the same one.
    EXPECT_EQ(connection.get("/nowhere").status, 404);
    EXPECT_EQ(connection.get("/metrics").status, 200);
}

TEST_F(ServerTest, TheIndexPageLinksToMetricsAndListsTheGroups) {
    Reply page = get(port_, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<a href=\"/metrics\">/metrics</a>"), std::string::npos);
    // The counts cover both forms of the word, "1 channel" and "3 channels".
    for (const char *group : {"<li>CPU (1 channel)</li>", "<li>Disk (3 channels)</li>", "<li>Memory (2 channels)</li>",
                              "<li>Hub (1 channel)</li>", "<li>Power (1 channel)</li>"})
        EXPECT_NE(page.body.find(group), std::string::npos) << group;
}

TEST_F(ServerTest, UnknownPathsAndOtherMethodsAreRefused) {
    // Paths are matched as sent: a trailing slash, a ".." or an encoded NUL does not lead to the
    // metrics.
    for (const char *path : {"/metric", "/metrics/", "/favicon.ico", "/../metrics", "/%00"}) {
        Reply reply = get(port_, path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body, "korvane serve: no such page; the metrics are at /metrics\n") << path;
    }
    for (const char *method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        // The length of 0 says that there is no body, so the answer is about the method. A request
        // with a body would get 413 instead.
        Reply reply = get(port_, "/metrics", "Content-Length: 0\r\n", method);
        EXPECT_EQ(reply.status, 405) << method;
        EXPECT_EQ(reply.header("Allow"), "GET, HEAD") << method;
        EXPECT_EQ(reply.body, "korvane serve: /metrics answers GET and HEAD only\n") << method;
    }
    EXPECT_EQ(get(port_, "/", "", "POST").status, 405);
}

TEST_F(ServerTest, MalformedAndOversizedRequestsAreRefusedAndTheServerGoesOn) {
    // 64 KiB is more than the server takes in either place: in the request line it gives 414, in a
    // header 431.
    const std::string huge(64 * 1024, 'a');
    // Status 0: the connection is closed without an answer.
    const std::pair<std::string, int> cases[] = {
        {"GARBAGE\r\n\r\n", 0},
        {"GET /metrics\r\n\r\n", 400},                            // no protocol version
        {"GET /metrics HTTP/1.1\r\n\r\n", 400},                   // HTTP/1.1 without Host
        {"GET /metrics HTTP/9.9\r\nHost: x\r\n\r\n", 505},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
        {"GET /" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", 431},
    };
    // Each request goes out as raw bytes on a new connection, which the server must close
    // afterwards, as it can't tell where a next request would begin. The messages show just the
    // first 40 characters because two of the requests are huge.
    for (const auto &[request, status] : cases) {
        Reply reply = roundTrip(port_, request, 5s);
        EXPECT_EQ(reply.status, status) << request.substr(0, 40);
        EXPECT_TRUE(reply.closed) << request.substr(0, 40);
    }
    // A body, which nothing reads: refused at once, and the connection closed after the answer.
    for (const char *body : {"Content-Length: 100000000\r\n\r\npartial", "Content-Length: 2\r\n\r\nab",
                             "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"}) {
        // The first case announces 100000000 bytes and sends 7, so an answer within the limit
        // shows that the server does not wait for the rest. The chunked case has a body without
        // any announced length.
        Reply withBody = roundTrip(port_, std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n") + body, 5s);
        EXPECT_EQ(withBody.status, 413) << body;
        EXPECT_EQ(withBody.body, "korvane serve: requests with a body are not accepted\n");
        EXPECT_TRUE(withBody.closed) << body;
    }
    // None of the requests above may have harmed the server for the next client.
    EXPECT_EQ(get(port_, "/metrics").status, 200);
}

TEST_F(ServerTest, ANulInTheRequestLineIsAMalformedRequest) {
    // The s suffix keeps the NUL and what follows it in the string, where a plain literal would
    // end there. Code that treats the line as a C string would read "GET\0" as GET and
    // "/metrics\0/x" as /metrics, and answer 200.
    for (const std::string &request :
         {"GET\0 /metrics HTTP/1.1\r\nHost: x\r\n\r\n"s, "GE\0T /metrics HTTP/1.1\r\nHost: x\r\n\r\n"s,
          "GET /metrics\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, "GET /metrics\0/x HTTP/1.1\r\nHost: x\r\n\r\n"s,
          "HEAD\0 / HTTP/1.1\r\nHost: x\r\n\r\n"s}) {
        Reply reply = roundTrip(port_, request, 5s);
        EXPECT_EQ(reply.status, 400) << request.substr(0, 20);
        EXPECT_EQ(reply.body, "korvane serve: malformed request line\n") << request.substr(0, 20);
        EXPECT_TRUE(reply.closed) << request.substr(0, 20);
    }
    // A query, an empty one, and spaces after the method are no NUL.
    for (const char *request : {"GET /metrics? HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                "GET /metrics?a=1&b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                "GET  /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"})
        EXPECT_EQ(roundTrip(port_, request, 5s).status, 200) << request;
}

TEST_F(ServerTest, HalfClosedClientsEachGetTheirWholeAnswerPromptly) {
    // A sampling that takes a while: each client's end of stream comes before its answer.
    ASSERT_EQ(QelProviderRegisterDriver(Driver, [](void *) { std::this_thread::sleep_for(50ms); }, nullptr, nullptr),
              kQelReturnSuccess);
    // Sends the request and then shuts down its sending side, so the server reads the end of the
    // stream while the answer is still to come. The other direction stays open for reading. A
    // failed connection gives an empty Reply, which the status checks then catch.
    auto halfClosed = [this](const std::string &path) {
        const int fd = connectTo(port_);
        if (fd < 0) return Reply{};
        bool closed = false;
        std::string raw;
        if (sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && shutdown(fd, SHUT_WR) == 0)
            raw = readAll(fd, 10s, &closed);
        close(fd);
        return parseReply(raw, closed);
    };
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The elements are read after the joins.
    std::vector<Reply> replies(20);
    std::vector<std::thread> clients;
    for (Reply &reply : replies) clients.emplace_back([&reply, &halfClosed] { reply = halfClosed("/metrics"); });
    for (std::thread &t : clients) t.join();
    for (const Reply &reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        EXPECT_NE(reply.body.find("korvane_serve_scrape_duration_seconds "), std::string::npos);
        EXPECT_TRUE(reply.closed);
    }
    // This answer needs no sampling. Had the server kept the connection until the idle timeout, it
    // would take at least the fixture's one second, twice the limit below.
    const auto start = Clock::now();
    Reply missing = halfClosed("/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "korvane serve: no such page; the metrics are at /metrics\n");
    EXPECT_TRUE(missing.closed);
    if (!korvane_test::runningOnValgrind()) {
        EXPECT_LT(Clock::now() - start, 500ms);  // not the idle timeout
    }
}

TEST_F(ServerTest, ATricklingRequestOnAKeptAliveConnectionIsClosedAtItsDeadline) {
    // A server of its own, with the two limits far apart: 1 s for a request and 10 s of idling. A
    // close after about a second can then come only from the request's deadline.
    Service strict(everyChannel());
    ServeOptions options;
    options.listen = "127.0.0.1:0";
    options.http.requestSeconds = 1;
    options.http.timeoutSeconds = 10;
    std::string problem;
    ASSERT_TRUE(strict.start(options, problem)) << problem;
    const uint16_t port = uint16_t(std::stoi(strict.address().substr(strict.address().rfind(':') + 1)));
    Connection idle(port), trickling(port);
    ASSERT_EQ(idle.get("/metrics").status, 200);
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    // Takes in the first answer and shows that the connection stays open after it.
    readAll(fd, 300ms, &closed);
    ASSERT_FALSE(closed);
    // Its next request comes a byte every 200 ms: closed a second after its first byte.
    const std::string next = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto start = Clock::now();
    // The 34 bytes would take 6.8 s, well past the deadline, while each pause is far below the
    // idle timeout. Reading for 200 ms sets the pace and also notices the close.
    for (size_t i = 0; i < next.size() && !closed; ++i) {
        if (!sendAll(fd, next.substr(i, 1))) break;
        readAll(fd, 200ms, &closed);
    }
    const auto took = Clock::now() - start;
    EXPECT_TRUE(closed);
    // Were the deadline counted from the connection's first request, the 300 ms spent above would
    // bring the close at about 700 ms. So the lower limit shows that it starts anew with each
    // request.
    EXPECT_GE(took, 900ms);
    if (!korvane_test::runningOnValgrind()) {
        EXPECT_LT(took, 2500ms);
    }
    close(fd);
    // A kept-alive connection that sends nothing is left to the idle timeout.
    EXPECT_EQ(idle.get("/metrics").status, 200);
}

TEST_F(ServerTest, ASlowClientDoesNotHoldUpOtherScrapesAndIsClosedAfterTheTimeout) {
    std::vector<int> stuck;
    for (int i = 0; i < 8; ++i) {  // more than the server's threads
        const int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        // The request breaks off inside a header name, so the server has to go on waiting for the
        // rest.
        ASSERT_TRUE(sendAll(fd, "GET /metrics HTTP/1.1\r\nHo"));
        stuck.push_back(fd);
    }
    const auto start = Clock::now();
    Reply reply = get(port_, "/metrics");
    EXPECT_EQ(reply.status, 200);
    // Less than the one-second timeout, so the answer can't have waited for a stuck connection to
    // be closed.
    EXPECT_LT(Clock::now() - start, 500ms);
    for (int fd : stuck) {
        bool closed = false;
        EXPECT_EQ(readAll(fd, 4s, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
    }
    // The stuck clients time out side by side: one after another, eight of them would take 8 s.
    EXPECT_LT(Clock::now() - start, 4s);
}

TEST_F(ServerTest, ConcurrentScrapesEachGetACompleteAnswer) {
    std::atomic<int> complete{0};
    std::vector<std::thread> scrapers;
    for (int t = 0; t < 8; ++t)
        scrapers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                Reply reply = get(port_, "/metrics");
                // The test of the beginning comes first and fails on an empty body, so back() is
                // only reached when there is a last character. Good answers are counted and
                // compared once at the end: 8 threads with 10 scrapes each make 80.
                if (reply.status == 200 && reply.body.rfind("# HELP korvane_cpu_time_seconds_total", 0) == 0 &&
                    reply.body.find("korvane_serve_scrape_duration_seconds ") != std::string::npos &&
                    reply.body.back() == '\n' && reply.header("Content-Length") == std::to_string(reply.body.size()))
                    ++complete;
            }
        });
    for (std::thread &t : scrapers) t.join();
    EXPECT_EQ(complete.load(), 80);
}

TEST_F(ServerTest, ScrapesThatArriveDuringASamplingWaitForItAndShareIt) {
    // The driver now takes half a second to update: the scrapes that arrive meanwhile wait.
    ASSERT_EQ(QelProviderRegisterDriver(Driver, [](void *) { std::this_thread::sleep_for(500ms); }, nullptr, nullptr),
              kQelReturnSuccess);
    // Clears the record, so that the updates counted below are those of these scrapes.
    QelProviderHubResetEvents();
    std::vector<Reply> replies(6);
    std::vector<std::thread> scrapers;
    for (Reply &reply : replies) scrapers.emplace_back([&reply, this] { reply = get(port_, "/metrics"); });
    for (std::thread &t : scrapers) t.join();
    QelHubEvent events[64];
    const size_t n = QelProviderHubCopyEvents(events, 64);
    // The number returned may be larger than the array, so the count stops at 64 entries.
    const long updates = std::count(events, events + std::min<size_t>(n, 64), kQelHubEventUpdate);
    EXPECT_GE(updates, 1);
    EXPECT_LE(updates, 2);  // one sampling for all (two when one came just after it ended)
    // The duration may differ between answers, so the text is cut at the name's last occurrence
    // and the rest compared. Equal bodies show that the scrapes got the same values.
    auto withoutDuration = [](const std::string &body) { return body.substr(0, body.rfind("korvane_serve_scrape_duration")); };
    for (const Reply &reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(withoutDuration(reply.body), withoutDuration(replies[0].body));
    }
}

TEST_F(ServerTest, StoppingAnswersTheScrapesThatWaitAndThenCloses) {
    // The driver's update tells when the scrape's sampling has begun, then takes 300 ms.
    static std::atomic<bool> begun{false};
    begun = false;
    // The lambda captures nothing, as it has to turn into a plain function pointer. That is why
    // the flag is static, and why it is set back first: it would keep its value if the test ran
    // again in the same process.
    auto slowUpdate = [](void *) {
        begun = true;
        std::this_thread::sleep_for(300ms);
    };
    ASSERT_EQ(QelProviderRegisterDriver(Driver, slowUpdate, nullptr, nullptr), kQelReturnSuccess);
    Reply waited;
    std::thread scraper([&] { waited = get(port_, "/metrics"); });
    // Stopping before the sampling has begun could get ahead of the request, and the test would
    // then show nothing about a scrape that waits.
    for (auto deadline = Clock::now() + 10s; !begun && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(begun);
    service_->stop();
    scraper.join();
    EXPECT_EQ(waited.status, 200);
    EXPECT_NE(waited.body.find("korvane_serve_scrape_duration_seconds "), std::string::npos);
    // After the stop nothing listens on the port any more.
    EXPECT_LT(connectTo(port_), 0);
}

TEST(ScrapeWait, IsTheScrapersTimeoutLessATenthAtMostHalfASecond) {
    const korvane_serve::HttpOptions options;  // 10 s without the header, 60 s at most
    const struct {
        const char *header;
        double seconds;
    } cases[] = {
        {nullptr, 9.5}, {"10", 9.5},   {"1", 0.9},      {"0.2", 0.18},   {"3 ", 2.7},    {"120", 59.5},
        {"0", 9.5},     {"-1", 9.5},   {"abc", 9.5},    {"2s", 9.5},     {"nan", 9.5},   {"inf", 9.5},
        {"", 9.5},
    };
    // A tenth is taken off, but at most 0.5 s: 1 gives 0.9, while 10 loses 0.5 and not 1. 120 is
    // first cut to 60, which gives 59.5. Values that are not a positive finite number count as no
    // header, so "inf" gives 9.5 and not 59.5, and "2s" is not read as 2. A trailing space is
    // accepted.
    for (const auto &c : cases)
        EXPECT_NEAR(std::chrono::duration<double>(korvane_serve::scrapeWait(c.header, options)).count(), c.seconds, 1e-9)
            << (c.header ? c.header : "(none)");
}

TEST_F(ServerTest, AScrapeWhoseSamplingIsLateAnswers503WithinTheScrapersTimeout) {
    // The driver now takes 1.5 s to update, as a source that does not answer would.
    ASSERT_EQ(QelProviderRegisterDriver(Driver, [](void *) { std::this_thread::sleep_for(1500ms); }, nullptr, nullptr),
              kQelReturnSuccess);
    auto start = Clock::now();
    // 0.5 s less a tenth is a wait of 0.45 s, the number in the message, and well short of the
    // driver's 1.5 s.
    Reply late = get(port_, "/metrics", "X-Prometheus-Scrape-Timeout-Seconds: 0.5\r\n");
    const auto took = Clock::now() - start;
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.body,
              "korvane serve: the sampling did not end within 0.45 s (the scrape timeout less a margin): a source is "
              "slow or does not answer\n");
    EXPECT_GE(took, 440ms);
    if (!RUNNING_ON_VALGRIND) {
        EXPECT_LT(took, 900ms);
    }
    // Once the source answers again, so do the scrapes: this one shares the sampling under way.
    ASSERT_EQ(QelProviderRegisterDriver(Driver, nullptr, nullptr, nullptr), kQelReturnSuccess);
    // 5 s allows a wait of 4.5 s, more than the roughly one second that the slow update still
    // needs.
    Reply answered = get(port_, "/metrics", "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n");
    EXPECT_EQ(answered.status, 200);
    EXPECT_NE(answered.body.find("korvane_power_watts{power=\"package\",driver=\"Sim\"} 35\n"), std::string::npos);
    // The late scrape got no metrics itself, so the next successful one reports it. The newline in
    // front ties the match to the start of a line.
    EXPECT_NE(answered.body.find("\nkorvane_serve_late_scrapes_total 1\n"), std::string::npos);
}

TEST_F(ServerTest, AStopWithASamplingThatDoesNotEndReturnsAtItsLimit) {
    static std::atomic<bool> begun{false};
    begun = false;
    auto stuckUpdate = [](void *) {
        begun = true;
        std::this_thread::sleep_for(2s);
    };
    ASSERT_EQ(QelProviderRegisterDriver(Driver, stuckUpdate, nullptr, nullptr), kQelReturnSuccess);
    Reply waited;
    std::thread scraper([&] { waited = get(port_, "/metrics"); });
    for (auto deadline = Clock::now() + 10s; !begun && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(begun);
    const auto start = Clock::now();
    // The limit of 300 ms runs out long before the update's 2 s, and false tells that the sampling
    // had not ended. The waiting scrape still gets an answer, the 503 below, instead of a
    // connection that just closes.
    EXPECT_FALSE(service_->stop(300ms));  // the sampling is still held by the driver
    const auto took = Clock::now() - start;
    scraper.join();
    EXPECT_GE(took, 300ms);
    if (!RUNNING_ON_VALGRIND) {
        EXPECT_LT(took, 800ms);
    }
    EXPECT_EQ(waited.status, 503);
    EXPECT_EQ(waited.body, "korvane serve: stopping\n");
    EXPECT_LT(connectTo(port_), 0);
    // Destroying the service waits for the sampling to end.
}

TEST_F(ServerTest, ASamplingFailureAnswers500WithOneLineAndTheServerGoesOn) {
    QelProviderHubFailSelector(3, kQelReturnNoResources);
    Reply failed = get(port_, "/metrics");
    // Set back right after the failing scrape, so that the next one can sample again.
    QelProviderHubFailSelector(3, 0);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(failed.body.rfind("korvane serve: couldn't sample: ", 0), 0u) << failed.body;
    // The first newline is also the last character, so the error is a single line.
    EXPECT_EQ(failed.body.find('\n'), failed.body.size() - 1);
    Reply recovered = get(port_, "/metrics");
    EXPECT_EQ(recovered.status, 200);
    EXPECT_NE(recovered.body.find("korvane_serve_sample_errors_total 1\n"), std::string::npos);
}

TEST_F(ServerTest, APortInUseIsRefusedAtTheStart) {
    Service second(everyChannel());
    ServeOptions options;
    // The first service's address has the port it really got, not 0, so the two are sure to
    // collide.
    options.listen = service_->address();
    std::string problem;
    EXPECT_FALSE(second.start(options, problem));
    EXPECT_EQ(problem, service_->address() + " is already in use by another program (choose another with --listen)");
    // The failed start of the second must not disturb the first, which still holds the port.
    EXPECT_EQ(get(port_, "/metrics").status, 200);
}

}  // namespace
