// The HTTP server: libmicrohttpd with a small pool of threads polling with epoll. No thread ever
// waits: a slow or stuck client holds only its own connection (closed after the idle timeout),
// and a scrape suspends its connection until the sampling thread hands it a sampling. Oversized
// request lines and headers, malformed requests and unknown versions are refused by the daemon
// itself; this file routes what remains.
#include "serve/http.h"

#include <microhttpd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace korvane_serve {

namespace {

constexpr const char *PlainText = "text/plain; charset=utf-8";

// One request's state from its headers to its answer.
struct Request {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool suspended = false;
    std::mutex mutex;  // the sampling is handed over from the sampling thread
    std::shared_ptr<const Sampling> sampling;
    bool refused = false;  // the scraper is stopping
};

// Paths are compared as sent: "/%6detrics" is not "/metrics", and "%00" cannot cut a path short.
size_t keepEscapes(void *, MHD_Connection *, char *text) { return std::strlen(text); }

void freeBody(void *body) { delete static_cast<std::string *>(body); }

void onCompleted(void *context, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
    if (*state == nullptr) return;
    delete static_cast<Request *>(*state);
    *state = nullptr;
    --static_cast<HttpServer *>(context)->active();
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
        (!answer.allowHeader || MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD") == MHD_YES))
        queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
}

bool hasBody(MHD_Connection *connection) {
    const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return (length != nullptr && std::strcmp(length, "0") != 0) ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

// Called when the headers are in, when the request is read whole, and again after a resume.
// A request with a body, which nothing here reads, is refused at once and its connection closed
// after the answer; any other is answered when read whole, so its connection can take the next.
MHD_Result onRequest(void *context, MHD_Connection *connection, const char *url, const char *method,
                     const char *, const char *, size_t *, void **state) {
    auto *server = static_cast<HttpServer *>(context);
    auto *request = static_cast<Request *>(*state);
    const std::string path = url ? url : "", verb = method ? method : "";
    HttpServer::Answer refusal;
    if (request == nullptr) {
        if (hasBody(connection) && HttpServer::route(verb, path, true, refusal) == HttpServer::Page::Refused)
            return queue(connection, std::move(refusal));
        request = new (std::nothrow) Request;
        if (request == nullptr) return MHD_NO;
        *state = request;
        ++server->active();
        return MHD_YES;
    }
    const HttpServer::Page page = HttpServer::route(verb, path, false, refusal);
    if (page == HttpServer::Page::Refused) return queue(connection, std::move(refusal));
    if (!request->suspended) {
        request->suspended = true;
        MHD_suspend_connection(connection);
        const bool taken = server->scraper().request([request, connection](std::shared_ptr<const Sampling> sampling) {
            {
                std::lock_guard<std::mutex> lock(request->mutex);
                request->sampling = std::move(sampling);
            }
            MHD_resume_connection(connection);  // the request may be gone after this
        });
        if (!taken) {
            std::lock_guard<std::mutex> lock(request->mutex);
            request->refused = true;
            MHD_resume_connection(connection);
        }
        return MHD_YES;
    }
    std::shared_ptr<const Sampling> sampling;
    bool refused;
    {
        std::lock_guard<std::mutex> lock(request->mutex);
        sampling = request->sampling;
        refused = request->refused;
    }
    if (sampling == nullptr) {
        if (!refused) return MHD_YES;  // woken before its sampling came: wait on
        HttpServer::Answer stopping;
        stopping.status = MHD_HTTP_SERVICE_UNAVAILABLE;
        stopping.contentType = PlainText;
        stopping.body = "korvane serve: stopping\n";
        return queue(connection, std::move(stopping));
    }
    const char *accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
    return queue(connection, HttpServer::render(page, *sampling, accept, request->started));
}

// A reason on one line.
std::string oneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

bool HttpServer::start(int socket, const HttpOptions &options, std::string &problem) {
    daemon_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
                               &onRequest, this,
                               MHD_OPTION_LISTEN_SOCKET, socket,
                               MHD_OPTION_THREAD_POOL_SIZE, options.threads,
                               MHD_OPTION_CONNECTION_TIMEOUT, options.timeoutSeconds,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.connectionMemory,
                               MHD_OPTION_CONNECTION_LIMIT, options.connectionLimit,
                               MHD_OPTION_STRICT_FOR_CLIENT, 1,
                               MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, nullptr,
                               MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
                               MHD_OPTION_END);
    if (daemon_ == nullptr) {
        close(socket);
        problem = "couldn't start the HTTP server";
        return false;
    }
    return true;
}

void HttpServer::stop(std::chrono::milliseconds drain) noexcept {
    if (daemon_ == nullptr) return;
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET) close(listening);
    for (const auto deadline = std::chrono::steady_clock::now() + drain;
         active_ > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

HttpServer::Page HttpServer::route(const std::string &method, const std::string &path, bool hasBody, Answer &refusal) {
    refusal.contentType = PlainText;
    const bool metrics = path == "/metrics";
    if (!metrics && path != "/") {
        refusal.status = MHD_HTTP_NOT_FOUND;
        refusal.body = "korvane serve: no such page; the metrics are at /metrics\n";
        return Page::Refused;
    }
    if (method != "GET" && method != "HEAD") {
        refusal.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        refusal.allowHeader = true;
        refusal.body = "korvane serve: " + path + " answers GET and HEAD only\n";
        return Page::Refused;
    }
    if (hasBody) {
        refusal.status = MHD_HTTP_CONTENT_TOO_LARGE;
        refusal.body = "korvane serve: requests with a body are not accepted\n";
        return Page::Refused;
    }
    return metrics ? Page::Metrics : Page::Index;
}

HttpServer::Answer HttpServer::render(Page page, const Sampling &sampling, const char *accept,
                                      std::chrono::steady_clock::time_point started) noexcept {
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
        answer.contentType = contentType(format);
        answer.body.reserve(sampling.plan ? 64 * sampling.values.size() + 4096 : 4096);
        writeExposition(answer.body, sampling.plan.get(), sampling.values, health, format);
        return answer;
    } catch (...) {
        Answer failed;
        failed.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
        failed.contentType = PlainText;
        return failed;  // out of memory: no body
    }
}

}  // namespace korvane_serve
