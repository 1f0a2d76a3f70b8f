// Fuzzes the HTTP side of korvane serve that is ours: request routing (method and path with any
// bytes, NULs included), Accept negotiation, and the naming and escaping of kernel names with
// every byte value into metric names, label names, label values and help texts. The input is a
// series of fields, each a length byte and that many bytes: method, path, Accept, group,
// subgroup, channel name, unit, then a byte of flags (a body, the channel format, OpenMetrics).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serve/http.h"
#include "serve/naming.h"

using namespace korvane_serve;

namespace {

class Fields {
public:
    Fields(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    std::string next() {
        if (n_ == 0) return {};
        size_t length = *p_++;
        --n_;
        if (length > n_) length = n_;
        std::string field(reinterpret_cast<const char *>(p_), length);
        p_ += length;
        n_ -= length;
        return field;
    }
    uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }

private:
    const uint8_t *p_;
    size_t n_;
};

void check(bool holds) {
    if (!holds) std::abort();
}

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// A Prometheus metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or, without colons, a label name.
bool validName(std::string_view name, bool colons) {
    if (name.empty() || !(nameStart(name[0]) || (colons && name[0] == ':'))) return false;
    for (char c : name)
        if (!(nameChar(c) || (colons && c == ':'))) return false;
    return true;
}

// An escaped text stays inside its quotes and on its line: no raw line feed, no quote that a
// backslash does not escape (when quotes must be escaped), no backslash left dangling.
bool staysQuoted(std::string_view text, bool quotes) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') return false;
        if (text[i] == '"' && quotes) return false;
        if (text[i] == '\\') {
            if (i + 1 == text.size()) return false;
            ++i;  // the escaped byte
            if (text[i] == '\n') return false;
        }
    }
    return true;
}

bool contains(std::string_view text, std::string_view part) {
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        bool same = true;
        for (size_t j = 0; same && j < part.size(); ++j) {
            char c = text[i + j];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            same = c == part[j];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fields in(data, size);
    const std::string method = in.next(), path = in.next(), accept = in.next();
    const std::string group = in.next(), subgroup = in.next(), name = in.next(), unit = in.next();
    const uint8_t flags = in.byte();

    // Routing: a page only for GET or HEAD of / or /metrics without a body; any other request
    // refused with its status and one line, 400 exactly when the method or path holds a NUL.
    const bool hasBody = (flags & 1) != 0;
    HttpServer::Answer refusal;
    const HttpServer::Page page = HttpServer::route(method, path, hasBody, refusal);
    const bool nul = method.find('\0') != std::string::npos || path.find('\0') != std::string::npos;
    if (page == HttpServer::Page::Refused) {
        check(refusal.status == 400 || refusal.status == 404 || refusal.status == 405 || refusal.status == 413);
        check((refusal.status == 400) == nul);
        check(!refusal.body.empty() && refusal.body.back() == '\n');
        check(refusal.allowHeader == (refusal.status == 405));
    } else {
        check(!nul && !hasBody && (method == "GET" || method == "HEAD"));
        check(page == HttpServer::Page::Metrics ? path == "/metrics" : path == "/");
    }

    // Negotiation: OpenMetrics only when the header names it.
    const Format format = negotiate(accept.c_str());
    check(format == Format::Text || format == Format::OpenMetrics);
    if (format == Format::OpenMetrics) check(contains(accept.c_str(), "openmetrics"));
    check(negotiate(nullptr) == Format::Text);

    // Naming: whatever bytes a kernel name holds, the family and label names are valid and the
    // values and help texts stay inside their quotes and lines.
    ChannelFacts facts;
    facts.group = group;
    facts.subgroup = subgroup;
    facts.name = name;
    facts.format = uint8_t(1 + (flags >> 1) % 4);
    const ChannelPlace place = placeChannel(facts);
    const MetricType type = MetricType((flags >> 3) % 3);
    const std::string family = familyName(place.stem, unitSuffix(unit), type);
    check(validName(family, true));
    for (const auto &[labelKey, labelValue] : place.labels) check(validName(labelKey, false));
    if (!place.stateLabel.empty()) check(validName(place.stateLabel, false));
    const std::string label = labelName(name);
    if (!label.empty()) check(validName(label, false));
    std::vector<const std::string *> values = {&group, &subgroup, &name, &place.what};
    for (const auto &pair : place.labels) values.push_back(&pair.second);
    for (const std::string *value : values) {
        std::string escaped;
        appendLabelValue(escaped, *value);
        check(staysQuoted(escaped, true));
        const bool openMetrics = (flags & 0x20) != 0;
        std::string help;
        appendHelp(help, *value, openMetrics);
        check(staysQuoted(help, openMetrics));
    }
    const std::string snake = snakeCase(name);
    for (char c : snake) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    return 0;
}
