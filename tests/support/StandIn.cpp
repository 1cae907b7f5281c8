#include "tests/support/StandIn.h"

#include "common/URLProcessorImpl.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QJsonDocument>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// An empty TALVEX_STANDIN_SCRIPT counts as unset, so the copy under the source directory is used.
std::string ScriptPath() {
    // TALVEX_STANDIN_SCRIPT lets a developer try another copy of the stand-in.
    const char* custom = std::getenv("TALVEX_STANDIN_SCRIPT");
    if (custom && *custom) return custom;
    return SourceDir() + "/tools/standin/standin.py";
}

// Returns an empty string when mkdtemp fails, and the constructor then starts nothing.
std::string MakeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return ::mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void EnsureHttpInit() {
    static const bool done = URLProcessorImpl::GlobalInit();
    (void)done;
}

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back
// before the socket is closed.
int UnusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Returns the status code, or -1 when the connection fails or the answer has no HTTP status line.
int RawHttp(int port, const std::string& method, const std::string& target, const std::string& body,
            std::string* answer_body) {
    const int fd = Connect(port);
    if (fd < 0) return -1;
    std::ostringstream request;
    // Connection: close makes the server end the stream after answering, so the receive loop reads
    // the whole answer.
    request << method << " " << target << " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " << body.size()
            << "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
            << body;
    const std::string text = request.str();
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    int status = -1;
    // For "HTTP/1.0 200 OK" the first space is at index 8, and atoi reads 200 from the text after
    // it.
    if (answer.compare(0, 5, "HTTP/") == 0) {
        const size_t blank = answer.find(' ');
        if (blank != std::string::npos) status = std::atoi(answer.c_str() + blank + 1);
    }
    if (answer_body) {
        // The body is everything after the first blank line; without one it is empty.
        const size_t end = answer.find("\r\n\r\n");
        *answer_body = end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
    return status;
}

StandIn::StandIn(const std::vector<std::string>& controls) {
    state_dir_ = MakeTempDir();
    if (state_dir_.empty()) return;
    const std::string ready = state_dir_ + "/ready.json";
    // Port 0 lets the script choose its own port, which it reports through the ready file along
    // with its pid, CA file and log file.
    std::vector<std::string> argv = {"python3",     ScriptPath(), "--port",      "0", "--ready-file",
                                     ready,         "--state-dir", state_dir_,   "--die-with-parent"};
    for (const std::string& control : controls) {
        argv.push_back("--control");
        argv.push_back(control);
    }
    process_.reset(new BackgroundProcess(argv));
    // Python's start and the throwaway CA take well under a second, but many tests start their
    // stand-ins at once on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Scaled(90));
    // Polls every 20 ms; a ready file not yet written or half written does not parse as a JSON
    // object and is read again. With a slowdown of 2 the limit is 180 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = ReadFile(ready);
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        if (document.isObject()) {
            const QJsonObject info = document.object();
            port_ = info.value("port").toInt(-1);
            pid_ = info.value("pid").toInt(-1);
            ca_file_ = info.value("ca_file").toString().toStdString();
            log_file_ = info.value("log_file").toString().toStdString();
            if (port_ > 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The environment variables are unset only when ExportServiceRoot set them; any earlier values are
// not restored.
StandIn::~StandIn() {
    Stop();
    if (exported_) {
        unsetenv("TALVEX_SERVICE_ROOT");
        unsetenv("TALVEX_CA_FILE");
    }
    if (!state_dir_.empty()) RunCommand({"rm", "-rf", state_dir_});
}

void StandIn::Stop() {
    if (process_) process_->Stop();
    process_.reset();
    port_ = -1;
}

std::string StandIn::HttpRoot() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string StandIn::HttpsRoot() const { return "https://127.0.0.1:" + std::to_string(port_); }

// True only for a 200 answer; no request is sent when Running() is false.
bool StandIn::Control(const std::string& json) const {
    return Running() && RawHttp(port_, "POST", "/_control", json) == 200;
}

std::string StandIn::LogText() const { return ReadFile(log_file_); }

// Rereads the whole log on each call; lines that are not a JSON object are skipped.
std::vector<QJsonObject> StandIn::Requests() const {
    std::vector<QJsonObject> out;
    std::istringstream lines(LogText());
    std::string line;
    while (std::getline(lines, line)) {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        if (document.isObject()) out.push_back(document.object());
    }
    return out;
}

// A plain prefix match on the logged path: "/dispatcher" also matches "/dispatcher/x".
std::vector<QJsonObject> StandIn::RequestsTo(const std::string& prefix) const {
    std::vector<QJsonObject> out;
    for (const QJsonObject& request : Requests())
        if (request.value("path").toString().toStdString().compare(0, prefix.size(), prefix) == 0)
            out.push_back(request);
    return out;
}

size_t StandIn::HeldRequests(const std::string& prefix) const {
    size_t held = 0;
    for (const QJsonObject& request : RequestsTo(prefix)) held += request.value("held").toBool() ? 1 : 0;
    return held;
}

// Polls the log every 20 ms until at least count matching requests are there; the limit is scaled
// by the slowdown.
bool StandIn::WaitForRequests(const std::string& prefix, size_t count, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeout_ms));
    for (;;) {
        if (RequestsTo(prefix).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void StandIn::ExportServiceRoot(bool https) {
    setenv("TALVEX_SERVICE_ROOT", (https ? HttpsRoot() : HttpRoot()).c_str(), 1);
    setenv("TALVEX_CA_FILE", ca_file_.c_str(), 1);
    exported_ = true;
}

// Authentication is turned on only when a user name is given.
NetworkSettings StandIn::ProxyFront(const std::string& user, const std::string& password) const {
    NetworkSettings settings;
    settings.mode = NetworkSettings::ManualProxy;
    settings.proxyType = NetworkSettings::Http;
    settings.host = "127.0.0.1";
    settings.port = port_;
    settings.auth = !user.empty();
    settings.user = user;
    settings.password = password;
    return settings;
}

}  // namespace testsupport
