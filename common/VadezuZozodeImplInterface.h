#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class URLProcessorFactory;

// A sender of usage counters. Every operation only queues: the logger calls Counter while holding
// its own lock, so no implementation may log or block on the network here.
class VadezuZozodeImplInterface {
public:
    using Params = std::vector<std::pair<std::string, std::string>>;

    virtual ~VadezuZozodeImplInterface() = default;
    virtual bool Start(const std::shared_ptr<URLProcessorFactory>& factory, const std::string& version) = 0;
    virtual void Stop() = 0;
    virtual void SendParams(const Params& params) = 0;
    virtual void SslFailed() = 0;
    virtual void Counter(const std::string& name, int value, const std::string& additional) = 0;
    virtual void SetExtra(const std::string& text) = 0;
};
