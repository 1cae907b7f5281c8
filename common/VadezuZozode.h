#pragma once

#include "common/VadezuZozodeImplInterface.h"

#include <atomic>
#include <memory>
#include <string>

// The process-wide usage-counter facade: silent until Init gives it a sender.
class VadezuZozode {
public:
    static VadezuZozode& Instance();

    bool Init(const std::shared_ptr<URLProcessorFactory>& factory,
              const std::shared_ptr<VadezuZozodeImplInterface>& sender, const std::string& version);
    void Release();

    void Counter(const std::string& name, int value, const std::string& additional);
    void Counter(const std::string& name, const std::string& additional, int value);
    void CounterCode(int code, const std::string& name, const std::string& additional);
    void CounterCodeIfFailed(unsigned result, const std::string& name, int code, const std::string& additional);
    void SslFailed();
    void SetExtra(const std::string& text);
    void SendParams(const std::string& key, const std::string& value);
    void SendParams(const VadezuZozodeImplInterface::Params& params);
    void SendParams(const std::string& key1, const std::string& value1, const std::string& key2,
                    const std::string& value2);

private:
    VadezuZozode() = default;
    std::shared_ptr<VadezuZozodeImplInterface> Sender() const { return std::atomic_load(&sender_); }

    // Read from every thread that counts; swapped on the GUI thread at start-up and shutdown.
    std::shared_ptr<VadezuZozodeImplInterface> sender_;
};
