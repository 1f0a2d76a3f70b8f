// The HTTP server: libmicrohttpd with a small pool of threads polling with epoll, so a slow or
// stuck client holds only its own connection, never a thread; it is closed after the timeout.
// Oversized request lines and headers, malformed requests and unknown methods are refused by
// the daemon itself; this file routes what remains.
#include "serve/http.h"

#include <microhttpd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace korvane_serve {

namespace {

constexpr const char *PlainText = "text/plain; charset=utf-8";

// Paths are compared as sent: "/%6detrics" is not "/metrics", and "%00" cannot cut a path short.
size_t keepEscapes(void *, MHD_Connection *, char *text) { return std::strlen(text); }

void freeBody(void *body) { delete static_cast<std::string *>(body); }

// Marks a request whose headers were seen and whose answer waits for the end of the request.
int requestSeen;

MHD_Result onRequest(void *context, MHD_Connection *connection, const char *url, const char *method,
                     const char *, const char *, size_t *, void **state) {
    auto *server = static_cast<HttpServer *>(context);
    // A request without a body is answered when it has been read whole, so its connection can
    // take the next one. A body, which nothing here reads, is not received: the answer goes at
    // once and the daemon closes the connection after it.
    if (*state == nullptr) {
        const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        const bool body = (length != nullptr && std::strcmp(length, "0") != 0) ||
                          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        if (!body) {
            *state = &requestSeen;
            return MHD_YES;
        }
    }
    const char *accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
    HttpServer::Answer answer = server->answer(method ? method : "", url ? url : "", accept);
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

// A reason on one line.
std::string oneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

bool HttpServer::start(int socket, const HttpOptions &options, std::string &problem) {
    daemon_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &onRequest, this,
                               MHD_OPTION_LISTEN_SOCKET, socket,
                               MHD_OPTION_THREAD_POOL_SIZE, options.threads,
                               MHD_OPTION_CONNECTION_TIMEOUT, options.timeoutSeconds,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.connectionMemory,
                               MHD_OPTION_CONNECTION_LIMIT, options.connectionLimit,
                               MHD_OPTION_STRICT_FOR_CLIENT, 1,
                               MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, nullptr,
                               MHD_OPTION_END);
    if (daemon_ == nullptr) {
        close(socket);
        problem = "couldn't start the HTTP server";
        return false;
    }
    return true;
}

void HttpServer::stop() noexcept {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

HttpServer::Answer HttpServer::answer(const std::string &method, const std::string &path, const char *accept) noexcept {
    const auto started = std::chrono::steady_clock::now();
    Answer answer;
    try {
        answer.contentType = PlainText;
        const bool metrics = path == "/metrics";
        if (!metrics && path != "/") {
            answer.status = MHD_HTTP_NOT_FOUND;
            answer.body = "korvane serve: no such page; the metrics are at /metrics\n";
            return answer;
        }
        if (method != "GET" && method != "HEAD") {
            answer.status = MHD_HTTP_METHOD_NOT_ALLOWED;
            answer.allowHeader = true;
            answer.body = "korvane serve: " + path + " answers GET and HEAD only\n";
            return answer;
        }
        std::shared_ptr<const Sampling> sampling = scraper_.scrape();
        if (!metrics) {
            answer.contentType = "text/html; charset=utf-8";
            answer.body = indexPage(sampling->plan.get());
            return answer;
        }
        if (!sampling->failure.empty()) {
            answer.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
            answer.body = "korvane serve: " + oneLine(sampling->failure) + "\n";
            return answer;
        }
        const Format format = negotiate(accept);
        Health health = sampling->health;
        health.started = started;
        answer.contentType = contentType(format);
        answer.body.reserve(sampling->plan ? 64 * sampling->values.size() + 4096 : 4096);
        writeExposition(answer.body, sampling->plan.get(), sampling->values, health, format);
        return answer;
    } catch (...) {
        Answer failed;
        failed.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
        failed.contentType = PlainText;
        return failed;  // out of memory: no body
    }
}

}  // namespace korvane_serve
