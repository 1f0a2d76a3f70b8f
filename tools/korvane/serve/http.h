// The HTTP side of korvane serve: a libmicrohttpd daemon fed by an accept loop of its own on a
// socket bound beforehand, serving /metrics in the format the scraper asks for and / as a short
// HTML page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "serve/exposition.h"
#include "serve/scraper.h"

struct MHD_Daemon;

namespace korvane_serve {

struct HttpOptions {
    unsigned timeoutSeconds = 10;       // a connection idle this long is closed
    // A request must be read whole within this time of its connection's opening or, on a
    // kept-alive connection, of its first byte, however slowly the bytes trickle in.
    unsigned requestSeconds = 5;
    size_t connectionMemory = 32768;    // request line and headers must fit (with the answer's headers)
    unsigned connectionLimit = 64;      // connections at once
    unsigned perAddressLimit = 32;      // connections one client address may hold at once
    // Connections kept free for newcomers: when fewer are left, the connection that has waited
    // longest for a request (idle or trickling) is closed.
    unsigned spareConnections = 4;
    // How long a scrape waits for its sampling: the scraper's X-Prometheus-Scrape-Timeout-Seconds
    // (this when it sends none, at most the limit), less a margin for the answer to reach it.
    double scrapeSeconds = 10;
    double scrapeLimitSeconds = 60;
};

// How long a scrape whose request came with this X-Prometheus-Scrape-Timeout-Seconds (null when
// absent) waits for its sampling: the timeout less a tenth of it, at most 0.5 s; a value that
// is not a positive number gives the default.
std::chrono::nanoseconds scrapeWait(const char *timeoutHeader, const HttpOptions &options);

// The format a scraper's Accept header asks for: OpenMetrics 1.0 when it prefers that (by
// q-value, then by order) to the text format; the text format 0.0.4 otherwise, also when the
// header is absent or names nothing this server writes.
Format negotiate(const char *accept);

// An address to listen on: "host:port", "[v6 address]:port". Binds and listens, and returns the
// socket, or -1 with the reason in problem. `bound` receives the address as bound (the port
// chosen when 0 was asked).
int listenOn(const std::string &address, std::string &bound, std::string &problem);
// Whether text is a listen address of the form above (port 0 to 65535); the reason when not.
bool parseListen(const std::string &text, std::string &host, std::string &port, std::string &problem);

class Gate;

class HttpServer {
public:
    explicit HttpServer(Scraper &scraper) : scraper_(scraper) {}
    ~HttpServer() { stop(); }
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Serves on the listening socket, which the server owns from then on (closed also when
    // starting fails). Each connection gets a thread of its own, which waits for the sampling,
    // so that nothing is read from a client (not even its end of stream) before its answer is
    // queued. False with the reason when the daemon cannot start.
    bool start(int socket, const HttpOptions &options, std::string &problem);
    // Stops accepting, lets the answers under way go out (for up to `drain`), and closes every
    // connection. The scraper should have been stopped first; a request still waiting for a
    // sampling is answered 503.
    void stop(std::chrono::milliseconds drain = std::chrono::seconds(5)) noexcept;

    // What the daemon's handler uses.
    struct Answer {
        unsigned status = 200;
        std::string contentType;
        std::string body;
        bool allowHeader = false;  // 405: name the methods that are allowed
        bool close = false;        // close the connection after it (a malformed request)
    };
    enum class Page { Refused, Index, Metrics };
    // The page a request asks for, or Refused with the answer (400, 404, 405, 413) in
    // `refusal`. The method and path are the bytes sent: a NUL in either is a malformed request.
    static Page route(const std::string &method, const std::string &path, bool hasBody, Answer &refusal);
    // The answer for a page from a sampling; `started` is when the request came, `lateScrapes`
    // the scrapes answered 503 so far because their sampling was late.
    static Answer render(Page page, const Sampling &sampling, const char *accept,
                         std::chrono::steady_clock::time_point started, uint64_t lateScrapes = 0) noexcept;
    Scraper &scraper() { return scraper_; }
    const HttpOptions &options() const { return options_; }
    // Requests read but not yet answered to their end.
    std::atomic<int> &active() { return active_; }
    std::atomic<uint64_t> &lateScrapes() { return lateScrapes_; }
    const std::shared_ptr<Gate> &gate() { return gate_; }

private:
    Scraper &scraper_;
    HttpOptions options_;
    MHD_Daemon *daemon_ = nullptr;
    std::atomic<int> active_{0};
    std::atomic<uint64_t> lateScrapes_{0};
    std::shared_ptr<Gate> gate_;  // shared with the sampling callbacks under way
};

// The page at /: what this is, a link to /metrics and the channel groups.
std::string indexPage(const Plan *plan);

}  // namespace korvane_serve
