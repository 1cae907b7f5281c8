#include "common/CurlConnections.h"

#include "common/Logger.h"

#include <curl/curl.h>

#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Idle multi handles kept per origin; each may hold a few connections.
const size_t kIdlePerOrigin = 4;
const long kConnectionsPerMulti = 4;
// A request waits for a warm-up this much longer than the warm-up's own limit, for it to give
// its connection back.
const std::chrono::milliseconds kWarmUpGrace(500);

std::atomic<long long> g_max_idle_age_ms{CurlConnections::kDefaultMaxIdleAge.count()};

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string AddressText(const sockaddr* address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) return std::string();
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text))) return std::string();
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return std::string();
}

// A connection the peer closed (or that failed) is of no use for a request any more. Bytes
// waiting to be read are not such a sign: a TLS 1.3 server sends its session tickets after the
// handshake, and a connection opened ahead of the requests has read none of them yet.
bool LooksAlive(int fd) {
    pollfd entry{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&entry, 1, 0) < 0) return false;
    if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
    int error = 0;
    socklen_t size = sizeof(error);
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Bytes or an end that came on a connection while no request of ours was on it: a server's "408"
// before it closed an idle connection, or a copy of an earlier answer. libcurl would take them for
// the answer to the next request sent there (it only asks whether the peer closed). On a TLS
// connection that has carried no answer yet the bytes may be the session tickets a TLS 1.3 server
// sends after the handshake, which are no reason to give it up; its end still is.
bool HoldsStaleInput(int fd, bool tickets_possible) {
    pollfd entry{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&entry, 1, 0) < 0) return true;
    if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    if (!(entry.revents & POLLIN)) return false;
    if (tickets_possible) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != -1 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

curl_socket_t OpenTrampoline(void* owner, curlsocktype, curl_sockaddr* address) {
    return CurlConnections::Instance().OpenSocket(*static_cast<CURLM* const*>(owner), address->family,
                                                  address->socktype, address->protocol, &address->addr,
                                                  address->addrlen);
}

int CloseTrampoline(void*, curl_socket_t fd) { return CurlConnections::Instance().CloseSocket(fd); }

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
    static_cast<boost::mutex*>(locks)[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* locks) { static_cast<boost::mutex*>(locks)[data].unlock(); }

}  // namespace

void CurlConnections::SetMaxIdleAge(std::chrono::milliseconds age) { g_max_idle_age_ms = age.count(); }

std::chrono::milliseconds CurlConnections::MaxIdleAge() { return std::chrono::milliseconds(g_max_idle_age_ms); }

bool CurlConnections::TooOldLocked(CURLM* multi) const {
    const auto since = idle_since_.find(multi);
    return since != idle_since_.end() &&
           std::chrono::steady_clock::now() - since->second > std::chrono::milliseconds(g_max_idle_age_ms);
}

CurlConnections& CurlConnections::Instance() {
    // Lives for the whole run: transfer objects on other threads may still give handles back.
    static CurlConnections* instance = new CurlConnections();
    return *instance;
}

std::string CurlConnections::OriginOf(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty()) return std::string();
    const int port = parsed.port(scheme == "https" ? 443 : 80);
    return scheme.toStdString() + "://" + parsed.host(QUrl::FullyEncoded).toLower().toStdString() + ":" +
           std::to_string(port);
}

CURLM* CurlConnections::Take(const std::string& origin, bool wait_for_warm_up) {
    std::vector<CURLM*> stale;
    // Closed outside the lock: their sockets go through CloseSocket, which takes it.
    struct CloseStale {
        std::vector<CURLM*>& multis;
        ~CloseStale() {
            for (CURLM* multi : multis) curl_multi_cleanup(multi);
        }
    } close_stale{stale};
    {
        boost::mutex::scoped_lock guard(lock_);
        for (auto warming = warming_.find(origin); wait_for_warm_up && warming != warming_.end();
             warming = warming_.find(origin)) {
            const auto until = warming->second;
            if (std::chrono::steady_clock::now() >= until) break;
            warm_up_ended_.wait_until(guard, until);
        }
        auto found = idle_.find(origin);
        if (found != idle_.end()) {
            const bool tls = origin.compare(0, 8, "https://") == 0;
            std::vector<CURLM*>& idle = found->second;
            size_t aged = 0;
            for (auto it = idle.begin(); it != idle.end();) {
                const bool old = TooOldLocked(*it);
                if (old || HasStaleSocketLocked(*it, tls)) {
                    aged += old;
                    idle_since_.erase(*it);
                    stale.push_back(*it);
                    it = idle.erase(it);
                } else {
                    ++it;
                }
            }
            if (aged > 0)
                LOG_INFO << "Connections to " << origin << " idle longer than " << g_max_idle_age_ms.load()
                         << " ms are not used again.";
            if (stale.size() > aged)
                LOG_INFO << "Idle connections to " << origin << " that a server wrote to or closed are dropped.";
        }
        if (found != idle_.end() && !found->second.empty()) {
            std::vector<CURLM*>& idle = found->second;
            // The most recently given back first, unless another one still holds a live connection.
            auto chosen = idle.end() - 1;
            for (auto it = idle.end(); it != idle.begin();) {
                --it;
                if (HasLiveSocketLocked(*it, std::string())) {
                    chosen = it;
                    break;
                }
            }
            CURLM* multi = *chosen;
            idle.erase(chosen);
            idle_since_.erase(multi);
            return multi;
        }
    }
    CURLM* multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerMulti);
    return multi;
}

void CurlConnections::Give(const std::string& origin, CURLM* multi) {
    if (!multi) return;
    {
        boost::mutex::scoped_lock guard(lock_);
        std::vector<CURLM*>& idle = idle_[origin];
        if (idle.size() < kIdlePerOrigin) {
            idle.push_back(multi);
            idle_since_[multi] = std::chrono::steady_clock::now();
            return;
        }
    }
    // Its connections are closed through the socket callbacks, which take the lock.
    curl_multi_cleanup(multi);
}

CURLSH* CurlConnections::ShareLocked() {
    if (share_) return share_;
    share_ = curl_share_init();
    if (!share_) return nullptr;
    share_locks_.reset(new boost::mutex[CURL_LOCK_DATA_LAST]);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(share_locks_.get()));
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &LockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
        LOG_WARNING << "TLS sessions cannot be shared between transfers.";
    return share_;
}

void CurlConnections::Install(CURL* easy, CURLM* const* owner) {
    CURLSH* share;
    {
        boost::mutex::scoped_lock guard(lock_);
        share = ShareLocked();
    }
    if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenTrampoline);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, const_cast<CURLM**>(owner));
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseTrampoline);
}

bool CurlConnections::HasLiveSocketLocked(CURLM* multi, const std::string& address) {
    for (const auto& entry : sockets_) {
        if (entry.second.owner != multi || (!address.empty() && entry.second.address != address)) continue;
        if (LooksAlive(entry.first)) return true;
    }
    return false;
}

bool CurlConnections::HasStaleSocketLocked(CURLM* multi, bool tls) {
    for (const auto& entry : sockets_) {
        if (entry.second.owner != multi) continue;
        if (HoldsStaleInput(entry.first, tls && !entry.second.answered)) return true;
    }
    return false;
}

void CurlConnections::MarkAnswered(int fd) {
    boost::mutex::scoped_lock guard(lock_);
    auto found = sockets_.find(fd);
    if (found != sockets_.end()) found->second.answered = true;
}

bool CurlConnections::IdleLiveLocked(const std::string& origin, const std::string& address) {
    auto found = idle_.find(origin);
    if (found == idle_.end()) return false;
    for (CURLM* multi : found->second)
        if (!TooOldLocked(multi) && HasLiveSocketLocked(multi, address)) return true;
    return false;
}

bool CurlConnections::BeginWarmUp(const std::string& origin, std::chrono::milliseconds limit) {
    if (origin.empty()) return false;
    boost::mutex::scoped_lock guard(lock_);
    if (warming_.count(origin) || IdleLiveLocked(origin, std::string())) return false;
    warming_[origin] = std::chrono::steady_clock::now() + limit + kWarmUpGrace;
    return true;
}

void CurlConnections::EndWarmUp(const std::string& origin) {
    {
        boost::mutex::scoped_lock guard(lock_);
        warming_.erase(origin);
    }
    warm_up_ended_.notify_all();
}

int CurlConnections::OpenSocket(CURLM* owner, int family, int type, int protocol, const void* address,
                                unsigned length) {
    const std::string text = AddressText(static_cast<const sockaddr*>(address), length);
    boost::mutex::scoped_lock guard(lock_);
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    sockets_[fd] = Socket{text, owner};
    return fd;
}

int CurlConnections::CloseSocket(int fd) {
    {
        boost::mutex::scoped_lock guard(lock_);
        sockets_.erase(fd);
    }
    return ::close(fd);
}

void CurlConnections::HoldForCapture(std::chrono::milliseconds limit) {
    const long long until = NowMs() + limit.count();
    long long current = hold_until_ms_.load();
    while (current < until && !hold_until_ms_.compare_exchange_weak(current, until)) {
    }
}

void CurlConnections::ReleaseCapture() { hold_until_ms_ = 0; }

bool CurlConnections::CaptureHeld() const { return NowMs() < hold_until_ms_.load(); }

void CurlConnections::Clear() {
    std::map<std::string, std::vector<CURLM*>> idle;
    {
        boost::mutex::scoped_lock guard(lock_);
        idle.swap(idle_);
        idle_since_.clear();
    }
    for (auto& entry : idle)
        for (CURLM* multi : entry.second) curl_multi_cleanup(multi);
    boost::mutex::scoped_lock guard(lock_);
    if (share_ && curl_share_cleanup(share_) == CURLSHE_OK) {
        share_ = nullptr;
        share_locks_.reset();
    }
}

size_t CurlConnections::IdleCountForTest(const std::string& origin) {
    boost::mutex::scoped_lock guard(lock_);
    auto found = idle_.find(origin);
    return found == idle_.end() ? 0 : found->second.size();
}

bool CurlConnections::WarmingUpForTest(const std::string& origin) {
    boost::mutex::scoped_lock guard(lock_);
    return warming_.count(origin) > 0;
}
