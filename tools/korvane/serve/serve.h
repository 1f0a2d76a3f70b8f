// korvane serve: the channels as Prometheus metrics over HTTP, until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "serve/http.h"
#include "serve/scraper.h"

namespace korvane_serve {

struct ServeOptions {
    std::string listen = "127.0.0.1:9464";  // loopback unless another address is given
    HttpOptions http;
    ProcessOptions processes;
};

// The scraper and the HTTP server, started and stopped together.
class Service {
public:
    explicit Service(Discover discover, ProcessOptions processes = {})
        : scraper_(std::move(discover), std::move(processes)), http_(scraper_) {}
    ~Service() { stop(); }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Binds the address, discovers and samples the channels once, then serves. False with the
    // reason (a port in use, no channels, a sampling that fails, or "interrupted" when
    // `interrupted` said so while the first sampling ran) and nothing left serving.
    bool start(const ServeOptions &options, std::string &problem, const std::function<bool()> &interrupted = {});
    // The address as bound ("127.0.0.1:9464"; the chosen port when 0 was asked).
    const std::string &address() const { return bound_; }
    // Answers the scrapes waiting for a sampling, then closes the server. With a limit, waits
    // that long for the sampling under way and as long again for the answers going out; false
    // when the sampling has not ended by then (a source that does not answer): destroying this
    // waits for it, so a process that cannot wait ends without destroying it.
    bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds::max()) noexcept {
        const bool ended = scraper_.stop(limit);
        http_.stop(limit == std::chrono::milliseconds::max() ? std::chrono::milliseconds(5000) : limit);
        return ended;
    }

private:
    Scraper scraper_;
    HttpServer http_;
    std::string bound_;
};

// The command: serves until SIGINT or SIGTERM and returns 0 after an orderly stop, which takes
// under a second whatever a source does (a sampling that does not end is left behind); 1 when it
// cannot start (the reason goes to standard error).
int runServe(Discover discover, const ServeOptions &options);

}  // namespace korvane_serve
