// Feeds arbitrary bytes to the readers of the sync replies (snapshot, history, probe, lost files):
// the first byte picks the reader, the rest is the reply after its status byte. A crash, an
// overread, an oversized allocation, a path that leaves the root, or a path longer or deeper than
// the readers allow is a defect.
// storage_changes.dict holds the byte forms that nest folders, so deep replies are reached.

#include "common/StorageChangeReaders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <queue>

namespace {

void CheckPaths(std::queue<FileSystem::Change>& changes) {
    for (; !changes.empty(); changes.pop()) {
        const FileSystem::Change& c = changes.front();
        for (const ChangePath* shared : {&c.path, &c.new_path}) {
            const std::string path = shared->str();
            if (!path.empty() && !storage_changes::IsSafeRemotePath(path) && !storage_changes::IsSafeRemotePath("/" + path))
                std::abort();
            if (!storage_changes::IsBoundedRemotePath(path)) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    BinaryReader reader(data + 1, size - 1);
    std::queue<FileSystem::Change> changes;
    storage_changes::TreeInfoQuery tree_info = [&](const TreeId&, int* flag) {
        *flag = data[0] & 1;
        return (data[0] & 2) ? FileSystem::Failed : FileSystem::Succeeded;
    };
    switch (data[0] % 4) {
    case 0:
        storage_changes::ReadSnapshotReply(reader, &changes, tree_info, nullptr);
        break;
    case 1: {
        storage_changes::HistoryContext context;
        context.from_revision = data[0] >> 4;
        context.tree_info = tree_info;
        bool broken = false;
        storage_changes::ReadHistoryReply(reader, context, &changes, &broken);
        break;
    }
    case 2: {
        bool exists = false;
        storage_changes::ReadProbeReply(reader, &exists);
        break;
    }
    default: {
        std::vector<storage_changes::LostFileInfo> lost;
        storage_changes::ReadLostFilesReply(reader, &lost);
        break;
    }
    }
    CheckPaths(changes);
    return 0;
}
