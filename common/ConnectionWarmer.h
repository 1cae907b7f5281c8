#pragma once

#include "common/DispatcherUrl.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class URLProcessor;
class URLProcessorFactory;

// Opens the connections a capture's upload will use while the screen is grabbed and encoded.
//
// A service closes connections that stay idle. So for each origin where no kept connection is
// alive, a thread of its own opens one into the shared connections (URLProcessor::WarmUp, which
// sends no request); its TCP and TLS handshakes are then done when the capture's first request
// comes, which waits for a warm-up on its way rather than opening a second connection. Back to
// back nothing is opened.
class ConnectionWarmer {
public:
    ConnectionWarmer() = default;
    ~ConnectionWarmer();
    ConnectionWarmer(const ConnectionWarmer&) = delete;
    ConnectionWarmer& operator=(const ConnectionWarmer&) = delete;

    // From now on Warm opens connections through transfer objects of `factory` (its proxy).
    void Start(const std::shared_ptr<URLProcessorFactory>& factory);
    // Begins a warm-up for each origin of `urls` that needs one; returns at once.
    void Warm(const std::vector<DispatcherUrl>& urls);
    // Ends the warm-ups on their way (each within one poll) and waits for their threads; nothing
    // is warmed until the next Start.
    void Stop();

private:
    struct Job {
        boost::thread thread;
        std::shared_ptr<URLProcessor> processor;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::mutex lock_;
    std::shared_ptr<URLProcessorFactory> factory_;
    std::vector<Job> jobs_;
    bool running_ = false;
};
