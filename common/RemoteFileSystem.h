#pragma once

#include "common/DispatcherUrl.h"
#include "common/FileSystem.h"
#include "common/Hash.h"
#include "common/StorageChangeReaders.h"
#include "common/StorageProtocol.h"
#include "common/TreeId.h"
#include "common/URLProcessor.h"


#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

class DispatcherClient;
class URLProcessorFactory;

// The FileSystem of the user's cloud storage. Folder operations and file registration are binary
// storage commands; file contents go to the upload service addressed by their content hash, so
// content the service already holds is never sent again and an interrupted upload resumes where
// the service's stored part ends. Every service url comes from server discovery before each use.
//
// One thread drives an object; Stop and Resume may come from any thread.
class RemoteFileSystem : public FileSystem {
public:
    enum OpenMode {
        kClosed = 0,
        kOpen = 1,
        kUploading = 2,
        kDownloading = 3,
        kHashing = 4,
        kUploadingReplacement = 5,
    };
    enum LinkForm { kFullLink = 0, kShortLink = 1 };

    // `revision_lock` is held around the caller's revision getter and setter.
    explicit RemoteFileSystem(std::mutex* revision_lock);
    ~RemoteFileSystem() override;

    bool Open(const std::shared_ptr<URLProcessorFactory>& factory, DispatcherClient* dispatcher,
              const std::map<TreeId, uint64_t>& known_trees, bool exclamation_forbidden);
    void Close();

    // The access token that every request of this object carries; it goes only to the service
    // urls that discovery names.
    void SetToken(const std::string& token);

    void Resume() override;
    void Stop() override;
    Result GetChanges(std::queue<Change>* changes) override;
    Result Write(const StreamBuffer& data) override;
    Result CloseFile(const RevisionGetter& getter, const RevisionSetter& setter, FileInfo* info) override;
    Result CreateFolder(const RevisionGetter& getter, const RevisionSetter& setter, StringT path) override;
    Result DeleteFile(const Revision& revision, StringT path) override;
    Result DeleteFolder(const Revision& revision, StringT path) override;
    Result CreateFile(const Revision& revision, StringT path, const FileInfo& info, uint64_t size, int64_t mtime,
                      uint64_t* start_offset, bool auto_rename) override;
    Result OpenFile(StringT path, uint64_t offset, uint64_t size) override;
    Result OpenFileForHash(StringT path) override;
    Result UpdateFolder(StringT path) override { (void)path; return Fatal; }
    Result ReplaceFile(const Revision& revision, StringT path, const FileInfo& info, uint64_t size, int64_t mtime,
                       uint64_t* start_offset) override;
    Result Read(const StreamBuffer& buffer, uint64_t* count) override;
    Result GetInode(const std::string& path, uint64_t* inode) override { (void)path; (void)inode; return Fatal; }
    Result Rename(const Revision& source_revision, const std::string& source_path, const Revision& target_revision,
                  const std::string& target_path) override;
    Result HashStep(int* progress) override;
    Result ListFolder(int*, std::string*, bool*, uint64_t*, int64_t*, uint64_t*, bool*) override { return Fatal; }

    // Used and total bytes of the storage; either pointer may be null.
    Result GetTotalSize(uint64_t* total, uint64_t* used);
    // Publishes a file (or a folder, path ending in "/") and gives its public link in the form
    // asked; the link is untouched unless the result is Succeeded.
    Result PublishLink(StringT path, std::string* link, int form);

    // ---- what a sync engine uses to follow the cloud ----
    using LostFileInfo = storage_changes::LostFileInfo;
    // The account's revision set.
    Result GetRevisions(std::vector<Revision>* out);
    // Whether the service holds an entry at `path`.
    Result ProbePath(const std::string& path, bool* out);
    // Files the service lost; appended to *out.
    Result GetLostFiles(std::vector<LostFileInfo>* out);
    // The snapshot of the whole storage; with `update_known_trees` its trees are followed from then on.
    int ReadPathChanges(std::queue<Change>* changes, bool update_known_trees);
    // The history of one tree since the number the known trees hold for it.
    int getCommandChanges(TreeId tree, std::queue<Change>* changes);
    void ForgetKnownTree(const TreeId& tree);
    std::map<TreeId, uint64_t> GetKnownTrees();

    int GetLastCommandStatus() const { return last_status_; }
    // The last CreateFile's file-information command went out and no whole answer came back
    // (silence, or an answer cut or broken anywhere, after its status byte too): the service may
    // have carried it out or not.
    bool RegisterAnswerLost() const { return register_answer_lost_; }
    bool IsBroken() const { return broken_; }
    std::string GetAutoRenamedName() const { return auto_rename_result_; }
    // The last upload's whole body was sent, and its answer did not come within the limit.
    bool UploadAnswerTimedOut() const { return upload_answer_timed_out_; }
    int GetOpenMode() const { return open_mode_; }
    // NFC-normalises a name and replaces control bytes, "/" and (when forbidden) "!" with "_".
    // True when the name needs no change (out untouched).
    bool SanitizeName(const std::string& in, std::string& out) const;

    // Answers larger than these are refused rather than buffered without end, and a cap also
    // bounds how long an answer may take from its first byte (URLProcessorImpl::AnswerBound):
    // each command gets the cap of what it can carry. The replies that grow with the storage
    // (the snapshot of the whole storage, the history of a tree, the lost-files list) get the
    // large one: the snapshot's records take up to some 30 times the reply (a file entry takes
    // some 50 bytes plus its name, so this is room for about 300 000 entries). Every other
    // command answers a status, a revision or two and at most a name, a few hundred bytes.
    static const size_t kMaxCommandReply = 16 * 1024 * 1024;
    static const size_t kMaxSmallCommandReply = 64 * 1024;
    static const size_t kMaxServiceAnswer = 64 * 1024;

private:
    Result CheckDispatcher(int dispatcher_result);
    Result SendCommand(size_t reply_cap = kMaxSmallCommandReply);
    // Sends the command and reads the revision after its status; *revision_read tells whether one
    // was there whole.
    Result SendCommandForRevision(bool* revision_read = nullptr);
    Result OpenUpload(const Revision& revision, StringT path, const Hash& hash, uint64_t size, int64_t mtime,
                      uint64_t* start_offset, int mode);
    Result StartPut(const DispatcherUrl& url, uint64_t length);
    void StoreOpenFile(const Hash& hash, bool uploading, const std::string& path, uint64_t size, int64_t mtime,
                       int mode, uint64_t expected_bytes);
    Result FinishTransfer();
    // A file transfer that did not succeed, logged and counted alike for uploads and downloads: a
    // transport failure also drops the service's url from discovery. Without a counter nothing is
    // counted; a status the transfer has no meaning for gives `unexpected`.
    Result TransferFailure(URLProcessor::Result transport, const char* failed_counter, const std::string& base_url,
                           int service_type, Result unexpected = Failed);
    // Ends a download and checks the received bytes against the content hash the service announced.
    Result FinishDownload();
    // The received bytes against the content hash of the answer's ETag.
    Result CheckDownloadedContent();
    // What Read answers when the download's answer ended under it.
    Result DownloadEndedInRead(URLProcessor::Result transport);
    // An open of any kind, Open and Close: what an earlier download left is no longer this file's.
    void ForgetEndedDownload() { download_ended_ = false; }
    // The access flag of a tree, asked while another reply is being read (command lock held); the
    // unread rest of that reply is back in place afterwards.
    Result GetTreeInfo(const TreeId& tree, int* flag);
    void AbortUpload();
    Result WriteFileInfo(const Revision& revision, int mode);
    // The register's answer was something other than a reply: it may have been carried out, and
    // the next try looks before it registers again.
    Result RegisterUnknown();
    // Pulls the whole answer of `transfer` into *out; false when it exceeds `limit`.
    static bool ReadAnswer(URLProcessor& transfer, std::vector<uint8_t>* out, size_t limit);
    void SetConnectionStateFrom(int transfer_result);
    // Finishes the request of `transfer`, notes the connection state and counts a failed status.
    URLProcessor::Result FinishExchange(URLProcessor& transfer);
    // The url of a service from discovery; a failure is logged and mapped.
    Result Discover(int service_type, DispatcherUrl* out);
    std::string UploadBaseUrl() const { return upload_url_.GetUrl(); }

    DispatcherClient* dispatcher_ = nullptr;
    bool auto_rename_wish_ = false;
    bool upload_answer_timed_out_ = false;
    // The command in flight got no status back (set when it went out, cleared by its status).
    bool command_answer_lost_ = false;
    bool register_answer_lost_ = false;

    DispatcherUrl download_url_;
    std::shared_ptr<URLProcessor> download_transfer_;
    std::string download_headers_;
    std::string download_path_;
    uint64_t download_offset_ = 0;
    uint64_t download_received_ = 0;
    // A download whose end Read already met, until the next open of any kind: what Read answered,
    // and whether the body ended cleanly (then CloseFile still makes the content check).
    Result download_outcome_ = Succeeded;
    bool download_ended_ = false;
    bool download_ended_cleanly_ = false;

    std::vector<uint8_t> reply_;
    BinaryReader reply_reader_;

    std::map<TreeId, uint64_t> known_trees_;
    std::mutex known_trees_lock_;

    std::string upload_headers_;
    std::shared_ptr<URLProcessor> command_transfer_;
    DispatcherUrl command_url_;
    std::mutex command_lock_;
    std::mutex* revision_lock_;
    std::string auto_rename_result_;

    // The file being uploaded.
    Hash open_hash_;
    bool upload_in_progress_ = false;
    std::string open_path_;
    Revision open_revision_;
    uint64_t open_size_ = 0;
    int64_t open_mtime_ = 0;
    uint64_t upload_expected_ = 0;  // bytes the PUT was started for
    uint64_t upload_written_ = 0;   // bytes handed to it so far

    CommandBuffer command_;
    DispatcherUrl link_base_url_;
    bool broken_ = false;
    int last_status_ = 0;
    int open_mode_ = kClosed;

    std::mutex change_wait_lock_;
    std::condition_variable change_wait_;
    bool stop_flag_ = false;

    DispatcherUrl upload_url_;
    std::shared_ptr<URLProcessor> upload_transfer_;
    DispatcherUrl publish_url_;
    std::shared_ptr<URLProcessor> publish_transfer_;
};
