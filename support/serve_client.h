// Helpers of the serve tests and the scrape benchmark: a plain HTTP client over a loopback
// socket, and child processes (korvane serve, Prometheus, node_exporter) that they start and
// always stop.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace serve_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected loopback socket, or -1.
inline int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Reads until the peer closes or the time is up; `closed` tells which.
inline std::string readAll(int fd, std::chrono::milliseconds limit, bool *closed = nullptr) {
    std::string in;
    const auto deadline = Clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return in;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return in;
        }
        in.append(buffer, size_t(n));
    }
}

struct Reply {
    int status = 0;  // 0: no answer
    std::string head, body;
    bool closed = false;  // the server closed the connection

    // A header's value ("" when absent); the name is matched ignoring case.
    std::string header(std::string_view name) const {
        size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            const size_t colon = head.find(':', at);
            if (colon == std::string::npos) break;
            std::string_view key(head.data() + at, colon - at);
            bool same = key.size() == name.size();
            for (size_t i = 0; same && i < key.size(); ++i) same = std::tolower(key[i]) == std::tolower(name[i]);
            if (!same) continue;
            size_t end = head.find("\r\n", colon);
            if (end == std::string::npos) end = head.size();
            std::string value = head.substr(colon + 1, end - colon - 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        return "";
    }
};

inline Reply parseReply(const std::string &raw, bool closed) {
    Reply reply;
    reply.closed = closed;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    reply.head = raw.substr(0, end);
    reply.body = raw.substr(end + 4);
    if (reply.header("Transfer-Encoding") == "chunked") {
        std::string body;
        for (size_t at = 0; at < reply.body.size();) {
            const size_t line = reply.body.find("\r\n", at);
            if (line == std::string::npos) break;
            const size_t size = std::strtoul(reply.body.c_str() + at, nullptr, 16);
            if (size == 0) break;
            body += reply.body.substr(line + 2, size);
            at = line + 2 + size + 2;
        }
        reply.body = std::move(body);
    }
    return reply;
}

// Sends raw request bytes on a new connection and reads the answer until the server closes.
inline Reply roundTrip(uint16_t port, std::string_view request, std::chrono::milliseconds limit = 10s) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    bool closed = false;
    std::string raw;
    if (sendAll(fd, request)) raw = readAll(fd, limit, &closed);
    close(fd);
    return parseReply(raw, closed);
}

inline Reply get(uint16_t port, const std::string &path, const std::string &headers = "",
                 const std::string &method = "GET") {
    return roundTrip(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

// One kept-alive connection, as Prometheus scrapes: requests one after the other, each answer
// read to its end by its Content-Length or its chunks.
class Connection {
public:
    explicit Connection(uint16_t port) : fd_(connectTo(port)) {}
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Reply get(const std::string &path, std::chrono::milliseconds limit = 10s) {
        Reply reply;
        if (fd_ < 0 || !sendAll(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return reply;
        const auto deadline = Clock::now() + limit;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!more(deadline)) return reply;
        reply = parseReply(buffer_.substr(0, end + 4), false);
        buffer_.erase(0, end + 4);
        if (reply.header("Transfer-Encoding") == "chunked") {
            for (;;) {
                size_t line;
                while ((line = buffer_.find("\r\n")) == std::string::npos)
                    if (!more(deadline)) return {};
                const size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
                while (buffer_.size() < line + 2 + size + 2)
                    if (!more(deadline)) return {};
                reply.body += buffer_.substr(line + 2, size);
                buffer_.erase(0, line + 2 + size + 2);
                if (size == 0) break;
            }
        } else {
            const size_t length = std::strtoul(reply.header("Content-Length").c_str(), nullptr, 10);
            while (buffer_.size() < length)
                if (!more(deadline)) return {};
            reply.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
        }
        return reply;
    }

private:
    bool more(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) return false;
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, size_t(n));
        return true;
    }
    int fd_;
    std::string buffer_;
};

// The port after "host:" in a "korvane serve: listening on http://host:port/metrics" line.
inline uint16_t portOf(const std::string &text) {
    const size_t at = text.find("/metrics");
    if (at == std::string::npos) return 0;
    const size_t colon = text.rfind(':', at);
    return colon == std::string::npos ? 0 : uint16_t(std::atoi(text.c_str() + colon + 1));
}

// A free loopback port (bound, then let go: good enough on a test machine).
inline uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

inline bool executable(const char *path) { return access(path, X_OK) == 0; }

// A child process whose standard error the test reads (or sends to a file); killed by the
// destructor if the test has not stopped it.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
    }

    // Starts argv[0] with the arguments, and the environment with `env` ("NAME=value") added;
    // standard output and error go to logFile when given, else standard error comes to a pipe
    // read by waitFor().
    bool start(std::vector<std::string> argv, const std::string &logFile = "", std::vector<std::string> env = {}) {
        int pipeFds[2] = {-1, -1};
        if (logFile.empty() && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        std::vector<char *> envp;
        for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int target = pipeFds[1];
            if (!logFile.empty()) target = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(target, 2);
            dup2(logFile.empty() ? open("/dev/null", O_WRONLY) : target, 1);
            std::vector<char *> args;
            for (std::string &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pipeFds[1] >= 0) close(pipeFds[1]);
        err_ = pipeFds[0];
        if (err_ >= 0) fcntl(err_, F_SETFL, O_NONBLOCK);
        return pid_ > 0;
    }

    // Reads standard error until it holds text or the time is up.
    bool waitFor(std::string_view text, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (errText_.find(text) == std::string::npos) {
            if (Clock::now() >= deadline || err_ < 0) return false;
            pollfd p = {err_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n > 0) errText_.append(buffer, size_t(n));
            else if (n == 0) return errText_.find(text) != std::string::npos;
        }
        return true;
    }

    // The exit status (128 + signal when killed by one), waiting up to limit; -1 when it had
    // to be killed because it did not end in time.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // Reads what is left of standard error once the child has ended.
    void drain() {
        if (err_ < 0) return;
        fcntl(err_, F_SETFL, 0);
        char buffer[4096];
        for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) errText_.append(buffer, size_t(n));
    }

    int stop(int signal, std::chrono::milliseconds limit) {
        if (pid_ > 0) kill(pid_, signal);
        return wait(limit);
    }

    pid_t pid() const { return pid_; }
    const std::string &errText() const { return errText_; }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string errText_;
};

// Runs a command to completion with its standard input from `input`; its exit status and what
// it printed (standard output and error together).
inline int runWithInput(std::vector<std::string> argv, const std::string &input, std::string &output) {
    char inName[] = "/tmp/korvane-serve-inXXXXXX";
    char outName[] = "/tmp/korvane-serve-outXXXXXX";
    const int in = mkstemp(inName), out = mkstemp(outName);
    if (in < 0 || out < 0) return -1;
    if (write(in, input.data(), input.size()) != ssize_t(input.size())) return -1;
    lseek(in, 0, SEEK_SET);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (std::string &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    output.clear();
    lseek(out, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
    close(in);
    close(out);
    unlink(inName);
    unlink(outName);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace serve_test
