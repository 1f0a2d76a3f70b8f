// The libcurl functions korvane push uses, loaded from libcurl.so.4 when a push first calls one
// instead of linked into the command: libcurl and the two dozen libraries it brings (TLS,
// Kerberos, LDAP, SSH, ...) cost every run of the command about 5 ms of CPU to map and relocate,
// and only korvane push and record --push need them. Without the library a push fails as it does
// when libcurl cannot start (curl_global_init says CURLE_FAILED_INIT, curl_easy_init null).
#define CURL_DISABLE_TYPECHECK  // the option-checking macros would hide the definitions below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
    CURLcode (*globalInit)(long);
    CURL *(*easyInit)();
    CURLcode (*easySetopt)(CURL *, CURLoption, ...);
    CURLcode (*easyPerform)(CURL *);
    void (*easyCleanup)(CURL *);
    const char *(*easyStrerror)(CURLcode);
    CURLcode (*easyGetinfo)(CURL *, CURLINFO, ...);
    curl_slist *(*slistAppend)(curl_slist *, const char *);
    void (*slistFreeAll)(curl_slist *);
};

template <class Function>
bool find(void *library, const char *name, Function &into) {
    into = reinterpret_cast<Function>(dlsym(library, name));
    return into != nullptr;
}

// The library's functions, or null when it cannot be loaded (looked for once).
const Curl *curl() {
    static const Curl *const loaded = []() -> const Curl * {
        void *library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        static Curl c;
        if (find(library, "curl_global_init", c.globalInit) && find(library, "curl_easy_init", c.easyInit) &&
            find(library, "curl_easy_setopt", c.easySetopt) && find(library, "curl_easy_perform", c.easyPerform) &&
            find(library, "curl_easy_cleanup", c.easyCleanup) && find(library, "curl_easy_strerror", c.easyStrerror) &&
            find(library, "curl_easy_getinfo", c.easyGetinfo) && find(library, "curl_slist_append", c.slistAppend) &&
            find(library, "curl_slist_free_all", c.slistFreeAll))
            return &c;
        dlclose(library);
        return nullptr;
    }();
    return loaded;
}

}  // namespace

// The options and information kinds are enums of type int, which default promotions leave as
// they are: va_start after them is well defined (clang warns about any enum).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
    const Curl *c = curl();
    return c ? c->globalInit(flags) : CURLE_FAILED_INIT;
}

CURL *curl_easy_init(void) {
    const Curl *c = curl();
    return c ? c->easyInit() : nullptr;
}

// The option's number says the type of its argument: long, a pointer (data or a callback), or
// a curl_off_t.
CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...) {
    const Curl *c = curl();
    if (c == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) result = c->easySetopt(handle, option, va_arg(args, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        result = c->easySetopt(handle, option, va_arg(args, curl_off_t));
    else result = c->easySetopt(handle, option, va_arg(args, void *));
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL *handle) {
    const Curl *c = curl();
    return c ? c->easyPerform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL *handle) {
    if (const Curl *c = curl()) c->easyCleanup(handle);
}

const char *curl_easy_strerror(CURLcode code) {
    const Curl *c = curl();
    return c ? c->easyStrerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL *handle, CURLINFO info, ...) {
    const Curl *c = curl();
    if (c == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode result = c->easyGetinfo(handle, info, va_arg(args, void *));
    va_end(args);
    return result;
}

curl_slist *curl_slist_append(curl_slist *list, const char *text) {
    const Curl *c = curl();
    return c ? c->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist *list) {
    if (const Curl *c = curl()) c->slistFreeAll(list);
}

}  // extern "C"
