#include "common/URLProcessorImpl.h"

#include "common/CurlConnections.h"
#include "common/Logger.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace {

bool g_initialized = false;
// Threads that may still use libcurl and were left to the process's end.
std::atomic<int> g_threads_left{0};
std::vector<std::unique_ptr<boost::mutex>>* g_ssl_locks = nullptr;

// OpenSSL 3 locks by itself and keeps the old callback slots only as empty macros; the callback is
// still installed so that a build against an older library stays thread-safe.
[[maybe_unused]] void LockingCallback(int mode, int n, const char*, int) {
    if (!g_ssl_locks || n < 0 || static_cast<size_t>(n) >= g_ssl_locks->size()) return;
    if (mode & CRYPTO_LOCK) (*g_ssl_locks)[static_cast<size_t>(n)]->lock();
    else (*g_ssl_locks)[static_cast<size_t>(n)]->unlock();
}

}  // namespace

bool URLProcessorImpl::GlobalInit() {
    // OpenSSL frees its state at exit from a handler of its own, also when the process ends
    // abnormally (exit() while worker threads still run, as when the X server goes): it then
    // drops its record of those threads' state while they live, and that state is lost rather
    // than freed. The end of the process frees everything anyway; the normal end joins every
    // thread first, and each thread's state goes with it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
    g_ssl_locks = new std::vector<std::unique_ptr<boost::mutex>>();
    const int slot_count = CRYPTO_num_locks();
    for (int i = 0; i < slot_count; ++i) g_ssl_locks->push_back(std::make_unique<boost::mutex>());
    CRYPTO_set_locking_callback(LockingCallback);
    g_initialized = true;
    return true;
}

void URLProcessorImpl::NoteThreadLeftRunning() { ++g_threads_left; }

void URLProcessorImpl::GlobalCleanup() {
    // A thread left running may be inside a transfer, with its connections from the shared cache
    // and its SSL locks: all of it stays for the end of the process, which frees it anyway.
    if (g_threads_left > 0) {
        LOG_INFO << "HTTP clean-up skipped: " << g_threads_left << " thread(s) may still use it.";
        return;
    }
    CurlConnections::Instance().Clear();
    curl_global_cleanup();
    CRYPTO_set_locking_callback(nullptr);
    delete g_ssl_locks;
    g_ssl_locks = nullptr;
    g_initialized = false;
}

bool URLProcessorImpl::IsGlobalInitialized() { return g_initialized; }
