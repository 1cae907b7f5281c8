/*
 * Encodes storage commands into byte buffers and decodes their replies, and holds the text helpers
 * of the upload and publishing services. Writers append LEB128 varints, fixed-size tree ids and
 * hashes, and length-prefixed names; every Build*Command clears the buffer first, so one buffer
 * can be reused for each command. BinaryReader moves its cursor only on a successful read. The
 * free readers copy the reader first and restore it on failure, so a failed field leaves the reply
 * where that field began. MapCommandStatus and IsCommandStatus cover the same set of statuses.
 */
#include "common/StorageProtocol.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"

#include <QUrl>

#include <cstring>

namespace {

// Smallest wire size of one reply revision: the kind, one tree id, a one-byte number.
const size_t kMinRevisionBytes = 1 + TreeId::kSize + 1;

}  // namespace

// ---- writers ----

void AppendBytes(CommandBuffer& out, const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + length);
}

// Each byte carries seven bits, low group first, and 0x80 marks that another byte follows. For
// example, 300 becomes 0xAC 0x02: 300 & 0x7F is 0x2C, plus the flag, then 300 >> 7 is 2. Values
// below 0x80 take one byte, and a full 64-bit value takes ten.
void WriteVarint64(CommandBuffer& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void WriteVarint32(CommandBuffer& out, uint32_t value) { WriteVarint64(out, value); }

void WriteOpcode(CommandBuffer& out, uint8_t opcode) { WriteVarint64(out, opcode); }

void WriteTreeId(CommandBuffer& out, const TreeId& id) { AppendBytes(out, id.data(), TreeId::kSize); }

// The count includes the terminating zero, so "abc" is written as 04 'a' 'b' 'c' 00. ReadName then
// reads n = 4 and ends the text at that zero.
void WriteName(CommandBuffer& out, const char* data, size_t length) {
    WriteVarint32(out, static_cast<uint32_t>(length + 1));
    AppendBytes(out, data, length);
    out.push_back(0);
}

void WriteRevision(CommandBuffer& out, const Revision& revision) {
    // The kind is pushed as one raw byte, which for kinds below 0x80 is also its one-byte varint
    // form, the form ReadRevision reads. Kind 0 carries no pairs, kind 1 carries one (tree,
    // number) pair, and any other kind carries two.
    out.push_back(revision.kind);
    if (revision.kind == 0) return;
    WriteTreeId(out, revision.first_tree);
    WriteVarint64(out, revision.first_number);
    if (revision.kind == 1) return;
    WriteTreeId(out, revision.second_tree);
    WriteVarint64(out, revision.second_number);
}

void WriteRevisionAndName(CommandBuffer& out, const RevisionAndName& item) {
    WriteRevision(out, item.revision);
    WriteName(out, item.name.data, item.name.length);
}

// ---- commands ----

void BuildTotalSizeCommand(CommandBuffer& out) {
    out.clear();
    WriteOpcode(out, kOpTotalSize);
}

void BuildRevisionsCommand(CommandBuffer& out) {
    out.clear();
    WriteOpcode(out, kOpRevisions);
}

void BuildFileInfoCommand(CommandBuffer& out, const Revision& revision, StringT path, uint64_t size, int64_t mtime,
                          const Hash& hash, uint32_t flags) {
    out.clear();
    WriteOpcode(out, kOpFileInfo);
    WriteRevisionAndName(out, {revision, path});
    WriteVarint64(out, size);
    // A negative mtime converts modulo 2^64, so it goes out as a ten-byte varint.
    WriteVarint64(out, static_cast<uint64_t>(mtime));
    WriteVarint32(out, 0);
    AppendBytes(out, hash.GetData(), Hash::kSize);
    WriteVarint32(out, flags);
}

void BuildDeleteFileCommand(CommandBuffer& out, const Revision& revision, StringT path) {
    out.clear();
    WriteOpcode(out, kOpDeleteFile);
    WriteRevisionAndName(out, {revision, path});
}

void BuildRenameCommand(CommandBuffer& out, const Revision& source_revision, StringT source_path,
                        const Revision& target_revision, StringT target_path) {
    out.clear();
    WriteOpcode(out, kOpRename);
    WriteRevisionAndName(out, {source_revision, source_path});
    WriteRevisionAndName(out, {target_revision, target_path});
    WriteVarint32(out, 0);
}

void BuildCreateFolderCommand(CommandBuffer& out, const Revision& revision, StringT path) {
    out.clear();
    WriteOpcode(out, kOpCreateFolder);
    WriteRevisionAndName(out, {revision, path});
    WriteVarint32(out, 0);
}

void BuildDeleteFolderCommand(CommandBuffer& out, const Revision& revision, StringT path) {
    out.clear();
    WriteOpcode(out, kOpDeleteFolder);
    WriteRevisionAndName(out, {revision, path});
    WriteVarint32(out, 1);
}

void BuildTreeInfoCommand(CommandBuffer& out, const TreeId& tree) {
    out.clear();
    WriteOpcode(out, kOpTreeInfo);
    WriteTreeId(out, tree);
    out.push_back(0);
}

void BuildLostFilesCommand(CommandBuffer& out) {
    out.clear();
    WriteOpcode(out, kOpLostFiles);
}

// ---- reader ----

bool BinaryReader::ReadByte(uint8_t* out) { return ReadBytes(out, 1); }

// The bound is checked before anything is copied, so a short reply leaves both the output and the
// cursor untouched. A zero count copies nothing and succeeds even at the end of the data.
bool BinaryReader::ReadBytes(void* out, size_t count) {
    if (count > remaining_) return false;
    if (count) std::memcpy(out, cursor_, count);
    cursor_ += count;
    remaining_ -= count;
    return true;
}

bool BinaryReader::Skip(size_t count) {
    if (count > remaining_) return false;
    cursor_ += count;
    remaining_ -= count;
    return true;
}

// max_bytes is the number of seven-bit groups that covers the type: 2 for 8 bits, 5 for 32, 10 for
// 64. The loop also stops at the end of the data, so a number that runs out of bytes, or still has
// 0x80 set in its last allowed byte, fails. The cursor moves only once the terminating byte is
// found.
bool BinaryReader::ReadVarint(unsigned bits, uint64_t* out) {
    const size_t max_bytes = (bits + 6) / 7;
    uint64_t value = 0;
    for (size_t i = 0; i < max_bytes && i < remaining_; ++i) {
        const uint8_t b = cursor_[i];
        const unsigned shift = static_cast<unsigned>(7 * i);
        const uint64_t group = b & 0x7F;
        // Bits that would fall beyond the type make the number invalid rather than silently wrap.
        if (shift + 7 > bits && (group >> (bits - shift)) != 0) return false;
        // Under the range check above, for 8 bits the group at shift 7 may only be 0 or 1. So 0xFF
        // 0x01 gives 255, while 0x80 0x02 (which would be 512) fails.
        value |= group << shift;
        if (!(b & 0x80)) {
            cursor_ += i + 1;
            remaining_ -= i + 1;
            *out = value;
            return true;
        }
    }
    return false;
}

bool BinaryReader::ReadVarint8(uint8_t* out) {
    uint64_t v = 0;
    if (!ReadVarint(8, &v)) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

bool BinaryReader::ReadVarint32(uint32_t* out) {
    uint64_t v = 0;
    if (!ReadVarint(32, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool BinaryReader::ReadVarint64(uint64_t* out) { return ReadVarint(64, out); }

bool BinaryReader::ReadTreeId(TreeId* out) {
    if (!ReadBytes(out->data(), TreeId::kSize)) {
        LOG_ERROR << "Invalid tree id received.";
        return false;
    }
    return true;
}

bool BinaryReader::ReadHash(Hash* out) {
    out->Clear();
    if (!ReadBytes(out->GetData(), Hash::kSize)) {
        LOG_ERROR << "Invalid hash.";
        return false;
    }
    return true;
}

// n counts the bytes that follow, terminating zero included. strnlen ends the text at the first
// zero within those n bytes, or takes all n when there is none, yet all n bytes are skipped either
// way. If the varint reads but n is too large, the cursor has already moved, and restoring start
// undoes that.
bool ReadName(BinaryReader& reader, std::string* out) {
    BinaryReader start = reader;
    uint32_t n = 0;
    if (!reader.ReadVarint32(&n) || n > reader.Remaining()) {
        reader = start;
        return false;
    }
    const char* text = reinterpret_cast<const char*>(reader.Cursor());
    out->append(text, strnlen(text, n));
    reader.Skip(n);
    return true;
}

// Unlike ReadName, all n bytes are taken as text, zero bytes included.
bool ReadShortName(BinaryReader& reader, std::string* out) {
    BinaryReader start = reader;
    uint8_t n = 0;
    if (!reader.ReadByte(&n) || n > reader.Remaining()) {
        reader = start;
        return false;
    }
    out->append(reinterpret_cast<const char*>(reader.Cursor()), n);
    reader.Skip(n);
    return true;
}

// The 64-bit length is compared with Remaining before the vector is filled, so the copy never
// exceeds the reply.
bool ReadBlob(BinaryReader& reader, std::vector<uint8_t>* out) {
    BinaryReader start = reader;
    uint64_t n = 0;
    if (!reader.ReadVarint64(&n) || n > reader.Remaining()) {
        reader = start;
        return false;
    }
    out->assign(reader.Cursor(), reader.Cursor() + n);
    reader.Skip(static_cast<size_t>(n));
    return true;
}

// The result is built in a local and copied out only at the end, so any failure leaves *out
// unchanged. The cursor is put back before the kind, so the caller sees the reply as it was.
bool ReadRevision(BinaryReader& reader, Revision* out) {
    BinaryReader start = reader;
    uint8_t kind = 0;
    if (!reader.ReadVarint8(&kind)) {
        LOG_ERROR << "Invalid revision received (missing type).";
        return false;
    }
    if (kind != 1 && kind != 3) {
        LOG_WARNING << "Unsupported revision type";
        reader = start;
        return false;
    }
    Revision r;
    r.kind = kind;
    const int pairs = kind == 1 ? 1 : 2;
    for (int i = 0; i < pairs; ++i) {
        TreeId& tree = i == 0 ? r.first_tree : r.second_tree;
        uint64_t& number = i == 0 ? r.first_number : r.second_number;
        if (!reader.ReadTreeId(&tree)) {
            LOG_ERROR << "Invalid revision received (missing tree id).";
            reader = start;
            return false;
        }
        if (!reader.ReadVarint64(&number)) {
            LOG_ERROR << "Invalid revision received (missing number).";
            reader = start;
            return false;
        }
    }
    *out = r;
    return true;
}

// A failing revision puts the cursor back before the count. *out is swapped only after every
// revision has been read, so on failure it keeps its old contents.
bool ReadRevisionSet(BinaryReader& reader, std::vector<Revision>* out) {
    BinaryReader start = reader;
    uint32_t count = 0;
    // Each revision takes at least kMinRevisionBytes, so a count the rest of the reply cannot hold is
    // refused before anything is allocated for it.
    if (!reader.ReadVarint32(&count) || count > reader.Remaining() / kMinRevisionBytes) {
        LOG_ERROR << "Invalid number of revisions in set.";
        reader = start;
        return false;
    }
    std::vector<Revision> revisions(count);
    for (auto& revision : revisions) {
        if (!ReadRevision(reader, &revision)) {
            LOG_ERROR << "Invalid revision received (missing type).";
            reader = start;
            return false;
        }
    }
    out->swap(revisions);
    return true;
}

namespace protocol_detail {
void LogParamFailure(int index) { LOG_ERROR << "Failed decode param index: " << index << "."; }
}  // namespace protocol_detail

// This list must stay equal to the explicit cases of MapCommandStatus; any other byte reaches that
// function's default branch.
bool IsCommandStatus(uint8_t status) {
    switch (status) {
    case 0: case 1: case 2: case 4: case 5: case 6: case 8: case 9: case 10: case 11: case 12:
    case 200: case 250: case 252: case 254:
        return true;
    default:
        return false;
    }
}

// *broken is only ever set to true, never cleared, so the caller initialises it. Status 11 and
// unknown statuses return Fatal without marking the exchange broken.
FileSystem::Result MapCommandStatus(uint8_t status, bool auto_rename_wish, bool* broken) {
    switch (status) {
    case 0:
        LOG_INFO << "Succeeded.";
        return FileSystem::Succeeded;
    case 12:
        if (auto_rename_wish) return FileSystem::Succeeded;
        // Without the wish the server broke the exchange, as with the statuses below.
        [[fallthrough]];
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 9:
        LOG_WARNING << "Command send failed with result " << static_cast<int>(status) << ".";
        *broken = true;
        return FileSystem::Fatal;
    case 8:
        LOG_WARNING << "Name too long.";
        return FileSystem::NameTooLong;
    case 10:
        LOG_WARNING << "Bad name.";
        return FileSystem::BadName;
    case 11:
        LOG_ERROR << "Access denied.";
        return FileSystem::Fatal;
    case 200:
        LOG_WARNING << "Failed (VE_NOMEM).";
        return FileSystem::Failed;
    case 250:
    case 252:
        LOG_WARNING << "Outdated.";
        return FileSystem::Outdated;
    case 254:
        LOG_INFO << "Server side conflict.";
        return FileSystem::Conflict;
    default:
        LOG_ERROR << "Command send failed with result " << static_cast<int>(status) << ".";
        return FileSystem::Fatal;
    }
}

// ---- upload service ----

UploadInfo ParseUploadInfo(const std::string& body) {
    UploadInfo info;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find("\r\n", pos);
        const size_t next = end == std::string::npos ? body.size() : end + 2;
        if (end == std::string::npos) end = body.size();
        const std::string line = body.substr(pos, end - pos);
        if (line.size() > 4 && line.compare(0, 4, "url:") == 0) {
            info.has_url = true;
            info.url = line.substr(4);
        } else if (line.size() > 10 && line.compare(0, 10, "part_size:") == 0) {
            info.has_part_size = true;
            info.part_size = line.substr(10);
        }
        pos = next;
    }
    return info;
}

// Twenty digits is the most a 64-bit value can have. Leading zeros pass; signs and spaces fail. At
// the last digit of "18446744073709551615", value equals (UINT64_MAX - 5) / 10 and is accepted.
// "18446744073709551616" fails there, because (UINT64_MAX - 6) / 10 is one less than value.
bool ParseDecimalUint64(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

bool AcceptResumeOffer(const UploadInfo& info, uint64_t file_size, const std::string& upload_base_url,
                       uint64_t* offset) {
    if (!info.has_url || !info.has_part_size) return false;
    uint64_t part = 0;
    if (!ParseDecimalUint64(info.part_size, &part) || part > file_size) return false;
    const QUrl resume(QString::fromUtf8(info.url.c_str()), QUrl::StrictMode);
    const QUrl base(QString::fromUtf8(upload_base_url.c_str()), QUrl::StrictMode);
    if (!resume.isValid() || !base.isValid()) return false;
    const QString scheme = resume.scheme().toLower();
    if (scheme != "http" && scheme != "https") return false;
    if (scheme != base.scheme().toLower()) return false;
    if (resume.host().isEmpty() || resume.host().compare(base.host(), Qt::CaseInsensitive) != 0) return false;
    // Another port is another origin (another server): the access token goes with the offer.
    const int default_port = scheme == "https" ? 443 : 80;
    if (resume.port(default_port) != base.port(default_port)) return false;
    // Credentials in the url would reach the transfer layer as a login of their own.
    if (!resume.userInfo().isEmpty()) return false;
    *offset = part;
    return true;
}

// ---- publishing ----

void UrlEncodePath(const char* data, size_t length, std::string* out) {
    // Bytes are read as unsigned so that those from 0x80 up index the table correctly. A space
    // becomes "%20" and the byte 0xC3 becomes "%C3".
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '/' || c == '_' || c == '~') {
            out->push_back(static_cast<char>(c));
        } else {
            out->push_back('%');
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0x0F]);
        }
    }
}

// Examples: "docs/" gives "folder=/docs&shortlink=1", "a/b/c.txt" gives
// "file=c.txt&folder=/a/b&shortlink=1", "c.txt" gives "file=c.txt&shortlink=1", and "/x" gives
// "file=x&folder=/&shortlink=1".
std::string BuildPublishBody(const std::string& path) {
    std::string body;
    if (!path.empty() && path.back() == '/') {
        body = "folder=/";
        UrlEncodePath(path.data(), path.size() - 1, &body);
    } else {
        // The last "/" before the last character splits folder and file name.
        const size_t slash = path.size() < 2 ? std::string::npos : path.rfind('/', path.size() - 2);
        body = "file=";
        if (slash == std::string::npos) {
            UrlEncodePath(path.data(), path.size(), &body);
        } else {
            UrlEncodePath(path.data() + slash + 1, path.size() - slash - 1, &body);
            body += "&folder=/";
            UrlEncodePath(path.data(), slash, &body);
        }
    }
    body += "&shortlink=1";
    return body;
}

// Both ReadName calls append to the caller's strings. When the short form fails, the full form has
// already been appended.
bool ParsePublishAnswer(const std::vector<uint8_t>& body, std::string* full_id, std::string* short_id) {
    BinaryReader reader(body.data(), body.size());
    // The server's bytes, bounded and escaped: they must not flood the log or forge lines in it.
    const std::string text = LoggableBytes(reinterpret_cast<const char*>(body.data()), body.size());
    if (!ReadName(reader, full_id)) {
        LOG_ERROR << "Failed to parse public link full format: \"" << text << "\"";
        return false;
    }
    if (!ReadName(reader, short_id)) {
        LOG_ERROR << "Failed to parse public link short format: \"" << text << "\"";
        return false;
    }
    return true;
}
