// The parts of the cloud storage client that a sync engine uses to follow the cloud: the change
// feed with its snapshot and history commands, the tree-information command that runs nested
// inside them, the revision, probe and lost-files commands, and downloads with their content check.

#include "common/RemoteFileSystem.h"

#include "common/CloudUtils.h"
#include "common/DispatcherClient.h"
#include "common/Logger.h"
#include "common/StorageChangeReaders.h"
#include "common/URLProcessor.h"
#include "common/VadezuZozode.h"

#include <chrono>
#include <cstdlib>

namespace {

// Whether the status line of the last answer in `headers` is 200 or 206; a status not yet seen
// counts as success (the transfer's close maps it then).
bool IsSuccessStatus(const std::string& headers) {
    // The status line of the last answer is the last "HTTP/" that opens a line, at the start of
    // the text or after a newline, so an earlier interim answer does not decide. For "HTTP/1.1 100
    // Continue\r\n\r\nHTTP/1.1 404 Not Found", the search settles on the second line and gives
    // false.
    size_t line = headers.rfind("HTTP/");
    while (line != std::string::npos && line != 0 && headers[line - 1] != '\n') line = headers.rfind("HTTP/", line - 1);
    if (line == std::string::npos) return true;
    const size_t blank = headers.find(' ', line);
    if (blank == std::string::npos) return true;
    // atoi reads the digits after the first space of that line, so "HTTP/1.1 206 Partial Content"
    // gives 206.
    const int status = std::atoi(headers.c_str() + blank + 1);
    return status == 200 || status == 206;
}


}  // namespace

// ---- known trees ----

void RemoteFileSystem::ForgetKnownTree(const TreeId& tree) {
    std::lock_guard<std::mutex> guard(known_trees_lock_);
    known_trees_.erase(tree);
}

// The map is returned as a copy, so a caller can walk it while the history commands lock and
// change the live map tree by tree.
std::map<TreeId, uint64_t> RemoteFileSystem::GetKnownTrees() {
    std::lock_guard<std::mutex> guard(known_trees_lock_);
    return known_trees_;
}

// Runs from inside the snapshot and history readers while their caller holds command_lock_, so it
// must not lock it again; SendCommand overwrites reply_ and reply_reader_, which the outer reader
// still needs.
FileSystem::Result RemoteFileSystem::GetTreeInfo(const TreeId& tree, int* flag) {
    LOG_INFO << "Requesting MCC_TREE_INFO for " << tree.ToString();
    // The reply being read is set aside whole, with the reader's place in it; copying its unread
    // rest instead would copy a large snapshot once for every mount point in it.
    std::vector<uint8_t> outer;
    // Swapping keeps the outer buffer's storage in place, so the offset taken from outer.data()
    // still marks the reader's place once the buffer is swapped back.
    outer.swap(reply_);
    const size_t remaining = reply_reader_.Remaining();
    // With nothing left to read, no offset is needed and the reader is rebuilt empty on restore.
    const size_t offset = remaining == 0 ? 0 : static_cast<size_t>(reply_reader_.Cursor() - outer.data());
    auto restore = [&] {
        reply_.swap(outer);
        reply_reader_ = remaining == 0 ? BinaryReader() : BinaryReader(reply_.data() + offset, remaining);
    };
    // The outer command has already gone out, so command_ can be reused for this one.
    BuildTreeInfoCommand(command_, tree);
    const Result sent = SendCommand();
    if (sent != Succeeded) {
        restore();
        return sent;
    }
    uint64_t first = 0, second = 0;
    uint32_t flags = 0;
    // Two 64-bit values and a flag word are decoded, and only bit value 2 of the flags is used:
    // flags 3 give *flag 1, flags 1 give 0.
    if (!DecodeParams(reply_reader_, 0, &first, &second, &flags)) {
        LOG_ERROR << "Invalid command sequence received.";
        restore();
        return Fatal;
    }
    *flag = (flags & 2) ? 1 : 0;
    // Every exit restores the outer reply, so the outer reader resumes exactly where it stopped.
    restore();
    return Succeeded;
}

// ---- change feed ----

int RemoteFileSystem::ReadPathChanges(std::queue<Change>* changes, bool update_known_trees) {
    LOG_INFO << "Requesting READPATH changes...";
    // The lock is held through the whole reply read, including the nested tree-information
    // commands it triggers.
    std::lock_guard<std::mutex> guard(command_lock_);
    command_.clear();
    WriteOpcode(command_, kOpReadPath);
    WriteName(command_, "/", 1);
    WriteVarint32(command_, 4294967295u);
    WriteVarint32(command_, 65);
    WriteOpcode(command_, 0);
    // The snapshot grows with the storage, so it gets the large reply cap.
    const Result sent = SendCommand(kMaxCommandReply);
    if (sent != Succeeded) return sent;
    return storage_changes::ReadSnapshotReply(
        reply_reader_, changes, [this](const TreeId& tree, int* flag) { return GetTreeInfo(tree, flag); },
        [this, update_known_trees](const TreeId& tree, uint64_t revision) {
            if (!update_known_trees) return;
            std::lock_guard<std::mutex> known(known_trees_lock_);
            known_trees_[tree] = revision;
        });
}

int RemoteFileSystem::getCommandChanges(TreeId tree, std::queue<Change>* changes) {
    std::lock_guard<std::mutex> guard(command_lock_);
    storage_changes::HistoryContext context;
    context.tree = tree;
    {
        std::lock_guard<std::mutex> known(known_trees_lock_);
        // operator[] inserts 0 for a tree not yet known, so its history is asked from 0 and the
        // tree becomes known.
        context.from_revision = known_trees_[tree];
    }
    command_.clear();
    WriteOpcode(command_, kOpHistory);
    WriteTreeId(command_, tree);
    WriteVarint64(command_, context.from_revision);
    WriteOpcode(command_, 0);
    const Result sent = SendCommand(kMaxCommandReply);
    if (sent == Fatal && last_status_ == 11) {
        // Access denied: another tree is skipped quietly, the main tree is a real problem.
        if (tree != main_tree_) return Succeeded;
        LOG_ERROR << "Receive PERM on main tree";
        return Fatal;
    }
    if (sent != Succeeded) return sent;
    // advance adds one to a tree's number for each step the reader consumes, while set_number
    // overwrites it; both take known_trees_lock_ because GetKnownTrees may be called from another
    // thread.
    context.tree_info = [this](const TreeId& asked, int* flag) { return GetTreeInfo(asked, flag); };
    context.advance = [this](const TreeId& advanced) {
        std::lock_guard<std::mutex> known(known_trees_lock_);
        ++known_trees_[advanced];
    };
    context.set_number = [this](const TreeId& set, uint64_t number) {
        std::lock_guard<std::mutex> known(known_trees_lock_);
        known_trees_[set] = number;
    };
    // The reader may set broken_, which IsBroken reports afterwards.
    return storage_changes::ReadHistoryReply(reply_reader_, context, changes, &broken_);
}

// With no known trees a snapshot is read and records them; after that each round asks the history
// of every known tree, and any nonzero result ends the call at once.
FileSystem::Result RemoteFileSystem::GetChanges(std::queue<Change>* changes) {
    for (;;) {
        std::map<TreeId, uint64_t> trees = GetKnownTrees();
        if (!trees.empty()) {
            for (const auto& tree : trees)
                if (const int result = getCommandChanges(tree.first, changes)) return static_cast<Result>(result);
        } else if (const int result = ReadPathChanges(changes, true)) {
            std::lock_guard<std::mutex> known(known_trees_lock_);
            known_trees_.clear();
            return static_cast<Result>(result);
        }
        // With nothing new, the loop waits up to 4 seconds, or until change_wait_ is notified, and
        // then polls again.
        if (!changes->empty()) return Succeeded;
        std::unique_lock<std::mutex> wait(change_wait_lock_);
        // Once stopped the transfers are stopped too: the next command ends the feed at once.
        if (stop_flag_) continue;
        change_wait_.wait_for(wait, std::chrono::seconds(4));
    }
}

// ---- stand-alone commands ----

FileSystem::Result RemoteFileSystem::GetRevisions(std::vector<Revision>* out) {
    LOG_INFO << "Requesting revisions...";
    std::lock_guard<std::mutex> guard(command_lock_);
    BuildRevisionsCommand(command_);
    const Result sent = SendCommand();
    if (sent != Succeeded) return sent;
    // A reply that fails to decode as a revision set is Failed, not Fatal.
    return ReadRevisionSet(reply_reader_, out) ? Succeeded : Failed;
}

FileSystem::Result RemoteFileSystem::ProbePath(const std::string& path, bool* out) {
    *out = false;
    std::lock_guard<std::mutex> guard(command_lock_);
    command_.clear();
    WriteOpcode(command_, kOpReadPath);
    WriteName(command_, path.data(), path.size());
    command_.push_back(1);
    WriteVarint32(command_, 8);
    command_.push_back(0);
    const Result sent = SendCommand();
    if (sent != Succeeded) {
        LOG_WARNING << "Operation failed.";
        return sent;
    }
    return storage_changes::ReadProbeReply(reply_reader_, out);
}

FileSystem::Result RemoteFileSystem::GetLostFiles(std::vector<LostFileInfo>* out) {
    LOG_INFO << "Requesting lost-files list...";
    std::lock_guard<std::mutex> guard(command_lock_);
    BuildLostFilesCommand(command_);
    // The lost-files list grows with the storage, so it gets the large cap.
    const Result sent = SendCommand(kMaxCommandReply);
    if (sent != Succeeded) return sent;
    return storage_changes::ReadLostFilesReply(reply_reader_, out);
}

// ---- download ----

FileSystem::Result RemoteFileSystem::OpenFile(StringT path, uint64_t offset, uint64_t size) {
    const std::string file_path = path.str();
    LOG_INFO << "Downloading remote file \"" << file_path << "\"...";
    // Open must have set the dispatcher and the download transfer first.
    if (!dispatcher_ || !download_transfer_) {
        LOG_ERROR << "RemoteFileSystem is not initialized.";
        return Fatal;
    }
    if (const Result checked = Discover(DispatcherClient::Download, &download_url_)) return checked;
    LOG_INFO << "Started.";
    VadezuZozode::Instance().Counter("down_began", 1, download_url_.GetUrl());
    // A copy gets the path appended, so download_url_ stays the base url used by the counters and
    // by TransferFailure.
    DispatcherUrl url(download_url_);
    std::string encoded;
    UrlEncodePath(file_path.data(), file_path.size(), &encoded);
    url.AppendToUrl(encoded);
    ByteRange range;
    // A range is sent only when both offset and size are nonzero, and size is an end position, not
    // a length: offset 100 and size 500 ask bytes 100 to 499. Otherwise the whole file is asked.
    if (offset != 0 && size != 0) {
        range.from = offset;
        range.to = size - 1;
    }
    download_headers_.clear();
    // This only starts the request; the body arrives through Read.
    download_transfer_->Get(url, true, false, range, false);
    std::lock_guard<std::mutex> guard(command_lock_);
    download_path_ = file_path;
    download_offset_ = offset;
    // Cleared so that CloseFile does not take an earlier download's end for this one.
    download_ended_ = false;
    download_received_ = 0;
    open_mode_ = kDownloading;
    return Succeeded;
}

FileSystem::Result RemoteFileSystem::Read(const StreamBuffer& buffer, uint64_t* count) {
    if (open_mode_ != kDownloading) {
        LOG_ERROR << "No download in progress.";
        return Fatal;
    }
    StreamBuffer room = buffer;
    const int read = download_transfer_->Read(room, count);
    // Bytes count as content only while the answer's status is 200 or 206.
    if (read == 1 && IsSuccessStatus(download_headers_)) {
        download_received_ += *count;
        return Succeeded;
    }
    // An error page is never handed out as the file's content: the status decides at once.
    if (read == 1) *count = 0;
    // Leaving kDownloading makes any later Read return Fatal until the next OpenFile.
    open_mode_ = kOpen;
    const URLProcessor::Result transport = FinishExchange(*download_transfer_);
    download_ended_ = true;
    // Both are kept for CloseFile, which still runs the content check after a clean end.
    download_ended_cleanly_ = transport == URLProcessor::Succeeded;
    download_outcome_ = DownloadEndedInRead(transport);
    return download_outcome_;
}

FileSystem::Result RemoteFileSystem::DownloadEndedInRead(URLProcessor::Result transport) {
    switch (transport) {
    case URLProcessor::Succeeded:
        // The caller asked for more than the answer held.
        LOG_INFO << "Finished.";
        return Failed;
    case URLProcessor::NotFound:
        LOG_WARNING << "File not found; file body cannot be read; possible server side conflict.";
        VadezuZozode::Instance().Counter("file_body_cannot_be_read", 1, std::string());
        // broken_ is set so the caller can see the service lacks a body it listed.
        broken_ = true;
        return Fatal;
    default:
        // Nothing is counted yet: a download is counted when it is closed.
        return TransferFailure(transport, nullptr, download_url_.GetUrl(), DispatcherClient::Download, Fatal);
    }
}

FileSystem::Result RemoteFileSystem::FinishDownload() {
    open_mode_ = kOpen;
    const URLProcessor::Result transport = FinishExchange(*download_transfer_);
    switch (transport) {
    case URLProcessor::Succeeded:
    case URLProcessor::Created:
    // Created and NoContent go to the content check as well, so an answer with no body is judged
    // there.
    case URLProcessor::NoContent: return CheckDownloadedContent();
    default: return TransferFailure(transport, "down_failed", download_url_.GetUrl(), DispatcherClient::Download);
    }
}

FileSystem::Result RemoteFileSystem::CheckDownloadedContent() {
    const std::string base = download_url_.GetUrl();
    Hash expected, actual;
    // The tag is read from the headers saved during the request; it is usable only as 2k hex
    // digits for a k-byte hash, or as 2k+2 characters when wrapped in quotes.
    std::string etag = getValueFromHeader(download_headers_, "ETAG:", 0);
    // A tag may come as HTTP writes entity tags, in one pair of double quotes.
    if (etag.size() == 2 * Hash::kSize + 2 && etag.front() == '"' && etag.back() == '"')
        etag = etag.substr(1, 2 * Hash::kSize);
    const bool usable = etag.size() == 2 * Hash::kSize;
    if (usable) expected = Hash::FromHexString(etag);
    actual = download_transfer_->GetContentHash();
    // Bytes whose content nobody vouched for are as untrustworthy as bytes that do not match.
    if (usable ? expected == actual : download_received_ == 0) {
        // The success counter carries the transfer's speed as its value.
        VadezuZozode::Instance().Counter("down_succeeded", static_cast<int>(download_transfer_->GetSpeed()), base);
        return Succeeded;
    }
    LOG_WARNING << "Invalid file content received: \"" << download_path_ << "\" Actual hash: " << actual.ToHexString()
                << ", etag hash: " << expected.ToHexString() << ".";
    VadezuZozode::Instance().Counter("down_failed", 1, base);
    VadezuZozode::Instance().Counter("invalid_data_received", 1,
                                     "rfs__actual_" + actual.ToHexString() + "__etag_" + expected.ToHexString());
    return Failed;
}
