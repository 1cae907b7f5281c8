#pragma once

#include "common/CloudUtils.h"
#include "common/ConnectionWarmer.h"
#include "common/FileSystem.h"
#include "common/RemoteFileSystem.h"
#include "common/SilenceBudget.h"
#include "common/TokenEndpoint.h"
#include "common/dudaruvovivo/DudaruvovivoTypes.h"
#include "common/dudaruvovivo/UploadResult.h"
#include "common/linux/LocalFileSystem.h"

#include <QObject>

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AuthorizationController;
class DispatcherClient;
class URLProcessorFactory;

// The worker of the screenshot upload engine. It lives on the engine's worker thread and takes one
// queued Upload per screenshot that the engine wrote into its temporary folder: it hashes the
// file, obtains an access token, copies the file into the user's cloud folder (creating missing
// folders), publishes it for a short public link and reports the outcome with UploadFinished.
// Copying and publishing are each tried three times, after waits of 0, 5 and 10 seconds, while the
// capture's silence allows: each capture may meet CaptureBudget() of silence (SilenceBudget: the
// service's waits: those between tries, the whole wait of requests that got no answer the work
// can use (left unanswered, cut for dripping, answered with an error, and the look after a lost
// answer), and, in a try that failed, each request's wait for its answer; never the time a body
// went out or an answer came in at the floor rate) from its hand-over until its result; a try is
// begun while that silence still covers its wait, and a request that meets silence is given up
// when it is spent (once a try has failed, the waits of the try in progress count too). A service
// that answers correctly, however slowly, spends next to none of it. A
// screenshot that got no link (not copied into the cloud, or copied but not published) is kept in
// the local folder for kept screenshots; nothing handed to the worker is ever simply dropped.
class ImageLoaderProcessing : public QObject {
    Q_OBJECT

public:
    using FileInfo = FileSystem::FileInfo;
    // Waits `seconds` (of RetrySecond() each) between two tries; must return early once *running
    // turns false.
    using RetryWait = std::function<void(int seconds, const AtomicBool* running)>;

    // `running` is the engine's run flag, read before each step and inside the waits; `pending`
    // is the engine's count of unfinished screenshots, decremented once per finished upload.
    ImageLoaderProcessing(AtomicBool* running, std::atomic<int>* pending, QObject* parent = nullptr);
    ~ImageLoaderProcessing() override;

    // Called on the GUI thread before the worker thread runs. `kept_folders` are the local folders
    // that receive screenshots which could not be uploaded, tried in their order.
    bool Open(const std::shared_ptr<URLProcessorFactory>& factory, const std::shared_ptr<DispatcherClient>& dispatcher,
              const std::string& temp_folder, const std::shared_ptr<AuthorizationController>& auth,
              const std::string& refresh_token, const std::vector<std::string>& kept_folders);
    // Called on the GUI thread while no upload is pending.
    void Close();
    // From the GUI thread: ends a file-system call in progress (a stalled upload or publish
    // included) with Stopped, and every later one until the next Open; also a discovery lookup or
    // token request in progress.
    void Interrupt();

    void SetSyncFolder(const std::string& sync_folder);
    // Called on the GUI thread after Open and before the worker thread runs: moves a file that an
    // earlier run left in the temporary folder (it ended before that upload finished) into the
    // folder for kept screenshots. True when it was moved or copied there.
    bool KeepLeftover(const std::string& local_filename, std::string* local_copy);
    // A WarmUp is queued; WarmingUp() is true until it has run.
    void ExpectWarmUp() { warm_ups_.fetch_add(1); }
    bool WarmingUp() const { return warm_ups_.load() > 0; }
    // Replaces the wait between tries (tests); set it while no upload runs.
    void SetRetryWait(const RetryWait& wait);

    // The silence a capture may meet from its hand-over until its result: 100 s, so that a capture
    // whose service does not answer is told well within two minutes of its hand-over (also one
    // queued behind others: it spends the silence they meet after its hand-over). Process-wide; tests
    // shorten it with the network limits.
    static constexpr std::chrono::milliseconds kDefaultCaptureBudget{100000};
    static void SetCaptureBudget(std::chrono::milliseconds budget);
    static std::chrono::milliseconds CaptureBudget();
    // How long one second of the waits between tries lasts (a second unless a test shortens it
    // with the other limits). Process-wide.
    static void SetRetrySecond(std::chrono::milliseconds second);
    static std::chrono::milliseconds RetrySecond();
    // On the GUI thread: a capture is handed over now (its Prepare and Upload follow, in the order
    // of the captures); its requests, and those queued ahead of it, end once it has met its
    // silence.
    void CaptureHandedOver();
    // On the GUI thread: the capture just handed over queues no upload after all.
    void CaptureWithdrawn();
    // On the worker thread, once: its requests follow the silence budget of the oldest capture
    // not yet finished.
    void FollowCaptureSilence();

public Q_SLOTS:
    // Asks for the access token while the screenshot is still being encoded, so that a first
    // capture does not wait for the network's set-up, discovery and the token one after the other.
    // The next upload's first token request takes this answer (whatever it was) instead of asking
    // again, so the requests and their outcomes stay those of an upload without it.
    void Prepare();
    // Opens (or finds still open) the connections to the services a capture's upload talks to,
    // while the screen is grabbed and encoded, so that their handshakes are not waited for
    // afterwards (ConnectionWarmer; returns at once). With `fetch`, services not yet discovered
    // are looked up first (a first capture).
    void OpenConnections(bool fetch);
    // Soon after the engine opens: asks for the access token (which the controller keeps) and
    // looks up and opens the services an upload talks to, so that the first capture of the session
    // finds the network library loaded, the servers known and a connection made. Its answer is not
    // handed to an upload: a warm-up that failed (offline at start) leaves the next capture to ask
    // again. Announced by ExpectWarmUp on the owner's thread, so that Close interrupts it.
    void WarmUp();
    void Upload(std::string local_filename, std::string to_remote_folder, utils::DudaruvovivoTask task);

Q_SIGNALS:
    void UploadFinished(UploadResult up_res);
    void AuthorizationError();

private:
    enum TokenOutcome { kTokenUse, kTokenSkipTry, kTokenStop, kTokenAuthError };

    bool IsRunning() const { return *running_; }
    void Wait(int seconds);
    // Whether the capture's silence still covers a try's wait of `wait_seconds` with some left for
    // the try; logs the refusal otherwise.
    bool TimeForTry(int wait_seconds, const char* what);
    // The oldest capture is finished: the next one's silence limit applies.
    void CaptureFinished();
    // Asks for an access token and hands it to the remote file system; what the try does next.
    // Only answers of the token endpoint that refuse the grant are authorization errors.
    TokenOutcome RequestToken();
    // The access token for the engine's user, asked for on this thread; false when the engine is
    // closed or stopping (nothing was asked).
    bool AskAccessToken(AuthStatus* status, TokenResult* token);
    // The answer Prepare got, once, while it is fresh.
    bool TakePreparedToken(AuthStatus* status, TokenResult* token);
    bool UpdateFileInfo(const std::string& path, FileInfo* info);
    // Copies the file into folder/name; *stored_name receives the name the file got in the cloud,
    // which differs from `name` when that name already held another file.
    FileSystem::Result UploadImage(const std::string& folder, const std::string& name,
                                   const std::string& local_filename, const FileInfo& info,
                                   std::string* stored_name);
    // One try's copy. *answer_lost tells, and is told, that an earlier register of this file got
    // no answer: the service may hold the file already. *stored_path receives the name the cloud
    // gave the file (empty: `path` itself).
    FileSystem::Result CopyToCloud(const std::string& local_filename, const std::string& path, const FileInfo& info,
                                   bool* answer_lost, std::string* stored_path);
    // Looks in the cloud for this file (its size and hash) at `path` or a renamed form of it;
    // *found receives its path, empty when there is none. Not Succeeded when the look failed.
    FileSystem::Result LookForEarlierCopy(const std::string& path, const FileInfo& info, std::string* found);
    FileSystem::Result CopyOnce(const std::string& local_filename, const std::string& path, const FileInfo& info,
                                bool auto_rename);
    bool CreateFolderRecursive(const std::string& folder);
    // Publishes `path`; sets *link, or *error to the public-link limit.
    void Publish(const std::string& path, const std::string& name, std::string* link, int* error);
    // Moves the temporary file into the first folder for kept screenshots that takes it, under
    // `name` (or a free variant of it). *moved tells that the temporary file must not be removed
    // (it is gone). False when no folder took it: the temporary file is then the only copy.
    bool MoveToSyncFolder(const std::string& local_filename, const std::string& name, std::string* local_copy,
                          bool* moved);
    bool MoveIntoFolder(const std::string& source, const std::string& folder, const std::string& name,
                        std::string* local_copy, bool* moved);

    // Copies `source` as a new private file under the first free numbered name of `base` from
    // index `first` on (for a folder on another file system, where no rename can reach).
    bool KeepCopy(const std::string& source, const std::string& base, unsigned first, std::string* local_copy);

    std::shared_ptr<AuthorizationController> auth_;
    // Kept while open: the remote file system holds it by plain pointer.
    std::shared_ptr<DispatcherClient> dispatcher_;
    ConnectionWarmer warmer_;
    std::mutex revision_lock_;
    LocalFileSystem local_fs_;
    RemoteFileSystem remote_fs_;
    boost::mutex lock_;
    std::vector<std::string> kept_folders_;
    std::string temp_folder_;
    std::atomic<bool> opened_{false};
    std::string refresh_token_;
    AtomicBool* running_;
    std::atomic<int>* pending_;
    std::atomic<int> warm_ups_{0};
    RetryWait wait_;
    // Prepare's answer; Upload (which holds lock_ meanwhile) takes it.
    std::mutex prepared_lock_;
    bool prepared_ = false;
    AuthStatus prepared_status_ = AuthStatus::OTHER_FAILED;
    TokenResult prepared_token_;
    std::chrono::steady_clock::time_point prepared_at_;
    // The silence of the captures handed over and not yet finished, oldest first; the worker's
    // requests follow the oldest.
    SilenceBudget silence_;
};
