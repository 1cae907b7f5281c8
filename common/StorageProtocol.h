#pragma once

// The binary form of storage commands and their replies. A command is an opcode followed by
// parameters; a reply is a status byte followed by results. Numbers are unsigned LEB128 (seven bits
// a byte, low group first). Replies come from the network, so every reader is bounded: it never
// reads past the end, refuses varints longer than their type allows, and never sizes an allocation
// by a count it has not checked against the bytes that remain.

#include "common/FileSystem.h"
#include "common/Hash.h"
#include "common/Revision.h"
#include "common/InputStream.h"
#include "common/TreeId.h"

#include <cstdint>
#include <string>
#include <vector>

using CommandBuffer = std::vector<uint8_t>;

// Opcodes this client sends.
enum StorageOpcode : uint8_t {
    kOpTotalSize = 23,
    kOpRevisions = 101,
    kOpHistory = 102,
    kOpFileInfo = 103,
    kOpDeleteFile = 104,
    kOpRename = 105,
    kOpCreateFolder = 106,
    kOpDeleteFolder = 107,
    kOpReadPath = 117,
    kOpTreeInfo = 122,
    kOpLostFiles = 159,
};

// Flags of the file-information command.
enum FileInfoFlags : uint32_t {
    kFileInfoModify = 0,
    kFileInfoCreate = 1,
    kFileInfoCreateAutoRename = 5,
};

// ---- writers: each appends to the command buffer ----
void WriteOpcode(CommandBuffer& out, uint8_t opcode);
void WriteVarint32(CommandBuffer& out, uint32_t value);
void WriteVarint64(CommandBuffer& out, uint64_t value);
void WriteTreeId(CommandBuffer& out, const TreeId& id);
// varint32 (byte length + 1), the bytes, one 0 byte.
void WriteName(CommandBuffer& out, const char* data, size_t length);
void WriteRevision(CommandBuffer& out, const Revision& revision);
struct RevisionAndName {
    Revision revision;
    StringT name;
};
void WriteRevisionAndName(CommandBuffer& out, const RevisionAndName& item);
void AppendBytes(CommandBuffer& out, const void* data, size_t length);

// ---- whole commands, built into an emptied buffer ----
void BuildTotalSizeCommand(CommandBuffer& out);
void BuildRevisionsCommand(CommandBuffer& out);
void BuildFileInfoCommand(CommandBuffer& out, const Revision& revision, StringT path, uint64_t size, int64_t mtime,
                          const Hash& hash, uint32_t flags);
void BuildDeleteFileCommand(CommandBuffer& out, const Revision& revision, StringT path);
void BuildRenameCommand(CommandBuffer& out, const Revision& source_revision, StringT source_path,
                        const Revision& target_revision, StringT target_path);
void BuildCreateFolderCommand(CommandBuffer& out, const Revision& revision, StringT path);
void BuildDeleteFolderCommand(CommandBuffer& out, const Revision& revision, StringT path);
void BuildTreeInfoCommand(CommandBuffer& out, const TreeId& tree);
void BuildLostFilesCommand(CommandBuffer& out);

// ---- reply reader ----
// A cursor over the reply bytes. A read that fails leaves the cursor where it was.
class BinaryReader {
public:
    BinaryReader() = default;
    BinaryReader(const uint8_t* data, size_t size) : cursor_(data), remaining_(size) {}

    size_t Remaining() const { return remaining_; }
    const uint8_t* Cursor() const { return cursor_; }

    bool ReadByte(uint8_t* out);
    bool ReadBytes(void* out, size_t count);
    bool Skip(size_t count);
    // At most 2, 5 and 10 bytes; a value beyond the type's range fails.
    bool ReadVarint8(uint8_t* out);
    bool ReadVarint32(uint32_t* out);
    bool ReadVarint64(uint64_t* out);
    bool ReadTreeId(TreeId* out);
    bool ReadHash(Hash* out);

private:
    bool ReadVarint(unsigned bits, uint64_t* out);

    const uint8_t* cursor_ = nullptr;
    size_t remaining_ = 0;
};

// varint32 n, then n bytes; the text ends at its first 0 byte. Appended to *out.
bool ReadName(BinaryReader& reader, std::string* out);
// One length byte, then that many bytes. Appended to *out.
bool ReadShortName(BinaryReader& reader, std::string* out);
// varint64 n, then n bytes.
bool ReadBlob(BinaryReader& reader, std::vector<uint8_t>* out);
// Kind as varint8; kind 1 one (tree, varint64) pair, kind 3 two; any other kind is refused.
bool ReadRevision(BinaryReader& reader, Revision* out);
// varint32 count, then that many revisions.
bool ReadRevisionSet(BinaryReader& reader, std::vector<Revision>* out);

// A chain of typed reads; the failing index is logged.
namespace protocol_detail {
inline bool ReadParam(BinaryReader& r, uint8_t* v) { return r.ReadVarint8(v); }
inline bool ReadParam(BinaryReader& r, uint32_t* v) { return r.ReadVarint32(v); }
inline bool ReadParam(BinaryReader& r, uint64_t* v) { return r.ReadVarint64(v); }
inline bool ReadParam(BinaryReader& r, Hash* v) { return r.ReadHash(v); }
inline bool ReadParam(BinaryReader& r, TreeId* v) { return r.ReadTreeId(v); }
void LogParamFailure(int index);
}  // namespace protocol_detail

inline bool DecodeParams(BinaryReader&, int) { return true; }
template <typename T, typename... Rest>
bool DecodeParams(BinaryReader& reader, int index, T* first, Rest*... rest) {
    if (!protocol_detail::ReadParam(reader, first)) {
        protocol_detail::LogParamFailure(index);
        return false;
    }
    return DecodeParams(reader, index + 1, rest...);
}

// What the status byte of a reply means for the command that got it. Logs as the service's
// status table says; *broken is set where the reply breaks the protocol.
FileSystem::Result MapCommandStatus(uint8_t status, bool auto_rename_wish, bool* broken);
// Whether `status` is one the storage service answers a command with.
bool IsCommandStatus(uint8_t status);

// ---- upload service ----
// The hash-information answer: lines ending in CR LF ("url:" gives the resume url, "part_size:" the
// stored part's size), the last of each kind winning; other lines are ignored.
struct UploadInfo {
    bool has_url = false;
    std::string url;
    bool has_part_size = false;
    std::string part_size;
};
UploadInfo ParseUploadInfo(const std::string& body);

// Whether a resume offer may be followed: the part size is all digits and not larger than the
// file, and the resume url is http(s) on the scheme, host and port of the upload server the client
// asked. Otherwise the whole file is uploaded, so that neither the access token nor the file ever
// goes to a host that discovery did not name. *offset receives the part size.
bool AcceptResumeOffer(const UploadInfo& info, uint64_t file_size, const std::string& upload_base_url,
                       uint64_t* offset);

// Reads a size limit header value: decimal digits only, fitting in 64 bits.
bool ParseDecimalUint64(const std::string& text, uint64_t* out);

// ---- publishing service ----
// Percent-encodes everything but letters, digits and "-" "." "/" "_" "~"; appends to *out.
void UrlEncodePath(const char* data, size_t length, std::string* out);
// The body of a publish request for a path (file, file in a folder, or folder ending in "/").
std::string BuildPublishBody(const std::string& path);
// The answer: two names, the full-form identifier, then the short-form one.
bool ParsePublishAnswer(const std::vector<uint8_t>& body, std::string* full_id, std::string* short_id);
