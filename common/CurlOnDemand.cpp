// libcurl, loaded when the program first talks to the network instead of at start.
//
// Debian's libcurl brings some thirty libraries of its own (LDAP, RTMP, SSH, Kerberos and with them
// GnuTLS and its chain) that an HTTPS client never uses, and its global set-up initialises OpenSSL
// at once. A tray program signed in makes no request until the first capture, so it keeps these
// out of memory until then: the program links against the functions below, which open the
// library on first call and hand every call on. The program's build does not link libcurl itself.
#define CURL_DISABLE_TYPECHECK 1  // the variadic entries below are defined, not called through macros
#include <curl/curl.h>

#include "common/Logger.h"

#include <QByteArray>
#include <QtGlobal>

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace {

struct CurlFunctions {
    CURLcode (*global_init)(long);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_pause)(CURL*, int);
    void (*easy_reset)(CURL*);
    void (*easy_cleanup)(CURL*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_fdset)(CURLM*, fd_set*, fd_set*, fd_set*, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

std::mutex g_load_lock;
std::atomic<const CurlFunctions*> g_functions{nullptr};
bool g_initialized = false;  // curl_global_init done (under g_load_lock)
CurlFunctions g_table;

// GnuTLS comes in only through libcurl's LDAP and RTMP parts, which this program never uses; left
// to itself it sets itself up when loaded and keeps most of a megabyte for that. The switch that
// stops it is read at load time, so it is set before any thread starts and taken away once the
// library is in, so that programs started later (a browser for a link) do not inherit it.
const char kGnutlsNoInit[] = "GNUTLS_NO_IMPLICIT_INIT";
const bool g_gnutls_switch_ours = [] {
    if (qEnvironmentVariableIsSet(kGnutlsNoInit)) return false;
    qputenv(kGnutlsNoInit, QByteArrayLiteral("1"));
    return true;
}();

template <typename T>
bool Resolve(void* library, const char* name, T& slot) {
    slot = reinterpret_cast<T>(dlsym(library, name));
    if (!slot) LOG_ERROR << "libcurl lacks " << name << ".";
    return slot != nullptr;
}

// The functions once the library is open, without opening it: what frees or uses a handle needs
// no library when no handle can exist yet.
const CurlFunctions* Loaded() { return g_functions.load(std::memory_order_acquire); }

// Opens libcurl and sets it up once; nullptr when it cannot be had (every call then fails).
const CurlFunctions* Curl() {
    if (const CurlFunctions* loaded = g_functions.load(std::memory_order_acquire)) return loaded;
    std::lock_guard<std::mutex> guard(g_load_lock);
    static bool tried = false;
    if (!tried) {
        tried = true;
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (g_gnutls_switch_ours) qunsetenv(kGnutlsNoInit);
        if (!library) {
            LOG_ERROR << "Cannot load libcurl: " << dlerror();
        } else {
            CurlFunctions& t = g_table;
            bool ok = Resolve(library, "curl_global_init", t.global_init);
            ok &= Resolve(library, "curl_global_cleanup", t.global_cleanup);
            ok &= Resolve(library, "curl_easy_init", t.easy_init);
            ok &= Resolve(library, "curl_easy_setopt", t.easy_setopt);
            ok &= Resolve(library, "curl_easy_getinfo", t.easy_getinfo);
            ok &= Resolve(library, "curl_easy_perform", t.easy_perform);
            ok &= Resolve(library, "curl_easy_pause", t.easy_pause);
            ok &= Resolve(library, "curl_easy_reset", t.easy_reset);
            ok &= Resolve(library, "curl_easy_cleanup", t.easy_cleanup);
            ok &= Resolve(library, "curl_multi_init", t.multi_init);
            ok &= Resolve(library, "curl_multi_add_handle", t.multi_add_handle);
            ok &= Resolve(library, "curl_multi_remove_handle", t.multi_remove_handle);
            ok &= Resolve(library, "curl_multi_perform", t.multi_perform);
            ok &= Resolve(library, "curl_multi_poll", t.multi_poll);
            ok &= Resolve(library, "curl_multi_info_read", t.multi_info_read);
            ok &= Resolve(library, "curl_multi_fdset", t.multi_fdset);
            ok &= Resolve(library, "curl_multi_cleanup", t.multi_cleanup);
            ok &= Resolve(library, "curl_multi_setopt", t.multi_setopt);
            ok &= Resolve(library, "curl_share_init", t.share_init);
            ok &= Resolve(library, "curl_share_setopt", t.share_setopt);
            ok &= Resolve(library, "curl_share_cleanup", t.share_cleanup);
            ok &= Resolve(library, "curl_slist_append", t.slist_append);
            ok &= Resolve(library, "curl_slist_free_all", t.slist_free_all);
            if (ok && t.global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
                g_initialized = true;
                g_functions.store(&g_table, std::memory_order_release);
                LOG_INFO << "Network library loaded.";
            } else if (ok) {
                LOG_ERROR << "curl_global_init failed.";
            }
        }
    }
    return Loaded();
}

// Easy and multi options take one argument whose kind their number tells (see CURLOPTTYPE_*).
template <typename Result, typename Handle, typename Option>
Result ForwardOption(Result (*setopt)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
    if (option < CURLOPTTYPE_OBJECTPOINT) return setopt(handle, option, va_arg(args, long));
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return setopt(handle, option, va_arg(args, void*));
    if (option < CURLOPTTYPE_OFF_T) return setopt(handle, option, va_arg(args, void (*)()));
    if (option < CURLOPTTYPE_BLOB) return setopt(handle, option, va_arg(args, curl_off_t));
    return setopt(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

// The program's own set-up asks for nothing here: the library is set up when it is opened.
CURLcode curl_global_init(long) { return CURLE_OK; }

// Ends the library's set-up only when it was opened; after that nothing may call it again.
void curl_global_cleanup(void) {
    std::lock_guard<std::mutex> guard(g_load_lock);
    if (!g_initialized) return;
    g_table.global_cleanup();
    g_initialized = false;
}

CURL* curl_easy_init(void) {
    const CurlFunctions* c = Curl();
    return c ? c->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const CurlFunctions* c = Loaded();
    if (!c) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const CURLcode result = ForwardOption(c->easy_setopt, curl, option, args);
    va_end(args);
    return result;
}

// Every query takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const CurlFunctions* c = Loaded();
    if (!c) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return c->easy_getinfo(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
    const CurlFunctions* c = Loaded();
    return c ? c->easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
    const CurlFunctions* c = Loaded();
    return c ? c->easy_pause(curl, bitmask) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* curl) {
    if (const CurlFunctions* c = Loaded()) c->easy_reset(curl);
}

void curl_easy_cleanup(CURL* curl) {
    if (const CurlFunctions* c = Loaded()) c->easy_cleanup(curl);
}

CURLM* curl_multi_init(void) {
    const CurlFunctions* c = Curl();
    return c ? c->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    const CurlFunctions* c = Loaded();
    return c ? c->multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    const CurlFunctions* c = Loaded();
    return c ? c->multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const CurlFunctions* c = Loaded();
    return c ? c->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
    const CurlFunctions* c = Loaded();
    return c ? c->multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
    const CurlFunctions* c = Loaded();
    return c ? c->multi_info_read(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_fdset(CURLM* multi, fd_set* read_fd_set, fd_set* write_fd_set, fd_set* exc_fd_set,
                           int* max_fd) {
    const CurlFunctions* c = Loaded();
    return c ? c->multi_fdset(multi, read_fd_set, write_fd_set, exc_fd_set, max_fd) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const CurlFunctions* c = Loaded();
    return c ? c->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    const CurlFunctions* c = Loaded();
    if (!c) return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    const CURLMcode result = ForwardOption(c->multi_setopt, multi, option, args);
    va_end(args);
    return result;
}

CURLSH* curl_share_init(void) {
    const CurlFunctions* c = Curl();
    return c ? c->share_init() : nullptr;
}

// What is shared is an int; the lock functions are functions; the user data a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    const CurlFunctions* c = Loaded();
    if (!c) return CURLSHE_NOT_BUILT_IN;
    va_list args;
    va_start(args, option);
    CURLSHcode result;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            result = c->share_setopt(share, option, va_arg(args, int));
            break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC:
            result = c->share_setopt(share, option, va_arg(args, void (*)()));
            break;
        default:
            result = c->share_setopt(share, option, va_arg(args, void*));
            break;
    }
    va_end(args);
    return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    const CurlFunctions* c = Loaded();
    return c ? c->share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const CurlFunctions* c = Curl();
    return c ? c->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const CurlFunctions* c = Loaded()) c->slist_free_all(list);
}

}  // extern "C"
