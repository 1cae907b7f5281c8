#pragma once

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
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
// Warm opens a TCP connection ahead of a request (while a capture is grabbed and encoded) when no
// idle connection there is alive; libcurl takes that socket for its next new connection to the
// address instead of connecting itself.
class CurlConnections {
public:
    static CurlConnections& Instance();

    // A multi handle for a request to `origin`: an idle one that holds a live connection there
    // when there is one, else another idle one of that origin, else a new one (nullptr when
    // libcurl cannot be had).
    CURLM* Take(const std::string& origin);
    // Back into the cache once no transfer is attached to it; its connections stay open.
    void Give(const std::string& origin, CURLM* multi);

    // Sets the share and the socket callbacks on an easy handle (after every reset). `owner`
    // points at the transfer's current multi handle, read when libcurl opens a socket.
    void Install(CURL* easy, CURLM* const* owner);

    // Opens a TCP connection to ip:port for the next request to `origin`, unless an idle
    // connection there is still alive or requests go through a proxy. True when one was started.
    bool Warm(const std::string& origin, const std::string& ip, int port);
    // Whether the last request went through a proxy (its connections go to the proxy, not to
    // the server, so opening one to the server ahead would be of no use).
    void NoteProxy(bool proxied) { proxied_ = proxied; }

    // While a capture runs, background senders (statistics, reports) wait, so that they never
    // take the connection a capture's next request needs. A hold lasts at most `limit`.
    void HoldForCapture(std::chrono::milliseconds limit);
    void ReleaseCapture();
    bool CaptureHeld() const;

    // Closes every cached connection and opened socket and ends the share (global clean-up).
    void Clear();

    size_t IdleCountForTest(const std::string& origin);
    size_t WarmCountForTest();

    // "scheme://host:port" of a url, lower case, the port filled in; empty for no http(s) url.
    static std::string OriginOf(const std::string& url);

    // libcurl's socket callbacks (public for the C trampolines).
    int OpenSocket(CURLM* owner, int family, int type, int protocol, const void* address, unsigned length);
    int SocketOptions(int fd);
    int CloseSocket(int fd);

private:
    CurlConnections() = default;

    struct Socket {
        std::string address;  // "ip:port"
        CURLM* owner = nullptr;
    };
    struct Warmed {
        int fd = -1;
        std::string address;
        std::chrono::steady_clock::time_point opened;
    };

    CURLSH* ShareLocked();
    bool IdleLiveLocked(const std::string& origin, const std::string& address);
    bool HasLiveSocketLocked(CURLM* multi, const std::string& address);
    void DropWarmedLocked();

    mutable boost::mutex lock_;
    std::map<std::string, std::vector<CURLM*>> idle_;
    std::map<int, Socket> sockets_;
    std::vector<Warmed> warmed_;
    std::vector<int> handed_over_;  // warmed sockets libcurl took and must not connect again
    CURLSH* share_ = nullptr;
    std::unique_ptr<boost::mutex[]> share_locks_;
    std::atomic<long long> hold_until_ms_{0};
    std::atomic<bool> proxied_{false};
};
