#include "common/CurlConnections.h"

#include "common/Logger.h"

#include <curl/curl.h>

#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Idle multi handles kept per origin; each may hold a few connections.
const size_t kIdlePerOrigin = 4;
const long kConnectionsPerMulti = 4;
// A connection opened ahead of a request that no request took by then is given up.
const std::chrono::seconds kWarmedFor(60);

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

// An open connection that nobody reads from should have nothing to read: the peer's close (or
// anything else arriving unasked) means it is of no use for a request any more.
bool LooksAlive(int fd) {
    pollfd entry{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&entry, 1, 0) < 0) return false;
    if (entry.revents != 0) return false;
    int error = 0;
    socklen_t size = sizeof(error);
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

curl_socket_t OpenTrampoline(void* owner, curlsocktype, curl_sockaddr* address) {
    return CurlConnections::Instance().OpenSocket(*static_cast<CURLM* const*>(owner), address->family,
                                                  address->socktype, address->protocol, &address->addr,
                                                  address->addrlen);
}

int SocketOptionsTrampoline(void*, curl_socket_t fd, curlsocktype) {
    return CurlConnections::Instance().SocketOptions(fd);
}

int CloseTrampoline(void*, curl_socket_t fd) { return CurlConnections::Instance().CloseSocket(fd); }

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
    static_cast<boost::mutex*>(locks)[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* locks) { static_cast<boost::mutex*>(locks)[data].unlock(); }

}  // namespace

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

CURLM* CurlConnections::Take(const std::string& origin) {
    {
        boost::mutex::scoped_lock guard(lock_);
        auto found = idle_.find(origin);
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
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SocketOptionsTrampoline);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseTrampoline);
}

bool CurlConnections::HasLiveSocketLocked(CURLM* multi, const std::string& address) {
    for (const auto& entry : sockets_) {
        if (entry.second.owner != multi || (!address.empty() && entry.second.address != address)) continue;
        if (LooksAlive(entry.first)) return true;
    }
    return false;
}

bool CurlConnections::IdleLiveLocked(const std::string& origin, const std::string& address) {
    auto found = idle_.find(origin);
    if (found == idle_.end()) return false;
    for (CURLM* multi : found->second)
        if (HasLiveSocketLocked(multi, address)) return true;
    return false;
}

void CurlConnections::DropWarmedLocked() {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = warmed_.size(); i-- > 0;) {
        if (now - warmed_[i].opened <= kWarmedFor && LooksAlive(warmed_[i].fd)) continue;
        ::close(warmed_[i].fd);
        warmed_.erase(warmed_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool CurlConnections::Warm(const std::string& origin, const std::string& ip, int port) {
    if (proxied_ || origin.empty() || ip.empty() || port <= 0 || port > 65535) return false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        return false;  // no name lookups here
    }
    const std::string address = AddressText(reinterpret_cast<sockaddr*>(&storage), length);

    boost::mutex::scoped_lock guard(lock_);
    DropWarmedLocked();
    if (IdleLiveLocked(origin, address)) return false;
    for (const Warmed& warmed : warmed_)
        if (warmed.address == address) return false;
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return false;
    }
    warmed_.push_back(Warmed{fd, address, std::chrono::steady_clock::now()});
    LOG_INFO << "Connection to " << address << " opened ahead of the request.";
    return true;
}

int CurlConnections::OpenSocket(CURLM* owner, int family, int type, int protocol, const void* address,
                                unsigned length) {
    const std::string text = AddressText(static_cast<const sockaddr*>(address), length);
    boost::mutex::scoped_lock guard(lock_);
    if (!text.empty()) {
        DropWarmedLocked();
        for (size_t i = 0; i < warmed_.size(); ++i) {
            if (warmed_[i].address != text) continue;
            const int fd = warmed_[i].fd;
            warmed_.erase(warmed_.begin() + static_cast<std::ptrdiff_t>(i));
            handed_over_.push_back(fd);
            sockets_[fd] = Socket{text, owner};
            return fd;
        }
    }
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    sockets_[fd] = Socket{text, owner};
    return fd;
}

int CurlConnections::SocketOptions(int fd) {
    boost::mutex::scoped_lock guard(lock_);
    auto found = std::find(handed_over_.begin(), handed_over_.end(), fd);
    if (found == handed_over_.end()) return CURL_SOCKOPT_OK;
    handed_over_.erase(found);
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

int CurlConnections::CloseSocket(int fd) {
    {
        boost::mutex::scoped_lock guard(lock_);
        sockets_.erase(fd);
        handed_over_.erase(std::remove(handed_over_.begin(), handed_over_.end(), fd), handed_over_.end());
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
        for (const Warmed& warmed : warmed_) ::close(warmed.fd);
        warmed_.clear();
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

size_t CurlConnections::WarmCountForTest() {
    boost::mutex::scoped_lock guard(lock_);
    return warmed_.size();
}
