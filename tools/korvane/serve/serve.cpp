// The serve command's life: bind, first sampling, serve, stop on a signal.
#include "serve/serve.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace korvane_serve {

bool Service::start(const ServeOptions &options, std::string &problem, const std::function<bool()> &interrupted) {
    const int socket = listenOn(options.listen, bound_, problem);
    if (socket < 0) return false;
    if (!scraper_.start(problem, interrupted)) {
        close(socket);
        return false;
    }
    return http_.start(socket, options.http, problem);
}

int runServe(Discover discover, const ServeOptions &options) {
    // The signals are taken by sigwait here, so every thread started below blocks them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is the daemon's to handle

    Service service(std::move(discover), options.processes);
    std::string problem;
    int received = 0;
    // A signal that comes while the first sampling runs (a source may hold it up) stops the start.
    auto signalled = [&stops, &received] {
        const timespec now = {0, 0};
        const int caught = sigtimedwait(&stops, nullptr, &now);
        if (caught > 0) received = caught;
        return caught > 0;
    };
    if (service.start(options, problem, signalled)) {
        std::fprintf(stderr, "korvane serve: listening on http://%s/metrics\n", service.address().c_str());
        while (sigwait(&stops, &received) != 0) {
        }
    } else if (received == 0) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        std::fprintf(stderr, "korvane serve: %s\n", problem.c_str());
        return 1;
    }
    std::fprintf(stderr, "korvane serve: %s, stopping\n", received == SIGINT ? "interrupted" : "terminated");
    // The sampling under way gets 400 ms to end and the answers going out as long again. A
    // sampling still held by a source then stays behind: the process ends without it (its
    // thread cannot be stopped, and the service it uses cannot be destroyed under it).
    if (!service.stop(std::chrono::milliseconds(400))) {
        std::fprintf(stderr, "korvane serve: a source has not answered, leaving without it\n");
        _exit(0);
    }
    return 0;
}

}  // namespace korvane_serve
