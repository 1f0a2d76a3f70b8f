// Calls that do not return, as on a network mount whose server went away or a device that does
// not wake: preloaded into korvane serve by its tests. A statvfs of the path KORVANE_STUCK_STATVFS
// names, and an open of the path KORVANE_STUCK_OPEN names, sleep 60 s before they go on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

static void holdIfNamed(const char *variable, const char *path) {
    const char *stuck = getenv(variable);
    if (stuck != NULL && path != NULL && strcmp(path, stuck) == 0) sleep(60);
}

typedef int (*StatvfsCall)(const char *, struct statvfs *);
typedef int (*OpenCall)(const char *, int, ...);

int statvfs(const char *path, struct statvfs *buf) {
    holdIfNamed("KORVANE_STUCK_STATVFS", path);
    return ((StatvfsCall)dlsym(RTLD_NEXT, "statvfs"))(path, buf);
}

int statvfs64(const char *path, struct statvfs64 *buf) {
    holdIfNamed("KORVANE_STUCK_STATVFS", path);
    return ((int (*)(const char *, struct statvfs64 *))dlsym(RTLD_NEXT, "statvfs64"))(path, buf);
}

// open and open64 take a mode only when they create: read it from their variable arguments.
static int openWith(const char *name, const char *path, int flags, va_list arguments) {
    const int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, int) : 0;
    holdIfNamed("KORVANE_STUCK_OPEN", path);
    return ((OpenCall)dlsym(RTLD_NEXT, name))(path, flags, mode);
}

int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openWith("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openWith("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}
