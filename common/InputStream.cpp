/*
 * Reads any stream to its end by calling its Read into one bounce buffer and appending each chunk
 * to the caller's vector, stopping at the first result that is not kStreamOk. File holds one FILE*
 * from OpenFile. Open refuses while a file is held. Close and the destructor both release it.
 */
#include "common/InputStream.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"

int InputStream::ReadAll(std::vector<char>& data, size_t bufferSize) {
    if (!data.empty()) LOG_WARNING << "non empty data array";
    // A size of 0 or 1 returns before any Read, leaving data as it was.
    if (bufferSize < 2) {
        LOG_ERROR << "invalid buffer_size specified: " << bufferSize;
        return kStreamNoSource;
    }
    std::vector<char> bounce(bufferSize, 0);
    StreamBuffer buffer{bounce.data(), bounce.size()};
    int result;
    for (;;) {
        uint64_t count = 0;
        result = Read(buffer, &count);
        if (result != kStreamOk) break;
        // A stream never reports more than the room it was given.
        if (count > bounce.size()) count = bounce.size();
        data.insert(data.end(), bounce.data(), bounce.data() + count);
    }
    // Bytes appended before a kStreamStopped or kStreamEnd stay in data.
    return result;
}

File::~File() { Close(); }

bool File::Open(const std::wstring& path) {
    if (file_) return false;
    file_ = OpenFile(path, true);
    return file_ != nullptr;
}

void File::Close() {
    if (!file_) return;
    fclose(file_);
    file_ = nullptr;
}

int File::Read(StreamBuffer& buffer, uint64_t* count) {
    if (!file_) return kStreamNoSource;
    const size_t got = fread(buffer.data, 1, buffer.size, file_);
    // A zero count, whether the file ended or fread failed, is kStreamEnd, and *count is not
    // written.
    if (got == 0) return kStreamEnd;
    *count = got;
    return kStreamOk;
}

int File::Write(const StreamBuffer& buffer) {
    if (!file_) return kStreamNoSource;
    // On a short write the bytes that were taken stay in the file.
    return fwrite(buffer.data, 1, buffer.size, file_) == buffer.size ? kStreamOk : kStreamEnd;
}
