// What a request asks for: the page by its method and path, the format by its Accept header.
#include <microhttpd.h>

#include <cstdlib>
#include <string_view>

#include "serve/http.h"

namespace korvane_serve {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only, by hand, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A q-value from 0 to 1 (malformed: 0, so the range is not taken).
double qValue(std::string_view text) {
    // Five characters hold the longest q-value with three decimals, such as "0.125". The limit
    // also keeps the copy inside the zeroed buffer with a terminator left over, which strtod needs
    // and a string_view does not promise.
    if (text.empty() || text.size() > 5) return 0;
    char buffer[8] = {};
    text.copy(buffer, text.size());
    char *end = nullptr;
    const double q = std::strtod(buffer, &end);
    // The end check refuses trailing text such as "0.5x". The range test is negated so that a NaN,
    // which strtod can read from "nan", fails it too.
    if (end != buffer + text.size() || !(q >= 0 && q <= 1)) return 0;
    return q;
}

// One media range: the format it names and its q-value; false for a range this server does
// not write.
bool readRange(std::string_view range, Format &format, double &q) {
    const size_t semicolon = range.find(';');
    const std::string_view type = trim(range.substr(0, semicolon));
    std::string_view version;
    // A range without a q parameter counts as fully preferred.
    q = 1;
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const size_t equals = param.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(param.substr(0, equals));
        std::string_view value = trim(param.substr(equals + 1));
        // A version may come quoted, so "0.0.4" with or without quotes compares the same; the size
        // test keeps a lone quote from being taken for a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (equalsIgnoringCase(key, "q")) q = qValue(value);
        else if (equalsIgnoringCase(key, "version")) version = value;
    }
    if (equalsIgnoringCase(type, "application/openmetrics-text")) {
        format = Format::OpenMetrics;
        // A range asking for another version is not taken at all, so the choice falls to the other
        // ranges or the default.
        return version.empty() || version == "1.0.0";
    }
    format = Format::Text;
    if (equalsIgnoringCase(type, "text/plain")) return version.empty() || version == "0.0.4";
    return equalsIgnoringCase(type, "text/*") || type == "*/*";
}

}  // namespace

Format negotiate(const char *accept) {
    if (accept == nullptr) return Format::Text;
    std::string_view ranges = accept;
    Format best = Format::Text;
    double bestQ = 0;
    while (!ranges.empty()) {
        const size_t comma = ranges.find(',');
        const std::string_view range = ranges.substr(0, comma);
        ranges = comma == std::string_view::npos ? std::string_view() : ranges.substr(comma + 1);
        Format format;
        double q;
        // The comparison is strict, so the earlier of two equal ranges wins and q=0 is never
        // taken. With "text/plain;q=0.5, application/openmetrics-text;q=0.9", text sets bestQ to
        // 0.5, then 0.9 beats it and OpenMetrics is returned; with equal values text would stay.
        if (readRange(range, format, q) && q > bestQ) {
            best = format;
            bestQ = q;
        }
    }
    return best;
}

HttpServer::Page HttpServer::route(const std::string &method, const std::string &path, bool hasBody, Answer &refusal) {
    refusal.contentType = "text/plain; charset=utf-8";
    // Both strings are searched by their full length, since a NUL does not end a std::string.
    if (method.find('\0') != std::string::npos || path.find('\0') != std::string::npos) {
        refusal.status = MHD_HTTP_BAD_REQUEST;
        refusal.body = "korvane serve: malformed request line\n";
        refusal.close = true;
        return Page::Refused;
    }
    // The path is judged before the method, so a POST to an unknown page gets 404, not 405.
    const bool metrics = path == "/metrics";
    if (!metrics && path != "/") {
        refusal.status = MHD_HTTP_NOT_FOUND;
        refusal.body = "korvane serve: no such page; the metrics are at /metrics\n";
        return Page::Refused;
    }
    if (method != "GET" && method != "HEAD") {
        refusal.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        refusal.allowHeader = true;
        // Only "/" or "/metrics" can reach this point, so the path put into the body is one of
        // those two.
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

}  // namespace korvane_serve
