#pragma once

// Byte streams that another thread can stop: local files here, HTTP bodies in the transfer layer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A non-owning text reference {pointer, length}, passed by value.
struct StringT {
    const char* data = nullptr;
    size_t length = 0;

    StringT() = default;
    StringT(const char* d, size_t n) : data(d), length(n) {}
    StringT(const std::string& s) : data(s.data()), length(s.size()) {}  // NOLINT: implicit on purpose
    std::string str() const { return data ? std::string(data, length) : std::string(); }
};

// A caller-owned byte range: room to fill for Read, bytes to take for Write.
struct StreamBuffer {
    char* data;
    size_t size;
};

// Result codes of Read and Write.
enum StreamResult {
    kStreamNoSource = 0,  // Read: nothing open; Write: nothing open
    kStreamOk = 1,        // Read: bytes were read, the count is stored; Write: every byte was taken
    kStreamStopped = 2,   // Stop was called
    kStreamEnd = 3,       // Read: end of data or an error; Write: a short write or an error
};

class Stoppable {
public:
    // Allows operations again after a Stop.
    virtual void Resume() = 0;
    // Asks a running operation to end with kStreamStopped.
    virtual void Stop() = 0;

protected:
    ~Stoppable() = default;
};

class InputStream : public virtual Stoppable {
public:
    // On kStreamOk stores in *count the number of bytes placed at the start of the buffer (at
    // least 1, at most its size).
    virtual int Read(StreamBuffer& buffer, uint64_t* count) = 0;

    // Reads the stream to its end, appending to `data` through one bounce buffer of `bufferSize`
    // bytes. Gives the last Read's result (kStreamEnd at a normal end), or kStreamNoSource for a
    // buffer size below 2.
    int ReadAll(std::vector<char>& data, size_t bufferSize);
    int ReadAll(std::vector<char>* data, size_t bufferSize) { return ReadAll(*data, bufferSize); }

protected:
    ~InputStream() = default;
};

class OutputStream : public virtual Stoppable {
public:
    virtual int Write(const StreamBuffer& buffer) = 0;

protected:
    ~OutputStream() = default;
};

// A local file opened for writing (created or truncated). File operations are never stopped.
class File : public InputStream, public OutputStream {
public:
    File() = default;
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void Resume() override {}
    void Stop() override {}
    int Read(StreamBuffer& buffer, uint64_t* count) override;
    int Write(const StreamBuffer& buffer) override;

    // False when a file is already open (it stays open) or the open fails.
    bool Open(const std::wstring& path);
    void Close();

private:
    FILE* file_ = nullptr;
};
