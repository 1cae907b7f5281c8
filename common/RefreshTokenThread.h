#pragma once

// Revokes a refresh token at the service with one GET, on a thread of its own, so that logout never
// waits for the network. The outcome is only logged.

#include <QThread>

#include <boost/thread/mutex.hpp>

#include <memory>
#include <string>

class DispatcherClient;
class URLProcessor;
class URLProcessorFactory;

class RefreshTokenThread : public QThread {
public:
    RefreshTokenThread(std::shared_ptr<URLProcessorFactory> url_processor_factory, const std::string& refresh_token,
                       std::shared_ptr<DispatcherClient> dispatcher_client);
    ~RefreshTokenThread() override;

    // Ends a revocation in progress (the discovery lookup or the request stops; nothing is
    // retried). For shutdown, when
    // waiting for the thread has taken too long: a stopped thread ends by itself, so it never has
    // to be terminated while it holds a lock.
    void Interrupt();

protected:
    void run() override;

private:
    std::shared_ptr<URLProcessorFactory> url_processor_factory_;
    std::string refresh_token_;
    std::shared_ptr<DispatcherClient> dispatcher_client_;
    boost::mutex lock_;  // guards transfer_, interrupted_ and in_lookup_
    std::shared_ptr<URLProcessor> transfer_;
    bool interrupted_ = false;
    bool in_lookup_ = false;  // asking discovery for the revocation address
};
