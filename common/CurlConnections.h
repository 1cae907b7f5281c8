#pragma once

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;

// The connections and TLS sessions that every HTTP transfer object of the process shares.
//
// libcurl keeps open connections in a multi handle. Each transfer object used to own one, so the
// upload, the storage command and the publish step of one capture each opened a connection (and a
// TLS session) of their own, one after the other, and paid the handshakes again after every idle
// pause. Here idle multi handles wait in a cache per origin ("scheme://host:port"): a transfer
// object takes one for its request and gives it back when the request is finished, so the next
// request to that origin, whoever makes it, finds the connection still open. TLS sessions are kept
// in one libcurl share for all handles, so a connection that has to be made anew resumes the last
// session. A multi handle is used by one transfer at a time; the share has its own locks.
//
// A connection is opened ahead of a capture's requests by a warm-up (ConnectionWarmer,
// URLProcessor::WarmUp) that leaves it in the pool, TCP and TLS handshakes done. While such a
// warm-up of an origin is on its way, requests to that origin wait for it (a bounded time) and
// then find its connection instead of opening one of their own.
class CurlConnections {
public:
    static CurlConnections& Instance();

    // A multi handle for a request to `origin`: an idle one that holds a live connection there
    // when there is one, else another idle one of that origin, else a new one (nullptr when
    // libcurl cannot be had).
    // While a warm-up of `origin` is on its way, waits for it first (when `wait_for_warm_up`), at
    // most until the limit it was begun with has passed.
    CURLM* Take(const std::string& origin, bool wait_for_warm_up = true);
    // Back into the cache once no transfer is attached to it; its connections stay open.
    void Give(const std::string& origin, CURLM* multi);
    // The connection on socket `fd` has carried a whole answer: whatever arrives on it while it is
    // idle from now on belongs to no request of ours (TLS session tickets came before the answer).
    void MarkAnswered(int fd);

    // Sets the share and the socket callbacks on an easy handle (after every reset). `owner`
    // points at the transfer's current multi handle, read when libcurl opens a socket.
    void Install(CURL* easy, CURLM* const* owner);

    // Marks a warm-up of `origin` as on its way, unless an idle connection there is still alive
    // or another warm-up of it is on its way (false). The warm-up takes its multi handle with
    // Take(origin, false), gives it back, and ends with EndWarmUp, which lets waiting requests on.
    bool BeginWarmUp(const std::string& origin, std::chrono::milliseconds limit);
    void EndWarmUp(const std::string& origin);

    // While a capture runs, background senders (statistics, reports) wait, so that they never
    // take the connection a capture's next request needs. A hold lasts at most `limit`.
    void HoldForCapture(std::chrono::milliseconds limit);
    void ReleaseCapture();
    bool CaptureHeld() const;

    // Closes every cached connection and opened socket and ends the share (global clean-up).
    void Clear();

    // A connection idle longer than this is not used again: a NAT or firewall on the way may have
    // forgotten it without a word, and a request sent there would meet silence until the stall
    // limit, where a new connection costs a round trip or two (and is opened ahead of a capture by
    // a warm-up). Thirty seconds, well below the idle times of common NATs and firewalls (a few
    // minutes or more); tests shorten it. Process-wide.
    static constexpr std::chrono::milliseconds kDefaultMaxIdleAge{30000};
    static void SetMaxIdleAge(std::chrono::milliseconds age);
    static std::chrono::milliseconds MaxIdleAge();

    size_t IdleCountForTest(const std::string& origin);
    bool WarmingUpForTest(const std::string& origin);

    // "scheme://host:port" of a url, lower case, the port filled in; empty for no http(s) url.
    static std::string OriginOf(const std::string& url);

    // libcurl's socket callbacks (public for the C trampolines).
    int OpenSocket(CURLM* owner, int family, int type, int protocol, const void* address, unsigned length);
    int CloseSocket(int fd);

private:
    CurlConnections() = default;

    struct Socket {
        std::string address;  // "ip:port"
        CURLM* owner = nullptr;
        bool answered = false;  // has carried a whole answer
    };

    CURLSH* ShareLocked();
    bool IdleLiveLocked(const std::string& origin, const std::string& address);
    bool HasLiveSocketLocked(CURLM* multi, const std::string& address);
    bool HasStaleSocketLocked(CURLM* multi, bool tls);

    bool TooOldLocked(CURLM* multi) const;

    mutable boost::mutex lock_;
    std::map<std::string, std::vector<CURLM*>> idle_;
    // When each idle multi handle was given back.
    std::map<CURLM*, std::chrono::steady_clock::time_point> idle_since_;
    std::map<int, Socket> sockets_;
    // Origins with a warm-up on its way, and until when requests wait for it.
    std::map<std::string, std::chrono::steady_clock::time_point> warming_;
    std::condition_variable_any warm_up_ended_;
    CURLSH* share_ = nullptr;
    std::unique_ptr<boost::mutex[]> share_locks_;
    std::atomic<long long> hold_until_ms_{0};
};
