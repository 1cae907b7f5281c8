#pragma once

// Opens the cloud web site signed in: on a thread of its own it trades an access token for a
// one-time sign-in link at the web sign-in endpoint. Whatever goes wrong, the answer is still a
// url: the plain home page.

#include "common/CloudUtils.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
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
    // Ends the request in progress (any thread); Resume lets the next one run.
    void Stop();
    void Resume();
    void Close();

    // Whether a link from the redirect may be opened: https (or the home page's own scheme) on the
    // host of the web site or of the web sign-in; anything else could send the user anywhere.
    static bool IsTrustedLink(const std::string& link);
    // The status of the last complete, final header block of `headers` (one or more answers' header
    // lines as received); 0 while there is none.
    static int FinalStatus(const std::string& headers);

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
    // How long one request may take, from the click to the answer's headers.
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{20000};

    explicit CloudUrlOpener(QObject* parent = nullptr);
    ~CloudUrlOpener() override;

    bool Open(const std::shared_ptr<URLProcessorFactory>& factory,
              const std::shared_ptr<AuthorizationController>& controller);
    bool IsOpened() const { return processing_.IsOpened(); }
    // Once, at shutdown.
    void Close();
    bool IsRunning() const { return thread_.isRunning(); }
    // At a logout or an account change: the request in progress is stopped, and no answer to a
    // request begun until now is handed on, whenever it comes. GUI thread.
    void Cancel();
    void SetTimeLimit(std::chrono::milliseconds limit) { time_limit_ = limit; }

Q_SIGNALS:
    // Carries the refresh token.
    void OnReceiveUrl(std::string access_token);
    void UrlReceived(std::string url);

public Q_SLOTS:
    void ReceiveUrl(std::string refresh_token);

private:
    // GUI thread: the answer to request number `request`.
    void Deliver(const std::string& url, uint64_t request);
    void OnTimeLimit();

    CloudUrlOpenerProcessing processing_;
    QThread thread_;
    std::chrono::milliseconds time_limit_ = kDefaultTimeLimit;
    QTimer time_limit_timer_;
    // Requests are numbered on the GUI thread; the worker's answer is tagged with the number of the
    // request it served, and answers up to `cancelled_through_` go nowhere.
    uint64_t issued_ = 0;
    uint64_t cancelled_through_ = 0;
    std::atomic<uint64_t> serving_{0};
};
