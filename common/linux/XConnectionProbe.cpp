#include "common/linux/XConnectionProbe.h"

#include <X11/Xauth.h>
#include <xcb/xcb.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace x_connection_probe {

namespace {

const char kCookieName[] = "MIT-MAGIC-COOKIE-1";
const char kXdmName[] = "XDM-AUTHORIZATION-1";
// A server that does not answer its first message in this time is left to the real connection.
const int kAnswerLimitMs = 1000;

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The local socket of display `number`: the abstract name first, as libxcb tries it, then the file.
int ConnectLocal(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (const bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.c_str(), path.size());
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

void Pad(std::string* message) {
    while (message->size() % 4 != 0) message->push_back('\0');
}

}  // namespace

Answer Probe(const std::string& display_name, std::string* reason) {
    char* host_raw = nullptr;
    int number = 0;
    int screen = 0;
    if (!xcb_parse_display(display_name.c_str(), &host_raw, &number, &screen)) return Answer::Unknown;
    const std::unique_ptr<char, decltype(&std::free)> host(host_raw, &std::free);
    if (host && host.get()[0] != '\0' && std::strcmp(host.get(), "unix") != 0) return Answer::Unknown;

    // The entry libxcb offers for a local socket: this host's name and the display's number.
    char hostname[HOST_NAME_MAX + 1] = {};
    if (::gethostname(hostname, sizeof hostname - 1) != 0) hostname[0] = '\0';
    const std::string display = std::to_string(number);
    char* names[] = {const_cast<char*>(kXdmName), const_cast<char*>(kCookieName)};
    int name_lengths[] = {static_cast<int>(sizeof kXdmName - 1), static_cast<int>(sizeof kCookieName - 1)};
    const std::unique_ptr<Xauth, decltype(&XauDisposeAuth)> auth(
        XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(hostname)), hostname,
                             static_cast<unsigned short>(display.size()), display.c_str(), 2, names, name_lengths),
        &XauDisposeAuth);
    // The other kind is worked out per connection; only the real connection can offer it.
    if (auth && std::string(auth->name, auth->name_length) == kXdmName) return Answer::Unknown;

    FdCloser socket{ConnectLocal(number)};
    if (socket.fd < 0) return Answer::Unknown;
    timeval limit{kAnswerLimitMs / 1000, (kAnswerLimitMs % 1000) * 1000};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // The connection setup: byte order, protocol 11.0, the credentials' name and data, padded.
    const uint16_t one = 1;
    const bool little = *reinterpret_cast<const char*>(&one) == 1;
    const uint16_t name_length = auth ? auth->name_length : 0;
    const uint16_t data_length = auth ? auth->data_length : 0;
    const uint16_t major = 11, minor = 0;
    std::string message(12, '\0');
    message[0] = little ? 'l' : 'B';
    std::memcpy(&message[2], &major, 2);
    std::memcpy(&message[4], &minor, 2);
    std::memcpy(&message[6], &name_length, 2);
    std::memcpy(&message[8], &data_length, 2);
    if (auth) {
        message.append(auth->name, auth->name_length);
        Pad(&message);
        message.append(auth->data, auth->data_length);
        Pad(&message);
    }
    char head[8];
    if (!SendAll(socket.fd, message.data(), message.size()) || !ReceiveAll(socket.fd, head, sizeof head))
        return Answer::Unknown;
    if (head[0] == 1) return Answer::Accepted;
    // Failed: the reason's length is in the second byte; asked to authenticate further: the reason
    // fills the additional data, padded.
    uint16_t words = 0;
    std::memcpy(&words, head + 6, 2);
    const size_t length = head[0] == 0 ? static_cast<unsigned char>(head[1]) : static_cast<size_t>(words) * 4;
    std::string text(length, '\0');
    if (length > 0 && !ReceiveAll(socket.fd, &text[0], length)) text.clear();
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (reason) *reason = text.empty() ? "no reason given" : text;
    return Answer::Refused;
}

}  // namespace x_connection_probe
