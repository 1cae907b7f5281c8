#include "common/dudaruvovivo/ImageLoaderProcessing.h"

#include "common/AuthorizationController.h"
#include "common/DispatcherClient.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"
#include "common/ScopeGuard.h"
#include "common/SynchronizerBasic.h"
#include "common/TimeTracker.h"
#include "common/TokenEndpoint.h"
#include "common/URLProcessorFactory.h"
#include "common/VadezuZozode.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/linux/ImageLoaderNative.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <queue>

namespace {

// The waits before the first, second and third try of copying and of publishing.
const int kRetryWaits[] = {0, 5, 10};
const int kTries = 3;
// How long an answer asked for ahead of an upload stands in for the upload's own request.
const std::chrono::seconds kPreparedTokenFor(30);
std::atomic<long long> g_capture_budget_ms{ImageLoaderProcessing::kDefaultCaptureBudget.count()};
std::atomic<long long> g_retry_second_ms{1000};

Revision MarkedNoneRevision() { return Revision::MarkedNone(); }
Revision EmptyRevision() { return Revision(); }
bool AcceptRevision() { return true; }
void IgnoreProgress(StringT, StringT, unsigned) {}

// The last part of a name the cloud gave back, or `fallback` when that part is no usable name.
std::string FileNamePart(const std::string& given, const std::string& fallback) {
    const size_t slash = given.rfind('/');
    const std::string part = slash == std::string::npos ? given : given.substr(slash + 1);
    if (part.empty() || part == "." || part == "..") return fallback;
    return part;
}

// Whether `candidate` is a name the storage's renaming gives `target` when it is taken: the same
// stem, " (N)" with N from 1 on, and the same extension.
bool IsRenamedForm(const std::string& candidate, const std::string& target) {
    const size_t dot = target.rfind('.');
    const bool has_extension = dot != std::string::npos && target.find('/', dot) == std::string::npos;
    const size_t stem = has_extension ? dot : target.size();
    const size_t extension = target.size() - stem;
    if (candidate.size() < target.size() + 4 || candidate.compare(0, stem, target, 0, stem) != 0 ||
        candidate.compare(candidate.size() - extension, extension, target, stem, extension) != 0)
        return false;
    const std::string middle = candidate.substr(stem, candidate.size() - stem - extension);
    if (middle.compare(0, 2, " (") != 0 || middle.back() != ')' || middle[2] == '0') return false;
    return std::all_of(middle.begin() + 2, middle.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

std::string WithoutPngExtension(const std::string& name) {
    const std::string extension = ".png";
    if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
        return name.substr(0, name.size() - extension.size());
    return name;
}

}  // namespace

ImageLoaderProcessing::ImageLoaderProcessing(AtomicBool* running, std::atomic<int>* pending, QObject* parent)
    : QObject(parent),
      remote_fs_(&revision_lock_),
      running_(running),
      pending_(pending),
      wait_([](int seconds, const AtomicBool* keep_running) {
          SleepInterruptible(static_cast<int>(seconds * RetrySecond().count()), keep_running);
      }) {}

ImageLoaderProcessing::~ImageLoaderProcessing() = default;

bool ImageLoaderProcessing::Open(const std::shared_ptr<URLProcessorFactory>& factory,
                                 const std::shared_ptr<DispatcherClient>& dispatcher, const std::string& temp_folder,
                                 const std::shared_ptr<AuthorizationController>& auth,
                                 const std::string& refresh_token, const std::vector<std::string>& kept_folders) {
    if (opened_) {
        LOG_ERROR << "ImageLoader already initialized.";
        return false;
    }
    if (!factory || !dispatcher || !auth) {
        LOG_ERROR << "Failed openning ImageLoader: its collaborators are not initialized.";
        return false;
    }
    auth_ = auth;
    temp_folder_ = temp_folder;
    refresh_token_ = refresh_token;
    kept_folders_ = kept_folders;
    if (!local_fs_.Open(temp_folder, false, false)) {
        LOG_ERROR << "Failed openning LocalFileSystem in ImageLoader.";
        return false;
    }
    // The screenshot was written a moment ago and must be readable at once.
    local_fs_.SetCheckRecentChanges(false);
    if (!remote_fs_.Open(factory, dispatcher.get(), {}, false)) {
        LOG_ERROR << "Failed openning RemoteFileSystem in ImageLoader.";
        local_fs_.Close();
        return false;
    }
    // An earlier Close may have stopped it.
    remote_fs_.Resume();
    dispatcher_ = dispatcher;
    warmer_.Start(factory);
    opened_ = true;
    return true;
}

void ImageLoaderProcessing::Close() {
    if (!opened_) {
        LOG_ERROR << "Invalid call of Close.";
        return;
    }
    warmer_.Stop();
    remote_fs_.Close();
    local_fs_.Close();
    // A Prepare may still run on the worker thread (its capture found no upload to queue).
    boost::mutex::scoped_lock guard(lock_);
    temp_folder_.clear();
    refresh_token_.clear();
    auth_.reset();
    dispatcher_.reset();
    opened_ = false;
    std::lock_guard<std::mutex> prepared_guard(prepared_lock_);
    prepared_ = false;
}

bool ImageLoaderProcessing::AskAccessToken(AuthStatus* status, TokenResult* token) {
    std::shared_ptr<AuthorizationController> auth;
    std::string refresh_token;
    {
        boost::mutex::scoped_lock guard(lock_);
        if (!opened_ || !IsRunning()) return false;
        auth = auth_;
        refresh_token = refresh_token_;
    }
    *status = auth->GetAccessToken(refresh_token, token);
    return true;
}

void ImageLoaderProcessing::Prepare() {
    AuthStatus status;
    TokenResult token;
    if (!AskAccessToken(&status, &token)) return;
    {
        std::lock_guard<std::mutex> guard(prepared_lock_);
        if (!opened_) return;
        prepared_ = true;
        prepared_status_ = status;
        prepared_token_ = token;
        prepared_at_ = std::chrono::steady_clock::now();
    }
    // Without a token the upload does not go out now; lookups would only repeat the failure
    // (a discovery that does not answer would hold the capture once more per service).
    if (status == AuthStatus::SUCCEEDED) OpenConnections(true);
}

void ImageLoaderProcessing::WarmUp() {
    ScopeGuard done([this] { warm_ups_.fetch_sub(1); });
    AuthStatus status;
    TokenResult token;
    if (!AskAccessToken(&status, &token) || status != AuthStatus::SUCCEEDED) return;
    OpenConnections(true);
}

void ImageLoaderProcessing::OpenConnections(bool fetch) {
    std::shared_ptr<DispatcherClient> dispatcher;
    {
        boost::mutex::scoped_lock guard(lock_);
        if (!opened_ || !IsRunning()) return;
        dispatcher = dispatcher_;
    }
    // In the order the upload uses them; the short-link base only names the link, nothing
    // connects to it.
    std::vector<DispatcherUrl> urls;
    for (int service : {DispatcherClient::Upload, DispatcherClient::Zediv, DispatcherClient::Publish}) {
        if (!IsRunning()) return;
        DispatcherUrl url;
        if (dispatcher->PeekUrl(service, fetch, &url)) urls.push_back(url);
    }
    warmer_.Warm(urls);
}

bool ImageLoaderProcessing::TakePreparedToken(AuthStatus* status, TokenResult* token) {
    std::lock_guard<std::mutex> guard(prepared_lock_);
    if (!prepared_) return false;
    prepared_ = false;
    if (std::chrono::steady_clock::now() - prepared_at_ > kPreparedTokenFor) return false;
    *status = prepared_status_;
    *token = prepared_token_;
    return true;
}

void ImageLoaderProcessing::Interrupt() {
    warmer_.Stop();
    remote_fs_.Stop();
    local_fs_.Stop();
    // The lookups and token requests the worker makes run on transfers of their own.
    if (dispatcher_) dispatcher_->Stop();
    if (auth_) auth_->Stop();
}

void ImageLoaderProcessing::SetSyncFolder(const std::string& sync_folder) {
    boost::mutex::scoped_lock guard(lock_);
    kept_folders_.clear();
    if (!sync_folder.empty()) kept_folders_.push_back(sync_folder);
}

bool ImageLoaderProcessing::KeepLeftover(const std::string& local_filename, std::string* local_copy) {
    bool moved = false;
    if (!MoveToSyncFolder(local_filename, GenerateScreenshotName() + ".png", local_copy, &moved)) return false;
    const std::string path = JoinPath(temp_folder_, local_filename);
    if (!moved && !RemovePath(path)) LOG_ERROR << "Failed removing source image \"" << path << "\".";
    return true;
}

void ImageLoaderProcessing::SetRetryWait(const RetryWait& wait) { wait_ = wait; }

void ImageLoaderProcessing::SetCaptureBudget(std::chrono::milliseconds budget) {
    g_capture_budget_ms = budget.count();
}

std::chrono::milliseconds ImageLoaderProcessing::CaptureBudget() {
    return std::chrono::milliseconds(g_capture_budget_ms.load());
}

void ImageLoaderProcessing::SetRetrySecond(std::chrono::milliseconds second) { g_retry_second_ms = second.count(); }

std::chrono::milliseconds ImageLoaderProcessing::RetrySecond() {
    return std::chrono::milliseconds(g_retry_second_ms.load());
}

void ImageLoaderProcessing::CaptureHandedOver() {
    // Charged from now on only: what the worker meets from now, for this capture or for those
    // ahead of it, is this capture's too; a silence it is already in is not, before this moment.
    silence_.Begin(CaptureBudget());
}

void ImageLoaderProcessing::CaptureWithdrawn() { silence_.WithdrawLast(); }

void ImageLoaderProcessing::CaptureFinished() { silence_.EndFirst(); }

void ImageLoaderProcessing::FollowCaptureSilence() { SilenceBudget::FollowOnThisThread(&silence_); }

bool ImageLoaderProcessing::TimeForTry(int wait_seconds, const char* what) {
    // The wait is silence too: a try whose wait the capture's silence cannot cover would send
    // nothing. One begun with less left than a request's whole silence limit still links the
    // capture when the service answers again (after an outage); when it does not, its request is
    // given up as the capture's silence runs out.
    const auto left = silence_.Left();
    if (left > wait_seconds * RetrySecond()) return true;
    LOG_WARNING << "ImageLoader: no time left in the capture for a try of " << what << " ("
                << std::chrono::duration_cast<std::chrono::milliseconds>(left).count() << " ms).";
    return false;
}

void ImageLoaderProcessing::Wait(int seconds) {
    const auto began = SilenceBudget::Clock::now();
    wait_(seconds, running_);
    // The wait between tries is the service's silence too.
    silence_.Spend(began, began + seconds * RetrySecond());
}

void ImageLoaderProcessing::Upload(std::string local_filename, std::string to_remote_folder,
                                   utils::DudaruvovivoTask task) {
    const std::string name = GenerateScreenshotName() + ".png";
    const std::time_t start = std::time(nullptr);
    int error = UploadResult::kNone;
    bool uploaded = false;
    std::string link;
    {
        boost::unique_lock<boost::mutex> guard(lock_, boost::defer_lock);
        do {
            if (!opened_) {
                LOG_ERROR << "Image loader has not been initialized.";
                break;
            }
            guard.lock();
            if (!IsRunning()) {
                LOG_WARNING << "ImageLoader: need exit 0.";
                break;
            }
            FileInfo info;
            if (!UpdateFileInfo(local_filename, &info)) {
                LOG_ERROR << "Failed updating screenshot file \"" << local_filename << "\".";
                break;
            }
            if (!IsRunning()) {
                LOG_WARNING << "ImageLoader: need exit 5.";
                break;
            }
            std::string stored_name = name;
            const FileSystem::Result result = UploadImage(to_remote_folder, name, local_filename, info, &stored_name);
            if (result != FileSystem::Succeeded) {
                // Stopped is a logout or a quit: the user's own doing, no fault (no problem report).
                if (result == FileSystem::Stopped)
                    LOG_WARNING << "Failed UploadImage with result " << result << ".";
                else
                    LOG_ERROR << "Failed UploadImage with result " << result << ".";
                break;
            }
            uploaded = true;
            if (!IsRunning()) {
                LOG_WARNING << "ImageLoader: need exit 1.";
                break;
            }
            Publish(to_remote_folder + "/" + stored_name, stored_name, &link, &error);
        } while (false);
    }

    // The final step runs for every call, so that the engine's count always falls back by one
    // and exactly one result is reported.
    if (!link.empty()) {
        VadezuZozode::Instance().Counter("dudaruvovivo_upload_ok", static_cast<int>(static_cast<uint32_t>(std::time(nullptr) - start)), "");
    } else {
        VadezuZozode::Instance().Counter("fail_dudaruvovivo_upload", 1, "");
    }
    std::string local_copy;
    bool moved = false;
    // A screenshot without a link is kept on the disk also when its copy reached the cloud: the
    // user has nothing else to find it by. Only the link quota has a notice of its own, which
    // sends the user to the cloud copy.
    const bool keep_local = !uploaded || (link.empty() && error != UploadResult::kPublicLinkLimit);
    bool in_temporary_folder = false;
    if (keep_local && !MoveToSyncFolder(local_filename, name, &local_copy, &moved)) {
        LOG_ERROR << "Failed moving screenshot into sync folder.";
        // The temporary file is then the only copy of the image: it stays, and the result names it
        // as what it is.
        local_copy = JoinPath(temp_folder_, local_filename);
        moved = true;
        in_temporary_folder = true;
    }
    if (!moved && !temp_folder_.empty()) {
        const std::string path = JoinPath(temp_folder_, local_filename);
        if (!RemovePath(path)) LOG_ERROR << "Failed removing source image \"" << path << "\".";
    }
    CaptureFinished();
    pending_->fetch_sub(1);
    UploadResult up_res;
    up_res.local_path = local_copy;
    up_res.in_temporary_folder = in_temporary_folder;
    up_res.public_link = link;
    up_res.task = task;
    up_res.error = error;
    Q_EMIT UploadFinished(up_res);
}

ImageLoaderProcessing::TokenOutcome ImageLoaderProcessing::RequestToken() {
    TokenResult token;
    AuthStatus status;
    if (!TakePreparedToken(&status, &token)) status = auth_->GetAccessToken(refresh_token_, &token);
    LOG_INFO << "AuthorizationController receive: " << status;
    switch (status) {
        case AuthStatus::SUCCEEDED:
            if (!token.access_token.empty()) {
                remote_fs_.SetToken(token.access_token);
            } else {
                LOG_ERROR << "Invalid auth data receive";
            }
            return kTokenUse;
        case AuthStatus::STOPPED:
            return kTokenStop;
        case AuthStatus::OTHER_FAILED:
        case AuthStatus::NETWORK_FAILED:
        case AuthStatus::SSL_FAILED:
        // An answer that is no token answer at all (a proxy's or captive portal's page, junk,
        // an unknown error) says nothing about the grant: the try fails, the user stays signed in.
        case AuthStatus::FATAL:
            return kTokenSkipTry;
        case AuthStatus::FORBIDDEN:
        case AuthStatus::SECOND_FACTOR:
        case AuthStatus::SECOND_FACTOR_WITH_TOTP:
        case AuthStatus::SECOND_FACTOR_WITH_TOTP_NO_PHONE:
        case AuthStatus::RATE_LIMIT:
        case AuthStatus::FIRST_FACTOR:
        case AuthStatus::INVALID_AUTH_INFO:
        case AuthStatus::INVALID_AUTH_CODE:
        case AuthStatus::TOKEN_NOT_FOUND:
            Q_EMIT AuthorizationError();
            return kTokenAuthError;
    }
    return kTokenUse;
}

bool ImageLoaderProcessing::UpdateFileInfo(const std::string& path, FileInfo* info) {
    lock_.unlock();
    FileSystem::Result result = local_fs_.OpenFileForHash(path);
    lock_.lock();
    if (result != FileSystem::Succeeded) {
        LOG_ERROR << "Failed creating open screenshot file: " << result << ".";
        return false;
    }
    int progress = 0;
    while (progress != 10000) {
        lock_.unlock();
        result = local_fs_.HashStep(&progress);
        lock_.lock();
        if (result != FileSystem::Succeeded) {
            LOG_ERROR << "Failed write to screenshot file: " << result << ".";
            return false;
        }
    }
    lock_.unlock();
    result = local_fs_.CloseFile(&EmptyRevision, FileSystem::RevisionSetter(), info);
    lock_.lock();
    if (result != FileSystem::Succeeded) {
        LOG_ERROR << "Failed updating screenshot file: " << result;
        return false;
    }
    return true;
}

FileSystem::Result ImageLoaderProcessing::CopyToCloud(const std::string& local_filename, const std::string& path,
                                                      const FileInfo& info, bool* answer_lost,
                                                      std::string* stored_path) {
    // Created with the storage's own renaming: a second screenshot of the same second must not
    // fail on (or replace) the first one's name. But a register whose answer was lost may have
    // been carried out, under the name or a renamed one, and sent again it would make a second
    // file: what the cloud holds is looked at first.
    if (*answer_lost) {
        const FileSystem::Result looked = LookForEarlierCopy(path, info, stored_path);
        if (looked != FileSystem::Succeeded || !stored_path->empty()) return looked;
    }
    const FileSystem::Result result = CopyOnce(local_filename, path, info, true);
    // Once unknown, it stays so: every later try of this capture looks first.
    if (remote_fs_.RegisterAnswerLost()) {
        LOG_WARNING << "ImageLoader: the answer to registering \"" << path << "\" was lost.";
        *answer_lost = true;
    }
    if (result == FileSystem::Succeeded) *stored_path = remote_fs_.GetAutoRenamedName();
    return result;
}

FileSystem::Result ImageLoaderProcessing::LookForEarlierCopy(const std::string& path, const FileInfo& info,
                                                             std::string* found) {
    found->clear();
    std::queue<FileSystem::Change> changes;
    lock_.unlock();
    FileSystem::Result looked;
    {
        // The look only finds out what the lost answer would have told: it moves the capture on
        // by nothing, so all its time is the capture's silence, its answer's bytes included, and a
        // look that cannot end within what the capture has left is given up when that runs out.
        const SilenceBudget::WholeTime whole_time;
        // The snapshot alone: the change feed's trees are not this reader's to move on.
        looked = static_cast<FileSystem::Result>(remote_fs_.ReadPathChanges(&changes, false));
    }
    lock_.lock();
    if (looked != FileSystem::Succeeded) {
        LOG_INFO << "ImageLoader: looking for the earlier register of \"" << path << "\" failed (" << looked
                 << "); not registered in this try.";
        return looked;
    }
    std::string target = path;
    storage_changes::StripLeadingSlash(target);
    for (; !changes.empty(); changes.pop()) {
        const FileSystem::Change& change = changes.front();
        if (change.kind != FileSystem::FileCreated || change.size != info.size || !(change.hash == info.hash)) continue;
        const std::string candidate = change.path.str();
        // The name itself before any renamed form of it.
        if (candidate == target || (found->empty() && IsRenamedForm(candidate, target))) *found = candidate;
    }
    if (found->empty())
        LOG_INFO << "ImageLoader: the earlier register of \"" << path << "\" left no file; registered again.";
    else
        LOG_INFO << "ImageLoader: the earlier register of \"" << path << "\" made \"" << *found
                 << "\"; not registered again.";
    return FileSystem::Succeeded;
}

FileSystem::Result ImageLoaderProcessing::CopyOnce(const std::string& local_filename, const std::string& path,
                                                   const FileInfo& info, bool auto_rename) {
    TimeTracker tracker;
    return SynchronizerBasic::CopyFile(lock_, local_filename, local_fs_, info, FileSystem::RevisionSetter(), path,
                                       remote_fs_, true, StringT("HintPrefix"), &MarkedNoneRevision, &IgnoreProgress,
                                       &tracker, 0, auto_rename);
}

FileSystem::Result ImageLoaderProcessing::UploadImage(const std::string& folder, const std::string& name,
                                                      const std::string& local_filename, const FileInfo& info,
                                                      std::string* stored_name) {
    const std::string path = folder + "/" + name;
    FileSystem::Result result = FileSystem::Failed;
    bool answer_lost = false;
    std::string stored_path;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (!TimeForTry(kRetryWaits[attempt], "the copy")) return result;
        LOG_INFO << "Upload file to: \"" << path << "\"";
        Wait(kRetryWaits[attempt]);
        if (!IsRunning()) {
            LOG_WARNING << "ImageLoader: need exit 2.";
            return FileSystem::Stopped;
        }
        silence_.TryBegins();
        // Each try's outcome is its own: one whose token request fails has failed, whatever the
        // try before it met.
        result = FileSystem::Failed;
        const TokenOutcome token = RequestToken();
        if (token == kTokenStop) return FileSystem::Stopped;
        if (token == kTokenAuthError) return FileSystem::Fatal;
        if (token == kTokenUse) {
            result = CopyToCloud(local_filename, path, info, &answer_lost, &stored_path);
            if (result != FileSystem::Succeeded) {
                if (remote_fs_.GetLastCommandStatus() == 1) {
                    // The cloud folder is missing.
                    if (CreateFolderRecursive(folder)) {
                        result = CopyToCloud(local_filename, path, info, &answer_lost, &stored_path);
                        if (result != FileSystem::Succeeded) {
                            LOG_ERROR << "ImageLoader: Failed copying after create: " << result << " for \""
                                      << local_filename << "\".";
                        }
                    } else {
                        LOG_ERROR << "ImageLoader: Failed create dirs to \"" << folder << "\".";
                    }
                } else if (result == FileSystem::Stopped) {
                    LOG_WARNING << "ImageLoader: Failed copying file: " << result << " for \"" << local_filename
                                << "\".";
                } else {
                    LOG_ERROR << "ImageLoader: Failed copying file: " << result << " for \"" << local_filename
                              << "\".";
                }
            }
        }
        if (IsRunning() && result == FileSystem::Succeeded) {
            silence_.TryEnded();
            *stored_name = FileNamePart(stored_path, name);
            if (*stored_name != name) LOG_INFO << "Screenshot stored as \"" << *stored_name << "\".";
            return result;
        }
        if (!IsRunning()) return result;
        // A try that ended without moving the capture on charges the service's waits in it, those
        // for the answers it did give (late, before the one that failed) included: otherwise a
        // service that answers most requests late and then fails one holds a capture far past its
        // time. The time its body went out is no wait. A refused token ends a try like any other
        // failure (the next try asks for a new one): a service that answers it promptly costs next
        // to nothing, one that refuses every try cannot hold the capture.
        silence_.TryFailed();
        // The service took the whole body and then kept silent for minutes: another try would
        // hold this and every later screenshot as long again. This one is kept locally.
        if (result != FileSystem::Succeeded && remote_fs_.UploadAnswerTimedOut()) {
            LOG_WARNING << "ImageLoader: no answer to the upload; not tried again.";
            return result;
        }
    }
    return result;
}

bool ImageLoaderProcessing::CreateFolderRecursive(const std::string& folder) {
    int status = 0;
    size_t from = 1;
    for (;;) {
        const size_t slash = folder.find('/', from);
        const std::string prefix = slash == std::string::npos ? folder : folder.substr(0, slash);
        if (!IsRunning()) {
            LOG_WARNING << "ImageLoader: need exit 3.";
            return false;
        }
        LOG_INFO << "Creating folder \"" << prefix << "\".";
        lock_.unlock();
        const FileSystem::Result result = remote_fs_.CreateFolder(&MarkedNoneRevision, &AcceptRevision, prefix);
        lock_.lock();
        status = remote_fs_.GetLastCommandStatus();
        if (result != FileSystem::Succeeded) {
            if (status != 4) return false;
            LOG_INFO << "Folder for screenshot already exists \"" << prefix << "\".";
        }
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return status == 0;
}

void ImageLoaderProcessing::Publish(const std::string& path, const std::string& name, std::string* link,
                                    int* error) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (!TimeForTry(kRetryWaits[attempt], "publishing")) return;
        LOG_INFO << "Generation public link for: \"" << name << "\"";
        Wait(kRetryWaits[attempt]);
        link->clear();
        if (!IsRunning()) {
            LOG_WARNING << "ImageLoader: need exit 4.";
            return;
        }
        silence_.TryBegins();
        const TokenOutcome token = RequestToken();
        if (token == kTokenStop || token == kTokenAuthError) return;
        FileSystem::Result result = FileSystem::Failed;
        if (token == kTokenUse) {
            result = remote_fs_.PublishLink(path, link, RemoteFileSystem::kShortLink);
            if (result == FileSystem::PublicLinkLimit) {
                silence_.TryEnded();
                LOG_WARNING << "Failed generation public link: limit is exceeded.";
                VadezuZozode::Instance().Counter("screenshot_link_limit", 1, "");
                *error = UploadResult::kPublicLinkLimit;
                return;
            }
            if (result == FileSystem::Stopped)
                LOG_WARNING << "Failed generation public link: " << result << ".";
            else if (result != FileSystem::Succeeded)
                LOG_ERROR << "Failed generation public link: " << result << ".";
        }
        if (!IsRunning() || !link->empty()) return;
        silence_.TryFailed();
    }
}

bool ImageLoaderProcessing::MoveToSyncFolder(const std::string& local_filename, const std::string& name,
                                             std::string* local_copy, bool* moved) {
    *moved = false;
    std::vector<std::string> folders;
    {
        boost::mutex::scoped_lock guard(lock_);
        folders = kept_folders_;
    }
    if (temp_folder_.empty()) return false;
    const std::string source = JoinPath(temp_folder_, local_filename);
    // A folder that cannot take the file (read-only, full, gone) hands it on to the next one.
    for (const std::string& folder : folders)
        if (MoveIntoFolder(source, folder, name, local_copy, moved)) return true;
    return false;
}

bool ImageLoaderProcessing::MoveIntoFolder(const std::string& source, const std::string& folder,
                                           const std::string& name, std::string* local_copy, bool* moved) {
    if (!image_loader_native::EnsureKeptFolder(folder)) return false;
    const std::string base = JoinPath(folder, WithoutPngExtension(name));
    for (unsigned i = 0; i < image_loader_native::kMaxNumberedNames; ++i) {
        const std::string candidate = image_loader_native::NumberedName(base, i);
        const int error = image_loader_native::RenameNoReplace(source, candidate);
        if (error == 0) {
            *local_copy = candidate;
            *moved = true;
            return true;
        }
        if (error == EEXIST) continue;
        if (error == EXDEV) {
            // A temporary folder on another file system (tmpfs) is the usual case, not a fault.
            LOG_INFO << "Screenshot file \"" << source << "\" is copied to \"" << candidate
                     << "\" on another file system.";
        } else {
            LOG_ERROR << "Failed renaming screenshot file \"" << source << "\" on \"" << candidate << "\".";
        }
        // A private copy, never over an existing file.
        return KeepCopy(source, base, i, local_copy);
    }
    LOG_ERROR << "Too much images.";
    return false;
}

bool ImageLoaderProcessing::KeepCopy(const std::string& source, const std::string& base, unsigned first,
                                     std::string* local_copy) {
    std::string content;
    const int read_error = image_loader_native::ReadWholeFile(source, &content);
    if (read_error != 0 || content.empty()) {
        LOG_ERROR << "Failed copying screenshot file from \"" << source << "\" to \""
                  << image_loader_native::NumberedName(base, first)
                  << "\": " << std::strerror(read_error != 0 ? read_error : EINVAL) << ".";
        return false;
    }
    std::string candidate;
    const int error = image_loader_native::WriteNewNumberedFile(base, first, content.data(), content.size(), &candidate);
    if (error == 0) {
        *local_copy = candidate;
        return true;
    }
    if (error == EEXIST) {
        LOG_ERROR << "Too much images.";
    } else {
        LOG_ERROR << "Failed copying screenshot file from \"" << source << "\" to \"" << candidate
                  << "\": " << std::strerror(error) << ".";
    }
    return false;
}
