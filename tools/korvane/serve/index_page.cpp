// The page at /.
#include "serve/http.h"

namespace korvane_serve {

namespace {

// Builds the index page as one HTML string, passing the group names, the only text that comes from
// the channels, through an escaper so that a name such as a<b shows as text instead of opening a
// tag.
void appendEscaped(std::string &out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

}  // namespace

std::string indexPage(const Plan *plan) {
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>korvane serve</title></head>\n<body>\n"
        "<h1>korvane serve</h1>\n"
        "<p>The reporting channels of this host as Prometheus metrics: <a href=\"/metrics\">/metrics</a></p>\n";
    // A null plan and a plan without groups give the same page, which avoids an empty list.
    if (plan == nullptr || plan->groups().empty()) {
        page += "<p>No channels are sampled now.</p>\n";
    } else {
        page += "<h2>Channel groups</h2>\n<ul>\n";
        for (const GroupCount &group : plan->groups()) {
            page += "<li>";
            appendEscaped(page, group.name);
            page += " (" + std::to_string(group.channels) + (group.channels == 1 ? " channel" : " channels") + ")</li>\n";
        }
        page += "</ul>\n";
    }
    page += "</body></html>\n";
    return page;
}

}  // namespace korvane_serve
