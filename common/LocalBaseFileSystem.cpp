#include "common/LocalBaseFileSystem.h"

#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"

FileSystem::Result LocalBaseFileSystem::GetInode(const std::string& path, uint64_t* inode) {
    const Result checked = CheckPath(path);
    if (checked != Succeeded) return checked;
    std::string full = root_;
    *inode = ::GetInode(AppendPathComponent(full, path));
    if (*inode == 0) LOG_WARNING << "Failed to GetInode. Inode is null for \"" << path << "\".";
    return Succeeded;
}
