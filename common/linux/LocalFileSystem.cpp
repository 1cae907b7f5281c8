/*
 * Serves a FileSystem rooted at one local folder. Open sets the root and clears the stop flag.
 * Each operation then passes its relative path through CheckPath, which refuses absolute paths,
 * ".." and links leading out of the root. mode_ records the one open read, hash, listing or write,
 * and CloseFile finishes it. Writes land in the single temporary file at the root and reach their
 * own path only by rename in CommitWritten. stopped_ is the only state taken under lock_: Stop
 * sets it, and the operations check it and drop whatever is open.
 */
#include "common/linux/LocalFileSystem.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace {

// Every write uses this one temporary name, so only one file can be written at a time; Open
// removes any copy left from before.
const char kTemporaryName[] = ".cloud_temp";
// Bytes read per HashStep; the buffer that holds them is on the stack.
const size_t kHashChunk = 65536;

std::string ErrnoMessage(int error) { return error_code(error, boost::system::system_category()).message(); }

// Root joined with a path the way the filesystem library joins them: a "/" between the two unless
// the root already ends with one; an empty path leaves the root as it is.
std::string JoinUnderRoot(const std::string& root, const std::string& path) {
    if (path.empty()) return root;
    return (fs::path(root) / path).string();
}

// The path between double quotes, with '"' and '&' escaped by '&'.
std::string Quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '&') out.push_back('&');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool IsInside(const std::string& candidate, const std::string& root) {
    if (candidate == root) return true;
    // Comparing against the root plus "/" keeps a sibling such as /data2 from counting as inside
    // /data. A root of "/" already ends in the slash, so every absolute path counts as inside it.
    const std::string prefix = root.size() && root.back() == '/' ? root : root + "/";
    return candidate.compare(0, prefix.size(), prefix) == 0;
}

// EEXIST and ENOENT mean the entry appeared or vanished during the operation; callers report them
// as Conflict rather than Failed.
bool IsConflictError(int error) { return error == EEXIST || error == ENOENT; }

}  // namespace

LocalFileSystem::LocalFileSystem() = default;

// Releases the watch and any descriptor still open; a temporary file still on disk is removed by
// the next Open.
LocalFileSystem::~LocalFileSystem() {
    CloseWatch();
    CloseReader();
    CloseWriter();
}

bool LocalFileSystem::Open(StringT root, bool watch, bool exclamation_forbidden) {
    const std::string given = root.str();
    const std::string temporary = JoinUnderRoot(given, kTemporaryName);
    struct stat st {};
    // lstat rather than stat, so a link at the temporary name is itself found and unlinked. Only
    // an error other than ENOENT stops Open; a failed unlink is only logged.
    if (::lstat(temporary.c_str(), &st) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            LOG_ERROR << "Failed to check for temporary file, error code=" << ErrnoMessage(error) << ".";
            return false;
        }
    } else if (::unlink(temporary.c_str()) != 0) {
        LOG_ERROR << "Failed to delete temporary file, error code=" << ErrnoMessage(errno) << ".";
    }
    root_ = given;
    temporary_path_ = temporary;
    error_code ec;
    // CheckPath compares resolved link targets with this resolved root. When the root cannot be
    // resolved, for instance because it does not exist yet, its absolute path with "." and ".."
    // removed lexically is used instead.
    const fs::path canonical = fs::canonical(given, ec);
    canonical_root_ = ec ? fs::absolute(given).lexically_normal().string() : canonical.string();
    mode_ = kOpen;
    {
        boost::mutex::scoped_lock guard(lock_);
        stopped_ = false;
    }
    exclamation_forbidden_ = exclamation_forbidden;
    if (watch) {
        watch_descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        AddWatch(std::string());
    }
    return true;
}

void LocalFileSystem::Close() {
    CloseWatch();
    // The same reset as the kListing case of CloseFile.
    listing_ = fs::directory_iterator();
    listing_position_ = 1;
    current_path_.clear();
    relative_path_.clear();
    root_.clear();
    canonical_root_.clear();
    temporary_path_.clear();
    mode_ = kClosed;
}

void LocalFileSystem::Resume() {
    boost::mutex::scoped_lock guard(lock_);
    stopped_ = false;
}

// Only sets the flag; whatever is open is closed by the next operation that sees it.
void LocalFileSystem::Stop() {
    boost::mutex::scoped_lock guard(lock_);
    stopped_ = true;
}

bool LocalFileSystem::IsStopped() {
    boost::mutex::scoped_lock guard(lock_);
    return stopped_;
}

FileSystem::Result LocalFileSystem::CheckPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        LOG_WARNING << "Refused path with a zero byte.";
        return BadName;
    }
    if (!path.empty() && path[0] == '/') {
        LOG_WARNING << "Refused absolute path \"" << path << "\".";
        return BadName;
    }
    // Walk the components from the real root: ".." is refused outright, and every symbolic link met
    // on the way must resolve to a place under the root. Components that do not exist yet end the
    // walk, since nothing below them can be a link.
    std::string current = canonical_root_;
    // The loop runs while begin <= size, so the component after the last slash is checked too. A
    // trailing slash or an empty path gives only empty components and passes. Example: "a//./b"
    // checks a, then b.
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(begin, end - begin);
        begin = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            LOG_WARNING << "Refused path with a parent component \"" << path << "\".";
            return BadName;
        }
        const std::string next = JoinUnderRoot(current, component);
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            // Missing: what follows cannot be a link. Keep checking names for "..".
            current = next;
            continue;
        }
        // canonical follows the whole chain of links; a dangling link makes it fail and is refused
        // like one that leads outside.
        if (S_ISLNK(st.st_mode)) {
            error_code ec;
            const fs::path target = fs::canonical(next, ec);
            if (ec || !IsInside(target.string(), canonical_root_)) {
                LOG_WARNING << "Refused symbolic link out of the root in \"" << path << "\".";
                return NotPermittedSymlink;
            }
            // Later components are then judged from where this link leads, so links met after it
            // are checked against their real location.
            current = target.string();
        } else {
            current = next;
        }
    }
    return Succeeded;
}

FileSystem::Result LocalFileSystem::Resolve(const std::string& path, std::string* full) {
    const Result checked = CheckPath(path);
    if (checked != Succeeded) return checked;
    *full = JoinUnderRoot(root_, path);
    return Succeeded;
}

FileSystem::Result LocalFileSystem::Begin(const std::string& path, std::string* full) {
    const Result checked = Resolve(path, full);
    if (checked != Succeeded) return checked;
    current_path_ = *full;
    // The path is checked first, so a bad name is reported even while stopped, and current_path_
    // is set either way.
    return IsStopped() ? Stopped : Succeeded;
}

FileSystem::Result LocalFileSystem::OpenReader(const std::string& path) {
    std::string full;
    const Result begun = Begin(path, &full);
    if (begun != Succeeded) return begun;
    // The previous reader is closed only after the new path has passed its checks.
    CloseReader();
    reader_ = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader_ < 0) {
        LOG_WARNING << "Failed to open file \"" << path << "\".";
        return Failed;
    }
    return Succeeded;
}

void LocalFileSystem::CloseReader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
}

void LocalFileSystem::CloseWriter() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
}

void LocalFileSystem::DropTemporary() {
    if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
}

bool LocalFileSystem::IsRecentlyChanged() {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t changed = 0;
    struct stat st {};
    if (::stat(current_path_.c_str(), &st) != 0) {
        LOG_WARNING << "Failed to get file time for getLastWriteTime() of \"" << relative_path_
                    << "\", error code=" << ErrnoMessage(errno) << ".";
    } else {
        changed = static_cast<int64_t>(st.st_mtime);
    }
    // Example: with a window of 10 s and now at 1000, an mtime of 995 counts as recent (1005 >=
    // 1000) and 980 does not. An mtime in the future gives false. So does a failed stat, which
    // leaves changed at 0.
    return now >= changed && changed + recent_change_window_ >= now;
}

FileSystem::Result LocalFileSystem::OpenWriter(StringT path, uint64_t size, int64_t mtime, uint64_t* start_offset,
                                               int mode) {
    const std::string relative = path.str();
    std::string full;
    const Result checked = Resolve(relative, &full);
    if (checked != Succeeded) return checked;
    if (IsStopped()) return Stopped;
    CloseWriter();
    // Never through a link planted at the temporary name.
    writer_ = ::open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (writer_ < 0) {
        if (mode == kCreating)
            LOG_ERROR << "Failed to create temporary file: \"" << Quoted(temporary_path_) << "\".";
        else
            LOG_ERROR << "Failed to create temporary file.";
        // Fatal, not Failed: every write goes through this one file, so without it nothing can be
        // written.
        return Fatal;
    }
    size_ = size;
    mtime_ = mtime;
    relative_path_ = relative;
    current_path_ = full;
    position_ = 0;
    mode_ = mode;
    *start_offset = 0;
    return Succeeded;
}

FileSystem::Result LocalFileSystem::CreateFile(const Revision&, StringT path, const FileInfo&, uint64_t size,
                                               int64_t mtime, uint64_t* start_offset, bool) {
    // The revision, the file info and the last flag are not used here.
    return OpenWriter(path, size, mtime, start_offset, kCreating);
}

FileSystem::Result LocalFileSystem::ReplaceFile(const Revision&, StringT path, const FileInfo&, uint64_t size,
                                                int64_t mtime, uint64_t* start_offset) {
    return OpenWriter(path, size, mtime, start_offset, kReplacing);
}

FileSystem::Result LocalFileSystem::Write(const StreamBuffer& data) {
    // On a stop or a failure the temporary file is removed and mode_ returns to kOpen, so the
    // CloseFile that follows commits nothing.
    if (IsStopped()) {
        CloseWriter();
        DropTemporary();
        mode_ = kOpen;
        return Stopped;
    }
    size_t done = 0;
    while (done < data.size) {
        const ssize_t n = writer_ < 0 ? -1 : ::write(writer_, data.data + done, data.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOG_WARNING << "Failed to write file \"" << relative_path_ << "\".";
            CloseWriter();
            DropTemporary();
            mode_ = kOpen;
            return Failed;
        }
        done += static_cast<size_t>(n);
    }
    // position_ is the byte count that CommitWritten compares with the announced size.
    position_ += data.size;
    return Succeeded;
}

FileSystem::Result LocalFileSystem::OpenFile(StringT path, uint64_t offset, uint64_t) {
    const std::string relative = path.str();
    const Result opened = OpenReader(relative);
    if (opened != Succeeded) return opened;
    relative_path_ = relative;
    // A file modified within recent_change_window_ seconds is refused with TooEarlyToProcess, here
    // and again on every Read.
    if (check_recent_changes_ && IsRecentlyChanged()) {
        CloseReader();
        return TooEarlyToProcess;
    }
    // Offset 0 needs no seek, since the descriptor was just opened.
    if (offset != 0 && ::lseek(reader_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        LOG_WARNING << "Failed to read file \"" << relative << "\".";
        CloseReader();
        return Failed;
    }
    position_ = offset;
    mode_ = kReading;
    return Succeeded;
}

FileSystem::Result LocalFileSystem::ReadExactly(char* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = reader_ < 0 ? -1 : ::read(reader_, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // An error, or the end of the file before the buffer is full.
        if (n <= 0) return Failed;
        done += static_cast<size_t>(n);
    }
    return Succeeded;
}

FileSystem::Result LocalFileSystem::Read(const StreamBuffer& buffer, uint64_t* count) {
    if (IsStopped()) {
        CloseReader();
        mode_ = kOpen;
        return Stopped;
    }
    if (check_recent_changes_ && IsRecentlyChanged()) {
        CloseReader();
        return TooEarlyToProcess;
    }
    // The whole buffer must be filled, so the caller asks for no more than the bytes left; on
    // success *count is always buffer.size.
    if (ReadExactly(buffer.data, buffer.size) != Succeeded) {
        LOG_WARNING << "Failed to read file \"" << relative_path_ << "\".";
        CloseReader();
        mode_ = kOpen;
        return Failed;
    }
    *count = buffer.size;
    position_ += buffer.size;
    return Succeeded;
}

FileSystem::Result LocalFileSystem::OpenFileForHash(StringT path) {
    const std::string relative = path.str();
    const Result opened = OpenReader(relative);
    if (opened != Succeeded) return opened;
    struct stat st {};
    if (::fstat(reader_, &st) != 0) {
        LOG_WARNING << "Failed to get file size of \"" << relative << "\", error code=" << ErrnoMessage(errno) << ".";
        CloseReader();
        return Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        LOG_WARNING << "Failed to get file size of \"" << relative << "\", error code="
                    << ErrnoMessage(EISDIR) << ".";
        CloseReader();
        return Failed;
    }
    // Size and time come from the open descriptor, so they describe the file actually being read.
    size_ = static_cast<uint64_t>(st.st_size);
    mtime_ = static_cast<int64_t>(st.st_mtime);
    // Files larger than Hash::kSize are hashed; smaller ones are kept byte for byte in
    // small_digest_. HashStep and CloseFile make the same split.
    if (size_ > Hash::kSize) hasher_.Init();
    small_digest_.Clear();
    relative_path_ = relative;
    position_ = 0;
    mode_ = kHashing;
    return Succeeded;
}

FileSystem::Result LocalFileSystem::HashStep(int* progress) {
    if (IsStopped()) {
        CloseReader();
        mode_ = kOpen;
        return Stopped;
    }
    if (size_ == 0) {
        small_digest_.Clear();
        *progress = 10000;
        return Succeeded;
    }
    if (position_ >= size_) {
        // Already done; asking again changes nothing.
        *progress = 10000;
        return Succeeded;
    }
    char buffer[kHashChunk];
    // Example: a file of 200000 bytes is read as 65536, 65536, 65536 and 3392 bytes. Progress, in
    // hundredths of a percent, is 3276 after the first step.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - position_, kHashChunk));
    if (ReadExactly(buffer, n) != Succeeded) {
        LOG_WARNING << "Failed to read file \"" << relative_path_ << "\".";
        CloseReader();
        mode_ = kOpen;
        return Failed;
    }
    if (size_ > Hash::kSize) {
        hasher_.Update(buffer, n);
    } else {
        // For a file this small, its bytes are placed in small_digest_ instead of being hashed.
        small_digest_.SetBytes(buffer, n, 0);
        small_digest_.Fill(0, Hash::kSize - n, n);
    }
    position_ += n;
    *progress = static_cast<int>(position_ * 10000 / size_);
    return Succeeded;
}

FileSystem::Result LocalFileSystem::CommitWritten(bool replacing) {
    const char* verb = replacing ? "replace" : "create";
    const char* verbing = replacing ? "replacing" : "creating";
    CloseWriter();
    if (IsStopped()) {
        DropTemporary();
        return Stopped;
    }
    if (position_ != size_) {
        DropTemporary();
        LOG_WARNING << "Failed to " << verb << " file \"" << relative_path_ << "\", not all the data was written.";
        return Failed;
    }
    // Access time and modification time both get mtime_; AT_SYMLINK_NOFOLLOW sets them on the
    // temporary entry itself.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime_);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, temporary_path_.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        DropTemporary();
        LOG_WARNING << "Failed to set file time of \"" << relative_path_ << "\", error code=" << ErrnoMessage(error)
                    << ".";
        return Failed;
    }
    current_path_ = JoinUnderRoot(root_, relative_path_);
    if (replacing) {
        // The file to replace must still be there; the rename below then swaps it atomically, so a
        // failure at any point leaves the old content in place.
        struct stat st {};
        if (::lstat(current_path_.c_str(), &st) != 0) {
            const int error = errno;
            DropTemporary();
            if (error == ENOENT) {
                LOG_WARNING << "Conflict replacing file \"" << relative_path_ << "\", error code="
                            << ErrnoMessage(error) << ", should be extremely rare.";
                return Conflict;
            }
            LOG_WARNING << "Failed to replace file \"" << relative_path_ << "\", error code=" << ErrnoMessage(error)
                        << ".";
            return Failed;
        }
    }
    // On success the temporary name no longer exists, so there is nothing left to drop.
    if (::rename(temporary_path_.c_str(), current_path_.c_str()) == 0) return Succeeded;
    const int error = errno;
    DropTemporary();
    if (IsConflictError(error)) {
        LOG_WARNING << "Conflict " << verbing << " file \"" << relative_path_ << "\", error code="
                    << ErrnoMessage(error) << ", should be extremely rare.";
        return Conflict;
    }
    LOG_WARNING << "Failed to " << verb << " file \"" << relative_path_ << "\", error code=" << ErrnoMessage(error)
                << ".";
    return Failed;
}

FileSystem::Result LocalFileSystem::CloseFile(const RevisionGetter&, const RevisionSetter&, FileInfo* info) {
    // mode_ returns to kOpen before any work, so the object is idle afterwards whatever the
    // outcome.
    const int mode = mode_;
    mode_ = kOpen;
    const bool stopped = IsStopped();
    switch (mode) {
    case kReading:
        CloseReader();
        return stopped ? Stopped : Succeeded;
    case kHashing: {
        CloseReader();
        // These are files of size_ <= Hash::kSize, which HashStep kept in small_digest_ rather
        // than hashing.
        if (size_ < Hash::kSize + 1) {
            info->hash = small_digest_;
        } else {
            hasher_.Finish(size_, &info->hash);
        }
        // The inode is looked up again by path, after the reader is closed.
        info->inode = ::GetInode(current_path_);
        info->size = size_;
        info->mtime = mtime_;
        return Succeeded;
    }
    case kListing:
        // A listing closed before its end is over: a later ListFolder answers as at the end.
        listing_ = fs::directory_iterator();
        listing_position_ = 1;
        return stopped ? Stopped : Succeeded;
    case kCreating:
        return CommitWritten(false);
    case kReplacing:
        return CommitWritten(true);
    default:
        // Nothing is open: there is nothing to finish.
        return Succeeded;
    }
}

FileSystem::Result LocalFileSystem::CreateFolder(const RevisionGetter&, const RevisionSetter&, StringT path) {
    const std::string relative = path.str();
    std::string full;
    const Result begun = Begin(relative, &full);
    if (begun != Succeeded) return begun;
    // Mode 0777 is reduced by the umask. A folder that already exists counts as created; an
    // existing non-folder, or a missing parent (ENOENT), is a Conflict.
    if (::mkdir(full.c_str(), 0777) == 0) return Succeeded;
    int error = errno;
    if (error == EEXIST) {
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Succeeded;
    }
    if (IsConflictError(error)) {
        LOG_WARNING << "Conflict creating folder \"" << relative << "\", error code=" << ErrnoMessage(error)
                    << ", should be extremely rare.";
        return Conflict;
    }
    LOG_WARNING << "Failed to create folder \"" << relative << "\", error code=" << ErrnoMessage(error) << ".";
    return Failed;
}

namespace {

// Shared by DeleteFile and DeleteFolder; what only sets the wording of the log lines.
FileSystem::Result RemoveEntry(const std::string& full, const std::string& relative, const char* what) {
    error_code ec;
    fs::remove(full, ec);
    if (!ec) return FileSystem::Succeeded;
    if (ec.value() == ENOENT) {
        LOG_WARNING << "Conflict deleting " << what << " \"" << relative << "\", error code=" << ec.message()
                    << ", should be extremely rare.";
        return FileSystem::Conflict;
    }
    LOG_WARNING << "Failed to delete " << what << " \"" << relative << "\", error code=" << ec.message() << ".";
    return FileSystem::Failed;
}

}  // namespace

FileSystem::Result LocalFileSystem::DeleteFile(const Revision&, StringT path) {
    const std::string relative = path.str();
    std::string full;
    const Result begun = Begin(relative, &full);
    return begun != Succeeded ? begun : RemoveEntry(full, relative, "file");
}

FileSystem::Result LocalFileSystem::DeleteFolder(const Revision&, StringT path) {
    const std::string relative = path.str();
    std::string full;
    const Result begun = Begin(relative, &full);
    return begun != Succeeded ? begun : RemoveEntry(full, relative, "folder");
}

// Both paths pass their checks before anything else, and both are recorded in current_path_ and
// second_path_ before the stop check.
FileSystem::Result LocalFileSystem::Rename(const Revision&, const std::string& source_path, const Revision&,
                                           const std::string& target_path) {
    LOG_INFO << "Renaming local file \"" << source_path << "\" to \"" << target_path << "\"...";
    std::string source, target;
    Result checked = Resolve(source_path, &source);
    if (checked == Succeeded) checked = Resolve(target_path, &target);
    if (checked != Succeeded) return checked;
    current_path_ = source;
    second_path_ = target;
    if (IsStopped()) return Stopped;
    if (::rename(source.c_str(), target.c_str()) == 0) return Succeeded;
    const int error = errno;
    // EEXIST or ENOENT, such as a source that vanished, gives a Conflict.
    if (IsConflictError(error)) {
        LOG_WARNING << "Conflict renaming file or folder \"" << source_path << "\", error code=" << ErrnoMessage(error)
                    << ", should be extremely rare.";
        return Conflict;
    }
    LOG_WARNING << "Failed to rename file or folder \"" << source_path << "\", error code=" << ErrnoMessage(error)
                << ".";
    return Failed;
}
