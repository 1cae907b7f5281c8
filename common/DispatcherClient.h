#pragma once

#include "common/DispatcherUrl.h"
#include "common/InputStream.h"

#include <memory>
#include <string>

class URLProcessorFactory;

// Server discovery: the url (and server address) of each service type, from a small cache or from
// the discovery service.
class DispatcherClient : public Stoppable {
public:
    enum ServiceType { OAuth = 0, OAuthRevoke = 1, Download = 2, WebLink = 3, ShortLink = 4, Publish = 5, Zediv = 6,
                       Upload = 7 };
    enum Result { Succeeded = 0, Stopped = 1, OtherFailed = 2, NetworkFailed = 3, InvalidResponse = 4, SslFailed = 5 };

    // Resumes the transfer object.
    void Resume() override = 0;
    // Ends a lookup in progress with Stopped, waits for it, and leaves the client usable again.
    void Stop() override = 0;
    virtual ~DispatcherClient() = default;
    virtual void Close() = 0;
    // *out is overwritten on every return (empty after a failure).
    virtual Result GetUrl(int serviceType, DispatcherUrl* out) = 0;
    virtual int GetResponseCode() = 0;
    virtual bool Init(const std::shared_ptr<URLProcessorFactory>& factory, const std::string& baseUrl) = 0;
    virtual void Invalidate(int serviceType) = 0;
    // Ahead of the requests that will use it: the url of a service, from the cache, or (with
    // `fetch`) from the discovery service when none is cached, without spending one of the cached
    // answer's uses. False when there is none; a client without a cache has none.
    virtual bool PeekUrl(int serviceType, bool fetch, DispatcherUrl* out) {
        (void)serviceType;
        (void)fetch;
        (void)out;
        return false;
    }
};
