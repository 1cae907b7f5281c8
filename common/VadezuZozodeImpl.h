#pragma once

#include "common/VadezuZozodeImplInterface.h"

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <memory>
#include <string>

class Requestor;

// Sends usage counters to the statistics endpoint: each counter becomes one GET url pushed onto a
// background queue, so no caller ever waits for the network. Before Start and after Stop every
// counter is dropped at once.
class VadezuZozodeImpl : public VadezuZozodeImplInterface {
public:
    VadezuZozodeImpl();
    ~VadezuZozodeImpl() override;

    bool Start(const std::shared_ptr<URLProcessorFactory>& factory, const std::string& version) override;
    void Stop() override;
    void SendParams(const Params& params) override;
    void SslFailed() override;
    void Counter(const std::string& name, int value, const std::string& additional) override;
    void SetExtra(const std::string& text) override;

    std::string GetExtra();
    // The counter url for a name that is already sanitised.
    std::string BuildCounterUrl(const std::string& name, int value, const std::string& additional);
    std::string BuildParamsUrl(const Params& params);
    // Every byte outside A-Z, a-z, 0-9 becomes "_".
    static std::string SanitizeName(const std::string& name);
    // "<statistics endpoint>?p=cloud&t=linux".
    static std::string StatisticsBase();
    size_t QueueSizeForTest();

private:
    void PushUrl(const std::string& url);
    static void AppendExtra(const std::string& extra, std::string* url);

    std::shared_ptr<Requestor> requestor_;
    boost::mutex lock_;
    std::atomic<bool> started_{false};
    std::string version_;
    std::string extra_;
};
