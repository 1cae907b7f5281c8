#include "common/dudaruvovivo/ImageLoader.h"

#include "common/CurlConnections.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"
#include "common/ProductInfo.h"
#include "common/ScopeGuard.h"
#include "common/Settings.h"
#include "common/VadezuZozode.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/dudaruvovivo/PngEncoder.h"
#include "common/linux/ImageLoaderNative.h"
#include "common/linux/ScreenGrabNative.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Indexes 0 to 2^20 are tried for the temporary file's name.
const unsigned kMaxImageIndex = 1048576;
const int kClosePollMs = 50;
// Background requests wait for a capture's upload at most this long.
const std::chrono::seconds kCaptureHold(20);
// The encoder's buffers are kept this long after an encode, for a series of captures, and then
// handed back: a program idle in the tray holds no frame-sized memory.
const int kKeepEncoderBuffersMs = 10000;
// The upload's network is warmed up this long after the engine opens.
const int kWarmUpAfterMs = 1000;

}  // namespace

const char ImageLoader::kTempFolderName[] = "RurozUdirazoderuz";

ImageLoader::ImageLoader(QObject* parent) : QObject(parent), processing_(&running_, &pending_) {
    // The application registers them too; the engine must work wherever it is made.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<utils::DudaruvovivoTask>("utils::DudaruvovivoTask");
    qRegisterMetaType<UploadResult>("UploadResult");

    processing_.moveToThread(&thread_);
    // Emitted on the worker thread as it starts.
    connect(&thread_, &QThread::started, &processing_, &ImageLoaderProcessing::FollowCaptureSilence,
            Qt::DirectConnection);
    connect(&processing_, &ImageLoaderProcessing::UploadFinished, this, &ImageLoader::UploadFinished);
    connect(&processing_, &ImageLoaderProcessing::AuthorizationError, this, &ImageLoader::AuthorizationError);
    connect(this, &ImageLoader::UploadRunProcessing, &processing_, &ImageLoaderProcessing::Upload);
    connect(this, &ImageLoader::PrepareUpload, &processing_, &ImageLoaderProcessing::Prepare);
    connect(this, &ImageLoader::OpenConnections, &processing_, &ImageLoaderProcessing::OpenConnections);
    connect(this, &ImageLoader::WarmUpUpload, &processing_, &ImageLoaderProcessing::WarmUp);
    warm_up_timer_.setSingleShot(true);
    warm_up_timer_.setInterval(kWarmUpAfterMs);
    connect(&warm_up_timer_, &QTimer::timeout, this, [this] {
        // A capture since the opening has already done what the warm-up would.
        if (!initialized_ || captured_) return;
        processing_.ExpectWarmUp();
        Q_EMIT WarmUpUpload();
    });
    // Every capture ends with exactly one result; with the last one, background requests go on.
    connect(this, &ImageLoader::UploadFinished, this, [this] {
        // After every other receiver (the link on the clipboard first).
        QTimer::singleShot(0, this, [] { utils::PrimeSharedGrab(); });
        if (pending_.load() == 0) CurlConnections::Instance().ReleaseCapture();
    });
    encoder_release_timer_.setSingleShot(true);
    encoder_release_timer_.setInterval(kKeepEncoderBuffersMs);
    // With the encoder's buffers go the allocator's free pages of every thread's arena (the PNG,
    // the upload's buffers).
    connect(&encoder_release_timer_, &QTimer::timeout, this, [] {
        ReleasePngEncoderBuffers();
        malloc_trim(0);
    });
}

ImageLoader::~ImageLoader() {
    if (initialized_) Close();
}

std::vector<std::string> ImageLoader::KeptFolders(const std::string& wanted) {
    // A folder (or a link to one) that belongs to another user would hand our screenshots to
    // that user: it is passed over for the next place.
    const std::string home = JoinPath(QStringToUtf8(QDir::homePath()), "Screenshots");
    std::vector<std::string> folders;
    for (const std::string& candidate : {wanted, home, PrivateKeptFolder()}) {
        if (candidate.empty() || std::find(folders.begin(), folders.end(), candidate) != folders.end()) continue;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) {
            folders.push_back(candidate);  // made private when first needed
            continue;
        }
        LOG_WARNING << "Folder \"" << candidate << "\" is not used for kept screenshots: "
                    << (S_ISDIR(st.st_mode) ? "it belongs to another user." : "it is not a folder.");
    }
    return folders;
}

std::string ImageLoader::PrivateKeptFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) return std::string();
    return JoinPath(JoinPath(QStringToUtf8(data), ProductInfo::GetConfigName()), "Screenshots");
}

std::string ImageLoader::DefaultKeptFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (base.isEmpty() || !QFileInfo(base).isDir()) base = QDir::homePath();
    return JoinPath(QStringToUtf8(base), "Screenshots");
}

bool ImageLoader::Init(const std::shared_ptr<URLProcessorFactory>& factory,
                       const std::shared_ptr<DispatcherClient>& dispatcher,
                       const std::shared_ptr<utils::SettingsBase>& settings,
                       const std::shared_ptr<AuthorizationController>& auth, const std::string& refresh_token,
                       const std::string& sync_folder) {
    const std::string usual = JoinPath(GetTempPath(), kTempFolderName);
    bool fresh = false;
    std::string reason;
    const std::string folder = image_loader_native::PreparePrivateFolder(GetTempPath(), kTempFolderName, &fresh, &reason);
    if (folder.empty()) {
        LOG_ERROR << "Temporary folder \"" << usual << "\" cannot be used: " << reason << ".";
        LOG_ERROR << "Failed to create temp folder for screenshots.";
        return false;
    }
    if (fresh) {
        LOG_WARNING << "Temporary folder \"" << usual << "\" is not used because " << reason
                    << "; screenshots go to \"" << folder << "\" instead.";
    }

    const std::vector<std::string> kept = KeptFolders(sync_folder.empty() ? DefaultKeptFolder() : sync_folder);
    if (!processing_.Open(factory, dispatcher, folder, auth, refresh_token, kept)) {
        LOG_ERROR << "Failed to open loader in ImageLoader.";
        // An opening that is already in force keeps its own folder.
        if (fresh) QDir().rmdir(Utf8ToQString(folder));
        return false;
    }
    temp_folder_ = folder;
    temp_folder_fresh_ = fresh;
    kept_folders_ = kept;
    settings_ = settings;

    int stuck = 0;
    const int kept_count = KeepLeftovers(&stuck);
    thread_.start(QThread::InheritPriority);
    running_ = true;
    initialized_ = running_;
    if (kept_count > 0) Q_EMIT LeftoversKept(kept_count);
    if (stuck > 0) Q_EMIT LeftoversNotKept(stuck);
    return true;
}

int ImageLoader::KeepLeftovers(int* stuck) {
    // While no engine is open no upload runs, so every file here is one that a run which ended
    // abnormally (killed, crashed, its X server gone) never finished: the only copy of that image.
    int count = 0;
    const QDir folder(Utf8ToQString(temp_folder_));
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
        std::string kept;
        if (processing_.KeepLeftover(QStringToUtf8(entry.fileName()), &kept)) {
            LOG_INFO << "Screenshot left by an earlier run kept in \"" << kept << "\".";
            ++count;
        } else {
            LOG_ERROR << "Screenshot left by an earlier run stays in \"" << QStringToUtf8(entry.filePath()) << "\".";
            ++*stuck;
        }
    }
    return count;
}

void ImageLoader::Close() {
    if (!initialized_) return;
    warm_up_timer_.stop();
    running_ = false;
    // A transfer that hangs in the network ends now; the worker then keeps that screenshot locally.
    // Discovery and token requests are stopped only while they run, so the interruption is
    // repeated until the worker is done: one that began just after it ends as well.
    while (pending_.load() > 0 || processing_.WarmingUp()) {
        processing_.Interrupt();
        QThread::msleep(kClosePollMs);
    }
    processing_.Close();
    CurlConnections::Instance().ReleaseCapture();
    thread_.quit();
    thread_.wait();
    if (temp_folder_fresh_) QDir().rmdir(Utf8ToQString(temp_folder_));
    temp_folder_.clear();
    temp_folder_fresh_ = false;
    kept_folders_.clear();
    initialized_ = false;
}

void ImageLoader::UploadScreenshot(const QPixmap pm, utils::DudaruvovivoTask task) {
    bool succeeded = false;
    bool handed_over = false;
    int saved_errno = 0;
    std::string kept;
    ScopeGuard failure(
        [this, &saved_errno, &kept, &handed_over, task]() {
            if (handed_over) processing_.CaptureWithdrawn();
            const bool no_space = saved_errno == ENOSPC;
            VadezuZozode::Instance().Counter("fail_dudaruvovivo_upload", no_space ? 1 : 0, "");
            UploadResult up_res;
            up_res.local_path = kept;
            up_res.task = task;
            up_res.error = no_space ? UploadResult::kNoSpace : UploadResult::kNone;
            Q_EMIT UploadFinished(up_res);
        },
        &succeeded);

    if (pm.isNull()) {
        LOG_ERROR << (initialized_ ? "Screenshot image is empty." : "ImageLoader is not initialized.");
        return;
    }
    captured_ = true;
    // The worker asks for the token and opens the connections meanwhile.
    if (initialized_) {
        CurlConnections::Instance().HoldForCapture(kCaptureHold);
        processing_.CaptureHandedOver();
        handed_over = true;
        Q_EMIT PrepareUpload();
    }
    QByteArray png;
    const bool encoded = EncodePng(pm.toImage(), kScreenshotPngLevel, &png);
    encoder_release_timer_.start();
    if (!encoded) {
        LOG_ERROR << "Failed to save screenshot pixmap to buffer.";
        return;
    }
    if (!initialized_) {
        // Signed out (a capture from the tray menu, or one still open at the logout): nothing can be
        // uploaded, but the picture the user asked for is kept. The user's own doing, no fault of
        // the program's: no problem report.
        LOG_WARNING << "ImageLoader is not initialized.";
        kept = KeepUnsent(png, KeptFolders(DefaultKeptFolder()));
        return;
    }

    // The first free index; creating with O_EXCL is the test, so no file is ever overwritten and
    // a link placed at a name is never followed.
    std::string name;
    std::string path;
    image_loader_native::WriteOutcome outcome;
    for (unsigned index = 0;; ++index) {
        if (index > kMaxImageIndex) {
            LOG_ERROR << "Failed to search free image index for new screenshot.";
            kept = KeepUnsent(png, kept_folders_);
            return;
        }
        name = std::to_string(index) + ".png";
        path = temp_folder_ + "/" + name;
        outcome = image_loader_native::WriteNewFile(path, png.constData(), static_cast<size_t>(png.size()));
        if (outcome.stage != image_loader_native::WriteOutcome::kExists) break;
    }
    if (outcome.stage == image_loader_native::WriteOutcome::kCreateFailed) {
        LOG_ERROR << "Failed to create screenshot file \"" << path << "\". Error: " << outcome.error << ".";
        kept = KeepUnsent(png, kept_folders_);
        return;
    }
    if (outcome.stage == image_loader_native::WriteOutcome::kWriteFailed) {
        // The partly written file is already gone.
        saved_errno = outcome.error;
        LOG_WARNING << "Error while writing to temp file: " << saved_errno;
        LOG_ERROR << "Failed to write to screenshot file: " << saved_errno << ".";
        kept = KeepUnsent(png, kept_folders_);
        return;
    }

    pending_.fetch_add(1);
    // The worker starts first; its result is delivered on this thread, so after the balloon.
    const std::string folder = QStringToUtf8(utils::GetDudaruvovivoFolder(settings_));
    Q_EMIT UploadRunProcessing(name, folder, task);
    Q_EMIT ScreenshotIsCopied();
    succeeded = true;
}

void ImageLoader::WarmUpSoon() {
    if (!initialized_) return;
    captured_ = false;
    warm_up_timer_.start();
}

void ImageLoader::BeginCapture() {
    if (!initialized_) return;
    captured_ = true;
    CurlConnections::Instance().HoldForCapture(kCaptureHold);
    // Only services already discovered: a first capture looks them up after its token (Prepare).
    Q_EMIT OpenConnections(false);
}

std::string ImageLoader::KeepUnsent(const QByteArray& png, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        if (!image_loader_native::EnsureKeptFolder(folder)) continue;
        std::string path;
        const int error = image_loader_native::WriteNewNumberedFile(
            JoinPath(folder, GenerateScreenshotName()), 0, png.constData(), static_cast<size_t>(png.size()), &path);
        if (error != 0) {
            LOG_ERROR << "Failed keeping screenshot in \"" << path << "\": " << std::strerror(error) << ".";
            continue;
        }
        LOG_INFO << "Screenshot kept in \"" << path << "\".";
        return path;
    }
    return std::string();
}
