#pragma once

// Opens the cloud web site signed in: on a thread of its own it trades an access token for a
// one-time sign-in link at the web sign-in endpoint. Whatever goes wrong, the answer is still a
// url: the plain home page.

#include "common/CloudUtils.h"

#include <QObject>
#include <QThread>

#include <memory>
#include <string>

class AuthorizationController;
class URLProcessor;
class URLProcessorFactory;

class CloudUrlOpenerProcessing : public QObject {
    Q_OBJECT
public:
    CloudUrlOpenerProcessing();
    ~CloudUrlOpenerProcessing() override;

    bool Open(const std::shared_ptr<URLProcessorFactory>& factory,
              const std::shared_ptr<AuthorizationController>& controller);
    bool IsOpened() const { return opened_; }
    void Stop();
    void Close();

    // Whether a link from the redirect may be opened: https (or the home page's own scheme) on the
    // host of the web site or of the web sign-in; anything else could send the user anywhere.
    static bool IsTrustedLink(const std::string& link);

Q_SIGNALS:
    void UrlReceived(std::string url);

public Q_SLOTS:
    void ReceiveUrl(std::string refresh_token);

private:
    void FallBack(const std::string& cause);

    std::shared_ptr<AuthorizationController> authorization_controller_;
    std::string response_headers_;
    AtomicBool opened_;
    std::shared_ptr<URLProcessor> url_processor_;
};

class CloudUrlOpener : public QObject {
    Q_OBJECT
public:
    explicit CloudUrlOpener(QObject* parent = nullptr);
    ~CloudUrlOpener() override;

    bool Open(const std::shared_ptr<URLProcessorFactory>& factory,
              const std::shared_ptr<AuthorizationController>& controller);
    bool IsOpened() const { return processing_.IsOpened(); }
    // Once, at shutdown.
    void Close();
    bool IsRunning() const { return thread_.isRunning(); }

Q_SIGNALS:
    // Carries the refresh token.
    void OnReceiveUrl(std::string access_token);
    void UrlReceived(std::string url);

public Q_SLOTS:
    void ReceiveUrl(std::string refresh_token);

private:
    CloudUrlOpenerProcessing processing_;
    QThread thread_;
};
