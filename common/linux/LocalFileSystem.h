#pragma once

#include "common/Hash.h"
#include "common/LocalBaseFileSystem.h"
#include "common/TempFileCache.h"

#include <boost/filesystem/operations.hpp>
#include <boost/thread/mutex.hpp>

#include <map>
#include <string>

// The file system over a folder tree on the local disk. New and replaced files are written to one
// temporary file in the root (".cloud_temp") and renamed into place only when complete, so a target
// is never seen half-written.
//
// Paths given to it must stay under its root: absolute paths, ".." components and symbolic links
// that lead out of the root are refused (BadName, NotPermittedSymlink).
class LocalFileSystem : public LocalBaseFileSystem {
public:
    enum OpenMode {
        kClosed = 0,
        kOpen = 1,
        kCreating = 2,
        kReading = 3,
        kHashing = 4,
        kListing = 5,
        kReplacing = 6,
    };

    LocalFileSystem();
    ~LocalFileSystem() override;

    // Binds the object to its root; with `watch` the folder tree's changes are followed (inotify).
    bool Open(StringT root, bool watch, bool exclamation_forbidden);
    void Close();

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
    Result UpdateFolder(StringT path) override;
    Result ReplaceFile(const Revision& revision, StringT path, const FileInfo& info, uint64_t size, int64_t mtime,
                       uint64_t* start_offset) override;
    Result Read(const StreamBuffer& buffer, uint64_t* count) override;
    Result Rename(const Revision& source_revision, const std::string& source_path, const Revision& target_revision,
                  const std::string& target_path) override;
    Result HashStep(int* progress) override;
    Result ListFolder(int* progress, std::string* name, bool* is_folder, uint64_t* size, int64_t* mtime,
                      uint64_t* inode, bool* flag) override;

    int GetMode() const { return mode_; }

    // Forgets the watch of exactly that folder (its subfolders keep theirs).
    void ForgetWatchedFolder(const std::string& path);
    bool GetFreeSpace(ObservableValue* total, ObservableValue* free);
    std::map<Hash, uint64_t> GetTempFiles() { return temp_files_.GetFiles(); }
    bool RemoveTempFile(const Hash& digest, uint64_t full_size) { return temp_files_.Remove(digest, full_size); }
    TempFileCache& GetTempFileCache() { return temp_files_; }
    // Replaces a zero byte, "/" and (when forbidden) "!" with "_"; true when nothing needed changing.
    bool SanitizeName(const std::string& name, std::string* out) const;

protected:
    Result CheckPath(const std::string& path) override;

private:
    bool IsStopped();
    // Root joined with a checked relative path into *full; a refused path is logged.
    Result Resolve(const std::string& path, std::string* full);
    // Resolve, remember as the current path, then the stop test.
    Result Begin(const std::string& path, std::string* full);
    // Begin, then open the reader on the path.
    Result OpenReader(const std::string& path);
    bool IsRecentlyChanged();
    Result OpenWriter(StringT path, uint64_t size, int64_t mtime, uint64_t* start_offset, int mode);
    Result CommitWritten(bool replacing);
    void CloseReader();
    void CloseWriter();
    void DropTemporary();
    // Reads exactly `count` bytes from the reader; 0 done, 2 failed.
    Result ReadExactly(char* data, size_t count);

    boost::mutex lock_;
    bool stopped_ = false;
    int reader_ = -1;
    int writer_ = -1;
    Hash small_digest_;
    ContentHasher hasher_;
    std::string current_path_;
    std::string second_path_;
    std::string relative_path_;
    uint64_t position_ = 0;
    uint64_t size_ = 0;
    int64_t mtime_ = 0;
    int mode_ = kClosed;
    std::string temporary_path_;
    std::string canonical_root_;
    int recent_change_window_ = 5;

    // Change watching and folder listing.
    struct PendingMove {
        uint32_t mask = 0;
        std::string path;
    };
    void AddWatch(const std::string& relative);
    void CloseWatch();
    int watch_descriptor_ = 0;
    std::map<int, std::string> watched_folders_;
    std::map<uint32_t, PendingMove> pending_moves_;
    boost::filesystem::directory_iterator listing_;
    std::string listing_path_;
    int listing_position_ = 1;

    TempFileCache temp_files_;
};
