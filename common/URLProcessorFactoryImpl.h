#pragma once

#include "common/URLProcessorFactory.h"

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <memory>
#include <vector>

// Makes libcurl transfer objects, each with a copy of the two callbacks, the user agent and the
// current proxy record. Keeps weak references to them so that proxy changes reach every live one.
class URLProcessorFactoryImpl : public URLProcessorFactory {
public:
    // spare_callback is carried along and never called; forbidden_callback runs on every HTTP 403.
    URLProcessorFactoryImpl(const boost::function<bool()>& spare_callback,
                            const boost::function<void()>& forbidden_callback);

    std::shared_ptr<URLProcessor> Create(bool countersOn) override;
    void ResetCallbacks() override;
    void SetNetworkSettings(const NetworkSettings& settings) override;

    NetworkSettings GetNetworkSettings();
    size_t LiveListSizeForTest();

private:
    void RemoveDead();

    boost::function<bool()> spare_callback_;
    boost::function<void()> forbidden_callback_;
    boost::mutex lock_;
    NetworkSettings settings_;
    std::vector<std::weak_ptr<URLProcessor>> made_;
};
