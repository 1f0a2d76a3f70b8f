// korvane serve: the command's filters select the channels, discovered again on every registry
// change.
#include "serve/command.h"

#include "serve/serve.h"

namespace korvane_tool {

// Connects the command line to the server: the listen text is checked by the server's own parser,
// and the filters become a callback that hands over a channel selection or a reason.
bool checkListen(const std::string &listen, std::string &problem) {
    std::string host, port;
    return korvane_serve::parseListen(listen, host, port, problem);
}

int runServe(const Filters &filters, const std::string &listen) {
    korvane_serve::ServeOptions options;
    options.listen = listen;
    return korvane_serve::runServe(
        [filters](std::string &problem) {
            Failure failure;
            VylMutableDictionaryRef channels = copySelectedChannels(filters, failure);
            if (channels == nullptr) {
                problem = failure.message;
            } else if (KorvaneGetChannelCount(channels) <= 0) {
                // An empty selection counts as a failure, so the dictionary is released here and
                // null goes back with the message.
                VylRelease(channels);
                channels = nullptr;
                problem = noChannelsMessage(filters);
            }
            return channels;
        },
        options);
}

}  // namespace korvane_tool
