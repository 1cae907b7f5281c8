// Following a local folder tree: the inotify change watcher, the folder listing that puts a watch
// on every folder it meets, the free-space query and the local name sanitiser.

#include "common/linux/LocalFileSystem.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/VadezuZozode.h"

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstring>
#include <thread>
#include <sys/inotify.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace {

// The events asked of inotify for each watched folder; IN_ONLYDIR makes the watch fail on anything
// that is not a folder, and IN_DONT_FOLLOW keeps a symbolic link from being watched through its
// target.
const uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Pins the combined value so that any change to the flag list is noticed at build time.
static_assert(kWatchMask == 0x3000FC6, "the watch mask");

// The program's own bookkeeping files never show up as changes.
bool IsIgnoredName(const char* name) {
    // Each entry is compared as a prefix of its stated length, so a name that merely starts with
    // one, such as ".cloud.db" followed by more characters, is ignored too; each length must equal
    // its string's length.
    static const struct {
        const char* prefix;
        size_t length;
    } kIgnored[] = {{".cloud.db", 9}, {".cloud_temp", 11}, {".cloud_ss", 9}, {".directory", 10}};
    for (const auto& ignored : kIgnored)
        if (std::strncmp(name, ignored.prefix, ignored.length) == 0) return true;
    return false;
}

// Cuts the build path down to the part from "common/" on for log lines, e.g.
// "/build/src/common/linux/LocalFileSystemWatch.cpp" gives
// "common/linux/LocalFileSystemWatch.cpp"; without such a part the whole path is kept.
std::string ThisSource() {
    const char* file = __FILE__;
    const char* common = std::strstr(file, "common/");
    return common ? common : file;
}

// Counts events whose pairing could not be trusted, tagged by kind, so how often they happen can
// be followed apart from the log.
void CountUntrusty(const char* what) { VadezuZozode::Instance().Counter("linux_fs_untrusty_event", 1, what); }

}  // namespace

// Keys the map by watch descriptor so an event's descriptor turns back into the folder path
// relative to the root; the empty relative path stands for the root itself. inotify gives back the
// same descriptor when a folder is watched again, so adding it again only overwrites the entry.
void LocalFileSystem::AddWatch(const std::string& relative) {
    // Without an inotify instance the entry is still made, with the failed watch's -1.
    const std::string full = relative.empty() ? root_ : root_ + "/" + relative;
    const int watch = watch_descriptor_ > 0 ? ::inotify_add_watch(watch_descriptor_, full.c_str(), kWatchMask) : -1;
    watched_folders_[watch] = relative;
}

// Closing the inotify descriptor drops all its watches at once, so both maps are emptied with it;
// zero afterwards marks "not watching" for GetChanges.
void LocalFileSystem::CloseWatch() {
    if (watch_descriptor_ > 0) ::close(watch_descriptor_);
    watch_descriptor_ = 0;
    watched_folders_.clear();
    pending_moves_.clear();
}

// Compares whole paths only; erase returns the next iterator, which keeps the walk valid while
// entries are removed.
void LocalFileSystem::ForgetWatchedFolder(const std::string& path) {
    for (auto it = watched_folders_.begin(); it != watched_folders_.end();)
        it = it->second == path ? watched_folders_.erase(it) : std::next(it);
}

// Returns only once at least one change is queued, the object is stopped or reading fails; a batch
// holding only ignored names or unpaired moves of other kinds loops again.
FileSystem::Result LocalFileSystem::GetChanges(std::queue<Change>* changes) {
    if (watch_descriptor_ == 0) {
        // Opened without watching: there is nothing to read (and descriptor 0 is not ours).
        LOG_ERROR << "Change watching is not open.";
        return Fatal;
    }
    Change record;
    // Aligned for inotify_event because one read can return several variable-length events, each a
    // fixed header followed by event.len bytes of zero-padded name.
    alignas(struct inotify_event) char buffer[65536];
    for (;;) {
        if (IsStopped()) return Stopped;
        const ssize_t got = ::read(watch_descriptor_, buffer, sizeof buffer);
        if (got < 0) {
            const int error = errno;
            // These mean nothing could be read yet; waiting 250 ms between tries lets the stop
            // test run regularly.
            if (error == EAGAIN || error == EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                continue;
            }
            LOG_ERROR << "[FATAL] " << ThisSource() << ":" << __LINE__
                      << " Failed waiting for folder updates, error code=" << error << ".";
            return Fatal;
        }
        // Stops when fewer bytes than a header remain, so a truncated tail is never parsed.
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
            struct inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof event;
            // Clamps the name to the bytes actually read so strnlen cannot run past the buffer;
            // e.g. 40 bytes read, offset 8 and a 16-byte header leave at most 16 bytes of name.
            const size_t name_room = std::min<size_t>(event.len, static_cast<size_t>(got - offset) - sizeof event);
            offset += static_cast<ssize_t>(sizeof event + event.len);
            const std::string event_name(name, strnlen(name, name_room));
            if (IsIgnoredName(event_name.c_str())) continue;

            // A descriptor not in the map yields an empty folder path here, so the change is
            // reported as if it were at the root.
            std::string path = watched_folders_[event.wd];
            if (!path.empty()) path += "/";
            path += event_name;
            record.path = path;
            const uint32_t mask = event.mask;
            // Looked up before the switch; a moved-to event pairs with the moved-from that carried
            // the same cookie.
            const auto pending = pending_moves_.find(event.cookie);
            // Folder events carry IN_ISDIR on top of the kind; masking it off lets the same kinds
            // pick folder changes, and each folder event ends in continue so it never reaches the
            // file switch.
            if (mask & IN_ISDIR) {
                switch (mask & ~IN_ISDIR) {
                case IN_CREATE:
                    record.kind = FolderCreated;
                    changes->push(record);
                    AddWatch(path);
                    break;
                case IN_DELETE:
                    record.kind = FolderDeleted;
                    changes->push(record);
                    ForgetWatchedFolder(path);
                    break;
                case IN_MOVED_FROM:
                    // The full mask, IN_ISDIR included, is stored so the sweep below can tell a
                    // folder's lone half from a file's; the watch entry is dropped because that
                    // path no longer holds the folder.
                    pending_moves_[event.cookie] = PendingMove{mask, path};
                    ForgetWatchedFolder(path);
                    break;
                case IN_MOVED_TO:
                    if (pending != pending_moves_.end()) {
                        record.kind = FolderMoved;
                        record.new_path = path;
                        record.path = pending->second.path;
                        changes->push(record);
                        pending_moves_.erase(pending);
                        // The folder is watched under its new path, so its events now map to the
                        // new name.
                        AddWatch(path);
                    } else {
                        // With no matching moved-from, the folder came from outside the watched
                        // tree, so it is reported as newly created.
                        record.kind = FolderCreated;
                        changes->push(record);
                        AddWatch(path);
                        LOG_WARNING << "Linux FS untrusty event: IN_MOVED_TO from folder without IN_MOVED_FROM";
                        CountUntrusty("folder_move_to_without_move_from");
                    }
                    break;
                default:
                    LOG_WARNING << "Invalid mask received in local filesystem notification, mask=" << mask << ".";
                }
                continue;
            }
            // Compared with the whole mask, so an event with several bits set falls through to the
            // warning.
            switch (mask) {
            case IN_MODIFY:
            case IN_ATTRIB:
                record.kind = FileModified;
                changes->push(record);
                break;
            case IN_MOVED_FROM:
                pending_moves_[event.cookie] = PendingMove{IN_MOVED_FROM, path};
                break;
            case IN_MOVED_TO:
                if (pending != pending_moves_.end()) {
                    record.kind = FileMoved;
                    record.new_path = path;
                    record.path = pending->second.path;
                    changes->push(record);
                    pending_moves_.erase(pending);
                } else {
                    record.kind = FileCreated;
                    changes->push(record);
                    LOG_WARNING << "Linux FS untrusty event: IN_MOVED_TO from file withous IN_MOVED_FROM";
                    CountUntrusty("file_move_to_without_move_from");
                }
                break;
            case IN_CREATE:
                record.kind = FileCreated;
                changes->push(record);
                break;
            case IN_DELETE:
                record.kind = FileDeleted;
                changes->push(record);
                break;
            // These concern a watched folder itself; the events seen in its parent already report
            // it.
            case IN_DELETE_SELF:
            case IN_MOVE_SELF:
            case IN_IGNORED:
                break;
            default:
                LOG_WARNING << "Invalid mask received in local filesystem notification, mask=" << mask << ".";
            }
        }
        // A move whose other half did not come in this batch left the tree (or came from outside).
        for (auto it = pending_moves_.begin(); it != pending_moves_.end();) {
            // Entries are erased as they become deletions; e.g. a file moved to a trash folder
            // outside the root gives only IN_MOVED_FROM, so it is reported as FileDeleted.
            if (it->second.mask == IN_MOVED_FROM) {
                record.path = it->second.path;
                record.kind = FileDeleted;
                changes->push(record);
                CountUntrusty("file_moved_to_trash");
                it = pending_moves_.erase(it);
            } else if (it->second.mask == (IN_ISDIR | IN_MOVED_FROM)) {
                record.kind = FolderDeleted;
                record.path = it->second.path;
                changes->push(record);
                ForgetWatchedFolder(it->second.path);
                CountUntrusty("folder_moved_to_trash");
                it = pending_moves_.erase(it);
            } else {
                // Any other stored mask stays in the map and is logged again after every later
                // batch.
                LOG_ERROR << "Unused listener cookies.";
                ++it;
            }
        }
        if (!changes->empty()) return Succeeded;
    }
}

// Starts a listing that ListFolder then steps through one entry per call; Begin checks the path
// and the stop state first.
FileSystem::Result LocalFileSystem::UpdateFolder(StringT path) {
    const std::string relative = path.str();
    std::string full;
    const Result begun = Begin(relative, &full);
    if (begun != Succeeded) return begun;
    error_code ec;
    fs::directory_iterator listing(full, ec);
    if (ec) {
        // ENOENT means the folder vanished between the request and the listing, reported as a
        // conflict rather than a failure.
        if (ec.value() == ENOENT) {
            LOG_WARNING << "Conflict updating folder \"" << relative << "\", error code=" << ec.message()
                        << ", should be extremely rare.";
            return Conflict;
        }
        LOG_WARNING << "Failed to update folder \"" << relative << "\", error code=" << ec.message() << ".";
        return Failed;
    }
    listing_ = listing;
    listing_path_ = relative;
    mode_ = kListing;
    // A value of 1 marks a finished listing and 0 one with entries left, so an empty folder ends
    // at the first ListFolder call.
    listing_position_ = listing_ == fs::directory_iterator() ? 1 : 0;
    return Succeeded;
}

// Gives one entry per call with progress 0, and progress 10000 once nothing is left; the flag is
// set true on every call.
FileSystem::Result LocalFileSystem::ListFolder(int* progress, std::string* name, bool* is_folder, uint64_t* size,
                                               int64_t* mtime, uint64_t* inode, bool* flag) {
    *flag = true;
    if (listing_position_ != 0 || listing_ == fs::directory_iterator()) {
        *progress = 10000;
        return Succeeded;
    }
    const fs::directory_entry& entry = *listing_;
    const std::string full = entry.path().string();
    error_code ec;
    // A failed status check falls to the file branch, where file_size then sets the error and ends
    // the listing.
    if (fs::is_directory(entry.status(ec)) && !ec) {
        const std::string relative = listing_path_ + entry.path().filename().string();
        // Each folder met while listing gets a watch, so the watched tree grows as folders are
        // listed.
        AddWatch(relative);
        *inode = ::GetInode(full);
        *is_folder = true;
    } else {
        const uint64_t file_size = fs::file_size(entry.path(), ec);
        // The last-write time is read only when the size was read without error.
        const int64_t file_time = ec ? 0 : static_cast<int64_t>(fs::last_write_time(entry.path(), ec));
        if (ec) {
            // A dangling link or an entry removed meanwhile: it cannot be described, so say so.
            LOG_WARNING << "Failed to read folder entry \"" << entry.path().filename().string()
                        << "\", error code=" << ec.message() << ".";
            // Reset so the next call reports the listing as finished instead of trying the same
            // entry again.
            listing_ = fs::directory_iterator();
            listing_position_ = 1;
            return Failed;
        }
        *size = file_size;
        *mtime = file_time;
        *inode = ::GetInode(full);
        *is_folder = false;
    }
    *name = entry.path().filename().string();
    // The name is filled before advancing, so on an increment error the caller still holds the
    // entry but gets Failed.
    listing_.increment(ec);
    if (ec) {
        LOG_ERROR << "Failed incrementing directory iterator. Error:" << ec.message() << ".";
        return Failed;
    }
    // Marking the end here lets the next call return 10000 without dereferencing an end iterator.
    if (listing_ == fs::directory_iterator()) listing_position_ = 1;
    *progress = 0;
    return Succeeded;
}

// Holds back 65536 bytes from what is reported free: e.g. 100000 bytes available gives 34464, and
// anything at or under 65536 gives 0; the total is the raw capacity.
bool LocalFileSystem::GetFreeSpace(ObservableValue* total, ObservableValue* free) {
    error_code ec;
    const fs::space_info space = fs::space(root_, ec);
    if (ec) {
        LOG_ERROR << "Failed to get free size, what=" << ec.message() << ".";
        return false;
    }
    *free = space.available > 65536 ? static_cast<int64_t>(space.available - 65536) : 0;
    *total = static_cast<int64_t>(space.capacity);
    return true;
}

// Copies each character into the result, with each bad one as "_", e.g. "a/b!c" with "!" forbidden
// gives "a_b_c" and false; *out is written only when something changed.
bool LocalFileSystem::SanitizeName(const std::string& name, std::string* out) const {
    std::string changed;
    bool bad_seen = false;
    for (char c : name) {
        // A std::string can hold a zero byte in its middle, so it is tested like the separator.
        const bool bad = c == '\0' || c == '/' || (exclamation_forbidden_ && c == '!');
        if (bad && !bad_seen) {
            bad_seen = true;
            // Reserved once, at the first bad character, since the result has the same length as
            // the input.
            changed.reserve(name.size());
        }
        if (bad_seen || bad) changed.push_back(bad ? '_' : c);
        else changed.push_back(c);
    }
    if (!bad_seen) return true;
    *out = changed;
    return false;
}
