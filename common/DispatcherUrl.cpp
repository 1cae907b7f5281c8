/*
 * Builds a request target: either a bare url, or a url paired with a server address. A paired
 * record is valid only for an http or https url that has a host. That check happens once, in the
 * two-argument constructor, which keeps the parsed QUrl and sets the port from the scheme.
 * ToResolveEntry later joins that host, port and address.
 */
#include "common/DispatcherUrl.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"

DispatcherUrl::DispatcherUrl() : port_(kInvalidPort), valid_(false) {}

DispatcherUrl::DispatcherUrl(const std::string& url) : port_(kInvalidPort), valid_(false), url_(url) {}

DispatcherUrl::DispatcherUrl(const std::string& url, const std::string& ip)
    : ip_(ip), port_(kInvalidPort), valid_(false), url_(url) {
    if (ip_.empty()) {
        LOG_ERROR << "Dispatcher empty ip " << LoggableBytes(url_.data(), url_.size()) << ".";
        return;
    }
    // QUrl::fromUserInput guesses a scheme for text lacking one, so a bare host name comes out as
    // http.
    const QUrl parsed = QUrl::fromUserInput(Utf8ToQString(url_));
    const std::string scheme = QStringToUtf8(parsed.scheme());
    const QString host = parsed.host(QUrl::FullyDecoded);
    if (!host.isEmpty() && (scheme == kHttpScheme || scheme == kHttpsScheme)) {
        valid_ = true;
        parsed_url_ = parsed;
        // The port follows the scheme alone: the pin names the server, not a port in the text.
        port_ = scheme == kHttpScheme ? kHttpPort : kHttpsPort;
        return;
    }
    LOG_ERROR << "Dispatcher invalid url " << LoggableBytes(url_.data(), url_.size()) << ".";
}

DispatcherUrl::DispatcherUrl(const DispatcherUrl& other)
    : ip_(other.ip_), port_(other.port_), valid_(other.valid_), url_(other.url_), parsed_url_(other.parsed_url_) {}

// Written out because the const members make the implicit copy assignment unavailable.
DispatcherUrl& DispatcherUrl::operator=(const DispatcherUrl& other) {
    ip_ = other.ip_;
    port_ = other.port_;
    valid_ = other.valid_;
    url_ = other.url_;
    parsed_url_ = other.parsed_url_;
    return *this;
}

DispatcherUrl::~DispatcherUrl() = default;

void DispatcherUrl::Clear() {
    ip_.clear();
    url_.clear();
    port_ = kInvalidPort;
    valid_ = false;
    parsed_url_.clear();
}

std::string DispatcherUrl::ToResolveEntry() const {
    return QStringToUtf8(parsed_url_.host(QUrl::FullyDecoded)) + ":" + std::to_string(port_) + ":" + ip_;
}
