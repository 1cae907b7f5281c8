#pragma once

#include "common/ChangePath.h"
#include "common/Hash.h"
#include "common/Revision.h"
#include "common/InputStream.h"
#include "common/TreeId.h"

#include <cstdint>
#include <functional>
#include <queue>
#include <string>


// The storage interface shared by the local folder tree and the cloud storage. One object serves one
// root and has at most one open file (or folder listing) at a time: opened by one operation, fed or
// drained by a run of calls, finished by CloseFile. Paths are UTF-8, relative to the root, with "/"
// between components.
//
// Calling order: Open (implementation's own), then one at a time: a folder or path operation; or
// CreateFile/ReplaceFile, Write..., CloseFile; or OpenFile, Read..., CloseFile; or OpenFileForHash,
// HashStep until 10000, CloseFile; or UpdateFolder, ListFolder until 10000, CloseFile. Then Close.
// A failed Read, Write or HashStep closes the file itself; the caller must not CloseFile it then.
// Stop and Resume may come from any thread.
class FileSystem {
public:
    enum Result {
        Succeeded = 0,
        Stopped = 1,
        Failed = 2,
        Fatal = 3,
        Conflict = 4,
        Forbidden = 5,
        Blocked = 6,
        Outdated = 7,
        PublicLinkLimit = 8,
        TooEarlyToProcess = 9,
        TooLargeFile = 10,
        NameTooLong = 11,
        BadName = 12,
        NotPermittedSymlink = 13,
    };

    // Describes one file. For a file of at most 20 bytes the hash is the content itself, zero-padded.
    struct FileInfo {
        Hash hash;
        uint64_t inode = 0;
        uint64_t size = 0;
        int64_t mtime = 0;  // seconds since 1970-01-01 UTC

        FileInfo() = default;
        FileInfo(const Hash& h, uint64_t i, uint64_t s, int64_t m) : hash(h), inode(i), size(s), mtime(m) {}
    };

    enum ChangeKind {
        FileCreated = 0,
        FileDeleted = 1,
        FileMoved = 2,
        FileModified = 3,
        FolderCreated = 4,
        FolderDeleted = 5,
        FolderMoved = 7,
    };

    // One change of a change feed. Producers reuse one record for all changes of a call, so fields a
    // change does not set keep what the previous change left.
    struct Change {
        TreeId tree;
        TreeId second_tree;
        uint64_t sequence = 0;
        int kind = 0;
        ChangePath path;
        ChangePath new_path;
        uint64_t mtime = 0;
        uint64_t size = 0;
        uint64_t third_number = 0;
        Hash hash;
        int tree_flag = 1;
        uint64_t extra_sequence = 0;
        uint64_t revision = 0;
        bool first_flag = true;
        bool from_history = false;
    };

    using RevisionGetter = std::function<Revision()>;
    // Returns false when the caller could not record the new revision.
    using RevisionSetter = std::function<bool()>;

    FileSystem() = default;
    virtual ~FileSystem() = default;

    virtual void Resume() = 0;
    virtual void Stop() = 0;
    virtual Result GetChanges(std::queue<Change>* changes) = 0;
    virtual std::wstring ToWidePath(const std::string& utf8);
    virtual std::string ToUtf8Path(const std::wstring& wide);
    virtual Result Write(const StreamBuffer& data) = 0;
    // 0 no problem seen, 1 a network failure was seen, 2 the service answered 400 after an upload.
    virtual int GetConnectionState() { return connection_state_; }
    virtual void ReservedAction1() {}
    virtual std::string ReservedText() { return std::string(); }
    virtual void ReservedAction2() {}
    virtual bool ReservedFlag() { return false; }
    virtual Result CloseFile(const RevisionGetter& getter, const RevisionSetter& setter, FileInfo* info) = 0;
    virtual Result CreateFolder(const RevisionGetter& getter, const RevisionSetter& setter, StringT path) = 0;
    virtual Result DeleteFile(const Revision& revision, StringT path) = 0;
    virtual Result DeleteFolder(const Revision& revision, StringT path) = 0;
    // Opens a new file for writing. *start_offset receives the number of bytes the target already
    // holds; the caller writes from there on.
    virtual Result CreateFile(const Revision& revision, StringT path, const FileInfo& info, uint64_t size,
                              int64_t mtime, uint64_t* start_offset, bool auto_rename) = 0;
    virtual Result OpenFile(StringT path, uint64_t offset, uint64_t size) = 0;
    virtual Result OpenFileForHash(StringT path) = 0;
    virtual Result UpdateFolder(StringT path) = 0;
    virtual Result ReplaceFile(const Revision& revision, StringT path, const FileInfo& info, uint64_t size,
                               int64_t mtime, uint64_t* start_offset) = 0;
    // Fills the whole buffer and stores the count.
    virtual Result Read(const StreamBuffer& buffer, uint64_t* count) = 0;
    virtual Result GetInode(const std::string& path, uint64_t* inode) = 0;
    virtual Result Rename(const Revision& source_revision, const std::string& source_path,
                          const Revision& target_revision, const std::string& target_path) = 0;
    // *progress in 1/10000; 10000 means done.
    virtual Result HashStep(int* progress) = 0;
    virtual Result ListFolder(int* progress, std::string* name, bool* is_folder, uint64_t* size, int64_t* mtime,
                              uint64_t* inode, bool* flag) = 0;

    const TreeId& GetMainTree() const { return main_tree_; }

    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

protected:
    TreeId main_tree_;
    bool exclamation_forbidden_ = false;
    int connection_state_ = 0;
};

// The word a close-file log line uses for a result; "Unknown result" above 13.
const char* ResultName(int result);

// True for 0 to 5 and 7 to 10.
bool IsCommonResult(unsigned value);
