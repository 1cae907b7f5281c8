/*
 * Obtains OAuth tokens from the service, either asynchronously for the sign-in dialogs or
 * synchronously for callers that need an access token at once. Each request takes an id from
 * next_request_id_ and runs GetTokensThreadFunc, on the thread pool through future_watcher_ or on
 * the caller's thread, then leaves its TokenResult in results_ under lock_ for TakeResult to
 * collect. Only the newest asynchronous request is reported: OnRequestFinished turns its status
 * into one signal for the dialogs. Stop cuts the running transfers and raises epoch_, so grants
 * already under way can no longer refill the cached access token; TokenRequestStopper lets one
 * synchronous caller cancel only its own request.
 */
#include "common/AuthorizationController.h"

#include "common/DispatcherClient.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"
#include "common/VadezuZozode.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <vector>

namespace {

const int kServiceOAuth = 0;          // DispatcherClient::ServiceType OAuth
const int kDispatcherOtherFailed = 2; // DispatcherClient::Result OtherFailed
// Chunk size for reading the answer; the total length is capped separately by
// kMaxTokenAnswerBytes.
const size_t kReadBufferSize = 8192;
// A token answer is a few hundred bytes; anything near this is not an answer of the service.
const size_t kMaxTokenAnswerBytes = 64 * 1024;
// Serves RateLimitText both as seconds per minute and as minutes per hour.
const uint64_t kSecondsPerMinute = 60;
// A longer wait is only logged as suspicious; the text still shows it.
const uint64_t kLargestSensibleHours = 12;

std::string Tr(const char* text) { return Language::Translate(text); }

}  // namespace

AuthorizationController::AuthorizationController(QObject* parent) : QObject(parent) {
    // The signals carry std::string arguments, and a queued connection can pass only registered
    // types.
    qRegisterMetaType<std::string>("std::string");
    // Only the watcher's current future reaches OnRequestFinished; jobs replaced in StartAsync
    // finish unreported.
    connect(&future_watcher_, &QFutureWatcherBase::finished, this, &AuthorizationController::OnRequestFinished);
}

AuthorizationController::~AuthorizationController() {
    // Jobs on the pool use this object; none may outlive it.
    future_watcher_.disconnect(this);
    // The disconnect above keeps OnRequestFinished from running while this object is being
    // destroyed.
    future_watcher_.waitForFinished();
    for (QFuture<int>& job : superseded_) job.waitForFinished();
}

// Must come before any request: RunRequest answers FATAL while either pointer is null.
void AuthorizationController::Init(std::shared_ptr<DispatcherClient> dispatcher_client,
                                   std::shared_ptr<URLProcessorFactory> url_processor_factory) {
    dispatcher_client_ = std::move(dispatcher_client);
    url_processor_factory_ = std::move(url_processor_factory);
}

void AuthorizationController::SignIn(const std::string& login, const std::string& password) {
    // The trimmed login becomes result.email, the address TokensReceived later carries.
    StartAsync(MakePasswordGrant(login, password), TrimEmail(login));
}

void AuthorizationController::SignInSecondFactor(const std::string& username, const std::string& tsa_token,
                                                 const std::string& auth_code, const std::string& captcha,
                                                 const std::string& captcha_id) {
    StartAsync(MakeSecondStepGrant(username, tsa_token, auth_code, captcha, captcha_id), TrimEmail(username));
}

void AuthorizationController::ResendCode(const std::string& username, const std::string& tsa_token) {
    StartAsync(MakeResendGrant(username, tsa_token), TrimEmail(username));
}

// Returns at once; the outcome comes later through future_watcher_ and OnRequestFinished, and only
// for the newest request.
void AuthorizationController::StartAsync(const GrantParams& params, const std::string& email) {
    boost::unique_lock<boost::mutex> guard(lock_);
    // Example: request 6 replaces request 5; if 5's result is already stored it is erased,
    // otherwise 5 goes into abandoned_ids_ and StoreResult discards it when it arrives.
    const int previous = current_async_request_id_;
    if (previous != kInvalidRequestId) {
        // The watcher stops reporting the previous job; its result must not linger in the map.
        if (results_.erase(previous) == 0) abandoned_ids_.insert(previous);
    }
    // A replaced job still runs on the pool until its answer comes; it must not outlive this object.
    superseded_.erase(std::remove_if(superseded_.begin(), superseded_.end(),
                                     [](const QFuture<int>& job) { return job.isFinished(); }),
                      superseded_.end());
    // Kept before setFuture replaces it, so that the destructor can still wait for this job.
    if (future_watcher_.isRunning()) superseded_.push_back(future_watcher_.future());
    // The same counter feeds StartAndWait, so asynchronous and synchronous requests never share an
    // id.
    const int id = next_request_id_.fetch_add(1);
    current_async_request_id_ = id;
    // The job carries the epoch it started in; TakeResult caches its access token only if Stop has
    // not raised epoch_ since.
    const uint64_t epoch = epoch_;
    future_watcher_.setFuture(QtConcurrent::run([this, id, params, email, epoch] {
        return GetTokensThreadFunc(id, params, email, epoch);
    }));
}

// The flag is raised first, so a later Attach is refused; the attached transfer is stopped outside
// lock_.
void TokenRequestStopper::Stop() {
    std::shared_ptr<URLProcessor> transfer;
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        stopped_ = true;
        transfer = transfer_;
    }
    if (transfer && !transfer->IsStopped()) transfer->Stop();
}

// Lets the same stopper serve a new request; a transfer stopped earlier stays stopped.
void TokenRequestStopper::Resume() {
    boost::unique_lock<boost::mutex> guard(lock_);
    stopped_ = false;
}

bool TokenRequestStopper::IsStopped() const {
    boost::unique_lock<boost::mutex> guard(lock_);
    return stopped_;
}

// Refusing here closes the gap between RunRequest's IsStopped check and the start of the transfer.
bool TokenRequestStopper::Attach(const std::shared_ptr<URLProcessor>& transfer) {
    boost::unique_lock<boost::mutex> guard(lock_);
    if (stopped_) return false;
    transfer_ = transfer;
    return true;
}

void TokenRequestStopper::Detach() {
    boost::unique_lock<boost::mutex> guard(lock_);
    transfer_.reset();
}

// With a cached access token no request is made, and the caller's refresh token is echoed back;
// ResetAccessToken and Stop empty the cache.
AuthStatus AuthorizationController::GetAccessToken(const std::string& refresh_token, TokenResult* out,
                                                   TokenRequestStopper* stopper) {
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        if (!access_token_.empty()) {
            *out = TokenResult();
            out->refresh_token = refresh_token;
            out->access_token = access_token_;
            out->status = AuthStatus::SUCCEEDED;
            return AuthStatus::SUCCEEDED;
        }
    }
    // On a miss a refresh grant runs on this thread, and TakeResult caches its access token unless
    // a Stop came in between.
    return TakeResult(StartAndWait(MakeRefreshGrant(refresh_token), std::string(), stopper), out);
}

AuthStatus AuthorizationController::GetTokensByPassword(const std::string& username, const std::string& password,
                                                        TokenResult* out) {
    return TakeResult(StartAndWait(MakePasswordGrant(username, password), TrimEmail(username)), out);
}

int AuthorizationController::StartAndWait(const GrantParams& params, const std::string& email,
                                          TokenRequestStopper* stopper) {
    // The caller blocks until the answer is there, so the request runs right here: a worker that is
    // itself a pool thread can then never wait for a pool slot that only its own wait keeps busy.
    const int id = next_request_id_.fetch_add(1);
    // GetTokensThreadFunc stores the result before it returns, so TakeResult finds it under this
    // id.
    GetTokensThreadFunc(id, params, email, CurrentEpoch(), stopper);
    return id;
}

void AuthorizationController::ResetAccessToken() {
    boost::unique_lock<boost::mutex> guard(lock_);
    access_token_.clear();
}

// Stop changes epoch_ under lock_, so this read gives the epoch a request starts in.
uint64_t AuthorizationController::CurrentEpoch() {
    boost::unique_lock<boost::mutex> guard(lock_);
    return epoch_;
}

int AuthorizationController::GetTokensThreadFunc(int request_id, const GrantParams& params, const std::string& email,
                                                 uint64_t epoch, TokenRequestStopper* stopper) {
    TokenResult result;
    result.email = email;
    // Any exception, in the transfer or in parsing, becomes FATAL instead of leaving the pool
    // thread or a synchronous caller.
    try {
        RunRequest(params, &result, stopper);
    } catch (const std::exception& e) {
        LOG_ERROR << "Caught exception in token request: \"" << e.what() << "\".";
        result.status = AuthStatus::FATAL;
    } catch (...) {
        LOG_ERROR << "Caught unknown exception in token request.";
        result.status = AuthStatus::FATAL;
    }
    // Stored on every way out: a synchronous caller waits for exactly this entry.
    StoreResult(request_id, result, epoch);
    return request_id;
}

void AuthorizationController::RunRequest(const GrantParams& params, TokenResult* result,
                                         TokenRequestStopper* stopper) {
    // A request that starts after Stop raised its flag does no network work and ends as STOPPED.
    if (stop_flag_ || (stopper && stopper->IsStopped())) {
        result->status = AuthStatus::STOPPED;
        return;
    }
    if (!dispatcher_client_ || !url_processor_factory_) {
        LOG_ERROR << "Authorization controller is not initialized.";
        result->status = AuthStatus::FATAL;
        return;
    }

    DispatcherUrl url;
    // The address comes from the dispatcher on each request; its failures end the request before
    // any transfer opens.
    AuthStatus status = MapDispatcherResult(&url);
    if (status != AuthStatus::SUCCEEDED) {
        LOG_WARNING << "Dispatcher failed";
        result->status = status;
        return;
    }

    std::shared_ptr<URLProcessor> transfer = url_processor_factory_->Create(true);
    if (!transfer || !transfer->Open(nullptr)) {
        LOG_ERROR << "Failed open URLProcessor.";
        result->status = AuthStatus::OTHER_FAILED;
        return;
    }
    {
        // Registered under the lock that Stop takes after raising its flag: either Stop sees this
        // transfer and stops it, or this request sees the flag.
        boost::unique_lock<boost::mutex> guard(lock_);
        if (stop_flag_) {
            guard.unlock();
            transfer->Close();
            result->status = AuthStatus::STOPPED;
            return;
        }
        running_transfers_.insert(transfer);
    }
    // Runs on every return below: detaches the stopper, removes the transfer from
    // running_transfers_ under lock_, then closes it.
    struct Release {
        AuthorizationController* self;
        std::shared_ptr<URLProcessor> transfer;
        TokenRequestStopper* stopper;
        ~Release() {
            if (stopper) stopper->Detach();
            {
                boost::unique_lock<boost::mutex> guard(self->lock_);
                self->running_transfers_.erase(transfer);
            }
            transfer->Close();
        }
    } release{this, transfer, nullptr};
    if (stopper) {
        if (!stopper->Attach(transfer)) {
            result->status = AuthStatus::STOPPED;
            return;
        }
        release.stopper = stopper;
    }

    std::string body = BuildTokenRequestBody(GetClientId(), params);
    // The cap goes to the transfer for this answer and is checked again while reading.
    transfer->LimitNextAnswer(kMaxTokenAnswerBytes);
    transfer->Post(url, StreamBuffer{&body[0], body.size()}, false);
    std::string answer;
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
        StreamBuffer chunk{buffer.data(), buffer.size()};
        uint64_t count = 0;
        // Any Read result other than 1 ends the loop, whether the answer is complete or failed;
        // MapRequestResult then tells which.
        if (transfer->Read(chunk, &count) != 1) break;
        answer.append(buffer.data(), static_cast<size_t>(count));
        // Example: full 8192-byte chunks pass 65536 bytes on the ninth read (73728 bytes), and the
        // request ends FATAL without parsing.
        if (answer.size() > kMaxTokenAnswerBytes) {
            // Only the length: the answer may carry tokens.
            LOG_ERROR << "Token answer too large: " << answer.size() << " bytes read, limit " << kMaxTokenAnswerBytes
                      << ".";
            result->status = AuthStatus::FATAL;
            return;
        }
    }
    // The answer is parsed only when the transfer succeeded; otherwise the mapped transfer status
    // is the result.
    status = MapRequestResult(*transfer);
    if (status != AuthStatus::SUCCEEDED) {
        LOG_WARNING << "URLProcessor failed";
        result->status = status;
    } else {
        ParseTokenAnswer(answer, result);
    }
    // An answer that is no token answer at all (a proxy's or captive portal's page, junk) moved
    // nothing on: its wait is silence for the work that asked.
    if (result->status == AuthStatus::FATAL) transfer->AnswerUnusable();
}

AuthStatus AuthorizationController::MapDispatcherResult(DispatcherUrl* out) {
    const int dispatcher_result = dispatcher_client_->GetUrl(kServiceOAuth, out);
    // The dispatcher's response code is fetched only for its OtherFailed result and is 0
    // otherwise.
    const int response_code =
        dispatcher_result == kDispatcherOtherFailed ? dispatcher_client_->GetResponseCode() : 0;
    return MapDispatcherStatus(dispatcher_result, response_code);
}

AuthStatus AuthorizationController::MapRequestResult(URLProcessor& transfer) {
    const URLProcessor::Result transfer_result = transfer.Finish();
    const int response_code = transfer.GetResponseCode();
    VadezuZozode::Instance().CounterCodeIfFailed(transfer_result, "swa", response_code, transfer.GetUrl());
    bool drop_endpoint = false;
    const AuthStatus status = MapTransferStatus(transfer_result, response_code, &drop_endpoint);
    // When MapTransferStatus asks for it, the dispatcher's OAuth address is invalidated for later
    // requests.
    if (drop_endpoint) dispatcher_client_->Invalidate(kServiceOAuth);
    return status;
}

void AuthorizationController::StoreResult(int request_id, const TokenResult& result, uint64_t epoch) {
    boost::unique_lock<boost::mutex> guard(lock_);
    // The result of a request StartAsync gave up on is dropped together with its mark, so neither
    // container keeps it.
    if (abandoned_ids_.erase(request_id) != 0) return;
    results_[request_id] = Entry{result, epoch};
}

bool AuthorizationController::IsResultReady(int request_id) {
    boost::unique_lock<boost::mutex> guard(lock_);
    return results_.count(request_id) != 0;
}

AuthStatus AuthorizationController::TakeResult(int request_id, TokenResult* out) {
    boost::unique_lock<boost::mutex> guard(lock_);
    auto it = results_.find(request_id);
    // A missing entry reads as STOPPED, as for a result that was never stored.
    if (it == results_.end()) {
        *out = TokenResult();
        out->status = AuthStatus::STOPPED;
        return out->status;
    }
    *out = it->second.result;
    // A grant that was under way when Stop ran (a logout) must not hand its token to the next account.
    if (out->status == AuthStatus::SUCCEEDED && !out->access_token.empty() && it->second.epoch == epoch_)
        access_token_ = out->access_token;
    // Each result is taken once; a second TakeResult with the same id gets STOPPED.
    results_.erase(it);
    return out->status;
}

void AuthorizationController::OnRequestFinished() {
    const int id = current_async_request_id_;
    // With no current asynchronous request, the watcher's finished signal is ignored.
    if (id == kInvalidRequestId) return;
    TokenResult result;
    // Only logged; TakeResult then reports STOPPED and the dialog shows a sign-in failure.
    if (!IsResultReady(id)) LOG_ERROR << "No result for the finished request.";
    const AuthStatus status = TakeResult(id, &result);
    switch (status) {
        case AuthStatus::SUCCEEDED:
            // A success that lacks either token is shown as a failed sign-in.
            if (!result.access_token.empty() && !result.refresh_token.empty())
                Q_EMIT TokensReceived(result.email, result.refresh_token, result.access_token);
            else
                Q_EMIT ErrorOccurred(Tr("Unable to sign in to the cloud"));
            break;
        case AuthStatus::STOPPED:
            Q_EMIT ErrorOccurred(Tr("Unable to sign in to the cloud"));
            break;
        case AuthStatus::NETWORK_FAILED:
            Q_EMIT ErrorOccurred(Tr("Connection error"));
            break;
        case AuthStatus::SECOND_FACTOR:
            // The last two arguments reach Application::OnShowSecondFactor as using_totp and
            // enable_sms.
            Q_EMIT WaitSecondFactor(result.tsa_token, result.captcha_url, false, true);
            break;
        case AuthStatus::SECOND_FACTOR_WITH_TOTP:
            Q_EMIT WaitSecondFactor(result.tsa_token, result.captcha_url, true, true);
            break;
        case AuthStatus::SECOND_FACTOR_WITH_TOTP_NO_PHONE:
            Q_EMIT WaitSecondFactor(result.tsa_token, result.captcha_url, true, false);
            break;
        case AuthStatus::RATE_LIMIT:
            Q_EMIT ErrorOccurred(RateLimitText(result.timeout));
            break;
        case AuthStatus::FIRST_FACTOR:
            // Application answers by closing the second-factor dialog and opening the sign-in
            // dialog again.
            Q_EMIT FirstFactor();
            break;
        case AuthStatus::INVALID_AUTH_INFO:
            Q_EMIT ErrorOccurred(Tr("Invalid username or password"));
            break;
        case AuthStatus::INVALID_AUTH_CODE:
            Q_EMIT ErrorOccurred(Tr("Invalid confirmation code"));
            break;
        case AuthStatus::SSL_FAILED:
            VadezuZozode::Instance().SslFailed();
            Q_EMIT SLLErrorOccurred();
            break;
        default:
            LOG_ERROR << "Receive invalid result: " << status;
            Q_EMIT ErrorOccurred(Tr("Unable to sign in to the cloud"));
            break;
    }
    current_async_request_id_ = kInvalidRequestId;
    // Follows the status signal for every status, so the dialog updates its captcha after it has
    // its error text or second-factor state.
    if (!result.captcha_url.empty()) Q_EMIT CaptureURLReceived(result.captcha_url);
}

// Example: 45 gives "45 sec", 150 gives 2 min (truncated, not rounded), 3599 gives 59 min, 7200
// gives 120 min and so "2 h".
std::string AuthorizationController::RateLimitText(uint64_t timeout_seconds) {
    std::string text = Tr("Exceeded attempt limit. Try again in ");
    if (timeout_seconds < kSecondsPerMinute)
        return text + std::to_string(timeout_seconds) + " " + Tr("sec");
    const uint64_t minutes = timeout_seconds / kSecondsPerMinute;
    if (minutes < kSecondsPerMinute) return text + std::to_string(minutes) + " " + Tr("min");
    const uint64_t hours = minutes / kSecondsPerMinute;
    if (hours > kLargestSensibleHours) LOG_ERROR << "Invalid data received";
    return text + std::to_string(hours) + " " + Tr("h");
}

void AuthorizationController::Stop() {
    // A concurrent second Stop returns at once while the first is still stopping.
    if (stop_flag_.exchange(true)) return;
    std::set<std::shared_ptr<URLProcessor>> running;
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        ++epoch_;
        access_token_.clear();
        // Copied so the transfers are stopped outside lock_, which each request's Release also
        // takes.
        running = running_transfers_;
    }
    if (dispatcher_client_) dispatcher_client_->Stop();
    for (const auto& transfer : running) {
        if (!transfer->IsStopped()) transfer->Stop();
    }
    // Waits only for the watcher's current job; its transfer has just been stopped.
    if (future_watcher_.isRunning()) future_watcher_.waitForFinished();
    // Once the flag drops, new requests run again: Stop ends what is under way and is no permanent
    // shutdown.
    stop_flag_ = false;
}
