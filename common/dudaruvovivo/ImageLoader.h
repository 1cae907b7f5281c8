#pragma once

#include "common/CloudUtils.h"
#include "common/dudaruvovivo/DudaruvovivoTypes.h"
#include "common/dudaruvovivo/ImageLoaderProcessing.h"
#include "common/dudaruvovivo/UploadResult.h"

#include <QObject>
#include <QPixmap>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class AuthorizationController;
class DispatcherClient;
class URLProcessorFactory;

namespace utils {
class SettingsBase;
}

// The GUI-thread face of the screenshot upload. For each captured image it encodes a PNG, writes
// it as a new private file into its temporary folder, reports ScreenshotIsCopied at once and queues
// the upload to its worker (ImageLoaderProcessing), which does all network work on a thread of its
// own. Every image ends in exactly one UploadFinished on the GUI thread; an authorization failure
// during an upload also comes as AuthorizationError, before that upload's UploadFinished.
//
// Opened by Init when the upload pipeline starts for a signed-in user, closed by Close at logout
// and at shutdown; it may be opened again after a Close.
class ImageLoader : public QObject {
    Q_OBJECT

public:
    // The name of the temporary folder under TMPDIR (or "/tmp").
    static const char kTempFolderName[];

    explicit ImageLoader(QObject* parent = nullptr);
    // Closes the engine when the owner has not done so: a running worker thread must not outlive it.
    ~ImageLoader() override;

    // `sync_folder` is the local folder that keeps screenshots which could not be uploaded; an
    // empty one means DefaultKeptFolder().
    bool Init(const std::shared_ptr<URLProcessorFactory>& factory, const std::shared_ptr<DispatcherClient>& dispatcher,
              const std::shared_ptr<utils::SettingsBase>& settings, const std::shared_ptr<AuthorizationController>& auth,
              const std::string& refresh_token, const std::string& sync_folder);
    // Stops the worker's transfers, waits until every screenshot already handed to the worker is
    // finished (those not yet uploaded are kept locally), then ends the worker thread. Blocks the
    // GUI thread; returns promptly even while an upload hangs in the network.
    void Close();
    bool IsInitialized() const { return initialized_; }
    // A second after this call (while still open) the worker asks for the access token and
    // discovers and connects to the services an upload uses (ImageLoaderProcessing::WarmUp), so
    // that the session's first capture does not wait for them; left out when a capture began
    // meanwhile. The program calls it once the engine is open; without it, the first capture does
    // all that itself.
    void WarmUpSoon();
    void Resume() { running_ = true; }
    void Stop() { running_ = false; }

    // The temporary folder while open (it differs from TMPDIR/RurozUdirazoderuz when that one was
    // not safe to use), empty otherwise.
    const std::string& GetTempFolder() const { return temp_folder_; }
    // The user's pictures folder + "/Screenshots"; the home folder + "/Screenshots" when there is
    // no pictures folder.
    static std::string DefaultKeptFolder();
    // The folders for kept screenshots in the order they are tried: `wanted`, the home folder's
    // "Screenshots" and PrivateKeptFolder(), each only when it is missing or a folder of ours (also
    // through a link). When one cannot take a file (read-only, full) the next one is tried.
    static std::vector<std::string> KeptFolders(const std::string& wanted);
    // The last place for kept screenshots: a folder of the program under the user's data folder.
    static std::string PrivateKeptFolder();
    // Replaces the wait between tries (tests); call it while the engine is closed.
    void SetRetryWait(const ImageLoaderProcessing::RetryWait& wait) { processing_.SetRetryWait(wait); }

public Q_SLOTS:
    void UploadScreenshot(const QPixmap pm, utils::DudaruvovivoTask task);
    // A capture begins (its screen is about to be grabbed): the worker opens or checks the
    // connections its upload will use, and background requests wait until the upload is done.
    void BeginCapture();

Q_SIGNALS:
    void AuthorizationError();
    void UploadFinished(UploadResult up_res);
    void UploadRunProcessing(std::string local_filename, std::string to_remote_folder, utils::DudaruvovivoTask task);
    // To the worker: a screenshot is being encoded and its upload follows.
    void PrepareUpload();
    void OpenConnections(bool fetch);
    void WarmUpUpload();
    void ScreenshotIsCopied();
    // Init found screenshots that an earlier run left unfinished in the temporary folder and
    // moved `count` of them into the folder for kept screenshots.
    void LeftoversKept(int count);
    // ... and `count` of them no folder for kept screenshots took: they stay in the temporary folder.
    void LeftoversNotKept(int count);

private:
    // Writes a screenshot that cannot wait in the temporary folder (or that no open engine takes)
    // straight into the first of `folders` that takes it; its path, or empty when none does.
    static std::string KeepUnsent(const QByteArray& png, const std::vector<std::string>& folders);
    // Moves what an earlier run left in the temporary folder into the kept folder; how many were
    // kept, and in *stuck how many stay.
    int KeepLeftovers(int* stuck);

    std::shared_ptr<utils::SettingsBase> settings_;
    bool initialized_ = false;
    AtomicBool running_{false};
    // Screenshots written to the temporary folder whose upload the worker has not finished.
    std::atomic<int> pending_{0};
    ImageLoaderProcessing processing_;
    QThread thread_;
    std::string temp_folder_;
    // The folders for screenshots that could not be uploaded, while open.
    std::vector<std::string> kept_folders_;
    // The temporary folder was made for this opening (the usual one was unsafe); removed at Close.
    bool temp_folder_fresh_ = false;
    // Hands the encoder's kept buffers and the allocator's free pages back a while after the last
    // encode.
    QTimer encoder_release_timer_;
    // Starts the worker's warm-up a moment after WarmUpSoon, once the program's own start is done.
    QTimer warm_up_timer_;
    // A capture began since WarmUpSoon.
    bool captured_ = false;
};
