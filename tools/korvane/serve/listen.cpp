// The listening socket: parsed from --listen, bound and listening before the daemon starts, so
// that a port in use is reported clearly at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serve/http.h"

namespace korvane_serve {

namespace {

// Turns the listen text into a listening socket. The text is split into host and port, the host is
// resolved, and the resulting addresses are tried in turn until one can be bound. Errors travel as
// errno from the bind step and become a readable message at the end. On success the socket's
// actual address is read back and formatted in the same form that the parser accepts.
std::string describe(const sockaddr *address) {
    char host[INET6_ADDRSTRLEN] = "?";
    // The 16 extra bytes hold the brackets, the colon and a port of up to five digits.
    char text[INET6_ADDRSTRLEN + 16];
    if (address->sa_family == AF_INET6) {
        auto v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "[%s]:%u", host, unsigned(ntohs(v6->sin6_port)));
    } else {
        auto v4 = reinterpret_cast<const sockaddr_in *>(address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "%s:%u", host, unsigned(ntohs(v4->sin_port)));
    }
    return text;
}

std::string bindProblem(int error, const std::string &address) {
    switch (error) {
        case EADDRINUSE:
            return address + " is already in use by another program (choose another with --listen)";
        case EACCES: return "not allowed to listen on " + address + " (ports below 1024 need privileges)";
        case EADDRNOTAVAIL: return address + " is not an address of this host";
        default: return "couldn't listen on " + address + ": " + std::strerror(error);
    }
}

// Binds and listens on one resolved address; the socket or -1 with errno set.
int bindOne(const addrinfo *address) {
    const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a restart need not wait for TIME_WAIT
    // Keeps an IPv6 socket from also taking IPv4 traffic, so [::]:9464 covers IPv6 only, whatever
    // the system default.
    if (address->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, address->ai_addr, address->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        // close may overwrite errno, which the caller reads for the reason.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

// Splits at the colon before the port. For "[::1]:9464" the bracket closes at index 4, so host is
// "::1" and port is "9464". On failure host and port may already have been changed, so use them
// only after true.
bool parseListen(const std::string &text, std::string &host, std::string &port, std::string &problem) {
    size_t colon;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            problem = "--listen takes [IPv6 address]:port, e.g. [::1]:9464";
            return false;
        }
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos) {
            problem = "--listen takes host:port, e.g. 127.0.0.1:9464";
            return false;
        }
        host = text.substr(0, colon);
        // Without brackets the last colon is ambiguous: "::1:9464" would split into "::1" and
        // "9464", yet it is also a valid IPv6 address by itself.
        if (host.find(':') != std::string::npos) {
            problem = "--listen: write an IPv6 address in brackets, e.g. [::1]:9464";
            return false;
        }
    }
    port = text.substr(colon + 1);
    if (host.empty()) {
        problem = "--listen needs an address before the port (0.0.0.0:" + port + " listens on every interface)";
        return false;
    }
    // At most five digits keeps std::stoul from overflowing, and testing digits first keeps it
    // from throwing on an empty or non-numeric port. So 65535 passes, while 65536 and 000080 are
    // refused.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoul(port) > 65535) {
        problem = "--listen: the port must be a number from 0 to 65535";
        return false;
    }
    return true;
}

int listenOn(const std::string &address, std::string &bound, std::string &problem) {
    std::string host, port;
    if (!parseListen(address, host, port, problem)) return -1;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        problem = "couldn't resolve " + host + ": " + gai_strerror(resolved);
        return -1;
    }
    int fd = -1, error = 0;
    // A name may resolve to several addresses, for instance IPv6 and IPv4; the first that binds
    // wins and the rest are not tried. If all fail, the first error is the one reported.
    for (const addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = bindOne(a);
        if (fd < 0 && error == 0) error = errno;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        problem = bindProblem(error, address);
        return -1;
    }
    // Asks the socket itself, because with port 0 the system picks the port and the requested text
    // would not show it. The requested text is only the fallback.
    sockaddr_storage local = {};
    socklen_t length = sizeof local;
    bound = getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0
                ? describe(reinterpret_cast<const sockaddr *>(&local))
                : address;
    return fd;
}

}  // namespace korvane_serve
