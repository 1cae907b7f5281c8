#pragma once

#include "common/FileSystem.h"

class ObservableValue;

#include <string>

// What the local file systems share: the root folder, the recent-change switch and the inode query.
class LocalBaseFileSystem : public FileSystem {
public:
    LocalBaseFileSystem() = default;

    // When true (the default), OpenFile and Read refuse a file changed within the last 5 seconds.
    void SetCheckRecentChanges(bool check) { check_recent_changes_ = check; }

    // Always succeeds for a path under the root: a zero inode is a result, not a failure.
    Result GetInode(const std::string& path, uint64_t* inode) override;

    // Whether `folder` keeps inode numbers apart and stable across renames: two files and two
    // folders are made, renamed and removed again. Fatal when the probe could not be run.
    static Result IsInodeSupported(const std::string& folder, bool* supported);
    // Space of the root: free is what is available less a 64 KiB reserve.
    bool GetFreeSpace(ObservableValue* total, ObservableValue* free);

protected:
    // Refuses a path that could reach outside the root; the default accepts everything.
    virtual Result CheckPath(const std::string& path) { (void)path; return Succeeded; }

    bool check_recent_changes_ = true;
    std::string root_;
};
