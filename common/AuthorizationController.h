#pragma once

// The one place where the program obtains tokens. Sign-in requests started on the GUI thread run on
// Qt's global thread pool and report back through signals; worker threads ask synchronously for an
// access token and get the cached one or run a refresh grant and wait for its answer.
//
// Every request has its own HTTP transfer object, made from the factory and tracked while it runs,
// so that concurrent requests never see each other's answers and Stop interrupts all of them.

#include "common/TokenEndpoint.h"

#include <QFutureWatcher>
#include <QObject>

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

class DispatcherClient;
class DispatcherUrl;
class URLProcessor;
class URLProcessorFactory;

// Lets one caller end its own token requests (a dialog that closes) without stopping those of
// others, as AuthorizationController::Stop would: Stop ends the request in progress and every later
// one made with this object until Resume.
class TokenRequestStopper {
public:
    void Stop();
    void Resume();
    bool IsStopped() const;

private:
    friend class AuthorizationController;
    // False when stopped already: the request must not start.
    bool Attach(const std::shared_ptr<URLProcessor>& transfer);
    void Detach();

    mutable boost::mutex lock_;
    bool stopped_ = false;
    std::shared_ptr<URLProcessor> transfer_;
};

class AuthorizationController : public QObject {
    Q_OBJECT

public:
    static constexpr int kInvalidRequestId = 0;

    explicit AuthorizationController(QObject* parent = nullptr);
    ~AuthorizationController() override;

    // Requests may start only after Init. Each request makes its own transfer object (counters on).
    void Init(std::shared_ptr<DispatcherClient> dispatcher_client,
              std::shared_ptr<URLProcessorFactory> url_processor_factory);

    // Synchronous, for worker threads: the cached access token without a request, else a refresh
    // grant with `refresh_token`, run on the calling thread. Never call it on the GUI thread.
    // A request made while `stopper` is stopped, or cut by it, ends with STOPPED.
    AuthStatus GetAccessToken(const std::string& refresh_token, TokenResult* out,
                              TokenRequestStopper* stopper = nullptr);
    // Synchronous password grant without the cache test.
    AuthStatus GetTokensByPassword(const std::string& username, const std::string& password, TokenResult* out);
    // Forgets the cached access token, so that the next GetAccessToken asks the service.
    void ResetAccessToken();

    // The user text for a rate-limit answer with a time-out of `timeout_seconds`.
    static std::string RateLimitText(uint64_t timeout_seconds);

public Q_SLOTS:
    // Asynchronous grants; the outcome comes as signals. Only the latest one is reported.
    void SignIn(const std::string& login, const std::string& password);
    void SignInSecondFactor(const std::string& username, const std::string& tsa_token,
                            const std::string& auth_code, const std::string& captcha,
                            const std::string& captcha_id);
    void ResendCode(const std::string& username, const std::string& tsa_token);

Q_SIGNALS:
    void CaptureURLReceived(std::string capture_url);
    void ErrorOccurred(std::string error_text);
    void FirstFactor();
    void SLLErrorOccurred();
    void TokensReceived(std::string email, std::string refresh_token, std::string access_token);
    void WaitSecondFactor(std::string tsa_token, std::string capture_url, bool using_totp, bool enable_sms);

public Q_SLOTS:
    // Interrupts every running request, waits for the reported sign-in request and drops the cached
    // access token. A call while one runs returns at once.
    void Stop();
    void OnRequestFinished();

private:
    struct Entry {
        TokenResult result;
        uint64_t epoch;
    };

    void StartAsync(const GrantParams& params, const std::string& email);
    int StartAndWait(const GrantParams& params, const std::string& email, TokenRequestStopper* stopper = nullptr);
    int GetTokensThreadFunc(int request_id, const GrantParams& params, const std::string& email, uint64_t epoch,
                            TokenRequestStopper* stopper = nullptr);
    void RunRequest(const GrantParams& params, TokenResult* result, TokenRequestStopper* stopper);
    AuthStatus MapDispatcherResult(DispatcherUrl* out);
    AuthStatus MapRequestResult(URLProcessor& transfer);
    void StoreResult(int request_id, const TokenResult& result, uint64_t epoch);
    bool IsResultReady(int request_id);
    AuthStatus TakeResult(int request_id, TokenResult* out);
    uint64_t CurrentEpoch();

    std::string access_token_;
    QFutureWatcher<int> future_watcher_;
    int current_async_request_id_ = kInvalidRequestId;
    // Guards the result map, the cached access token, the running transfers, the epoch and the
    // abandoned ids.
    boost::mutex lock_;
    std::shared_ptr<DispatcherClient> dispatcher_client_;
    std::map<int, Entry> results_;
    std::shared_ptr<URLProcessorFactory> url_processor_factory_;
    std::set<std::shared_ptr<URLProcessor>> running_transfers_;
    // Asynchronous requests that a newer one replaced; their results are dropped when they come.
    std::set<int> abandoned_ids_;
    // Bumped by Stop: results of requests started before a Stop never fill the cache.
    uint64_t epoch_ = 0;
    std::atomic<bool> stop_flag_{false};
    std::atomic<int> next_request_id_{kInvalidRequestId + 1};
};
