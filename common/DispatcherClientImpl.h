#pragma once

#include "common/DispatcherClient.h"

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>

class URLProcessor;

// The discovery answer: "<url> <address> <counter>\r\n". Returns Succeeded and fills the three
// parts, or InvalidResponse after logging which part is missing. Bounded by the body's size.
DispatcherClient::Result ParseDispatcherAnswer(const std::string& body, std::string* url, std::string* ip,
                                               uint64_t* counter);

class DispatcherClientImpl : public DispatcherClient {
public:
    using Clock = std::function<std::time_t()>;
    // An answer serves lookups for this long after it was fetched.
    static const std::time_t kCacheSeconds = 900;
    // The answer is one short line; more than this is not read.
    static constexpr size_t kMaxAnswerBytes = 65536;

    // The clock defaults to the wall clock; tests pass their own.
    explicit DispatcherClientImpl(Clock clock = Clock());
    ~DispatcherClientImpl() override;

    void Resume() override;
    void Stop() override;
    void Close() override;
    Result GetUrl(int serviceType, DispatcherUrl* out) override;
    int GetResponseCode() override;
    bool Init(const std::shared_ptr<URLProcessorFactory>& factory, const std::string& baseUrl) override;
    void Invalidate(int serviceType) override;
    bool PeekUrl(int serviceType, bool fetch, DispatcherUrl* out) override;

    static std::string ServiceLetter(int serviceType);

private:
    struct Entry {
        uint64_t counter;
        DispatcherUrl url;
        std::time_t stamp;
    };

    Result RequestUrl(const std::string& letter, DispatcherUrl* out, uint64_t* counter);
    // The cached answer (one use spent when `spend`), else a new one when `fetch`.
    Result Lookup(int serviceType, bool fetch, bool spend, DispatcherUrl* out);

    boost::mutex lock_;
    std::map<int, Entry> cache_;
    std::string base_url_;
    std::shared_ptr<URLProcessor> processor_;
    Clock clock_;
};
