/*
 * Fetches the account's total and used storage. Open readies the remote file system and resumes
 * both stoppers; StartGettingAsync runs Query on Qt's global thread pool through a watcher
 * parented to this object, and OnQueryFinished emits InfoReady only when Query returned a value.
 * Open must come first: the other calls check opened_ and only log without it. Close stops and
 * waits for a running query and must precede destruction, which only logs when it was skipped.
 */
#include "common/CloudSpaceInfoGetter.h"

#include "common/AuthorizationController.h"
#include "common/DispatcherClient.h"
#include "common/Logger.h"

#include <QtConcurrent/QtConcurrentRun>

#include <map>

CloudSpaceInfoGetter::CloudSpaceInfoGetter(std::shared_ptr<AuthorizationController> controller,
                                           const std::string& refresh_token)
    : authorization_controller_(std::move(controller)),
      refresh_token_(refresh_token),
      remote_file_system_(&revision_lock_) {
    qRegisterMetaType<CloudSpaceInfoGetter::Info>("CloudSpaceInfoGetter::Info");
}

CloudSpaceInfoGetter::~CloudSpaceInfoGetter() {
    if (opened_) LOG_ERROR << "Was not closed properly.";
}

bool CloudSpaceInfoGetter::Open(const std::shared_ptr<URLProcessorFactory>& factory,
                                const std::shared_ptr<DispatcherClient>& dispatcher) {
    // A second Open only logs, then opens the remote file system again.
    if (opened_) LOG_ERROR << "Already opened.";
    dispatcher_ = dispatcher;
    if (remote_file_system_.Open(factory, dispatcher.get(), std::map<TreeId, uint64_t>(), false)) {
        // A Close before may have stopped them.
        remote_file_system_.Resume();
        token_stopper_.Resume();
        opened_ = true;
        return true;
    }
    LOG_ERROR << "Failed to open RemoteFileSystem.";
    // After a failed reopen this still reports true when an earlier Open succeeded.
    return opened_;
}

bool CloudSpaceInfoGetter::CheckOpened() const {
    if (opened_) return true;
    LOG_ERROR << "Can't perform this operation on closed CloudSpaceInfoGetter.";
    return false;
}

void CloudSpaceInfoGetter::StartGettingAsync() {
    if (!CheckOpened()) return;
    // exchange marks the getter busy and returns the earlier state; a query already running is
    // waited for on the calling thread before its watcher is replaced.
    if (running_.exchange(true)) {
        LOG_ERROR << "Started already. Only one async operation at a time is allowed.";
        if (future_watcher_) future_watcher_->waitForFinished();
    }
    if (future_watcher_) {
        future_watcher_->deleteLater();
        future_watcher_ = nullptr;
    }
    future_watcher_ = new QFutureWatcher<boost::optional<Info>>(this);
    connect(future_watcher_, &QFutureWatcherBase::finished, this, &CloudSpaceInfoGetter::OnQueryFinished);
    // The lambda holds this, so the object must outlive the query; Close waits for it.
    future_watcher_->setFuture(QtConcurrent::run([this] { return Query(); }));
}

boost::optional<CloudSpaceInfoGetter::Info> CloudSpaceInfoGetter::Query() {
    if (!CheckOpened()) return boost::none;
    // Each attempt asks for a fresh token; a Stop between attempts ends the loop before the next
    // request.
    for (int attempt = 1; attempt <= attempts_; ++attempt) {
        if (token_stopper_.IsStopped()) return boost::none;
        TokenResult token;
        const AuthStatus status = authorization_controller_
                                      ? authorization_controller_->GetAccessToken(refresh_token_, &token, &token_stopper_)
                                      : AuthStatus::FATAL;
        switch (status) {
            case AuthStatus::SUCCEEDED: {
                // An empty token is logged and the size request still goes out, without SetToken.
                if (token.access_token.empty())
                    LOG_ERROR << "Invalid auth data received.";
                else
                    remote_file_system_.SetToken(token.access_token);
                Info info;
                const FileSystem::Result result = remote_file_system_.GetTotalSize(&info.total, &info.used);
                if (result == FileSystem::Succeeded) return info;
                // Forbidden retries without a warning, with a new token on the next attempt.
                if (result == FileSystem::Forbidden) continue;
                LOG_WARNING << "Failed to get disk usage from remote file system.";
                LOG_WARNING << "Retrying one more time.";
                continue;
            }
            case AuthStatus::STOPPED:
                return boost::none;
            case AuthStatus::OTHER_FAILED:
            case AuthStatus::NETWORK_FAILED:
            case AuthStatus::FATAL:
            case AuthStatus::SSL_FAILED:
                LOG_WARNING << "Authorization failed.";
                continue;
            // A status not listed ends at once, without the remaining attempts.
            default:
                LOG_ERROR << "Authorization failed for unknown reason.";
                return boost::none;
        }
    }
    LOG_WARNING << "Failed to get disk usage from remote file system after " << attempts_ << " attempts.";
    return boost::none;
}

void CloudSpaceInfoGetter::OnQueryFinished() {
    // After Close the watcher is null and opened_ false, so a finished signal still queued does
    // nothing.
    if (!CheckOpened() || !future_watcher_) return;
    const boost::optional<Info> result = future_watcher_->result();
    running_.store(false);
    // A failed query emits nothing, so listeners see no signal for it.
    if (result) Q_EMIT InfoReady(*result);
}

void CloudSpaceInfoGetter::Close() {
    if (!opened_) {
        LOG_ERROR << "CloudSpaceInfoGetter is not opened.";
        return;
    }
    // Stopping the token request and the file system lets the worker's blocking calls return;
    // disconnecting keeps OnQueryFinished from running, and the wait keeps Query from touching
    // members after Close.
    if (running_.load() && future_watcher_) {
        token_stopper_.Stop();
        remote_file_system_.Stop();
        future_watcher_->cancel();
        future_watcher_->disconnect();
        future_watcher_->waitForFinished();
    }
    if (future_watcher_) {
        future_watcher_->deleteLater();
        future_watcher_ = nullptr;
    }
    // Closed only once no query can still be using it.
    remote_file_system_.Close();
    opened_ = false;
}
