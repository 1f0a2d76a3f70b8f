// The sender against receivers made here on loopback: one that takes every request (the exact
// headers and a body that decodes), and bad ones (400, 429, 500, one that hangs, one that closes
// mid-answer, a slow one), and a URL that does not resolve (in a network namespace of its own).
// The queue stays within its bound, a push never waits, and each kind of failure is said once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <snappy.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "push/sender.h"
#include "remote.pb.h"
#include "support/serve_client.h"

using namespace serve_test;

namespace {

// How a test receiver treats a request it has read whole. Accept and Slow answer 204, Slow after
// 300 ms; Status answers a chosen code with a short text. Hang keeps the connection open and says
// nothing, so only the sender's own timeout ends the attempt; CloseMidAnswer promises more body
// than it sends and hangs up.
enum class Mode { Accept, Status, Hang, CloseMidAnswer, Slow };

// A one-thread HTTP/1.1 receiver: reads each request whole, then answers as its mode says.
class Receiver {
public:
    // The status matters only to Mode::Status; the other modes ignore it.
    Receiver(Mode mode, int status = 204) : mode_(mode), status_(status) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address has port 0, so the kernel picks a free one and getsockname reads it back for
        // url(). Receivers in tests that run side by side therefore do not collide.
        bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listen_, 16);
        // Started last, when the socket listens and port_ is set. A client that connects before
        // the thread first polls just waits in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    ~Receiver() {
        // The flag comes first, since each loop of the thread looks at it. The socket is closed
        // only after the join; closed earlier, its number could be reused while the thread still
        // polls it.
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }
    // Counts requests read whole, answered or not, so a hanging receiver still shows the one it
    // took.
    int requests() const { return requests_; }
    // Returns a copy made under the lock, as the serving thread may replace the head at any time.
    // It holds the latest request only.
    std::string lastHead() {
        std::lock_guard lock(mutex_);
        return head_;
    }
    std::string lastBody() {
        std::lock_guard lock(mutex_);
        return body_;
    }

private:
    // Serves one connection at a time: the inner loop keeps a connection until the peer closes it,
    // answer() returns false or the receiver stops. Other clients stay in the backlog meanwhile.
    void serve() {
        while (!stop_) {
            pollfd p = {listen_, POLLIN, 0};
            // The 50 ms limit brings the loop back to stop_ even when nobody connects.
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Bytes received and not yet consumed on this connection. A request may come in
            // several reads, or one read may end with the start of the next request.
            std::string in;
            while (!stop_) {
                const size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const size_t at = in.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", and stoul stops at the carriage
                    // return after the digits. The search is for this exact spelling; a request
                    // without the header counts as having no body.
                    const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
                    // The head, the 4 bytes of the blank line and the body must all be there. With
                    // the head ending at 200 and a length of 90, the request is whole at 294
                    // bytes; until then the loop reads on.
                    if (in.size() >= end + 4 + length) {
                        {
                            std::lock_guard lock(mutex_);
                            // The head is kept without its final line break, so a test that looks
                            // for a header with its "\r\n" has to add one.
                            head_ = in.substr(0, end);
                            body_ = in.substr(end + 4, length);
                        }
                        // Counted before the answer, so that the modes which never complete one
                        // are counted too.
                        ++requests_;
                        // Takes out just this request; what follows it stays for the next turn,
                        // which looks at the buffer before it polls again.
                        in.erase(0, end + 4 + length);
                        if (!answer(fd)) break;
                        continue;
                    }
                }
                pollfd q = {fd, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                char buffer[65536];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                // The peer closed the connection or the read failed: a partial request is
                // discarded and the next connection is accepted.
                if (n <= 0) break;
                in.append(buffer, size_t(n));
            }
            close(fd);
        }
    }
    // False when the connection is to be closed.
    bool answer(int fd) {
        // A true return keeps the connection for further requests.
        switch (mode_) {
            // A 204 has no body by definition, so the client knows the answer ends at the blank
            // line without a Content-Length.
            case Mode::Accept: return sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
            case Mode::Slow:
                std::this_thread::sleep_for(300ms);
                return sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
            case Mode::Status: {
                // The text ends in a newline, but the lines the tests expect go on with "; "
                // straight after "sample": the sender must not carry the newline into its message.
                const std::string body = "refused: out of order sample\n";
                return sendAll(fd, "HTTP/1.1 " + std::to_string(status_) + " Whatever\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
            }
            case Mode::Hang:
                while (!stop_) std::this_thread::sleep_for(10ms);
                // Reached only when the receiver is being destroyed, so the first request blocks
                // this thread for the whole test.
                return false;
            case Mode::CloseMidAnswer:
                // Announces 100 bytes and sends 4; serve() then closes the connection on the false
                // below.
                sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
                return false;
        }
        return false;
    }

    Mode mode_;
    int status_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    // Guards head_ and body_, which the serving thread writes and the test reads. The counter and
    // the stop flag are atomics and need no lock.
    std::mutex mutex_;
    std::string head_, body_;
    std::thread thread_;
};

// Frames of five own series each.
korvane_push::Frame frameAt(int64_t wallNanos) {
    korvane_push::Frame frame;
    frame.wallNanos = wallNanos;
    // The label i tells the five series apart, and each has its index as value. Two frames thus
    // fill a batch of ten samples.
    for (int i = 0; i < 5; ++i) frame.own.push_back({"korvane_test_value", {{"i", std::to_string(i)}}, double(i)});
    korvane_push::countSamples(frame);
    return frame;
}

// Collects the lines a sender says, behind a lock because they may come from the sender's thread
// while the test reads them.
struct Said {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The function holds a pointer to this object, so the Said must outlive the sender. The tests
    // declare it before the sender, which is therefore destroyed first.
    std::function<void(const std::string &)> sink() {
        return [this](const std::string &line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Small limits that make the counts easy to follow: the queue holds ten frames and a batch two.
// The 400 ms timeout appears in the text expected of the hanging receiver, and the short backoff
// leaves room for several retries in about a second.
korvane_push::SenderOptions optionsFor(const std::string &url, Said &said) {
    korvane_push::SenderOptions options;
    options.url = url;
    options.queueSamples = 50;
    options.batchSamples = 10;
    options.timeout = 400ms;
    options.minBackoff = 10ms;
    options.maxBackoff = 50ms;
    options.say = said.sink();
    return options;
}

// Pushes `frames` frames as fast as possible; the longest push.
std::chrono::microseconds pushFrames(korvane_push::Sender &sender, int frames, int first = 0) {
    std::chrono::microseconds longest{0};
    for (int i = first; i < first + frames; ++i) {
        const auto start = Clock::now();
        // The frames are one second apart, numbered from `first`, so a second call with first = 10
        // continues the times of ten earlier frames instead of repeating them.
        sender.push(frameAt(1798761600'000'000'000 + int64_t(i) * 1'000'000'000));
        // The longest single push is kept, not the sum, so that one push that blocked stands out.
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    }
    return longest;
}

TEST(PushSender, ARequestCarriesTheHeadersOfRemoteWriteAndASnappyProtobufBody) {
    Receiver receiver(Mode::Accept);
    Said said;
    korvane_push::SenderOptions options = optionsFor(receiver.url(), said);
    options.authorization = "Bearer s3cret";
    options.userAgent = "korvane/test";
    korvane_push::Sender sender(options);
    // Queued before the thread starts, so that the batch holds both whatever the timing.
    pushFrames(sender, 2);
    std::string problem;
    ASSERT_TRUE(sender.start(problem)) << problem;
    // True means the queue was sent within the limit, so the counters and the receiver's copies
    // are final from here on.
    EXPECT_TRUE(sender.stop(5s));
    const korvane_push::PushHealth health = sender.health();
    EXPECT_EQ(health.sent, 10u);
    EXPECT_EQ(health.failed + health.dropped + health.queued, 0u);
    EXPECT_EQ(receiver.requests(), 1);  // two frames of five: one batch of ten
    const std::string head = receiver.lastHead();
    // rfind with position 0 looks only at the start of the text, so this checks a prefix.
    EXPECT_EQ(head.rfind("POST /api/v1/write HTTP/1.1\r\n", 0), 0u) << head;
    for (const char *header : {"Content-Encoding: snappy\r\n", "Content-Type: application/x-protobuf\r\n",
                               "X-Prometheus-Remote-Write-Version: 0.1.0\r\n", "User-Agent: korvane/test\r\n",
                               "Authorization: Bearer s3cret\r\n"})
        EXPECT_NE((head + "\r\n").find(header), std::string::npos) << header << " not in\n" << head;
    std::string raw;
    const std::string body = receiver.lastBody();
    ASSERT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
    prometheus::WriteRequest request;
    ASSERT_TRUE(request.ParseFromString(raw));
    // Ten samples make five series, not ten: the two frames' samples of one series are put
    // together under its labels.
    ASSERT_EQ(request.timeseries_size(), 5);
    EXPECT_EQ(request.timeseries(3).samples_size(), 2);
    // The second frame's time in milliseconds: 1798761600 s plus 1 s is 1798761601000.
    EXPECT_EQ(request.timeseries(3).samples(1).timestamp(), 1798761601000);
    EXPECT_TRUE(said.copy().empty());
}

// One kind of bad receiver and what must be said of it. The status is 0 where the mode sends none
// of its own.
struct BadCase {
    const char *name;
    Mode mode;
    int status;
    const char *kind;   // in the one line said about it
    bool refused;       // the batches are dropped rather than retried
};

TEST(PushSender, BadReceiversAreSaidOnceAndTheQueueStaysBounded) {
    const BadCase cases[] = {
        {"400", Mode::Status, 400, "HTTP 400: refused: out of order sample; a batch the receiver refuses is dropped", true},
        {"429", Mode::Status, 429, "HTTP 429: refused: out of order sample; retrying with backoff", false},
        {"500", Mode::Status, 500, "HTTP 500: refused: out of order sample; retrying with backoff", false},
        {"hangs", Mode::Hang, 0, "no answer within 400 ms", false},
        {"closes mid-answer", Mode::CloseMidAnswer, 0, "the connection closed before the answer ended", false},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver(c.mode, c.status);
        Said said;
        korvane_push::Sender sender(optionsFor(receiver.url(), said));
        std::string problem;
        ASSERT_TRUE(sender.start(problem)) << problem;
        // 40 frames of 5 samples into a queue of 50: a push never waits for the receiver.
        EXPECT_LT(pushFrames(sender, 40), 20ms);
        // Long enough for the hanging receiver to run into the 400 ms timeout at least once, and
        // for the others to go through several attempts.
        std::this_thread::sleep_for(1200ms);
        korvane_push::PushHealth health = sender.health();
        EXPECT_LE(health.queued, 50u);
        EXPECT_EQ(health.sent, 0u);
        const std::string kind = c.kind;
        // lastError is compared up to the semicolon, without the part on what happens to the
        // batch. Where a kind has no semicolon, find gives npos and the whole text is compared.
        EXPECT_EQ(health.lastError.rfind(kind.substr(0, kind.find(';')), 0), 0u) << health.lastError;
        // No time is given to flush, as these receivers would never take the rest. The counters
        // are read again afterwards, to include attempts made since the first reading.
        sender.stop(0ms);
        health = sender.health();
        // The hanging one takes one connection and holds it.
        EXPECT_GE(receiver.requests(), c.refused ? 5 : c.mode == Mode::Hang ? 1 : 2);
        std::vector<std::string> lines = said.copy();
        const std::string kindLine = receiver.url() + ": " + c.kind;
        size_t kinds = 0, full = 0;
        for (const std::string &line : lines) {
            // Each line must be either the failure or the full queue; a third kind fails the test,
            // so extra chatter is noticed as well as repeats.
            if (line.rfind(kindLine, 0) == 0) ++kinds;
            else if (line.find("the queue is full (50 samples)") != std::string::npos) ++full;
            else ADD_FAILURE() << "unexpected: " << line;
        }
        EXPECT_EQ(kinds, 1u) << (lines.empty() ? "" : lines[0]);
        // Refused batches count as dropped and not as failed. Whether the queue was also reported
        // full is left open here, because refusals keep emptying it.
        if (c.refused) {
            EXPECT_EQ(health.failed, 0u);
            EXPECT_GE(health.dropped, 25u);
        } else {
            EXPECT_EQ(full, 1u);
            // A failed attempt adds the batch's ten samples each time, so 20 means two attempts
            // and 10 means one timeout.
            EXPECT_GE(health.failed, c.mode == Mode::Hang ? 10u : 20u);  // each failed attempt of the batch
            // 200 pushed, 50 queued, and 10 in flight when the pushes came (or none yet).
            EXPECT_GE(health.dropped, 140u);
            EXPECT_LE(health.dropped, 150u);
        }
    }
}

TEST(PushSender, ASlowReceiverGetsEverythingInOrderWhileThePushesGoOn) {
    Receiver receiver(Mode::Slow);
    Said said;
    korvane_push::SenderOptions options = optionsFor(receiver.url(), said);
    options.queueSamples = 1000;
    // Well above the receiver's 300 ms delay; a timeout below it would make every answer a failure
    // and cause resends.
    options.timeout = 2s;
    korvane_push::Sender sender(options);
    std::string problem;
    pushFrames(sender, 10);  // five batches of two frames
    ASSERT_TRUE(sender.start(problem)) << problem;
    std::this_thread::sleep_for(100ms);  // the first request waits for its answer
    EXPECT_LT(pushFrames(sender, 10, 10), 20ms);
    // Ten batches at 300 ms each need about 3 s, so the limit leaves plenty of room.
    EXPECT_TRUE(sender.stop(10s));
    EXPECT_EQ(sender.health().sent, 100u);
    // 20 frames of 5 samples in batches of 10: exactly ten requests, so no batch went out
    // part-filled or twice.
    EXPECT_EQ(receiver.requests(), 10);
    EXPECT_TRUE(said.copy().empty());
}

TEST(PushSender, AHostThatDoesNotResolveIsSaidOnceAndSamplingGoesOn) {
    if (!executable("/usr/bin/unshare")) GTEST_SKIP() << "unshare is not installed (Debian package util-linux)";
    // A network namespace of its own: the name lookup reaches no server at all.
    Child push;
    // -r maps the caller to root in a new user namespace, which lets an ordinary user create the
    // network namespace of -n.
    ASSERT_TRUE(push.start({"/usr/bin/unshare", "-rn", KORVANE_TOOL_PATH, "push", "--url",
                            "http://korvane-push-test.invalid/api/v1/write", "--interval", "100ms", "--count", "20",
                            "--timeout", "500ms", "--group", "CPU"}));
    const auto started = Clock::now();
    const int status = push.wait(20s);
    // unshare itself failed, as on hosts that forbid such namespaces: the tool never ran, so there
    // is nothing to judge.
    if (status == 1 && push.errText().find("unshare") != std::string::npos)
        GTEST_SKIP() << "no user and network namespace here: " << push.errText();
    // Samples left unsent do not make the command fail; they are reported in the "stopped with"
    // line checked below.
    EXPECT_EQ(status, 0) << push.errText();
    // 20 intervals of 100 ms and at most 5 s of flush: sampling did not wait for the sender.
    EXPECT_LT(Clock::now() - started, 9s);
    const std::string err = push.errText();
    const std::string line = "korvane push: http://korvane-push-test.invalid/api/v1/write: cannot resolve the host";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    // The first and the last occurrence are at the same place, so the line was said once.
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_NE(err.find("korvane push: stopped with "), std::string::npos) << err;
}

TEST(PushSender, ARecorderBehindADeadReceiverStopsInTimeAndSaysWhatIsLeft) {
    char dirTemplate[] = "/tmp/korvane-push-dead-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    // Nothing listens on this port, so connections are refused at once instead of timing out.
    const std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/api/v1/write";
    Child record;
    ASSERT_TRUE(record.start({KORVANE_TOOL_PATH, "record", "--dir", std::string(dirTemplate) + "/history", "--interval",
                              "100ms", "--group", "CPU", "--push", url, "--push-queue-samples", "100",
                              "--push-batch-samples", "100"}));
    std::this_thread::sleep_for(1500ms);
    const auto stopped = Clock::now();
    EXPECT_EQ(record.stop(SIGTERM, 15s), 0);
    EXPECT_LT(Clock::now() - stopped, 7s);  // the queue's 5 s, and no more
    const std::string err = record.errText();
    const std::string refused = "korvane push: " + url + ": cannot connect";
    EXPECT_NE(err.find(refused), std::string::npos) << err;
    EXPECT_EQ(err.find(refused), err.rfind(refused)) << err;
    EXPECT_NE(err.find("korvane record: stopped with samples not pushed yet (they stay in the recording)\n"),
              std::string::npos) << err;
    std::filesystem::remove_all(dirTemplate);
}

TEST(PushSender, CredentialsComeFromAPrivateFile) {
    char dirTemplate[] = "/tmp/korvane-push-auth-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    // Each case sets either value or problem, and the other is null; that also tells whether the
    // read must succeed.
    const struct {
        const char *name, *content;
        mode_t mode;
        bool bearer;
        const char *value;    // the header's value, or null
        const char *problem;  // the end of the reason, or null
    } cases[] = {
        {"basic", "Aladdin:open sesame\n", 0600, false, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", nullptr},
        {"bearer", "tok3n\r\nsecond line\n", 0400, true, "Bearer tok3n", nullptr},
        {"group-readable", "a:b\n", 0640, false, nullptr, " is readable by others: make it private (chmod 600)"},
        {"empty", "", 0600, true, nullptr, " holds no token"},
        {"no colon", "user\n", 0600, false, nullptr, " holds no user:password line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        // The temporary stream is closed at the end of the statement, so the content is on file
        // before the mode is set. Setting it with chmod also makes it independent of the umask.
        std::ofstream(path) << c.content;
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string value, problem;
        const bool read = korvane_push::authorizationFromFile(path, c.bearer, value, problem);
        EXPECT_EQ(read, c.value != nullptr);
        // The bearer case shows that only the first line counts and its carriage return is cut;
        // the basic one, that the whole user:password line is base64-encoded, its space included.
        if (c.value) EXPECT_EQ(value, c.value);
        else EXPECT_EQ(problem, path + c.problem);
        unlink(path.c_str());
    }
    std::string value, problem;
    EXPECT_FALSE(korvane_push::authorizationFromFile(dir + "/missing", true, value, problem));
    EXPECT_EQ(problem, "cannot read " + dir + "/missing");
    // rmdir removes only an empty directory, which is why each case unlinks its file.
    rmdir(dir.c_str());
}

TEST(PushCommand, UsageErrorsNameWhatIsWrong) {
    // Arguments after the tool's path, and a text its error output must contain. The last case
    // expects record's --push-label to be reported in the words of --label.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"push"}, "--url is required"},
        {{"push", "--url", "ftp://x/"}, "--url takes an http:// or https:// URL, e.g. http://127.0.0.1:9090/api/v1/write"},
        {{"push", "--url", "http://x/", "--label", "9a=b"}, "--label takes name=value with a Prometheus label name, e.g. --label host=web1"},
        {{"push", "--url", "http://x/", "--label", "__name__=b"}, "--label takes name=value with a Prometheus label name, e.g. --label host=web1"},
        {{"push", "--url", "http://x/", "--queue-samples", "10", "--batch-samples", "20"}, "--batch-samples cannot exceed --queue-samples"},
        {{"push", "--url", "http://x/", "--queue-samples", "0"}, "--queue-samples takes a number of samples above 0"},
        {{"push", "--url", "http://x/", "--timeout", "soon"}, "--timeout takes a duration from 1ms to 24h, e.g. 10s"},
        {{"push", "--url", "http://x/", "--basic-auth-file", "/a", "--bearer-token-file", "/b"},
         "--basic-auth-file and --bearer-token-file are two ways: choose one"},
        {{"push", "--url", "http://x/", "--from", "3m ago"}, "--from goes with --dir"},
        {{"push", "--url", "http://x/", "--dir", "/tmp", "--from", "someday"},
         "--from takes a time such as \"3m ago\", \"yesterday 03:00\" or \"2027-01-01 03:00\""},
        {{"record", "--push", "http://x/", "--push-label", "a"}, "--label takes name=value with a Prometheus label name, e.g. --label host=web1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[c.args.size() - 1] : c.args[0]);
        std::vector<std::string> argv = {KORVANE_TOOL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child tool;
        ASSERT_TRUE(tool.start(argv));
        // Exit status 2 marks a usage error, found before any sampling or sending: without --count
        // a command that got past its arguments would still be running when the 10 s are up.
        EXPECT_EQ(tool.wait(10s), 2);
        EXPECT_NE(tool.errText().find(c.message), std::string::npos) << tool.errText();
    }
}

}  // namespace
