#pragma once

#include "common/FileSystem.h"

#include <boost/thread/mutex.hpp>

#include <functional>
#include <string>
#include <utility>

class TimeTracker;

// Copies one file from one FileSystem to another through the interface alone: open the
// destination, open the source from where the destination stands, move the bytes in chunks of at
// most 64 KiB, close both. The caller holds `lock` around the call; it is released around every
// file-system call, each of which may block on the disk or the network.
class SynchronizerBasic {
public:
    // (hint, source path, percent); 4294967295 announces the copy before any byte moves.
    using Progress = std::function<void(StringT hint, StringT source_path, unsigned percent)>;

    // Metrics of a successful copy are merged into *tracker (when given). On failure the side that
    // did not fail is closed and the failing side, which closed itself, is left alone.
    static FileSystem::Result CopyFile(boost::mutex& lock, const std::string& source_path, FileSystem& source,
                                       const FileSystem::FileInfo& info, const FileSystem::RevisionSetter& setter,
                                       const std::string& destination_path, FileSystem& destination, bool create,
                                       StringT hint, const FileSystem::RevisionGetter& getter,
                                       const Progress& progress, TimeTracker* tracker, int direction,
                                       bool auto_rename);

    static FileSystem::Result CloseFileUnlocked(boost::mutex& lock, const FileSystem::RevisionGetter& getter,
                                                const FileSystem::RevisionSetter& setter, FileSystem& file_system);

    // 0 ("local", "remote"), 1 ("remote", "local"), anything else ("unknown", "unknown") and a log line.
    static std::pair<std::string, std::string> DirectionNames(int direction);
};
