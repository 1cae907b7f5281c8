/*
 * Gives the local file systems their root-relative inode lookup, a probe of whether a folder's
 * file system keeps inodes distinct and stable across renames, and the free space under the root.
 * Each probe item is created, renamed and finally removed, and a cleanup runs on every exit path.
 * An answer comes only after every item is gone.
 */
#include "common/LocalBaseFileSystem.h"

#include "common/CloudUtils.h"
#include "common/FileSystemUtils.h"
#include "common/Logger.h"
#include "common/ScopeGuard.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdio>

FileSystem::Result LocalBaseFileSystem::GetInode(const std::string& path, uint64_t* inode) {
    const Result checked = CheckPath(path);
    if (checked != Succeeded) return checked;
    // CheckPath runs first, so a refused path never reaches the inode lookup. The lookup uses the
    // root joined with the path.
    std::string full = root_;
    *inode = ::GetInode(AppendPathComponent(full, path));
    // A zero inode is only logged; the caller still gets Succeeded.
    if (*inode == 0) LOG_WARNING << "Failed to GetInode. Inode is null for \"" << path << "\".";
    return Succeeded;
}

FileSystem::Result LocalBaseFileSystem::IsInodeSupported(const std::string& folder, bool* supported) {
    struct Probe {
        std::string name;
        bool is_folder;
        bool created = false;
        uint64_t inode = 0;
        uint64_t renamed_inode = 0;
    };
    const std::string base = ".cloud_temp_inode_check_";
    // Two files and then two folders, in this order, so each probe is compared with the one made
    // just before it.
    Probe probes[] = {{base + "1", false}, {base + "2", false}, {base + "3", true}, {base + "4", true}};
    // Whatever happens, no probe is left behind.
    bool removed_all = true;
    // Removes each probe under its current name and clears its created flag, so a second call
    // removes nothing. A failed removal is remembered in removed_all.
    auto remove_created = [&] {
        for (Probe& probe : probes) {
            if (!probe.created) continue;
            if (!RemovePath(folder + "/" + probe.name)) {
                LOG_ERROR << "Failed deleting item in IsInodeSupported.";
                removed_all = false;
            }
            probe.created = false;
        }
    };
    bool finished = false;
    ScopeGuard guard(remove_created, &finished);

    for (Probe& probe : probes) {
        const std::string path = folder + "/" + probe.name;
        if (probe.is_folder) {
            boost::system::error_code error;
            if (!CreateDirectories(path, true, &error)) {
                LOG_ERROR << "Failed creating directory in IsInodeSupported: " << error.message() << ".";
                return Fatal;
            }
        } else {
            FILE* file = ::OpenFile(Utf8ToWide(path), true);
            if (!file) {
                LOG_ERROR << "Failed creating file in IsInodeSupported: " << errno;
                return Fatal;
            }
            std::fclose(file);
        }
        // Set before the rename, so a failed rename still gets the item removed under its first
        // name.
        probe.created = true;
        probe.inode = ::GetInode(path);
        boost::system::error_code error;
        if (!RenamePath(path, path + "_renamed", &error)) {
            LOG_ERROR << "Failed renaming item in IsInodeSupported: " << error.message() << ".";
            return Fatal;
        }
        // The name changes only after a successful rename, so cleanup always uses the name that
        // exists.
        probe.name += "_renamed";
        probe.renamed_inode = ::GetInode(folder + "/" + probe.name);
    }
    // Cleans up before judging, so a probe that cannot be removed gives Fatal instead of an
    // answer.
    remove_created();
    finished = true;
    if (!removed_all) return Fatal;

    *supported = true;
    uint64_t previous = 0, previous_renamed = 0;
    std::string info;
    for (const Probe& probe : probes) {
        info += probe.name + " inode: " + std::to_string(probe.inode) + " inode after rename: " +
                std::to_string(probe.renamed_inode) + ";";
        // A probe fails when its inode equals the previous one, changes across the rename, or
        // equals the previous renamed inode. previous starts at 0, so a file system reporting 0
        // fails on the first probe. Inodes 17, 17 then 17 for the next probe fail as duplicates.
        if (probe.inode == previous || probe.inode != probe.renamed_inode || probe.inode == previous_renamed)
            *supported = false;
        previous = probe.inode;
        previous_renamed = probe.renamed_inode;
    }
    if (*supported) {
        LOG_INFO << "Inodes are supported.";
    } else {
        LOG_WARNING << "Inodes are not supported. Info: (" << info << "). Path: \"" << folder << "\".";
    }
    return Succeeded;
}

bool LocalBaseFileSystem::GetFreeSpace(ObservableValue* total, ObservableValue* free) {
    boost::system::error_code ec;
    const boost::filesystem::space_info space = boost::filesystem::space(root_, ec);
    if (ec) {
        LOG_ERROR << "Failed to get free size, what=" << ec.message() << ".";
        return false;
    }
    *total = static_cast<int64_t>(space.capacity);
    *free = space.available > 65536 ? static_cast<int64_t>(space.available - 65536) : 0;
    return true;
}
