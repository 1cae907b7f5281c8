#pragma once

// Readers of the two replies that tell a sync engine what changed in the cloud: the snapshot of the
// whole storage (READPATH on "/") and the history of one tree since a revision (HISTORY). Both turn
// the reply into FileSystem::Change records. They work on a reply cursor only; whatever they need
// of the service or of the remote file system's state comes in through callbacks, so the byte
// layouts can be checked without a network.
//
// Names come from the server: a name that could lead out of the local root (empty, ".", "..", a
// "/" inside a name, a zero byte) fails the reply instead of becoming a change.

#include "common/FileSystem.h"
#include "common/StorageProtocol.h"
#include "common/TreeId.h"

#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

namespace storage_changes {

// Change kinds that only the cloud's feeds produce (the local ones are FileSystem::ChangeKind).
enum CloudChangeKind {
    kClearFolder = 6,
    kRenamed = 10,
    kTreeRevision = 11,
    kFreeSpace = 12,
    kTotalSpace = 13,
    kQuota2 = 14,
    kQuota3 = 15,
    kSharedFolder = 16,
    kPathChange19 = 17,
    kMountPoint = 18,
    kPathChange18 = 19,
    kAccess1 = 20,
    kTreeChanged = 21,
    kAccess3 = 22,
    kAccess45 = 23,
    kTreeChangeRead = 24,
};

// Asks the service for a tree's access flag (0 or 1) while a reply is still being read.
using TreeInfoQuery = std::function<FileSystem::Result(const TreeId& tree, int* flag)>;

// "/a/b" -> "/a", "/a" -> "/", "a/b" -> "a"; false (path unchanged) for "/" and a path without "/".
bool ParentPath(std::string& path);
void StripLeadingSlash(std::string& path);

struct TreeRow {
    std::string path;
    uint64_t counter = 0;
    uint64_t revision = 0;
};
// The tree whose mount path is the longest text prefix of `path`; the null tree when none is.
TreeId FindTreeForPath(const std::map<TreeId, TreeRow>& rows, const std::string& path);

// Every queued change loses one leading "/" in both of its paths; the order stays.
void NormalizeChangeNames(std::queue<FileSystem::Change>& changes);

// A storage path from the server that stays inside the root: "/" alone, or components that are
// neither empty nor "." nor "..", without a zero byte (one leading "/" allowed).
bool IsSafeRemotePath(const std::string& path);

// The records of a folder's entries share the folder's path (ChangePath), so their memory grows
// with the reply, not with the square of its nesting. Paths are still held to what a local file
// system can store (PATH_MAX less its terminating zero) and to a depth no real storage reaches; a
// reply with a longer or deeper path fails.
const size_t kMaxRemotePathBytes = 4095;
const size_t kMaxRemotePathDepth = 512;
// The number of components: 0 for "/" and "", 1 for "/a" and "a", 2 for "a/b".
size_t RemotePathDepth(const std::string& path);
bool IsBoundedRemotePath(const std::string& path);

// The snapshot reply after its status byte. `on_tree` receives each tree of the snapshot with its
// revision when the snapshot was read to its end (before the records are normalised).
FileSystem::Result ReadSnapshotReply(BinaryReader& reader, std::queue<FileSystem::Change>* changes,
                                     const TreeInfoQuery& tree_info,
                                     const std::function<void(const TreeId&, uint64_t)>& on_tree);

struct HistoryContext {
    TreeId tree;
    uint64_t from_revision = 0;
    TreeInfoQuery tree_info;
    // One more command of `tree` handled.
    std::function<void(const TreeId& tree)> advance;
    // A tree's next history number set (a mount point starts its tree at 0).
    std::function<void(const TreeId& tree, uint64_t number)> set_number;
};

// The history reply after its status byte. *broken is set when the service went back in time.
FileSystem::Result ReadHistoryReply(BinaryReader& reader, const HistoryContext& context,
                                    std::queue<FileSystem::Change>* changes, bool* broken);

// The probe reply after its status byte: *out is true when the service holds an entry at the path.
FileSystem::Result ReadProbeReply(BinaryReader& reader, bool* out);

struct LostFileInfo {
    Hash hash;
    std::string path;
    uint64_t number = 0;
};
// The lost-files reply after its status byte; entries are appended to *out.
FileSystem::Result ReadLostFilesReply(BinaryReader& reader, std::vector<LostFileInfo>* out);

}  // namespace storage_changes
