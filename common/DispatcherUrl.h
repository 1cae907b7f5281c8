#pragma once

#include <QUrl>

#include <string>

// The target of one HTTP request: the url text and, when the url came from server discovery, the
// address of the server that discovery chose. A valid record pins the url's host to that address
// so the request reaches exactly that server without a name lookup.
class DispatcherUrl {
public:
    DispatcherUrl();
    explicit DispatcherUrl(const std::string& url);
    DispatcherUrl(const std::string& url, const std::string& ip);
    DispatcherUrl(const DispatcherUrl& other);
    DispatcherUrl& operator=(const DispatcherUrl& other);
    ~DispatcherUrl();

    void Clear();
    std::string GetUrl() const { return url_; }
    std::string GetIp() const { return ip_; }
    int GetPort() const { return port_; }
    // Extends the url text only: a path or query added to a discovered base keeps its pin.
    void AppendToUrl(const std::string& text) { url_ += text; }
    bool IsValid() const { return valid_; }
    bool IsEmpty() const { return url_.empty(); }
    // "host:port:address", the form libcurl's resolve list takes.
    std::string ToResolveEntry() const;

private:
    const int kInvalidPort = -1;
    const int kHttpPort = 80;
    const int kHttpsPort = 443;
    const std::string kHttpScheme = "http";
    const std::string kHttpsScheme = "https";

    std::string ip_;
    int port_;
    bool valid_;
    std::string url_;
    QUrl parsed_url_;
};
