#pragma once
// TEMPORARY stand-in until the foundation's byte streams land; not to be landed.
#include <cstddef>
#include <cstdint>
#include <vector>

struct StreamBuffer {
    char* data;
    size_t size;
};

class Stoppable {
public:
    virtual void Resume() = 0;
    virtual void Stop() = 0;
};

class InputStream : public virtual Stoppable {
public:
    virtual int Read(StreamBuffer& buffer, uint64_t* count) = 0;
};

class OutputStream : public virtual Stoppable {
public:
    virtual int Write(const StreamBuffer& buffer) = 0;
};
