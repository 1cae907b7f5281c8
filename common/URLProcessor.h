#pragma once

#include "common/DispatcherUrl.h"
#include "common/Hash.h"
#include "common/NetworkSettings.h"
#include "common/InputStream.h"

#include <QMetaType>

#include <cstdint>
#include <string>

struct x509_store_st;

// An inclusive byte range of a GET; set only when `from` is below `to`.
struct ByteRange {
    uint64_t from = 0;
    uint64_t to = 0;
    bool IsSet() const { return from < to; }
};

// One HTTP transfer object: carries its owner's requests one after another, each synchronously on
// the calling thread. A request is opened by Get/Post/PostFile/Put, its answer pulled with Read or
// its body pushed with Write, and Finish ends it and maps its outcome. Head is complete by itself.
// Open once before the first request, Close before the object goes.
class URLProcessor : public InputStream, public OutputStream {
public:
    enum Result {
        Succeeded = 0,        // HTTP 200 or 206 (or an answer abandoned before it was read)
        Stopped = 1,
        NetworkFailed = 2,    // no HTTP answer
        OtherFailed = 3,      // any status not listed here
        Created = 4,          // 201
        NoContent = 5,        // 204
        Status250 = 6,        // 250
        Forbidden = 7,        // 403, after the forbidden callback ran
        NotFound = 8,         // 404
        TooManyRequests = 9,  // 429
        Blocked = 10,         // 451
        SslFailed = 11,       // the TLS connection failed
    };

    // Read: 1 bytes delivered (count set), 2 stopped, 3 end of the answer or failure.
    int Read(StreamBuffer& buffer, uint64_t* count) override = 0;

    virtual ~URLProcessor() = default;
    virtual void Close() = 0;
    virtual Result Finish() = 0;
    // The third argument is accepted for callers' sake and has no effect.
    virtual void Get(const DispatcherUrl& url, bool addAuth, bool ignored, ByteRange range = ByteRange(),
                     bool followRedirects = false) = 0;
    virtual Result Head(const DispatcherUrl& url, uint64_t* contentLength, bool addAuth) = 0;
    virtual bool IsStopped() const = 0;
    // The content hash of the answer body of the last finished receiving request.
    virtual Hash GetContentHash() const = 0;
    // The HTTP status of the last request, 1 when it yielded none.
    virtual int GetResponseCode() const = 0;
    // Starts an upload of exactly `size` bytes, fed through Write.
    virtual void Put(const DispatcherUrl& url, uint64_t size, bool addAuth) = 0;
    // The url of the current or last request, without the authorisation query.
    virtual std::string GetUrl() const = 0;
    // Makes the libcurl handles; `headersOut`, when given, receives every header line of each answer
    // (a redirect chain's included), but not those of a proxy's tunnel reply or of an interim (1xx) answer.
    virtual bool Open(std::string* headersOut) = 0;
    // The body is not copied: it must stay unchanged until Finish returns.
    virtual void Post(const DispatcherUrl& url, const StreamBuffer& body, bool addAuth) = 0;
    virtual void PostFile(const DispatcherUrl& url, const std::wstring& path, bool addAuth) = 0;
    virtual void SendMail(const DispatcherUrl& url, const std::string& from, const std::string& recipient) = 0;
    virtual void ResetCallbacks() = 0;
    virtual void SetToken(const std::string& token) = 0;
    // Applies from the next request on.
    virtual void SetNetworkSettings(const NetworkSettings& settings) = 0;
    // Bytes per second of the last finished request; at least 1.
    virtual unsigned int GetSpeed() = 0;
    // Whether the last request failed because its answer did not come in time after its whole
    // body was sent (the server took the body and then said nothing).
    virtual bool AnswerTimedOut() const { return false; }
    // The answer of the last finished request came whole but its caller cannot use it (no whole
    // reply inside it, or a reply that tells a failure): it moved the work on by nothing, and the
    // whole wait of that request is silence for the work it served, as for one never answered.
    virtual void AnswerUnusable() {}
    // The next request (a Get, a Post or a Put) reads an answer of at most `cap` bytes: once its first
    // byte has come, the rest has a time in proportion to the cap (the server's time before the
    // answer counts only as silence).
    virtual void LimitNextAnswer(uint64_t /*cap*/) {}
    // The next request is a lookup that changes nothing on the server: it may go again on a new
    // connection when the kept one it went out on stays silent. Every other request goes once.
    virtual void MarkNextAsLookup() {}
    // Opens a connection (TCP and TLS) to the origin of `url` for the requests that follow,
    // without sending a request; a failure changes nothing. Blocks until it is done, stopped, or
    // its limit has passed.
    virtual void WarmUp(const DispatcherUrl&) {}
    // Write: 1 the bytes were handed to the transfer, 2 stopped, 3 failure or the transfer ended.
    int Write(const StreamBuffer& buffer) override = 0;

    // Reads one certificate (PEM, or DER when isDer) and adds it to the store.
    static bool AddX509CertToStore(const char* data, int length, x509_store_st* store, bool isDer);
};

Q_DECLARE_METATYPE(URLProcessor::Result)

// The OAuth client id that authorised requests and token requests carry.
std::string GetClientId();
void SetClientId(const std::string& id);
