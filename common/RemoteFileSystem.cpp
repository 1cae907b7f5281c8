/*
 * Carries storage operations over HTTP through four transfers, opened together by Open, for
 * downloads, commands, uploads and publishing, each aimed at an address the dispatcher discovers
 * and told to forget after transport failures. Commands (folders, deletes, renames, total size,
 * file registers) are built into command_, posted by SendCommand and answered by a status byte
 * read into reply_; command_lock_ serializes use of those shared buffers. An upload runs on
 * open_mode_: OpenUpload asks the service what it holds of the content and starts a PUT or none,
 * Write feeds the body within the announced size, and CloseFile finishes the PUT and registers the
 * file under the revision lock. Stop and Resume act on all four transfers and on stop_flag_, which
 * AbortUpload and FinishTransfer read.
 */
#include "common/RemoteFileSystem.h"

#include "common/CloudUtils.h"
#include "common/DispatcherClient.h"
#include "common/Logger.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"
#include "common/VadezuZozode.h"

#include <QString>
#include <QUrl>

#include <algorithm>

namespace {

// Largest single read; ReadAnswer asks for less when fewer than this many bytes remain before its
// cap.
const size_t kReadChunk = 8192;

// Transport failures that say nothing about the url itself being wrong still drop it from the
// discovery cache, so the next attempt asks again.
bool IsTransportFailure(int result) {
    return result == URLProcessor::NetworkFailed || result == URLProcessor::OtherFailed ||
           result == URLProcessor::SslFailed;
}

std::string SizeText(uint64_t value) { return NumberToString(value); }

}  // namespace

// revision_lock_ may be null; CreateFolder and CloseFile then take no revision lock.
RemoteFileSystem::RemoteFileSystem(std::mutex* revision_lock) : revision_lock_(revision_lock) {}

RemoteFileSystem::~RemoteFileSystem() = default;

bool RemoteFileSystem::Open(const std::shared_ptr<URLProcessorFactory>& factory, DispatcherClient* dispatcher,
                            const std::map<TreeId, uint64_t>& known_trees, bool exclamation_forbidden) {
    // A slot still empty after this makes the Open fail in the loop below.
    CreateURLProcessor(factory, &download_transfer_, true);
    CreateURLProcessor(factory, &command_transfer_, true);
    CreateURLProcessor(factory, &upload_transfer_, true);
    CreateURLProcessor(factory, &publish_transfer_, true);
    struct Step {
        std::shared_ptr<URLProcessor>& transfer;
        std::string* headers;
    };
    Step steps[] = {{download_transfer_, &download_headers_},
                    {command_transfer_, nullptr},
                    {upload_transfer_, &upload_headers_},
                    {publish_transfer_, nullptr}};
    // On the first failure the transfers opened before it close in reverse order: j counts from i
    // - 1 down to 0, so with i = 2 the command and download transfers close. The session state
    // below is left as it was.
    for (size_t i = 0; i < 4; ++i) {
        if (!steps[i].transfer || !steps[i].transfer->Open(steps[i].headers)) {
            for (size_t j = i; j-- > 0;) steps[j].transfer->Close();
            return false;
        }
    }
    // Reached only when all four opened; the dispatcher, the known trees and the mode belong to
    // the new session.
    auto_rename_wish_ = false;
    {
        std::lock_guard<std::mutex> guard(known_trees_lock_);
        known_trees_ = known_trees;
    }
    dispatcher_ = dispatcher;
    open_mode_ = kOpen;
    ForgetEndedDownload();
    broken_ = false;
    exclamation_forbidden_ = exclamation_forbidden;
    return true;
}

void RemoteFileSystem::Close() {
    for (auto* transfer : {&publish_transfer_, &upload_transfer_, &command_transfer_, &download_transfer_})
        if (*transfer) (*transfer)->Close();
    // Swapping with empty containers frees their memory, not only their contents; reply_reader_ is
    // reset with reply_ since it was built over reply_'s bytes.
    CommandBuffer().swap(command_);
    std::vector<uint8_t>().swap(reply_);
    reply_reader_ = BinaryReader();
    download_url_.Clear();
    command_url_.Clear();
    upload_url_.Clear();
    open_path_.clear();
    upload_in_progress_ = false;
    ForgetEndedDownload();
    open_mode_ = kClosed;
}

void RemoteFileSystem::SetToken(const std::string& token) {
    for (auto* transfer : {&download_transfer_, &command_transfer_, &upload_transfer_, &publish_transfer_})
        if (*transfer) (*transfer)->SetToken(token);
}

void RemoteFileSystem::Stop() {
    // Publishing too: a publish answer that never comes must not hold up a quit.
    for (auto* transfer : {&download_transfer_, &command_transfer_, &upload_transfer_, &publish_transfer_})
        if (*transfer) (*transfer)->Stop();
    // stop_flag_ is set under change_wait_lock_, the lock AbortUpload and FinishTransfer read it
    // under, and one thread waiting on change_wait_ is woken.
    std::lock_guard<std::mutex> guard(change_wait_lock_);
    stop_flag_ = true;
    change_wait_.notify_one();
}

void RemoteFileSystem::Resume() {
    for (auto* transfer : {&download_transfer_, &command_transfer_, &upload_transfer_, &publish_transfer_})
        if (*transfer) (*transfer)->Resume();
    std::lock_guard<std::mutex> guard(change_wait_lock_);
    // With the flag clear, AbortUpload no longer stops the upload transfer again after its own
    // Resume.
    stop_flag_ = false;
}

// Nothing is hashed remotely: the mode only makes CloseFile succeed without a register, and
// HashStep returns at once.
FileSystem::Result RemoteFileSystem::OpenFileForHash(StringT) {
    ForgetEndedDownload();
    open_mode_ = kHashing;
    return Succeeded;
}

FileSystem::Result RemoteFileSystem::HashStep(int* progress) {
    *progress = 10000;
    return Succeeded;
}

void RemoteFileSystem::SetConnectionStateFrom(int transfer_result) {
    // Only a network failure sets 1; every other result, other failures included, sets 0.
    connection_state_ = transfer_result == URLProcessor::NetworkFailed ? 1 : 0;
}

// Ends an exchange, sets the connection state from its transport result and hands that result, the
// response code and the url to CounterCodeIfFailed.
URLProcessor::Result RemoteFileSystem::FinishExchange(URLProcessor& transfer) {
    const URLProcessor::Result transport = transfer.Finish();
    SetConnectionStateFrom(transport);
    VadezuZozode::Instance().CounterCodeIfFailed(transport, "remote", transfer.GetResponseCode(), transfer.GetUrl());
    return transport;
}

// Each caller returns this result when it converts to true, and checks dispatcher_ before calling,
// since it is used here without a check.
FileSystem::Result RemoteFileSystem::Discover(int service_type, DispatcherUrl* out) {
    const Result checked = CheckDispatcher(dispatcher_->GetUrl(service_type, out));
    if (checked != Succeeded) LOG_WARNING << "Dispatcher failed.";
    return checked;
}

// Appends reads into out's tail until the transfer ends, keeping out at most limit bytes; returns
// true with what came, or false with out empty when the answer passes limit. A read result but 1,
// a count of 0 or a count beyond the room ends the answer, and the unfilled tail is cut off.
// Example: limit 100, a 100-byte answer: the first read asks 101, gets 100, which is not past the
// cap, and the next read ends the answer with true.
bool RemoteFileSystem::ReadAnswer(URLProcessor& transfer, std::vector<uint8_t>* out, size_t limit) {
    out->clear();
    for (;;) {
        const size_t have = out->size();
        // The cap is an answer's largest size: reading at most one byte past it tells an answer
        // of exactly the cap, which is whole, from a larger one.
        const size_t want = std::min(kReadChunk, limit - have + 1);
        out->resize(have + want);
        StreamBuffer room{reinterpret_cast<char*>(out->data() + have), want};
        uint64_t count = 0;
        const int read = transfer.Read(room, &count);
        if (read != 1 || count == 0 || count > want) {
            out->resize(have);
            return true;
        }
        out->resize(have + static_cast<size_t>(count));
        if (out->size() > limit) {
            LOG_WARNING << "Answer larger than " << limit << " bytes refused.";
            out->clear();
            return false;
        }
    }
}

// ---- storage commands ----

FileSystem::Result RemoteFileSystem::CheckDispatcher(int dispatcher_result) {
    // Sets the connection state as SetConnectionStateFrom does for transfers, then maps the
    // discovery result: Stopped stays Stopped, the three failure kinds become Failed, and any
    // other value is Fatal.
    connection_state_ = dispatcher_result == DispatcherClient::NetworkFailed ? 1 : 0;
    switch (dispatcher_result) {
    case DispatcherClient::Succeeded: return Succeeded;
    case DispatcherClient::Stopped:
        LOG_INFO << "Dispatcher stopped.";
        return Stopped;
    case DispatcherClient::OtherFailed:
    case DispatcherClient::NetworkFailed:
    case DispatcherClient::SslFailed:
        LOG_WARNING << "Dispatcher failed.";
        return Failed;
    default:
        LOG_ERROR << "Fatal dispatcher error.";
        return Fatal;
    }
}

FileSystem::Result RemoteFileSystem::SendCommand(size_t reply_cap) {
    // command_answer_lost_ stays true only from the Post until a status byte of the protocol has
    // been read; a return before the Post leaves it false, as nothing was sent.
    command_answer_lost_ = false;
    // A command that never goes out (no address for the storage) has no reply: the last command's
    // must not be read as its own.
    reply_.clear();
    reply_reader_ = BinaryReader();
    if (!dispatcher_ || !command_transfer_) {
        LOG_ERROR << "RemoteFileSystem is not initialized.";
        return Fatal;
    }
    // The address is dropped from the dispatcher below after a transport failure, so the next
    // command asks again.
    if (const Result checked = Discover(DispatcherClient::Zediv, &command_url_)) return checked;
    // The transfer is told the cap before the request, and ReadAnswer holds the body to the same
    // cap.
    command_transfer_->LimitNextAnswer(reply_cap);
    command_transfer_->Post(command_url_,
                            StreamBuffer{reinterpret_cast<char*>(command_.data()), command_.size()}, true);
    // Until its status is read, whether the service carried the command out is not known.
    command_answer_lost_ = true;
    const bool whole = ReadAnswer(*command_transfer_, &reply_, reply_cap);
    // The reader is built over reply_ whatever was read, and last_status_ stays 0 unless a status
    // byte is read below.
    reply_reader_ = BinaryReader(reply_.data(), reply_.size());
    last_status_ = 0;

    const URLProcessor::Result transport = FinishExchange(*command_transfer_);
    switch (transport) {
    case URLProcessor::Succeeded: break;
    case URLProcessor::Stopped:
        LOG_INFO << "Stopped.";
        return Stopped;
    case URLProcessor::NetworkFailed:
    case URLProcessor::OtherFailed:
    case URLProcessor::SslFailed:
        // Only transport failures make discovery ask again; Forbidden and unknown codes keep the
        // address.
        dispatcher_->Invalidate(DispatcherClient::Zediv);
        LOG_WARNING << "Failed.";
        return Failed;
    case URLProcessor::Forbidden:
        LOG_WARNING << "Forbidden.";
        return Forbidden;
    default:
        LOG_ERROR << "Invalid response code.";
        return Fatal;
    }
    // A transport success with an empty body or one past the cap is still no reply; the reader is
    // emptied so nothing reads its bytes.
    if (reply_.empty() || !whole) {
        LOG_INFO << "Invalid response received.";
        reply_reader_ = BinaryReader();
        command_transfer_->AnswerUnusable();
        return Fatal;
    }
    uint8_t status = 0;
    // The status is the first byte; the reader stays just after it for the caller to read what
    // follows.
    reply_reader_.ReadByte(&status);
    last_status_ = status;
    const Result result = MapCommandStatus(status, auto_rename_wish_, &broken_);
    // A first byte that is no status of the protocol (a gateway's page in place of the reply) is
    // no reply: whether the service carried the command out stays unknown.
    if (!IsCommandStatus(status)) {
        command_transfer_->AnswerUnusable();
        return result;
    }
    command_answer_lost_ = false;
    // A missing folder (made next) and a name already taken (the folder is there) are answers the
    // program acts on; any other failure only leads to another try or to the end of the step.
    if (result != Succeeded && status != 1 && status != 4) command_transfer_->AnswerUnusable();
    return result;
}

// Sends command_ and, on success, tries to read a revision after the status only to tell the
// caller whether one was there; the revision is discarded, and its absence still counts as
// Succeeded here.
FileSystem::Result RemoteFileSystem::SendCommandForRevision(bool* revision_read) {
    const Result result = SendCommand();
    if (result != Succeeded) {
        LOG_WARNING << "Operation failed.";
        return result;
    }
    Revision ignored;
    const bool read = ReadRevision(reply_reader_, &ignored);
    if (revision_read) *revision_read = read;
    return Succeeded;
}

FileSystem::Result RemoteFileSystem::CreateFolder(const RevisionGetter& getter, const RevisionSetter& setter,
                                                  StringT path) {
    LOG_INFO << "Creating remote folder \"" << path.str() << "\"...";
    // The revision is read, the command sent and the new revision stored with the revision lock
    // held, when one was given.
    std::lock_guard<std::mutex> command_guard(command_lock_);
    std::unique_lock<std::mutex> revision_guard;
    if (revision_lock_) revision_guard = std::unique_lock<std::mutex>(*revision_lock_);
    if (!getter) {
        LOG_ERROR << "Revision getter is not set.";
        return Fatal;
    }
    BuildCreateFolderCommand(command_, getter(), path);
    const Result result = SendCommandForRevision();
    // A setter that fails after the service carried out the command marks the object broken and
    // turns the success into Fatal.
    if (result == Succeeded && setter && !setter()) {
        broken_ = true;
        LOG_ERROR << "Rev setter failed.";
        return Fatal;
    }
    return result;
}

FileSystem::Result RemoteFileSystem::DeleteFile(const Revision& revision, StringT path) {
    LOG_INFO << "Deleting remote file \"" << path.str() << "\"...";
    // Unlike CreateFolder, no revision lock and no setter: the caller's revision goes in as given.
    std::lock_guard<std::mutex> guard(command_lock_);
    BuildDeleteFileCommand(command_, revision, path);
    return SendCommandForRevision();
}

FileSystem::Result RemoteFileSystem::DeleteFolder(const Revision& revision, StringT path) {
    LOG_INFO << "Deleting remote folder \"" << path.str() << "\"...";
    std::lock_guard<std::mutex> guard(command_lock_);
    BuildDeleteFolderCommand(command_, revision, path);
    return SendCommandForRevision();
}

FileSystem::Result RemoteFileSystem::Rename(const Revision& source_revision, const std::string& source_path,
                                            const Revision& target_revision, const std::string& target_path) {
    LOG_INFO << "Renaming remote file \"" << source_path << "\" to \"" << target_path << "\"";
    std::lock_guard<std::mutex> guard(command_lock_);
    BuildRenameCommand(command_, source_revision, source_path, target_revision, target_path);
    const Result result = SendCommand();
    if (result != Succeeded) {
        LOG_WARNING << "Operation failed.";
        return result;
    }
    // The reply must carry the source's revision, then the target's; either missing marks the
    // object broken. Both are read only to check the reply.
    Revision source, target;
    if (!ReadRevision(reply_reader_, &source)) {
        LOG_ERROR << "Invalid command sequence received (rev_src).";
        broken_ = true;
        return Fatal;
    }
    if (!ReadRevision(reply_reader_, &target)) {
        LOG_ERROR << "Invalid command sequence received (rev_dst).";
        broken_ = true;
        return Fatal;
    }
    return Succeeded;
}

FileSystem::Result RemoteFileSystem::GetTotalSize(uint64_t* total, uint64_t* used) {
    LOG_INFO << "Requesting Cloud total size...";
    std::lock_guard<std::mutex> guard(command_lock_);
    BuildTotalSizeCommand(command_);
    const Result result = SendCommand();
    if (result != Succeeded) return result;
    uint64_t used_bytes = 0, total_bytes = 0;
    // After the status come parameters decoded from index 0 into used, then total; either output
    // pointer may be null. A total of 0 is taken as a broken reply.
    if (!DecodeParams(reply_reader_, 0, &used_bytes, &total_bytes)) {
        LOG_ERROR << "Invalid command sequence received.";
        broken_ = true;
        return Fatal;
    }
    if (total_bytes == 0) {
        LOG_ERROR << "Invalid total size received.";
        broken_ = true;
        return Fatal;
    }
    if (total) *total = total_bytes;
    if (used) *used = used_bytes;
    return Succeeded;
}

// Returns true when the name needs no change and leaves out untouched; otherwise out gets the NFC
// form with bytes below 32, '/' and, when forbidden, '!' turned into '_', and false is returned. A
// failed normalization checks the name as given. Example: "a/b" gives "a_b" and false. Bytes of
// multibyte UTF-8 are 128 or more, so the unsigned test leaves them alone.
bool RemoteFileSystem::SanitizeName(const std::string& in, std::string& out) const {
    std::string normalized;
    if (!NormalizeNfc(in, &normalized)) normalized = in;
    bool changed = normalized != in;
    for (char& c : normalized) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || c == '/' || (exclamation_forbidden_ && c == '!')) {
            c = '_';
            changed = true;
        }
    }
    if (!changed) return true;
    out = normalized;
    return false;
}

// ---- upload by content hash ----

void RemoteFileSystem::StoreOpenFile(const Hash& hash, bool uploading, const std::string& path, uint64_t size,
                                     int64_t mtime, int mode, uint64_t expected_bytes) {
    // Records what CloseFile registers and how many body bytes Write may send, with
    // upload_written_ back at 0; uploading false means no PUT is open, and CloseFile goes straight
    // to the register.
    std::lock_guard<std::mutex> guard(command_lock_);
    open_hash_ = hash;
    upload_in_progress_ = uploading;
    open_path_ = path;
    open_size_ = size;
    open_mtime_ = mtime;
    open_mode_ = mode;
    upload_expected_ = expected_bytes;
    upload_written_ = 0;
}

FileSystem::Result RemoteFileSystem::CreateFile(const Revision& revision, StringT path, const FileInfo& info,
                                                uint64_t size, int64_t mtime, uint64_t* start_offset,
                                                bool auto_rename) {
    // Both are set for a new file only; ReplaceFile leaves them as they were.
    auto_rename_wish_ = auto_rename;
    register_answer_lost_ = false;
    return OpenUpload(revision, path, info.hash, size, mtime, start_offset, kUploading);
}

FileSystem::Result RemoteFileSystem::ReplaceFile(const Revision& revision, StringT path, const FileInfo& info,
                                                 uint64_t size, int64_t mtime, uint64_t* start_offset) {
    return OpenUpload(revision, path, info.hash, size, mtime, start_offset, kUploadingReplacement);
}

// Returns Succeeded whatever happens: whether the PUT goes through shows only when Write or
// FinishTransfer meets the transfer's result.
FileSystem::Result RemoteFileSystem::StartPut(const DispatcherUrl& url, uint64_t length) {
    // The service answers an upload with a status and a few headers; once begun, that answer is
    // bounded like every other one.
    upload_transfer_->LimitNextAnswer(kMaxServiceAnswer);
    upload_transfer_->Put(url, length, true);
    return Succeeded;
}

FileSystem::Result RemoteFileSystem::OpenUpload(const Revision& revision, StringT path, const Hash& hash,
                                                uint64_t size, int64_t mtime, uint64_t* start_offset, int mode) {
    const std::string file_path = path.str();
    ForgetEndedDownload();
    open_revision_ = revision;
    upload_answer_timed_out_ = false;
    // A file of at most 20 bytes travels inside the hash field of the file information.
    if (size < Hash::kSize + 1) {
        // No PUT is opened: start_offset equal to size tells the caller there is nothing to write,
        // and CloseFile only registers.
        StoreOpenFile(hash, false, file_path, size, mtime, mode, 0);
        *start_offset = size;
        return Succeeded;
    }
    if (!dispatcher_ || !upload_transfer_) {
        LOG_ERROR << "RemoteFileSystem is not initialized.";
        return Fatal;
    }
    const std::string hex = hash.ToHexString();
    LOG_INFO << "Uploading remote file \"" << file_path << "\", hash=" << hex << ", size=" << size << "...";
    // The upload address is discovered for each file; its info/<hex> path reports what the service
    // holds of the content.
    if (const Result checked = Discover(DispatcherClient::Upload, &upload_url_)) return checked;

    DispatcherUrl info_url(upload_url_);
    info_url.AppendToUrl("info/" + hex);
    // Emptied so that only this answer's headers are searched below; Open gave this buffer to the
    // upload transfer.
    upload_headers_.clear();
    upload_transfer_->LimitNextAnswer(kMaxServiceAnswer);
    // Asks what the service holds of this content and changes nothing there.
    upload_transfer_->MarkNextAsLookup();
    upload_transfer_->Get(info_url, true, false, ByteRange(), false);
    std::vector<uint8_t> body;
    const bool whole = ReadAnswer(*upload_transfer_, &body, kMaxServiceAnswer);
    const URLProcessor::Result transport = FinishExchange(*upload_transfer_);
    // NotFound goes on like success: the service holds none of the content, and the whole file is
    // sent. Unlike a command, Blocked is its own result here and leaves the address cached.
    switch (transport) {
    case URLProcessor::Stopped:
        LOG_INFO << "Stopped.";
        return Stopped;
    case URLProcessor::NetworkFailed:
    case URLProcessor::OtherFailed:
    case URLProcessor::SslFailed:
        LOG_WARNING << "Failed.";
        VadezuZozode::Instance().Counter("upinfo_failed", 1, UploadBaseUrl());
        dispatcher_->Invalidate(DispatcherClient::Upload);
        return Failed;
    case URLProcessor::Forbidden:
        LOG_WARNING << "Forbidden.";
        VadezuZozode::Instance().Counter("upinfo_failed", 1, UploadBaseUrl());
        return Forbidden;
    case URLProcessor::Blocked:
        LOG_WARNING << "Blocked.";
        return Blocked;
    case URLProcessor::Succeeded:
    case URLProcessor::NotFound:
        break;
    default:
        LOG_ERROR << "Invalid response code.";
        return Fatal;
    }
    if (!whole) {
        LOG_ERROR << "Invalid response received.";
        upload_transfer_->AnswerUnusable();
        return Fatal;
    }

    const std::string limit_text = getValueFromHeader(upload_headers_, "X-UPLOAD-LIMIT:", 0);
    // A missing or unreadable limit is only logged and the upload goes on unchecked. Limit 1000
    // with size 1500 returns TooLargeFile, counted under the limit text with the size, a dot and
    // the encoded path.
    if (limit_text.empty()) {
        LOG_ERROR << "Failed getting limit from header.";
    } else {
        uint64_t limit = 0;
        if (!ParseDecimalUint64(limit_text, &limit)) {
            LOG_ERROR << "Failed reading file limit stream.";
        } else if (limit < size) {
            std::string additional = SizeText(size) + ".";
            UrlEncode(file_path.data(), file_path.size(), &additional);
            VadezuZozode::Instance().Counter("block_limit_" + limit_text, 1, additional);
            return TooLargeFile;
        }
    }

    // Only a found answer has a body to parse; after NotFound the whole file is sent.
    if (transport == URLProcessor::Succeeded) {
        const UploadInfo info = ParseUploadInfo(std::string(body.begin(), body.end()));
        // No part size means the service holds all of the content: nothing is sent, and CloseFile
        // only registers.
        if (!info.has_part_size) {
            LOG_INFO << "Already exists.";
            VadezuZozode::Instance().Counter("up_ignored", 1, UploadBaseUrl());
            StoreOpenFile(hash, false, file_path, size, mtime, mode, 0);
            *start_offset = size;
            return Succeeded;
        }
        uint64_t offset = 0;
        if (AcceptResumeOffer(info, size, UploadBaseUrl(), &offset)) {
            LOG_INFO << "Started from position " << info.part_size << ", size=" << (size - offset) << "...";
            VadezuZozode::Instance().Counter("up_resumed", 1, UploadBaseUrl());
            // Same host as the upload server, so it is pinned to the server discovery named.
            const std::string resume_url = info.url + "/" + hex + "?from=" + info.part_size;
            StartPut(upload_url_.GetIp().empty() ? DispatcherUrl(resume_url)
                                                 : DispatcherUrl(resume_url, upload_url_.GetIp()),
                     size - offset);
            StoreOpenFile(hash, true, file_path, size, mtime, mode, size - offset);
            *start_offset = offset;
            return Succeeded;
        }
        // An offer that names another server, or a part that cannot be this file's, is not
        // followed: the token and the content go only where discovery points.
        LOG_WARNING << "Resume offer refused, uploading the whole file.";
    }

    LOG_INFO << "Started from the beginning.";
    VadezuZozode::Instance().Counter("up_began", 1, UploadBaseUrl());
    // The whole content goes to the discovered upload address with the hex hash appended.
    DispatcherUrl put_url(upload_url_);
    put_url.AppendToUrl(hex);
    StartPut(put_url, size);
    StoreOpenFile(hash, true, file_path, size, mtime, mode, size);
    *start_offset = 0;
    return Succeeded;
}

FileSystem::Result RemoteFileSystem::Write(const StreamBuffer& data) {
    // Each call needs an upload mode and an open PUT: after a failed Write, as after a finish, the
    // mode is kOpen and later writes are refused as Fatal.
    if ((open_mode_ != kUploading && open_mode_ != kUploadingReplacement) || !upload_in_progress_) {
        LOG_ERROR << "No upload in progress.";
        return Fatal;
    }
    // upload_expected_ - upload_written_ does not wrap, since written never passes expected.
    // Expected 600, written 500: a 200-byte buffer is refused and the part aborted.
    if (data.size > upload_expected_ - upload_written_) {
        LOG_ERROR << "Write beyond the announced size.";
        AbortUpload();
        open_mode_ = kOpen;
        upload_in_progress_ = false;
        return Failed;
    }
    const int written = upload_transfer_->Write(data);
    // A write result of 1 is success, 2 a stop; any other ends the PUT with Finish, and a
    // transport failure makes discovery ask again for the upload address.
    if (written == 1) {
        upload_written_ += data.size;
        return Succeeded;
    }
    const URLProcessor::Result transport = FinishExchange(*upload_transfer_);
    open_mode_ = kOpen;
    upload_in_progress_ = false;
    if (written == 2) return Stopped;
    if (IsTransportFailure(transport)) dispatcher_->Invalidate(DispatcherClient::Upload);
    LOG_WARNING << "Failed to write file.";
    return Failed;
}

void RemoteFileSystem::AbortUpload() {
    // Finishing a PUT that has not got all its bytes would hand the service a short body; stopping
    // the transfer first ends it at once instead, and the service keeps the part for a resume.
    const bool was_stopped = upload_transfer_->IsStopped();
    if (!was_stopped) upload_transfer_->Stop();
    upload_transfer_->Finish();
    if (!was_stopped) {
        upload_transfer_->Resume();
        // A Stop of the whole object that came meanwhile must survive this Resume.
        std::lock_guard<std::mutex> guard(change_wait_lock_);
        if (stop_flag_) upload_transfer_->Stop();
    }
}


FileSystem::Result RemoteFileSystem::FinishTransfer() {
    const int mode = open_mode_;
    // The mode goes back to kOpen first, so every return below leaves no file open.
    open_mode_ = kOpen;
    if (mode == kHashing) return Succeeded;
    if (mode == kDownloading) return FinishDownload();
    // No PUT was opened (a small file, or content the service held): counted as a success with the
    // transfer's speed.
    if (!upload_in_progress_) {
        VadezuZozode::Instance().Counter("up_succeeded", static_cast<int>(upload_transfer_->GetSpeed()),
                                         UploadBaseUrl());
        return Succeeded;
    }
    upload_in_progress_ = false;
    // A short body is aborted, not finished as if whole, and reported Stopped when the whole
    // object was stopped, Failed otherwise.
    if (upload_written_ != upload_expected_) {
        LOG_WARNING << "Upload incomplete: " << upload_written_ << " of " << upload_expected_ << " bytes sent.";
        VadezuZozode::Instance().Counter("up_failed", 1, UploadBaseUrl());
        AbortUpload();
        std::lock_guard<std::mutex> guard(change_wait_lock_);
        return stop_flag_ ? Stopped : Failed;
    }
    const URLProcessor::Result transport = upload_transfer_->Finish();
    upload_answer_timed_out_ = upload_transfer_->AnswerTimedOut();
    const int status = upload_transfer_->GetResponseCode();
    VadezuZozode::Instance().CounterCodeIfFailed(transport, "remote", status, upload_transfer_->GetUrl());
    // A 400 with OtherFailed sets state 2 and drops the upload address; it returns before
    // SetConnectionStateFrom, which would put 0 in place of the 2.
    if (status == 400 && transport == URLProcessor::OtherFailed) {
        connection_state_ = 2;
        LOG_WARNING << "Failed.";
        VadezuZozode::Instance().Counter("up_failed", 1, UploadBaseUrl());
        dispatcher_->Invalidate(DispatcherClient::Upload);
        return Failed;
    }
    SetConnectionStateFrom(transport);
    switch (transport) {
    // Created and NoContent also count as a stored upload.
    case URLProcessor::Succeeded:
    case URLProcessor::Created:
    case URLProcessor::NoContent:
        VadezuZozode::Instance().Counter("up_succeeded", static_cast<int>(upload_transfer_->GetSpeed()),
                                         UploadBaseUrl());
        return Succeeded;
    default:
        return TransferFailure(transport, "up_failed", UploadBaseUrl(), DispatcherClient::Upload);
    }
}

FileSystem::Result RemoteFileSystem::TransferFailure(URLProcessor::Result transport, const char* failed_counter,
                                                     const std::string& base_url, int service_type, Result unexpected) {
    // Stopped, Forbidden and Blocked map to themselves; the three transport failures become
    // Failed, count failed_counter when given and make discovery ask again for service_type; any
    // other value counts too and returns the caller's unexpected.
    switch (transport) {
    case URLProcessor::Stopped:
        LOG_INFO << "Stopped.";
        return Stopped;
    case URLProcessor::NetworkFailed:
    case URLProcessor::OtherFailed:
    case URLProcessor::SslFailed:
        LOG_WARNING << "Failed.";
        if (failed_counter) VadezuZozode::Instance().Counter(failed_counter, 1, base_url);
        dispatcher_->Invalidate(service_type);
        return Failed;
    case URLProcessor::Forbidden:
        LOG_WARNING << "Forbidden.";
        return Forbidden;
    case URLProcessor::Blocked:
        LOG_WARNING << "Blocked.";
        return Blocked;
    default:
        LOG_ERROR << "Invalid response code.";
        if (failed_counter) VadezuZozode::Instance().Counter(failed_counter, 1, base_url);
        return unexpected;
    }
}

FileSystem::Result RemoteFileSystem::CloseFile(const RevisionGetter& getter, const RevisionSetter& setter,
                                               FileInfo*) {
    const int mode = open_mode_;
    if (mode == kOpen && download_ended_) {
        // Read met the end of the download and finished it: a body that ended cleanly is checked
        // now, a failure is told again.
        download_ended_ = false;
        return download_ended_cleanly_ ? CheckDownloadedContent() : download_outcome_;
    }
    if (mode != kUploading && mode != kUploadingReplacement && mode != kHashing && mode != kDownloading) {
        // Nothing is open, as after a failed Write: there is no complete file to register.
        LOG_WARNING << "No file is open.";
        return Failed;
    }
    // FinishTransfer resets the mode to kOpen before the register, so a second CloseFile neither
    // finishes nor registers again.
    const Result finished = FinishTransfer();
    if (finished != Succeeded) {
        LOG_WARNING << "Failed to close openned file with result: " << ResultName(finished);
        return finished;
    }
    // A download or a hash has nothing to register.
    if (mode == kDownloading || mode == kHashing) return Succeeded;

    std::unique_lock<std::mutex> revision_guard;
    // The revision lock is held from reading the revision through the register to storing the new
    // one, so no other revision change comes between.
    if (revision_lock_) revision_guard = std::unique_lock<std::mutex>(*revision_lock_);
    if (!getter) {
        LOG_ERROR << "Revision getter is not set.";
        return Fatal;
    }
    const Revision revision = getter();
    LOG_INFO << "create file rev: " << revision.GetNumber();
    const Result result = WriteFileInfo(revision, mode);
    if (result != Succeeded) {
        LOG_WARNING << "Failed to create info in metad with result: " << ResultName(result) << ".";
        return result;
    }
    // A register carried out whose new revision cannot be stored marks the object broken.
    if (setter && !setter()) {
        broken_ = true;
        LOG_ERROR << "Rev setter failed.";
        return Fatal;
    }
    return Succeeded;
}

FileSystem::Result RemoteFileSystem::WriteFileInfo(const Revision& revision, int mode) {
    // Only kUploading creates, with the auto-rename variant when wished; a replacement modifies
    // whatever the wish.
    const bool creating = mode == kUploading;
    const uint32_t flags = creating ? (auto_rename_wish_ ? kFileInfoCreateAutoRename : kFileInfoCreate)
                                    : kFileInfoModify;
    LOG_INFO << (creating ? "Creating" : "Modifying") << " remote file \"" << open_path_ << "\", size=" << open_size_
             << "...";
    std::lock_guard<std::mutex> guard(command_lock_);
    BuildFileInfoCommand(command_, revision, open_path_, open_size_, open_mtime_, open_hash_, flags);
    // A name given to an earlier file must not stand for this one's.
    auto_rename_result_.clear();
    bool revision_read = false;
    const Result result = SendCommandForRevision(&revision_read);
    // The lost flag follows the command's for a create only, so a replacement keeps what the last
    // create left.
    if (creating) register_answer_lost_ = command_answer_lost_;
    // A refusal is its status byte alone: a gateway's page that happens to begin with one ("\n" or
    // "\t" before "<html>") is no reply, and what became of the register is not known.
    if (creating && result != Succeeded && !command_answer_lost_ && reply_.size() > 1) return RegisterUnknown();
    if (result != Succeeded) return result;
    // The status alone does not make a register known: an answer cut or broken after it (no
    // revision, no whole name) may stand for a register carried out, as one that never came may,
    // and the next try looks before it registers again.
    if (!revision_read && creating) {
        register_answer_lost_ = true;
        command_transfer_->AnswerUnusable();
        return Failed;
    }
    // The name sent on is the stored one: the service's auto-renamed name when one was asked for.
    std::string stored = open_path_;
    if (creating && auto_rename_wish_) {
        if (!ReadShortName(reply_reader_, &auto_rename_result_)) {
            LOG_ERROR << "Failed reading new file name after Q_AUTORENAME.";
            register_answer_lost_ = true;
            command_transfer_->AnswerUnusable();
            return Failed;
        }
        stored = auto_rename_result_;
    }
    // Nothing may follow the reply either: bytes after it tell that it was something else.
    if (creating && reply_reader_.Remaining() != 0) {
        auto_rename_result_.clear();
        return RegisterUnknown();
    }
    // Only the file name of the stored path is sent, converted through QString and back to UTF-8.
    VadezuZozode::Instance().SendParams("wr_rem", QStringToUtf8(GetFileName(Utf8ToQString(stored))));
    return Succeeded;
}

FileSystem::Result RemoteFileSystem::RegisterUnknown() {
    // Marks the register lost and returns Fatal, so the unknown outcome is never reported as a
    // plain refusal.
    LOG_WARNING << "The answer to the register is no storage reply: whether it was carried out is not known.";
    register_answer_lost_ = true;
    command_transfer_->AnswerUnusable();
    return Fatal;
}

// ---- publishing ----

FileSystem::Result RemoteFileSystem::PublishLink(StringT path, std::string* link, int form) {
    // An unknown form is logged and falls back to the full web link.
    int link_type = DispatcherClient::WebLink;
    if (form == kShortLink) {
        link_type = DispatcherClient::ShortLink;
    } else if (form != kFullLink) {
        LOG_ERROR << "Unknown public link type.";
    }
    if (!dispatcher_ || !publish_transfer_) {
        LOG_ERROR << "RemoteFileSystem is not initialized.";
        return Fatal;
    }
    if (const Result checked = Discover(link_type, &link_base_url_)) return checked;
    // The link goes onto the clipboard and into a browser: it must be a web address, never a
    // "javascript:", "file:" or "data:" one that a discovery answer might name.
    const QString link_scheme = QUrl(QString::fromStdString(link_base_url_.GetUrl())).scheme().toLower();
    if (link_scheme != "http" && link_scheme != "https") {
        LOG_ERROR << "Public link address refused: its scheme is not http or https.";
        dispatcher_->Invalidate(link_type);
        return Failed;
    }
    // The link base is checked before the publish service is asked, so a refused scheme publishes
    // nothing.
    if (const Result checked = Discover(DispatcherClient::Publish, &publish_url_)) return checked;
    DispatcherUrl url(publish_url_);
    url.AppendToUrl("create");
    std::string body = BuildPublishBody(path.str());
    publish_transfer_->LimitNextAnswer(kMaxServiceAnswer);
    publish_transfer_->Post(url, StreamBuffer{&body[0], body.size()}, true);
    std::vector<uint8_t> answer;
    const bool whole = ReadAnswer(*publish_transfer_, &answer, kMaxServiceAnswer);
    const URLProcessor::Result transport = FinishExchange(*publish_transfer_);
    switch (transport) {
    case URLProcessor::Succeeded: break;
    case URLProcessor::Stopped:
        LOG_INFO << "Stopped.";
        return Stopped;
    case URLProcessor::NetworkFailed:
    case URLProcessor::OtherFailed:
    case URLProcessor::SslFailed:
        // Drops the cached addresses of both link kinds and of publishing, so all of them are
        // asked again next time.
        dispatcher_->Invalidate(DispatcherClient::WebLink);
        dispatcher_->Invalidate(DispatcherClient::ShortLink);
        dispatcher_->Invalidate(DispatcherClient::Publish);
        LOG_WARNING << "Failed.";
        return Failed;
    case URLProcessor::Forbidden:
        LOG_WARNING << "Forbidden.";
        return Forbidden;
    // Too many requests is told apart as the public link limit; other codes are plain failures.
    case URLProcessor::TooManyRequests:
        LOG_WARNING << "Public link limit.";
        return PublicLinkLimit;
    default:
        LOG_WARNING << "Failed.";
        return Failed;
    }
    std::string full_id, short_id;
    // A cut answer or one ParsePublishAnswer rejects yields Failed and leaves link untouched.
    if (!whole || !ParsePublishAnswer(answer, &full_id, &short_id)) {
        publish_transfer_->AnswerUnusable();
        return Failed;
    }
    // The link is the checked base followed by the path-encoded short id; the full id is parsed
    // but not used.
    std::string result = link_base_url_.GetUrl();
    UrlEncodePath(short_id.data(), short_id.size(), &result);
    *link = result;
    return Succeeded;
}
