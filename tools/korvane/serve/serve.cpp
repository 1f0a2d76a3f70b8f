// The serve command's life: bind, first sampling, serve, stop on a signal.
#include "serve/serve.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace korvane_serve {

bool Service::start(const ServeOptions &options, std::string &problem) {
    const int socket = listenOn(options.listen, bound_, problem);
    if (socket < 0) return false;
    if (!scraper_.start(problem)) {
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

    Service service(std::move(discover));
    std::string problem;
    if (!service.start(options, problem)) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        std::fprintf(stderr, "korvane serve: %s\n", problem.c_str());
        return 1;
    }
    std::fprintf(stderr, "korvane serve: listening on http://%s/metrics\n", service.address().c_str());
    int received = 0;
    while (sigwait(&stops, &received) != 0) {
    }
    std::fprintf(stderr, "korvane serve: %s, stopping\n", received == SIGINT ? "interrupted" : "terminated");
    service.stop();
    return 0;
}

}  // namespace korvane_serve
