// The HTTP server: an accept loop of our own hands connections to libmicrohttpd, which gives
// each a thread. The accept loop keeps the connection table usable under hostile clients: a
// request must come whole within a deadline however slowly it trickles, the connection that has
// waited longest for a request is closed when the table runs low or descriptors run out, one
// address holds only part of the table (a newcomer from an address at its share closes that
// address's longest waiting), and accepting backs off while descriptors are short.
// Oversized request lines and headers, malformed requests and unknown versions are refused by
// the daemon itself; this file routes what remains.
#include "serve/http.h"

#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane_serve {

using Clock = std::chrono::steady_clock;

// The connections the daemon holds, as the accept loop sees them, and the accept loop itself.
class Gate {
public:
    // One connection, from its accepting to the daemon's close notice. It is only counted until
    // the daemon's start notice attaches it (the daemon takes new connections on a thread of
    // its own): from then to the close notice its descriptor stays open, so shutting it down
    // under the mutex cannot hit another socket. One never attached is let go after a second.
    struct Tracked {
        int fd = -1;
        bool attached = false;
        Clock::time_point opened = Clock::now();
        bool fresh = true;   // no request answered yet: the deadline runs from the opening
        bool busy = false;   // a request read, its answer not yet sent
        uint64_t bytesAtAnswer = 0;           // received when the last answer went
        Clock::time_point trickling{};        // when a next request's first bytes were seen
        bool evicted = false;
        std::string address;  // the client's address (not its port), as bytes
    };

    explicit Gate(const HttpOptions &options) : options_(options) {}

    std::mutex mutex;                    // the table and every waiting request
    std::condition_variable answered;    // a sampling came, or the server stops
    bool stopping = false;

    void started(MHD_Connection *connection, void **context) noexcept {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) return;
        std::lock_guard<std::mutex> lock(mutex);
        for (Tracked *t : table_)
            if (!t->attached && t->fd == info->connect_fd) {
                t->attached = true;
                t->opened = Clock::now();
                *context = t;
                return;
            }
    }
    void closed(void **context) noexcept {
        auto *tracked = static_cast<Tracked *>(*context);
        if (tracked == nullptr) return;
        std::lock_guard<std::mutex> lock(mutex);
        table_.erase(std::remove(table_.begin(), table_.end(), tracked), table_.end());
        delete tracked;
        *context = nullptr;
    }
    void requestRead(Tracked *tracked) noexcept {
        if (tracked == nullptr) return;
        std::lock_guard<std::mutex> lock(mutex);
        tracked->busy = true;
    }
    void requestDone(Tracked *tracked) noexcept {
        if (tracked == nullptr) return;
        const uint64_t received = bytesReceived(tracked->fd);
        std::lock_guard<std::mutex> lock(mutex);
        tracked->busy = false;
        tracked->fresh = false;
        tracked->bytesAtAnswer = received;
        tracked->trickling = {};
    }

    bool start(int listening, MHD_Daemon *daemon) {
        listen_ = listening;
        daemon_ = daemon;
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            return false;
        }
        return true;
    }
    // Ends the accept loop and closes the listening socket.
    void stopAccepting() noexcept {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            if (write(wake_, &one, sizeof one) != sizeof one) {
            }
            thread_.join();
        }
        if (wake_ >= 0) close(wake_);
        if (listen_ >= 0) close(listen_);
        wake_ = listen_ = -1;
    }

private:
    // An address without its port, as bytes ("" for other families).
    static std::string addressOf(const sockaddr *address) noexcept {
        if (address->sa_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
            return std::string(reinterpret_cast<const char *>(&v4->sin_addr), sizeof v4->sin_addr);
        }
        if (address->sa_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
            return std::string(reinterpret_cast<const char *>(&v6->sin6_addr), sizeof v6->sin6_addr);
        }
        return {};
    }

    static uint64_t bytesReceived(int fd) noexcept {
        tcp_info info = {};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
            return 0;
        return info.tcpi_bytes_received;
    }

    // Closes the connection: the daemon sees its end at once and lets it go. Mutex held.
    static void evict(Tracked *tracked) noexcept {
        tracked->evicted = true;
        shutdown(tracked->fd, SHUT_RDWR);
    }

    // The connection not under a request that has waited longest, or null. Mutex held.
    // With an address, only among that address's connections.
    Tracked *longestWaiting(Clock::time_point now, const std::string *address = nullptr) const noexcept {
        Tracked *chosen = nullptr;
        Clock::duration longest{-1};
        for (Tracked *t : table_) {
            if (!t->attached || t->busy || t->evicted || (address != nullptr && t->address != *address)) continue;
            const Clock::duration waited = now - t->opened;
            if (waited > longest) {
                longest = waited;
                chosen = t;
            }
        }
        return chosen;
    }

    // Closes the connections whose request is overdue, and lets go of those the daemon never
    // took. Mutex held.
    void enforceDeadlines(Clock::time_point now) noexcept {
        const auto deadline = std::chrono::seconds(options_.requestSeconds);
        for (size_t i = 0; i < table_.size();) {
            Tracked *t = table_[i];
            if (!t->attached && now - t->opened > std::chrono::seconds(1)) {
                table_.erase(table_.begin() + long(i));
                delete t;
                continue;
            }
            ++i;
            if (!t->attached || t->busy || t->evicted) continue;
            if (t->fresh) {
                if (now - t->opened > deadline) evict(t);
                continue;
            }
            if (t->trickling == Clock::time_point{}) {
                if (bytesReceived(t->fd) > t->bytesAtAnswer) t->trickling = now;
            } else if (now - t->trickling > deadline) {
                evict(t);
            }
        }
    }

    // Room for one more from `address`: when fewer than the spare connections are left, the
    // one that has waited longest goes, and when the address holds its share, its own that has
    // waited longest. False when what is full is full of requests under way.
    bool makeRoom(Clock::time_point now, const std::string &address) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        size_t live = 0, fromAddress = 0;
        for (Tracked *t : table_) {
            if (t->evicted) continue;
            ++live;
            if (t->address == address) ++fromAddress;
        }
        for (; fromAddress >= options_.perAddressLimit; --fromAddress, --live) {
            Tracked *oldest = longestWaiting(now, &address);
            if (oldest == nullptr) return false;
            evict(oldest);
        }
        const size_t limit = options_.connectionLimit > options_.spareConnections
                                 ? options_.connectionLimit - options_.spareConnections
                                 : 1;
        for (; live >= limit; --live) {
            Tracked *oldest = longestWaiting(now);
            if (oldest == nullptr) break;
            evict(oldest);
        }
        return live < options_.connectionLimit;
    }

    void run() noexcept {
        Clock::time_point backOffUntil{}, lastSweep{};
        for (;;) {
            const Clock::time_point now = Clock::now();
            const bool backingOff = now < backOffUntil;
            pollfd fds[2] = {{wake_, POLLIN, 0}, {backingOff ? -1 : listen_, POLLIN, 0}};
            if (poll(fds, 2, backingOff ? 50 : 200) < 0 && errno != EINTR) backOffUntil = now + std::chrono::milliseconds(100);
            if (fds[0].revents != 0) return;
            const Clock::time_point after = Clock::now();
            if (after - lastSweep >= std::chrono::milliseconds(200)) {
                std::lock_guard<std::mutex> lock(mutex);
                enforceDeadlines(after);
                lastSweep = after;
            }
            if ((fds[1].revents & POLLIN) != 0 && !acceptSome(after)) backOffUntil = after + std::chrono::milliseconds(100);
        }
    }

    // Accepts what waits (a bounded batch); false when descriptors or memory ran out, after
    // closing the connection that has waited longest so that the next try finds one.
    bool acceptSome(Clock::time_point now) noexcept {
        for (int i = 0; i < 16; ++i) {
            sockaddr_storage address = {};
            socklen_t length = sizeof address;
            const int fd = accept4(listen_, reinterpret_cast<sockaddr *>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (Tracked *oldest = longestWaiting(now)) evict(oldest);
                    return false;
                }
                return true;  // nothing more waits
            }
            const std::string from = addressOf(reinterpret_cast<const sockaddr *>(&address));
            Tracked *tracked = makeRoom(now, from) ? new (std::nothrow) Tracked : nullptr;
            if (tracked == nullptr) {
                close(fd);
                continue;
            }
            tracked->fd = fd;
            tracked->address = from;
            {
                std::lock_guard<std::mutex> lock(mutex);
                try {
                    table_.push_back(tracked);
                } catch (...) {
                    delete tracked;
                    close(fd);
                    continue;
                }
            }
            // The daemon closes the socket when it refuses it; this thread alone evicts, so the
            // entry goes before its descriptor number can be shut down again.
            if (MHD_add_connection(daemon_, fd, reinterpret_cast<const sockaddr *>(&address), length) != MHD_YES) {
                std::lock_guard<std::mutex> lock(mutex);
                const auto at = std::find(table_.begin(), table_.end(), tracked);
                if (at != table_.end() && !tracked->attached) {
                    table_.erase(at);
                    delete tracked;
                }
            }
        }
        return true;
    }

    HttpOptions options_;
    std::vector<Tracked *> table_;
    int listen_ = -1, wake_ = -1;
    MHD_Daemon *daemon_ = nullptr;
    std::thread thread_;
};

namespace {

constexpr const char *PlainText = "text/plain; charset=utf-8";

// One request's state from its request line to its answer.
struct Request {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::string uri;  // as sent, up to its first NUL
    bool headersRead = false;
};

// What a sampling callback hands the request's thread.
struct Handover {
    std::shared_ptr<const Sampling> sampling;
    bool done = false;
};

// Paths are compared as sent: "/%6detrics" is not "/metrics", and "%00" cannot cut a path short.
size_t keepEscapes(void *, MHD_Connection *, char *text) { return std::strlen(text); }

// The request line's URI, before the daemon splits off its query.
void *onUri(void *, const char *uri, MHD_Connection *) {
    auto *request = new (std::nothrow) Request;
    if (request == nullptr) return nullptr;
    try {
        request->uri = uri;
    } catch (...) {
    }
    return request;
}

Gate::Tracked *trackedOf(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Gate::Tracked *>(info->socket_context);
}

void onConnection(void *context, MHD_Connection *connection, void **socketContext, MHD_ConnectionNotificationCode code) {
    Gate &gate = *static_cast<HttpServer *>(context)->gate();
    if (code == MHD_CONNECTION_NOTIFY_STARTED) gate.started(connection, socketContext);
    else gate.closed(socketContext);
}

void freeBody(void *body) { delete static_cast<std::string *>(body); }

void onCompleted(void *context, MHD_Connection *connection, void **state, MHD_RequestTerminationCode) {
    auto *server = static_cast<HttpServer *>(context);
    server->gate()->requestDone(trackedOf(connection));
    auto *request = static_cast<Request *>(*state);
    if (request == nullptr) return;
    if (request->headersRead) --server->active();
    delete request;
    *state = nullptr;
}

MHD_Result queue(MHD_Connection *connection, HttpServer::Answer answer) {
    std::string *body = nullptr;
    try {
        body = new std::string(std::move(answer.body));
    } catch (...) {
        return MHD_NO;
    }
    MHD_Response *response =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), freeBody, body);
    if (response == nullptr) {
        delete body;
        return MHD_NO;
    }
    MHD_Result queued = MHD_NO;
    if (MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str()) == MHD_YES &&
        (!answer.allowHeader || MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD") == MHD_YES) &&
        (!answer.close || MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close") == MHD_YES))
        queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
}

bool hasBody(MHD_Connection *connection) {
    const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return (length != nullptr && std::strcmp(length, "0") != 0) ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

// The method and path as sent, NULs included. The daemon keeps the request line in one buffer,
// the method, URI and version each ended by a NUL where a space was: a method is what precedes
// the daemon's NUL (the spaces after it skipped), and the URI runs up to the version's space.
// Its path is the URI up to '?', from the copy taken before the daemon split off the query.
void requestLine(const char *method, const char *url, const char *version, const Request &request,
                 std::string &rawMethod, std::string &rawPath) {
    if (method == nullptr || url == nullptr || version == nullptr || url <= method || version <= url ||
        version - method > 65536) {
        rawMethod = method ? method : "";
        rawPath = request.uri.substr(0, request.uri.find('?'));
        return;
    }
    const char *end = url;
    while (end > method && end[-1] == ' ') --end;
    rawMethod.assign(method, size_t(end - method) - (end > method ? 1 : 0));
    const size_t uriLength = size_t(version - 1 - url);
    if (request.uri.size() == uriLength) rawPath = request.uri.substr(0, request.uri.find('?'));
    else rawPath = request.uri.substr(0, request.uri.find('?')) + std::string(1, '\0');  // a NUL in the URI
}

// The one line of a scrape whose sampling did not end in time.
std::string lateLine(const char *timeoutHeader, const HttpOptions &options) {
    const double seconds = std::chrono::duration<double>(scrapeWait(timeoutHeader, options)).count();
    char line[160];
    std::snprintf(line, sizeof line,
                  "korvane serve: the sampling did not end within %.3g s (the scrape timeout less a margin): "
                  "a source is slow or does not answer\n",
                  seconds);
    return line;
}

// Called when the headers are in, and when the request is read whole. A request with a body,
// which nothing here reads, is refused at once and its connection closed after the answer; any
// other is answered when read whole, so its connection can take the next. A scrape waits on its
// connection's thread for a sampling.
MHD_Result onRequest(void *context, MHD_Connection *connection, const char *url, const char *method,
                     const char *version, const char *, size_t *, void **state) {
    auto *server = static_cast<HttpServer *>(context);
    auto *request = static_cast<Request *>(*state);
    if (request == nullptr) return MHD_NO;  // out of memory when the request line came
    std::string verb, path;
    try {
        requestLine(method, url, version, *request, verb, path);
    } catch (...) {
        return MHD_NO;
    }
    HttpServer::Answer refusal;
    if (!request->headersRead) {
        request->headersRead = true;
        ++server->active();
        server->gate()->requestRead(trackedOf(connection));
        if (hasBody(connection) && HttpServer::route(verb, path, true, refusal) == HttpServer::Page::Refused)
            return queue(connection, std::move(refusal));
        return MHD_YES;
    }
    const HttpServer::Page page = HttpServer::route(verb, path, false, refusal);
    if (page == HttpServer::Page::Refused) return queue(connection, std::move(refusal));

    const std::shared_ptr<Gate> gate = server->gate();
    std::shared_ptr<Handover> handover;
    try {
        handover = std::make_shared<Handover>();
    } catch (...) {
        return MHD_NO;
    }
    // The scrape waits for its sampling no longer than its scraper waits for the answer: a
    // sampling held up by a source that does not answer gets a 503 in time, not a silence.
    const char *timeout = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds");
    const Clock::time_point deadline = request->started + scrapeWait(timeout, server->options());
    std::shared_ptr<const Sampling> sampling;
    const bool taken = server->scraper().request(
        [gate, handover](std::shared_ptr<const Sampling> given) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            handover->sampling = std::move(given);
            handover->done = true;
            gate->answered.notify_all();
        });
    bool stopping = !taken && server->scraper().stopping();
    if (taken) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->answered.wait_until(lock, deadline, [&] { return handover->done || gate->stopping; });
        sampling = handover->sampling;
        stopping = sampling == nullptr && gate->stopping;
    }
    if (sampling == nullptr) {
        HttpServer::Answer late;
        late.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        late.contentType = PlainText;
        if (!stopping) ++server->lateScrapes();
        try {
            late.body = stopping ? "korvane serve: stopping\n" : lateLine(timeout, server->options());
        } catch (...) {
        }
        return queue(connection, std::move(late));
    }
    const char *accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
    return queue(connection, HttpServer::render(page, *sampling, accept, request->started, server->lateScrapes()));
}

// A reason on one line.
std::string oneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

std::chrono::nanoseconds scrapeWait(const char *timeoutHeader, const HttpOptions &options) {
    double seconds = options.scrapeSeconds;
    if (timeoutHeader != nullptr) {
        char *end = nullptr;
        errno = 0;
        const double given = std::strtod(timeoutHeader, &end);
        const bool number = end != timeoutHeader && errno == 0;
        while (*end == ' ' || *end == '\t') ++end;
        if (number && *end == '\0' && given > 0 && std::isfinite(given)) seconds = given;
    }
    seconds = std::min(seconds, options.scrapeLimitSeconds);
    seconds -= std::min(0.5, seconds / 10);
    return std::chrono::nanoseconds(int64_t(seconds * 1e9));
}

bool HttpServer::start(int socket, const HttpOptions &options, std::string &problem) {
    options_ = options;
    problem = "couldn't start the HTTP server";
    try {
        gate_ = std::make_shared<Gate>(options);
    } catch (...) {
        close(socket);
        return false;
    }
    daemon_ = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                                   MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC,
                               0, nullptr, nullptr, &onRequest, this,
                               MHD_OPTION_CONNECTION_TIMEOUT, options.timeoutSeconds,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.connectionMemory,
                               // The table's limits are kept here; the daemon's leave room for the
                               // connections closed but not yet let go.
                               MHD_OPTION_CONNECTION_LIMIT, options.connectionLimit + 16,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.connectionLimit + 16,
                               MHD_OPTION_STRICT_FOR_CLIENT, 1,
                               MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, nullptr,
                               MHD_OPTION_URI_LOG_CALLBACK, &onUri, nullptr,
                               MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
                               MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
                               MHD_OPTION_END);
    if (daemon_ == nullptr) {
        close(socket);
        gate_.reset();
        return false;
    }
    if (!gate_->start(socket, daemon_)) {
        stop(std::chrono::milliseconds(0));
        return false;
    }
    problem.clear();
    return true;
}

void HttpServer::stop(std::chrono::milliseconds drain) noexcept {
    if (daemon_ == nullptr) return;
    gate_->stopAccepting();
    {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->stopping = true;  // a request still waiting for a sampling is answered 503
    }
    gate_->answered.notify_all();
    for (const auto deadline = std::chrono::steady_clock::now() + drain;
         active_ > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

HttpServer::Answer HttpServer::render(Page page, const Sampling &sampling, const char *accept,
                                      std::chrono::steady_clock::time_point started, uint64_t lateScrapes) noexcept {
    Answer answer;
    try {
        answer.contentType = PlainText;
        if (page == Page::Index) {
            answer.contentType = "text/html; charset=utf-8";
            answer.body = indexPage(sampling.plan.get());
            return answer;
        }
        if (!sampling.failure.empty()) {
            answer.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
            answer.body = "korvane serve: " + oneLine(sampling.failure) + "\n";
            return answer;
        }
        const Format format = negotiate(accept);
        Health health = sampling.health;
        health.started = started;
        health.lateScrapes = lateScrapes;
        answer.contentType = contentType(format);
        // Room for the answer at once: the last one's size and a little more (its numbers may be
        // longer now), so that the text is never copied to a larger buffer as it grows.
        static std::atomic<size_t> lastSize{0};
        const size_t estimate = sampling.plan ? 64 * sampling.values.size() + 4096 : 4096;
        const size_t last = lastSize.load(std::memory_order_relaxed);
        answer.body.reserve(std::max(estimate, last + last / 8));
        writeExposition(answer.body, sampling.plan.get(), sampling.values, health, format, sampling.processes.get());
        lastSize.store(answer.body.size(), std::memory_order_relaxed);
        return answer;
    } catch (...) {
        Answer failed;
        failed.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
        failed.contentType = PlainText;
        return failed;  // out of memory: no body
    }
}

}  // namespace korvane_serve
