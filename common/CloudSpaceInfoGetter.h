#pragma once

// The disk usage of the signed-in account, fetched on Qt's global thread pool with up to three
// attempts; the result comes back on the GUI thread as InfoReady. One query at a time.

#include "common/AuthorizationController.h"
#include "common/RemoteFileSystem.h"
#include "common/WebContent.h"

#include <QFutureWatcher>
#include <QMetaType>
#include <QObject>

#include <boost/optional.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class DispatcherClient;
class URLProcessorFactory;

class CloudSpaceInfoGetter : public QObject {
    Q_OBJECT
public:
    using Info = CloudSpaceInfo;

    CloudSpaceInfoGetter(std::shared_ptr<AuthorizationController> controller, const std::string& refresh_token);
    ~CloudSpaceInfoGetter() override;

    bool Open(const std::shared_ptr<URLProcessorFactory>& factory, const std::shared_ptr<DispatcherClient>& dispatcher);
    bool IsOpened() const { return opened_; }
    bool IsRunning() const { return running_.load(); }
    void StartGettingAsync();
    // Ends the query in progress (its token request or disk-usage command) and the attempts it
    // has not begun, then waits for it: a dialog that closes never waits for the network.
    void Close();

Q_SIGNALS:
    void InfoReady(CloudSpaceInfoGetter::Info info);

private:
    bool CheckOpened() const;
    boost::optional<Info> Query();
    void OnQueryFinished();

    const int attempts_ = 3;
    std::shared_ptr<AuthorizationController> authorization_controller_;
    // Ends this getter's own token requests only; others' requests run on.
    TokenRequestStopper token_stopper_;
    bool opened_ = false;
    std::string refresh_token_;
    std::mutex revision_lock_;
    RemoteFileSystem remote_file_system_;
    std::shared_ptr<DispatcherClient> dispatcher_;
    QFutureWatcher<boost::optional<Info>>* future_watcher_ = nullptr;
    std::atomic<bool> running_{false};
};

Q_DECLARE_METATYPE(CloudSpaceInfoGetter::Info)
