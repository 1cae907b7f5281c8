#pragma once

#include "common/NetworkSettings.h"

#include <boost/thread/mutex.hpp>

#include <memory>
#include <string>

class URLProcessor;

// The only maker of HTTP transfer objects. It holds the user agent and the proxy settings and
// pushes proxy changes to every live object it made.
class URLProcessorFactory {
public:
    virtual ~URLProcessorFactory() = default;
    // countersOn: the object reports the usage counter "req" after each request. The object is
    // not opened; its owner calls Open.
    virtual std::shared_ptr<URLProcessor> Create(bool countersOn) = 0;
    // Makes every live object drop its callbacks, then drops the factory's own (at shutdown).
    virtual void ResetCallbacks() = 0;
    // Stores the record and hands it to every live object; running requests keep theirs.
    virtual void SetNetworkSettings(const NetworkSettings& settings) = 0;

    void SetUserAgent(const std::string& user_agent);

protected:
    std::string GetUserAgent();

private:
    boost::mutex user_agent_lock_;
    std::string user_agent_;
};

// Stores factory->Create(countersOn) in *out, releasing what *out held before.
void CreateURLProcessor(const std::shared_ptr<URLProcessorFactory>& factory, std::shared_ptr<URLProcessor>* out,
                        bool countersOn);
