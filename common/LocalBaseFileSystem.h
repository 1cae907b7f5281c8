#pragma once

#include "common/FileSystem.h"

#include <string>

// What the local file systems share: the root folder, the recent-change switch and the inode query.
class LocalBaseFileSystem : public FileSystem {
public:
    LocalBaseFileSystem() = default;

    // When true (the default), OpenFile and Read refuse a file changed within the last 5 seconds.
    void SetCheckRecentChanges(bool check) { check_recent_changes_ = check; }

    // Always succeeds for a path under the root: a zero inode is a result, not a failure.
    Result GetInode(const std::string& path, uint64_t* inode) override;

protected:
    // Refuses a path that could reach outside the root; the default accepts everything.
    virtual Result CheckPath(const std::string& path) { (void)path; return Succeeded; }

    bool check_recent_changes_ = true;
    std::string root_;
};
