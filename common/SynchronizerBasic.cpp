/*
 * Copies one file between two FileSystem objects in chunks of 65536 bytes while the caller holds a
 * mutex, which is released around every file-system call and taken back afterwards. CopyFile
 * creates or replaces the destination, which reports the offset to resume from, then opens the
 * source at that offset, moves the bytes, closes the source and finally the destination. Early
 * exits close files through CloseFileUnlocked. Each phase is timed in a local TimeTracker under a
 * label built from DirectionNames, and those timings reach the caller's tracker only when the
 * whole copy succeeds.
 */
#include "common/SynchronizerBasic.h"

#include "common/Logger.h"
#include "common/TimeTracker.h"

#include <algorithm>
#include <vector>

namespace {

const size_t kChunk = 65536;
const unsigned kAnnounce = 4294967295u;

const char kOpening[] = "openning_file_for_copy_files_per_sec";
const char kCopying[] = "copying_file_bytes_per_sec";
const char kClosing[] = "closing_file_for_copy_files_per_sec";

// Lets the caller's lock go for the length of one file-system call.
class Unlocked {
public:
    // The lock must be held when this object is built. The destructor takes the lock back even if
    // the call throws. Copying is deleted so that one lock is never unlocked or relocked twice.
    explicit Unlocked(boost::mutex& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    boost::mutex& lock_;
};

}  // namespace

// Direction 0 names the source side "local" and the destination "remote", and 1 the reverse. With
// direction 1, the copy block is labelled "copying_file_bytes_per_sec_from_remote_to_local".
std::pair<std::string, std::string> SynchronizerBasic::DirectionNames(int direction) {
    switch (direction) {
    case 0: return {"local", "remote"};
    case 1: return {"remote", "local"};
    default:
        LOG_ERROR << "Unknown direction: " << direction << ".";
        return {"unknown", "unknown"};
    }
}

FileSystem::Result SynchronizerBasic::CloseFileUnlocked(boost::mutex& lock, const FileSystem::RevisionGetter& getter,
                                                        const FileSystem::RevisionSetter& setter,
                                                        FileSystem& file_system) {
    // The FileInfo that CloseFile fills is required by the call but discarded.
    FileSystem::FileInfo scratch;
    Unlocked unlocked(lock);
    return file_system.CloseFile(getter, setter, &scratch);
}

FileSystem::Result SynchronizerBasic::CopyFile(boost::mutex& lock, const std::string& source_path, FileSystem& source,
                                               const FileSystem::FileInfo& info,
                                               const FileSystem::RevisionSetter& setter,
                                               const std::string& destination_path, FileSystem& destination,
                                               bool create, StringT hint, const FileSystem::RevisionGetter& getter,
                                               const Progress& progress, TimeTracker* tracker, int direction,
                                               bool auto_rename) {
    // The first progress call carries the largest unsigned value, which lies outside the 0 to 99
    // percentages the loop sends.
    progress(hint, source_path, kAnnounce);
    TimeTracker own;
    const auto names = DirectionNames(direction);
    const std::string& first = names.first;
    const std::string& second = names.second;
    const uint64_t size = info.size;

    uint64_t start_offset = 0;
    FileSystem::Result result;
    {
        auto block = own.StartBlock(std::string(kOpening) + "_in_" + first, 1);
        Unlocked unlocked(lock);
        result = create ? destination.CreateFile(Revision(), destination_path, info, size, info.mtime, &start_offset,
                                                 auto_rename)
                        : destination.ReplaceFile(Revision(), destination_path, info, size, info.mtime,
                                                  &start_offset);
    }
    if (result != FileSystem::Succeeded) return result;

    if (start_offset > size) {
        // The destination claims more than the file holds; copying on would read past its end.
        LOG_ERROR << "Invalid start offset " << start_offset << " for a file of " << size << " bytes.";
        CloseFileUnlocked(lock, getter, setter, destination);
        return FileSystem::Fatal;
    }

    // An offset equal to the size, including 0 for an empty file, means the destination already
    // holds every byte, so the source is never opened. This branch also guarantees that size is
    // above zero for the percentage below.
    if (start_offset != size) {
        {
            auto block = own.StartBlock(std::string(kOpening) + "_in_" + second, 1);
            Unlocked unlocked(lock);
            result = source.OpenFile(source_path, start_offset, size);
        }
        if (result != FileSystem::Succeeded) {
            CloseFileUnlocked(lock, getter, setter, destination);
            return result;
        }

        {
            auto block = own.StartBlock(std::string(kCopying) + "_from_" + first + "_to_" + second);
            std::vector<char> buffer(kChunk);
            uint64_t copied = start_offset;
            while (copied != size) {
                // copied is always below size here; for example, 32768 of 65536 bytes reports 50.
                progress(hint, source_path, static_cast<unsigned>(copied * 100 / size));
                // The last chunk is shortened: with 100000 bytes and 65536 already copied, want is
                // 34464.
                const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - copied));
                uint64_t count = 0;
                {
                    Unlocked unlocked(lock);
                    result = source.Read(StreamBuffer{buffer.data(), want}, &count);
                }
                if (result != FileSystem::Succeeded) {
                    CloseFileUnlocked(lock, getter, setter, destination);
                    return result;
                }
                if (count == 0 || count > want) {
                    // A source that reports nothing, or more than asked, would stall or overrun the copy.
                    LOG_ERROR << "Invalid read count " << count << " of " << want << " bytes.";
                    CloseFileUnlocked(lock, getter, setter, source);
                    CloseFileUnlocked(lock, getter, setter, destination);
                    return FileSystem::Fatal;
                }
                {
                    Unlocked unlocked(lock);
                    result = destination.Write(StreamBuffer{buffer.data(), static_cast<size_t>(count)});
                }
                if (result != FileSystem::Succeeded) {
                    CloseFileUnlocked(lock, getter, setter, source);
                    return result;
                }
                copied += count;
                // The amount counts bytes, in the copying block whose label names bytes per
                // second.
                own.AddAmount(static_cast<double>(count));
            }
        }

        {
            auto block = own.StartBlock(std::string(kClosing) + "_in_" + second, 1);
            result = CloseFileUnlocked(lock, getter, setter, source);
        }
        if (result != FileSystem::Succeeded) {
            CloseFileUnlocked(lock, getter, setter, destination);
            return result;
        }
    }

    {
        auto block = own.StartBlock(std::string(kClosing) + "_in_" + first, 1);
        result = CloseFileUnlocked(lock, getter, setter, destination);
    }
    // Timings of a failed copy are dropped. The caller's tracker receives them only on success,
    // and only when one was passed.
    if (result == FileSystem::Succeeded && tracker) tracker->Merge(own);
    return result;
}
