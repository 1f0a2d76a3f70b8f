// The libmicrohttpd functions korvane serve uses, loaded from libmicrohttpd.so.12 when the
// server first calls one instead of linked into the command: the library and what it brings
// (GnuTLS, nettle, GMP, p11-kit, ...) cost every run of the command about 2.5 ms of CPU to map
// and relocate, and only korvane serve needs them. Without the library the server does not
// start (MHD_start_daemon gives null), as when the daemon cannot be made.
#include <dlfcn.h>
#include <microhttpd.h>

#include <cstdarg>

namespace {

void *library() {
    static void *const loaded = dlopen("libmicrohttpd.so.12", RTLD_NOW | RTLD_LOCAL);
    return loaded;
}

// The library's definition of `name`, looked up once per function; null without the library.
template <class Function>
Function symbol(const char *name) {
    void *lib = library();
    return lib ? reinterpret_cast<Function>(dlsym(lib, name)) : nullptr;
}

}  // namespace

extern "C" {

MHD_Daemon *MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void *apc_cls,
                             MHD_AccessHandlerCallback dh, void *dh_cls, ...) {
    static const auto start = symbol<decltype(&MHD_start_daemon_va)>("MHD_start_daemon_va");
    if (start == nullptr) return nullptr;
    va_list options;
    va_start(options, dh_cls);
    MHD_Daemon *daemon = start(flags, port, apc, apc_cls, dh, dh_cls, options);
    va_end(options);
    return daemon;
}

void MHD_stop_daemon(MHD_Daemon *daemon) {
    static const auto stop = symbol<decltype(&MHD_stop_daemon)>("MHD_stop_daemon");
    if (stop) stop(daemon);
}

MHD_Result MHD_add_connection(MHD_Daemon *daemon, MHD_socket client, const sockaddr *address, socklen_t length) {
    static const auto add = symbol<decltype(&MHD_add_connection)>("MHD_add_connection");
    return add ? add(daemon, client, address, length) : MHD_NO;
}

MHD_Result MHD_add_response_header(MHD_Response *response, const char *header, const char *content) {
    static const auto add = symbol<decltype(&MHD_add_response_header)>("MHD_add_response_header");
    return add ? add(response, header, content) : MHD_NO;
}

MHD_Response *MHD_create_response_from_buffer_with_free_callback_cls(size_t size, void *buffer,
                                                                     MHD_ContentReaderFreeCallback free,
                                                                     void *free_cls) {
    static const auto create = symbol<decltype(&MHD_create_response_from_buffer_with_free_callback_cls)>(
        "MHD_create_response_from_buffer_with_free_callback_cls");
    return create ? create(size, buffer, free, free_cls) : nullptr;
}

void MHD_destroy_response(MHD_Response *response) {
    static const auto destroy = symbol<decltype(&MHD_destroy_response)>("MHD_destroy_response");
    if (destroy) destroy(response);
}

// The kinds of information the server asks for take no further argument.
const MHD_ConnectionInfo *MHD_get_connection_info(MHD_Connection *connection, MHD_ConnectionInfoType kind, ...) {
    static const auto get = symbol<decltype(&MHD_get_connection_info)>("MHD_get_connection_info");
    return get ? get(connection, kind) : nullptr;
}

const char *MHD_lookup_connection_value(MHD_Connection *connection, MHD_ValueKind kind, const char *key) {
    static const auto lookup = symbol<decltype(&MHD_lookup_connection_value)>("MHD_lookup_connection_value");
    return lookup ? lookup(connection, kind, key) : nullptr;
}

MHD_Result MHD_queue_response(MHD_Connection *connection, unsigned int status, MHD_Response *response) {
    static const auto queue = symbol<decltype(&MHD_queue_response)>("MHD_queue_response");
    return queue ? queue(connection, status, response) : MHD_NO;
}

}  // extern "C"
