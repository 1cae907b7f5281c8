/*
 * Turns binary replies of a storage service into a queue of FileSystem::Change records, plus a
 * probe answer and a list of lost files. The snapshot and hierarchy readers walk a listing of
 * entry, descend, ascend and done commands, building each entry's path from a shared parent
 * ChangePath so one folder's entries share its path. The history reader decodes one command after
 * another into records. Each reader reuses one Change, sets the fields a command needs and pushes
 * a copy, so fields a command leaves alone keep earlier values. Names and paths are checked for
 * safe components, length and depth before records are made, and snapshot and history replies end
 * by stripping the leading slash from every queued path.
 */
#include "common/StorageChangeReaders.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/VadezuZozode.h"

#include <cstring>

namespace storage_changes {

using Change = FileSystem::Change;

// Cuts a path to its parent: "/a/b" gives "/a", "/a" gives "/" (a slash at index 0 is kept), "a/b"
// gives "a". Returns false and leaves the text alone for "/" and for a path with no slash.
bool ParentPath(std::string& path) {
    const size_t slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return false;
    path.erase(slash == 0 ? 1 : slash);
    return true;
}

// Removes at most one slash, so "//a" becomes "/a"; an empty path is left as it is.
void StripLeadingSlash(std::string& path) {
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
}

// Longest-prefix match of the path against each row's path, by plain text comparison, so a row
// "/a" also matches "/ab". With rows "/" and "/a/m", the path "/a/m/f" yields the "/a/m" tree.
// With equal lengths the first row in map order wins, since only a strictly longer prefix replaces
// it; with no match a default TreeId comes back.
TreeId FindTreeForPath(const std::map<TreeId, TreeRow>& rows, const std::string& path) {
    TreeId best;
    size_t best_length = 0;
    bool found = false;
    for (const auto& row : rows) {
        const std::string& prefix = row.second.path;
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        if (!found || prefix.size() > best_length) {
            best = row.first;
            best_length = prefix.size();
            found = true;
        }
    }
    return best;
}

// Pops and re-pushes exactly as many changes as the queue held, so each one is visited once and
// the order stays the same. Every change in the queue is handled, including ones queued before the
// current reply.
void NormalizeChangeNames(std::queue<Change>& changes) {
    for (size_t n = changes.size(); n > 0; --n) {
        Change change = std::move(changes.front());
        changes.pop();
        change.path.StripLeadingSlash();
        change.new_path.StripLeadingSlash();
        changes.push(std::move(change));
    }
}

namespace {

// A path component must be non-empty, must not be "." or "..", and must contain no NUL byte
// anywhere in its length.
bool IsSafeComponent(const char* data, size_t length) {
    if (length == 0) return false;
    if (length == 1 && data[0] == '.') return false;
    if (length == 2 && data[0] == '.' && data[1] == '.') return false;
    return std::memchr(data, '\0', length) == nullptr;
}

// A single entry name additionally may not contain a slash, so it cannot add more than one
// component to its folder's path.
bool IsSafeEntryName(const std::string& name) {
    return IsSafeComponent(name.data(), name.size()) && name.find('/') == std::string::npos;
}

// Two bytes, low byte first: the bytes 0x02, 0x01 give 0x0102.
bool ReadFlags(BinaryReader& reader, uint16_t* flags) {
    uint8_t bytes[2];
    if (!reader.ReadBytes(bytes, 2)) return false;
    *flags = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

// The three leading values most history commands carry; read and dropped.
// The smallest lost-files entry: its length, a hash, a number and an empty name.
const size_t kMinLostFileEntry = 1 + Hash::kSize + 1 + 1;

// Only whether all three values decode matters; they are not stored.
bool ReadTriple(BinaryReader& reader) {
    uint64_t a = 0, b = 0;
    uint32_t c = 0;
    return DecodeParams(reader, 0, &a, &b, &c);
}

const char kSnapshotPrefix[] = "Invalid ReadPath received ";
const char kHistoryPrefix[] = "Invalid HISTORY received ";
const char kHierarchyPrefix[] = "Invalid MKHIER received ";

// Logs the prefix and detail and returns the given result, FileSystem::Fatal unless the caller
// chooses another such as FileSystem::Failed.
FileSystem::Result Fail(const char* prefix, const char* suffix, FileSystem::Result result = FileSystem::Fatal) {
    LOG_ERROR << prefix << suffix;
    return result;
}

}  // namespace

// Counts runs of non-slash characters, so repeated and trailing slashes add nothing: "/a//b/" has
// depth 2, while "/" and "" have depth 0 and "a" has depth 1.
size_t RemotePathDepth(const std::string& path) {
    size_t depth = 0;
    bool in_component = false;
    for (char c : path) {
        if (c == '/') {
            in_component = false;
        } else if (!in_component) {
            in_component = true;
            ++depth;
        }
    }
    return depth;
}

// Both limits are inclusive: a path of exactly kMaxRemotePathBytes bytes and kMaxRemotePathDepth
// components passes.
bool IsBoundedRemotePath(const std::string& path) {
    return path.size() <= kMaxRemotePathBytes && RemotePathDepth(path) <= kMaxRemotePathDepth;
}

// Accepts "/" alone, or one optional leading slash followed by components joined by single
// slashes. Each component must pass IsSafeComponent, so "a//b", a trailing slash as in "a/" (the
// empty last component fails), "//" and "/x/../y" are all rejected.
bool IsSafeRemotePath(const std::string& path) {
    if (path == "/") return true;
    size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
    // The empty string ends here with start 0 not below size 0.
    if (start >= path.size()) return false;
    for (;;) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (!IsSafeComponent(path.data() + start, end - start)) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// ---- snapshot ----

namespace {

// Reads a full listing. Command 1 is an entry, 2 descends into the folder entry just read, 3
// ascends, and 0 ends it. rows_ maps each known tree to its path, a record counter and a revision;
// an entry's tree is the row whose path is the longest prefix of the entry's path.
class SnapshotReader {
public:
    SnapshotReader(BinaryReader& reader, std::queue<Change>* changes, const TreeInfoQuery& tree_info)
        : reader_(reader), changes_(changes), tree_info_(tree_info) {}

    // Header order is the revision, then total and used sizes, then a binary print that is read
    // and ignored. on_tree may be empty.
    FileSystem::Result Read(const std::function<void(const TreeId&, uint64_t)>& on_tree) {
        Revision storage;
        if (!ReadRevision(reader_, &storage)) return FileSystem::Fatal;
        // The root tree and its revision are kept for the "/" row and for the closing space
        // records.
        root_tree_ = storage.first_tree;
        root_revision_ = storage.first_number;
        uint64_t total = 0, used = 0;
        if (!DecodeParams(reader_, 0, &total, &used))
            return Fail(kSnapshotPrefix, " (missing totalSize and userSize).");
        std::vector<uint8_t> print;
        // A missing print returns FileSystem::Failed rather than FileSystem::Fatal.
        if (!ReadBlob(reader_, &print)) return Fail(kSnapshotPrefix, " (missing binary print).", FileSystem::Failed);

        record_.tree = root_tree_;
        for (;;) {
            uint8_t command = 0;
            if (!reader_.ReadByte(&command)) return Fail(kSnapshotPrefix, " (missing command).");
            FileSystem::Result step = FileSystem::Succeeded;
            switch (command) {
            case 0:
                // The end must come at the top level, with every descend matched by an ascend.
                if (current_) return Fail(kSnapshotPrefix, " (inconsistent VFSB_DONE).");
                Finish(total, used, on_tree);
                return FileSystem::Succeeded;
            case 1: step = Entry(); break;
            case 2:
                // A descend is valid only right after a folder, shared folder or mount entry,
                // since pending_ is cleared after a file and after each descend or ascend.
                if (pending_.empty()) {
                    LOG_ERROR << "Invalid EDiff received (inconsistent VFSB_DESCEND).";
                    return FileSystem::Fatal;
                }
                // The folder's path is shared by the records of all its entries from here on.
                current_ = std::make_shared<const ChangePath>(std::move(pending_));
                current_depth_ = pending_depth_;
                pending_.clear();
                break;
            case 3:
                if (!current_) {
                    LOG_ERROR << "Invalid snapshot received (inconsistent VFSB_ASCEND).";
                    return FileSystem::Fatal;
                }
                // Folder() gives the enclosing path, null at the top, and the depth goes down with
                // it; at the top the depth is reset to 0.
                current_ = current_->Folder();
                current_depth_ = current_ ? current_depth_ - 1 : 0;
                pending_.clear();
                break;
            default:
                LOG_ERROR << "Invalid snapshot received (invalid command).";
                return FileSystem::Fatal;
            }
            if (step != FileSystem::Succeeded) return step;
        }
    }

private:
    // The counter is raised before use, so a tree's first record gets sequence 1. operator[] adds
    // a default row for a tree not seen before. The pushed record is a copy of record_ as it
    // stands.
    void Push(const TreeId& counted_tree) {
        record_.sequence = ++rows_[counted_tree].counter;
        changes_->push(record_);
    }

    // The low two flag bits choose the kind: 1 file, 2 folder, 3 shared folder, 0 mount point.
    // Every kind is preceded by a name and a revision number.
    FileSystem::Result Entry() {
        uint16_t flags = 0;
        if (reader_.Remaining() < 2 || !ReadFlags(reader_, &flags)) return Fail(kSnapshotPrefix, " (missing flags).");
        std::string name;
        if (!ReadShortName(reader_, &name)) return Fail(kSnapshotPrefix, " (missing name).");
        // Only a "/" met at the top level escapes the name check; anywhere else "/" fails as an
        // entry name.
        const bool is_root = !current_ && name == "/";
        if (!is_root && !IsSafeEntryName(name)) return Fail(kSnapshotPrefix, " (invalid name).");
        const size_t depth = is_root ? 0 : current_depth_ + 1;
        // The sum is the length of the joined path: folder "/a" (2 bytes) and name "bc" give 2 + 1
        // + 2 = 5, the length of "/a/bc".
        if ((current_ ? current_->size() : 0) + 1 + name.size() > kMaxRemotePathBytes)
            return Fail(kSnapshotPrefix, " (path too long).");
        if (depth > kMaxRemotePathDepth) return Fail(kSnapshotPrefix, " (path too deep).");
        record_.path = ChangePath::InFolder(current_, name);
        pending_depth_ = depth;
        uint64_t number = 0;
        if (!reader_.ReadVarint64(&number)) return Fail(kSnapshotPrefix, " (missing revision).");
        // The whole text only for the tree lookup; the record keeps the shared form.
        const std::string path = record_.path.str();
        uint64_t listing = 0;
        switch (flags & 3) {
        case 2:  // folder
            record_.kind = FileSystem::FolderCreated;
            // The root folder adds the root tree's row before the lookup, so "/" and every entry
            // under it find that tree unless a longer mount path matches.
            if (path == "/") rows_[root_tree_] = TreeRow{"/", 0, root_revision_};
            record_.tree = FindTreeForPath(rows_, path);
            if (!reader_.ReadVarint64(&listing)) return Fail(kSnapshotPrefix, "(missing listing revision).");
            // Kept so that a following descend makes this folder the current one.
            pending_ = record_.path;
            Push(record_.tree);
            return FileSystem::Succeeded;
        case 1: {  // file
            record_.kind = FileSystem::FileCreated;
            uint64_t mtime = 0, size = 0;
            Hash hash;
            if (!DecodeParams(reader_, 0, &mtime, &size, &hash)) return Fail(kSnapshotPrefix, ".");
            record_.mtime = mtime;
            record_.size = size;
            record_.hash = hash;
            record_.tree = FindTreeForPath(rows_, path);
            Push(record_.tree);
            pending_.clear();
            size_sum_ += size;
            return FileSystem::Succeeded;
        }
        // Pushes two records under the containing tree, each with its own sequence: a
        // FolderCreated, then a kSharedFolder carrying the shared tree in second_tree. If the
        // listing revision is missing, the first record is already queued.
        case 3:  // shared folder
            pending_ = record_.path;
            record_.kind = FileSystem::FolderCreated;
            record_.tree = FindTreeForPath(rows_, path);
            Push(record_.tree);
            record_.kind = kSharedFolder;
            if (!reader_.ReadVarint64(&listing)) return Fail(kSnapshotPrefix, "(missing listing revision).");
            if (!reader_.ReadTreeId(&record_.second_tree)) return Fail(kSnapshotPrefix, "(missing shared tree id).");
            Push(record_.tree);
            // Cleared so that later records do not carry this tree.
            record_.second_tree = TreeId();
            return FileSystem::Succeeded;
        // Pushes a FolderCreated and then a kMountPoint under the containing tree. The mount's
        // record holds the mounted tree in second_tree, its access flag in tree_flag and the
        // entry's revision number in extra_sequence.
        default: {  // mount point
            record_.kind = FileSystem::FolderCreated;
            record_.tree = FindTreeForPath(rows_, path);
            Push(record_.tree);
            record_.kind = kMountPoint;
            uint64_t recursive = 0;
            if (!reader_.ReadTreeId(&record_.second_tree)) return Fail(kSnapshotPrefix, " (missing TreeId).");
            if (!reader_.ReadVarint64(&recursive))
                return Fail(kSnapshotPrefix, " (missing recursive revision in VFS_IMPOINT).");
            if (!reader_.ReadVarint64(&listing))
                return Fail(kSnapshotPrefix, " (missing listing revision in VFS_IMPOINT).");
            // A missing or failing query only logs a warning; tree_flag then keeps whatever value
            // it had.
            if (!tree_info_ || tree_info_(record_.second_tree, &record_.tree_flag) != FileSystem::Succeeded)
                LOG_WARNING << "Failed get acces mode" << ".";
            // A new row for the mounted tree with the mount path and recursive revision; later
            // entries below that path match it as the longer prefix, and its counter starts at 0.
            // An existing row for the same tree is replaced.
            rows_[record_.second_tree] = TreeRow{path, 0, recursive};
            pending_ = record_.path;
            record_.extra_sequence = number;
            Push(record_.tree);
            record_.second_tree = TreeId();
            return FileSystem::Succeeded;
        }
        }
    }

    // The summed file sizes are compared with the reported used size and only logged on mismatch.
    // Then come the total and free space records for the root tree, one kTreeRevision record per
    // row in TreeId order, and finally the path normalisation of the whole queue.
    void Finish(uint64_t total, uint64_t used, const std::function<void(const TreeId&, uint64_t)>& on_tree) {
        if (size_sum_ != used)
            LOG_ERROR << "Invalid READPATH received (inconsistent size=" << used << " versus actual size=" << size_sum_
                      << ").";
        record_.path.clear();
        record_.new_path.clear();
        record_.kind = kTotalSpace;
        record_.size = total;
        record_.tree = root_tree_;
        Push(root_tree_);
        record_.kind = kFreeSpace;
        // More used than there is room for reads as no free space, not as a wrapped-around number.
        record_.size = used <= total ? total - used : 0;
        Push(root_tree_);
        record_.new_path.clear();
        for (const auto& row : rows_) {
            record_.kind = kTreeRevision;
            record_.path = row.second.path;
            record_.sequence = record_.revision = row.second.revision;
            record_.tree = row.first;
            if (on_tree) on_tree(row.first, row.second.revision);
            // Pushed directly rather than through Push, so the counters do not change and sequence
            // holds the row's revision.
            changes_->push(record_);
        }
        NormalizeChangeNames(*changes_);
    }

    BinaryReader& reader_;
    std::queue<Change>* changes_;
    const TreeInfoQuery& tree_info_;
    TreeId root_tree_;
    uint64_t root_revision_ = 0;
    // Every tree met so far: its path, its record counter for sequences, and its revision.
    std::map<TreeId, TreeRow> rows_;
    Change record_;
    // The folder whose entries come now, null at the top; the last folder entry, empty after a file.
    std::shared_ptr<const ChangePath> current_;
    ChangePath pending_;
    // Components of the two paths ("/" has none), kept as they change rather than counted.
    size_t current_depth_ = 0;
    size_t pending_depth_ = 0;
    // Sum of file entry sizes, checked against the used size at the end.
    uint64_t size_sum_ = 0;
};

}  // namespace

// A fresh reader per reply, so no state carries over between replies.
FileSystem::Result ReadSnapshotReply(BinaryReader& reader, std::queue<Change>* changes, const TreeInfoQuery& tree_info,
                                     const std::function<void(const TreeId&, uint64_t)>& on_tree) {
    return SnapshotReader(reader, changes, tree_info).Read(on_tree);
}

// ---- history ----

namespace {

// Decodes the changes of context_.tree since context_.from_revision. Every record carries the
// tree, the new revision and from_history. The sequence starts at the reply's first sequence and
// is raised before each command's record, so the first record gets first_sequence + 1.
class HistoryReader {
public:
    HistoryReader(BinaryReader& reader, const HistoryContext& context, std::queue<Change>* changes)
        : reader_(reader), context_(context), changes_(changes) {}

    // The new revision comes first, then three values from param index 1. An equal revision means
    // nothing changed: success with the queue untouched and not normalised. An older one is Fatal
    // and sets *broken when given.
    FileSystem::Result Read(bool* broken) {
        uint64_t new_revision = 0;
        if (!reader_.ReadVarint64(&new_revision)) {
            LOG_ERROR << "Failed decode param index: " << "0" << ".";
            return FileSystem::Fatal;
        }
        uint64_t first_sequence = 0, count = 0, further = 0;
        if (!DecodeParams(reader_, 1, &first_sequence, &count, &further)) return FileSystem::Fatal;
        if (context_.from_revision == new_revision) return FileSystem::Succeeded;
        if (context_.from_revision > new_revision) {
            LOG_ERROR << "New revision < request revision.";
            if (broken) *broken = true;
            return FileSystem::Fatal;
        }
        LOG_INFO << "Request info, tid: " << context_.tree.ToString() << ", newRevision: " << new_revision
                 << ", fromRevision: " << context_.from_revision << ", count: " << count;

        record_.tree = context_.tree;
        record_.sequence = first_sequence;
        record_.revision = new_revision;
        record_.from_history = true;
        // Commands run until the reader is empty; each must consume its own bytes fully.
        // context_.advance, if set, is called after every successful command.
        while (reader_.Remaining() > 0) {
            uint8_t command = 0;
            reader_.ReadByte(&command);
            const FileSystem::Result result = Command(command);
            if (result != FileSystem::Succeeded) return result;
            if (context_.advance) context_.advance(context_.tree);
        }
        NormalizeChangeNames(*changes_);
        return FileSystem::Succeeded;
    }

private:
    // Clearing both paths lets each command start without a path; other fields stay as they were.
    void Push() {
        changes_->push(record_);
        record_.path.clear();
        record_.new_path.clear();
    }

    // A path name of a command; a missing or unsafe one ends the command with `result`.
    FileSystem::Result Name(ChangePath* out, const char* missing, FileSystem::Result result = FileSystem::Fatal) {
        std::string text;
        const bool read = ReadName(reader_, &text);
        *out = text;
        if (!read) return Fail(kHistoryPrefix, missing, result);
        if (!IsSafeRemotePath(text)) return Fail(kHistoryPrefix, " (invalid name).", result);
        if (!IsBoundedRemotePath(text)) return Fail(kHistoryPrefix, " (path too long).", result);
        return FileSystem::Succeeded;
    }

    // Commands of a triple and one path name: file deleted, folder deleted, clear folder, path changes.
    FileSystem::Result PathCommand(int kind, const char* triple_missing, const char* name_missing) {
        ++record_.sequence;
        record_.kind = kind;
        if (!ReadTriple(reader_)) return Fail(kHistoryPrefix, triple_missing);
        if (FileSystem::Result r = Name(&record_.path, name_missing)) return r;
        Push();
        return FileSystem::Succeeded;
    }

    // File commands give size before mtime, the reverse of the snapshot's file entry, followed by
    // a dropped value and the hash.
    FileSystem::Result FileCommand(int kind) {
        ++record_.sequence;
        record_.kind = kind;
        if (!ReadTriple(reader_)) return Fail(kHistoryPrefix, ".");
        if (FileSystem::Result r = Name(&record_.path, " (missing filename).")) return r;
        uint64_t size = 0, mtime = 0, dropped = 0;
        Hash hash;
        if (!DecodeParams(reader_, 0, &size, &mtime, &dropped, &hash)) return Fail(kHistoryPrefix, ".");
        record_.size = size;
        record_.mtime = mtime;
        record_.hash = hash;
        Push();
        return FileSystem::Succeeded;
    }

    // Fills record_.tree_flag from the query. When the query is empty or fails, the flag keeps its
    // earlier value and a warning is logged only if asked for.
    void RefreshTreeFlag(const TreeId& tree, bool warn) {
        if (context_.tree_info && context_.tree_info(tree, &record_.tree_flag) == FileSystem::Succeeded) return;
        if (warn) LOG_WARNING << "Failed get acces mode" << ".";
    }

    FileSystem::Result Command(uint8_t command) {
        switch (command) {
        // Each case reads the command's full payload; an unknown command byte ends the reply as
        // Fatal.
        case 3: return PathCommand(FileSystem::FileDeleted, ".", ".");
        case 4:
            ++record_.sequence;
            record_.kind = kRenamed;
            if (!ReadTriple(reader_)) return Fail(kHistoryPrefix, ".");
            if (FileSystem::Result r = Name(&record_.path, " (missing oldname).")) return r;
            if (FileSystem::Result r = Name(&record_.new_path, " (missing newname).")) return r;
            Push();
            return FileSystem::Succeeded;
        // The mode attributes are read but not stored.
        case 5: {
            ++record_.sequence;
            record_.kind = FileSystem::FolderCreated;
            if (!ReadTriple(reader_)) return Fail(kHistoryPrefix, ".");
            if (FileSystem::Result r = Name(&record_.path, " (missing pathname).")) return r;
            uint64_t mode = 0;
            if (!reader_.ReadVarint64(&mode)) return Fail(kHistoryPrefix, " (missing mode attributes).");
            Push();
            return FileSystem::Succeeded;
        }
        case 6: return PathCommand(FileSystem::FolderDeleted, ".", " (missing pathname).");
        case 7: return FileCommand(FileSystem::FileCreated);
        case 8: return FileCommand(FileSystem::FileModified);
        // Produces the same FolderDeleted record as command 6; only the failure messages differ.
        case 9: return PathCommand(FileSystem::FolderDeleted, " (missing timestamp).", ".");
        case 10: {
            ++record_.sequence;
            uint64_t a = 0;
            uint32_t b = 0;
            if (!DecodeParams(reader_, 0, &a, &b)) return Fail(kHistoryPrefix, ".");
            uint8_t quota = 0;
            if (!reader_.ReadByte(&quota)) return Fail(kHistoryPrefix, " (missing quota command).");
            uint64_t size = 0;
            if (!reader_.ReadVarint64(&size)) return Fail(kHistoryPrefix, " (missing quota size).");
            // All three values are read before the check, so an invalid quota still fails the
            // whole reply. Quota 1 maps to kTotalSpace, 2 to kQuota2, 3 to kQuota3.
            if (quota < 1 || quota > 3) return Fail(kHistoryPrefix, " (invalid quota command).");
            record_.kind = quota == 1 ? kTotalSpace : quota == 2 ? kQuota2 : kQuota3;
            record_.size = size;
            Push();
            return FileSystem::Succeeded;
        }
        case 11: return Hierarchy();
        case 13: {
            ++record_.sequence;
            record_.path.clear();
            record_.new_path.clear();
            record_.hash = Hash();
            uint64_t a = 0, d = 0, e = 0;
            uint32_t b = 0;
            uint8_t mode = 0;
            if (!DecodeParams(reader_, 0, &a, &b, &mode, &d, &e)) return Fail(kHistoryPrefix, ".");
            uint8_t mask = 0;
            if (!reader_.ReadByte(&mask)) return Fail(kHistoryPrefix, "(missing mask).");
            // Modes 0 and above 5 are consumed without a record, but the sequence was already
            // raised, so the next record's number skips one.
            if (mode == 0 || mode > 5) return FileSystem::Succeeded;
            // Mode 4 or 5 maps to kAccess45 and refreshes the history tree's flag without a
            // warning.
            record_.kind = mode == 1 ? kAccess1 : mode == 2 ? kTreeChanged : mode == 3 ? kAccess3 : kAccess45;
            if (mode >= 4) RefreshTreeFlag(record_.tree, false);
            Push();
            return FileSystem::Succeeded;
        }
        case 14:
        case 15: {
            ++record_.sequence;
            record_.kind = command == 14 ? kMountPoint : kSharedFolder;
            if (!ReadTriple(reader_)) return Fail(kHistoryPrefix, ".");
            // Here an unreadable or unsafe name returns FileSystem::Failed rather than
            // FileSystem::Fatal.
            if (FileSystem::Result r = Name(&record_.path, " (missing dir).", FileSystem::Failed)) return r;
            if (!reader_.ReadTreeId(&record_.second_tree))
                return Fail(kHistoryPrefix, " (invalid tree id).", FileSystem::Failed);
            // Only a mount resets the mounted tree's number to 0 through set_number and refreshes
            // its access flag, with a warning on failure.
            if (command == 14) {
                if (context_.set_number) context_.set_number(record_.second_tree, 0);
                record_.extra_sequence = record_.sequence;
                RefreshTreeFlag(record_.second_tree, true);
            }
            Push();
            record_.second_tree = TreeId();
            return FileSystem::Succeeded;
        }
        case 16: {
            ++record_.sequence;
            record_.kind = kTreeChangeRead;
            uint64_t a = 0;
            uint32_t b = 0;
            // The record reaches the queue as kTreeChanged, with the tree id read as the third
            // param in second_tree.
            if (!DecodeParams(reader_, 0, &a, &b, &record_.second_tree)) return Fail(kHistoryPrefix, ".");
            record_.kind = kTreeChanged;
            Push();
            record_.second_tree = TreeId();
            return FileSystem::Succeeded;
        }
        case 17:
            LOG_ERROR << "Receive VFSS_CLEARDIR.";
            // Logged as an error yet still decoded and queued as kClearFolder.
            return PathCommand(kClearFolder, ".", " (missing pathname).");
        case 18: return PathCommand(kPathChange18, ".", ".");
        case 19: return PathCommand(kPathChange19, ".", ".");
        case 20: {
            LOG_ERROR << "Receive VFSS_LOCK.";
            // Bumps the "vfss_lock" counter by 1 before decoding; the four params are dropped and
            // only a kTreeChanged record is queued.
            VadezuZozode::Instance().Counter("vfss_lock", 1, std::string());
            ++record_.sequence;
            uint64_t a = 0, b = 0;
            uint32_t c = 0, d = 0;
            if (!DecodeParams(reader_, 0, &a, &b, &c, &d)) return Fail(kHistoryPrefix, ".");
            record_.kind = kTreeChanged;
            Push();
            return FileSystem::Succeeded;
        }
        default:
            LOG_ERROR << "Invalid command sequence received, command: " << static_cast<int>(command) << ", path: \""
                      << LoggableBytes(record_.path.str().data(), record_.path.size()) << "\".";
            return FileSystem::Fatal;
        }
    }

    // A whole created hierarchy. Its entries carry the sequence from before the command; one closing
    // record follows however the command ends.
    FileSystem::Result Hierarchy() {
        struct Closer {
            HistoryReader* self;
            // The destructor runs on every return of Hierarchy, success or failure, adding one
            // kTreeChanged record with a fresh sequence. On success the paths were cleared first,
            // so that record carries none.
            ~Closer() {
                ++self->record_.sequence;
                self->record_.kind = kTreeChanged;
                self->Push();
            }
        } closer{this};

        // This failure returns Fatal without a log line of its own.
        if (!ReadTriple(reader_)) return FileSystem::Fatal;
        record_.path.clear();
        record_.new_path.clear();
        std::string base;
        if (!ReadName(reader_, &base)) return Fail(kHierarchyPrefix, " (missing pathname).");
        if (!IsSafeRemotePath(base)) return Fail(kHierarchyPrefix, " (invalid name).");
        if (!IsBoundedRemotePath(base)) return Fail(kHierarchyPrefix, " (path too long).");
        record_.path = base;
        uint64_t dropped = 0;
        if (!reader_.ReadVarint64(&dropped)) return FileSystem::Fatal;

        // As in the snapshot, the records of a folder's entries share its path.
        std::shared_ptr<const ChangePath> current = std::make_shared<const ChangePath>(base);
        ChangePath pending;
        // Depth starts at the base's component count, so the limit applies to whole paths: under
        // base "/a/b" (depth 2) a direct entry has depth 3.
        size_t current_depth = RemotePathDepth(base);
        for (;;) {
            uint8_t sub = 0;
            if (!reader_.ReadByte(&sub)) return Fail(kHierarchyPrefix, " (missing command).");
            switch (sub) {
            case 0:
                // The end is valid only back at the base folder, after every descend has been
                // matched by an ascend.
                if (!current || *current != base) return Fail(kHierarchyPrefix, " (inconsistent HIER_DONE).");
                record_.path.clear();
                record_.new_path.clear();
                return FileSystem::Succeeded;
            case 1: {
                uint16_t flags = 0;
                if (!ReadFlags(reader_, &flags)) return Fail(kHierarchyPrefix, " (missing flags).");
                std::string name;
                if (!ReadShortName(reader_, &name)) return Fail(kHierarchyPrefix, " (missing name).");
                if (!IsSafeEntryName(name)) return Fail(kHierarchyPrefix, " (invalid name).");
                if ((current ? current->size() : 0) + 1 + name.size() > kMaxRemotePathBytes)
                    return Fail(kHierarchyPrefix, " (path too long).");
                if (current_depth + 1 > kMaxRemotePathDepth) return Fail(kHierarchyPrefix, " (path too deep).");
                const int type = flags & 3;
                // A hierarchy holds only files (type 1) and folders (type 2).
                if (type == 0) {
                    LOG_ERROR << "VFS_IMPOINT! Should not be here!";
                    return FileSystem::Fatal;
                }
                if (type == 3) {
                    LOG_ERROR << "VFS_ISHARED! Should not be here!";
                    return FileSystem::Fatal;
                }
                if (type == 1) {
                    uint64_t mtime = 0, size = 0;
                    Hash hash;
                    if (!DecodeParams(reader_, 0, &mtime, &size, &hash)) return Fail(kHierarchyPrefix, ".");
                    record_.mtime = mtime;
                    record_.size = size;
                    record_.hash = hash;
                }
                // Entries are pushed directly, not through Push: they keep the sequence from
                // before the command, do not clear the path and carry first_flag false, which is
                // restored afterwards.
                const bool first = record_.first_flag;
                record_.first_flag = false;
                record_.path = ChangePath::InFolder(current, name);
                record_.kind = type == 2 ? FileSystem::FolderCreated : FileSystem::FileCreated;
                changes_->push(record_);
                record_.first_flag = first;
                if (type == 2) {
                    pending = record_.path;
                } else {
                    pending.clear();
                }
                break;
            }
            case 2:
                if (pending.empty()) return Fail(kHierarchyPrefix, " (inconsistent HIER_DESCEND).");
                current = std::make_shared<const ChangePath>(std::move(pending));
                ++current_depth;  // the pending folder is an entry of the current one
                pending.clear();
                break;
            case 3:
                if (!current) return Fail(kHierarchyPrefix, " (inconsistent HIER_ASCEND).");
                current = current->Folder();
                // The depth is recounted from the text, since the ascend may leave the tree below
                // base.
                current_depth = current ? RemotePathDepth(current->str()) : 0;
                pending.clear();
                break;
            case 4:
                LOG_ERROR << "HIER_UPDATE! Should not be here!";
                return FileSystem::Fatal;
            case 5: {
                std::string name;
                if (!ReadShortName(reader_, &name)) return Fail(kHierarchyPrefix, " (inconsistent HIER_CHDIR)");
                // The name alone is not checked; only the resulting full path must pass the safety
                // and bound checks, and the depth is recounted from it.
                current = std::make_shared<const ChangePath>(ChangePath::Extended(current, name));
                const std::string text = current->str();
                if (!IsSafeRemotePath(text)) return Fail(kHierarchyPrefix, " (invalid name).");
                if (!IsBoundedRemotePath(text)) return Fail(kHierarchyPrefix, " (path too long).");
                current_depth = RemotePathDepth(text);
                pending.clear();
                break;
            }
            default:
                LOG_ERROR << "Invalid Hierarchy received (invalid command).";
                return FileSystem::Fatal;
            }
        }
    }

    BinaryReader& reader_;
    const HistoryContext& context_;
    std::queue<Change>* changes_;
    Change record_;
};

}  // namespace

// A fresh reader per reply; broken may be null.
FileSystem::Result ReadHistoryReply(BinaryReader& reader, const HistoryContext& context, std::queue<Change>* changes,
                                    bool* broken) {
    return HistoryReader(reader, context, changes).Read(broken);
}

// ---- probe and lost files ----

FileSystem::Result ReadProbeReply(BinaryReader& reader, bool* out) {
    // Tells whether the listing holds any entry besides the root folder. *out is only ever set to
    // true, so the caller's starting value stands otherwise. A file entry or the end command
    // returns success without touching it; the first non-root, non-file entry sets it.
    Revision new_revision;
    if (!ReadRevision(reader, &new_revision)) {
        LOG_ERROR << "Failed reading new_rev.";
        return FileSystem::Fatal;
    }
    std::vector<uint8_t> print;
    if (!ReadBlob(reader, &print)) {
        LOG_ERROR << "Missing binary print.";
        return FileSystem::Failed;
    }
    for (;;) {
        uint8_t command = 0;
        if (!reader.ReadByte(&command)) {
            LOG_ERROR << "Failed reading command.";
            return FileSystem::Fatal;
        }
        if (command == 0) return FileSystem::Succeeded;
        // Descend and ascend carry no payload and are skipped.
        if (command == 2 || command == 3) continue;
        if (command >= 4) {
            LOG_ERROR << "Invalid readpath received (invalid command).";
            return FileSystem::Fatal;
        }
        uint16_t flags = 0;
        std::string entry;
        uint64_t revision = 0;
        if (!ReadFlags(reader, &flags)) {
            LOG_ERROR << "Failed reading VFSB_MAKE_INODE " << "flags.";
            return FileSystem::Fatal;
        }
        if (!ReadShortName(reader, &entry)) {
            LOG_ERROR << "Failed reading VFSB_MAKE_INODE " << "new_path.";
            return FileSystem::Fatal;
        }
        if (!reader.ReadVarint64(&revision)) {
            LOG_ERROR << "Failed reading VFSB_MAKE_INODE " << "rev.";
            return FileSystem::Fatal;
        }
        if ((flags & 3) == 1) return FileSystem::Succeeded;
        if (entry != "/") {
            *out = true;
            return FileSystem::Succeeded;
        }
        // Only the root folder's listing revision is read before moving on to the next command.
        uint64_t listing = 0;
        if (!reader.ReadVarint64(&listing)) {
            LOG_ERROR << "Failed reading listing_revision for root dir.";
            return FileSystem::Fatal;
        }
    }
}

// Appends to *out, keeping what it already holds. Each entry has a length prefix, then a hash and
// a number from param index 1, then a path.
FileSystem::Result ReadLostFilesReply(BinaryReader& reader, std::vector<LostFileInfo>* out) {
    uint32_t count = 0;
    if (!DecodeParams(reader, 0, &count)) {
        LOG_ERROR << "Failed to decode lost file info count.";
        return FileSystem::Fatal;
    }
    // Nothing is reserved or appended for a zero count.
    if (count == 0) return FileSystem::Succeeded;
    // The count is the service's word: room is made only for what the reply can actually hold.
    if (count > reader.Remaining() / kMinLostFileEntry) {
        LOG_ERROR << "Failed to decode lost file info count.";
        return FileSystem::Fatal;
    }
    out->reserve(out->size() + count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t before = reader.Remaining();
        uint32_t length = 0;
        if (!reader.ReadVarint32(&length)) {
            LOG_ERROR << "Failed decode param index: " << "0" << ".";
            LOG_ERROR << "Failed to decode lost file info struct.";
            return FileSystem::Fatal;
        }
        LostFileInfo info;
        if (!DecodeParams(reader, 1, &info.hash, &info.number)) {
            LOG_ERROR << "Failed to decode lost file info struct.";
            return FileSystem::Fatal;
        }
        if (!ReadName(reader, &info.path)) {
            LOG_ERROR << "Failed to decode lost file info struct: (missing path).";
            return FileSystem::Fatal;
        }
        // Bytes the entry declares beyond the fields read are skipped, so extra trailing fields
        // are ignored; an entry that used more than its length is not checked.
        const size_t used = before - reader.Remaining();
        if (used < length && !reader.Skip(length - used)) {
            LOG_ERROR << "Failed to decode lost file info struct.";
            return FileSystem::Fatal;
        }
        out->push_back(std::move(info));
    }
    return FileSystem::Succeeded;
}

}  // namespace storage_changes
