/*
 * Resolves each service type to a url and pinned server address, answering from a per-type cache
 * while an answer is fresh and has uses left, and otherwise asking the discovery service through
 * the one URL processor that Init creates. GetUrl and PeekUrl both go through Lookup, which holds
 * lock_ for the whole lookup, network request included, so lookups run one at a time. RequestUrl
 * fetches the base url plus the service letter, caps the body, maps the transfer result and hands
 * the body to ParseDispatcherAnswer. The parsed counter becomes the number of GetUrl calls the
 * answer may serve.
 */
#include "common/DispatcherClientImpl.h"

#include "common/Logger.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"
#include "common/VadezuZozode.h"

#include <algorithm>
#include <cctype>
#include <vector>

DispatcherClient::Result ParseDispatcherAnswer(const std::string& body, std::string* url, std::string* ip,
                                               uint64_t* counter) {
    // Example: "u a 5\r\n" gives first 1, second 3 and end 5, so url "u", address "a" and counter
    // 5. Each check rejects an empty part: a leading space, two spaces in a row, or a space right
    // before the line end.
    const size_t first = body.find(' ');
    if (first == std::string::npos || first == 0) {
        LOG_ERROR << "Invalid dispatcher response first not found.";
        return DispatcherClient::InvalidResponse;
    }
    const size_t second = body.find(' ', first + 1);
    if (second == std::string::npos || second == first + 1) {
        LOG_ERROR << "Invalid dispatcher response second not found.";
        return DispatcherClient::InvalidResponse;
    }
    const size_t end = body.find("\r\n", second + 1);
    if (end == std::string::npos || end == second + 1) {
        LOG_ERROR << "Invalid dispatcher response end line not found.";
        return DispatcherClient::InvalidResponse;
    }
    // Unsigned decimal after optional white space; reading stops at the first non-digit. A number
    // too large for 64 bits saturates rather than wrapping round to a small count.
    size_t pos = second + 1;
    while (pos < end && std::isspace(static_cast<unsigned char>(body[pos]))) ++pos;
    uint64_t value = 0;
    for (; pos < end && body[pos] >= '0' && body[pos] <= '9'; ++pos) {
        const uint64_t digit = static_cast<uint64_t>(body[pos] - '0');
        // value*10+digit fits exactly when value <= (UINT64_MAX-digit)/10. Once saturated, every
        // later digit keeps UINT64_MAX, since it exceeds that bound.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    // No digits at all, as in "u a x\r\n", or a count of zero is refused, so a stored answer has
    // at least one use. Text after the digits, and after the first line, is ignored.
    if (value == 0) {
        LOG_ERROR << "Invalid dispatcher response invalid counter.";
        return DispatcherClient::InvalidResponse;
    }
    *url = body.substr(0, first);
    *ip = body.substr(first + 1, second - first - 1);
    *counter = value;
    return DispatcherClient::Succeeded;
}

DispatcherClientImpl::DispatcherClientImpl(Clock clock) : clock_(std::move(clock)) {
    // An empty clock is replaced by the wall clock, so Lookup can call clock_ unchecked.
    if (!clock_) clock_ = [] { return std::time(nullptr); };
}

DispatcherClientImpl::~DispatcherClientImpl() = default;

bool DispatcherClientImpl::Init(const std::shared_ptr<URLProcessorFactory>& factory, const std::string& baseUrl) {
    boost::mutex::scoped_lock lock(lock_);
    // Each call replaces the processor and base url. The processor is kept even when Open fails,
    // and the result is whatever Open reports.
    processor_ = factory->Create(true);
    base_url_ = baseUrl;
    return processor_->Open(nullptr);
}

void DispatcherClientImpl::Resume() {
    if (processor_) processor_->Resume();
}

void DispatcherClientImpl::Stop() {
    // Stopping comes before taking lock_ because a lookup in progress holds it for its whole
    // request. The abort ends that request, the lock then waits for the lookup to return, and
    // Resume readies the processor for the next one.
    if (processor_) processor_->Stop();
    boost::mutex::scoped_lock lock(lock_);
    if (processor_) processor_->Resume();
}

void DispatcherClientImpl::Close() {
    if (processor_) processor_->Close();
}

int DispatcherClientImpl::GetResponseCode() {
    boost::mutex::scoped_lock lock(lock_);
    // Returns 1 when Init has not made a processor.
    return processor_ ? processor_->GetResponseCode() : 1;
}

void DispatcherClientImpl::Invalidate(int serviceType) {
    boost::mutex::scoped_lock lock(lock_);
    // The next GetUrl, or fetching PeekUrl, for this type then asks the discovery service.
    cache_.erase(serviceType);
}

std::string DispatcherClientImpl::ServiceLetter(int serviceType) {
    switch (serviceType) {
        case OAuth: return "o";
        case OAuthRevoke: return "O";
        case Download: return "d";
        case WebLink: return "W";
        case ShortLink: return "s";
        case Publish: return "w";
        case Zediv: return "m";
        case Upload: return "u";
        // Unknown types are logged but still get a letter, so the request goes out instead of
        // failing here.
        default:
            LOG_ERROR << "Invalid service type.";
            return "a";
    }
}

DispatcherClient::Result DispatcherClientImpl::GetUrl(int serviceType, DispatcherUrl* out) {
    return Lookup(serviceType, true, true, out);
}

bool DispatcherClientImpl::PeekUrl(int serviceType, bool fetch, DispatcherUrl* out) {
    return Lookup(serviceType, fetch, false, out) == Succeeded;
}

DispatcherClient::Result DispatcherClientImpl::Lookup(int serviceType, bool fetch, bool spend, DispatcherUrl* out) {
    boost::mutex::scoped_lock lock(lock_);
    const std::time_t now = clock_();
    // An entry serves only while its counter is nonzero, its stamp is not after now, and it is at
    // most kCacheSeconds old. A clock set back fails the stamp test and forces a refetch. Fetched
    // at 1000, an entry serves at 1900 but not at 1901.
    auto found = cache_.find(serviceType);
    if (found != cache_.end() && found->second.counter != 0 && found->second.stamp <= now &&
        now - found->second.stamp <= kCacheSeconds) {
        // With a counter of 1, GetUrl returns the url and drops the counter to 0, so the following
        // lookup fetches. PeekUrl leaves the counter alone.
        if (spend) --found->second.counter;
        *out = found->second.url;
        return Succeeded;
    }
    if (!fetch) {
        *out = DispatcherUrl();
        return OtherFailed;
    }
    DispatcherUrl fetched;
    uint64_t counter = 0;
    const Result result = RequestUrl(ServiceLetter(serviceType), &fetched, &counter);
    // Only a successful fetch is cached, stamped with the time read before the request. A failure
    // leaves any old entry as it was and returns an empty url.
    if (result == Succeeded) cache_[serviceType] = Entry{counter, fetched, now};
    *out = fetched;
    return result;
}

DispatcherClient::Result DispatcherClientImpl::RequestUrl(const std::string& letter, DispatcherUrl* out,
                                                          uint64_t* counter) {
    // Before Init there is no processor, and that is reported as a network failure.
    if (!processor_) return NetworkFailed;
    processor_->LimitNextAnswer(kMaxAnswerBytes);
    processor_->MarkNextAsLookup();
    // The letter is appended directly onto base_url_, with no separator added.
    processor_->Get(DispatcherUrl(base_url_ + letter), false, false, ByteRange(), false);
    std::string body;
    std::vector<char> chunk(8192);
    for (;;) {
        StreamBuffer buffer{chunk.data(), chunk.size()};
        uint64_t count = 0;
        // Any Read result other than 1 ends the loop; the transfer's outcome comes from Finish
        // below.
        if (processor_->Read(buffer, &count) != 1) break;
        // The answer is one short line; a broken server that sends on and on is not read to its
        // end: what arrived up to the cap is parsed, the rest of the transfer abandoned. An answer
        // of exactly the cap is whole.
        const size_t room = kMaxAnswerBytes - body.size();
        // Example: with 65000 bytes held and a read of 8192, room is 536. Those 536 bytes are kept
        // and the loop stops.
        body.append(chunk.data(), static_cast<size_t>(std::min<uint64_t>(count, room)));
        if (count > room) {
            LOG_WARNING << "Dispatcher answer longer than " << kMaxAnswerBytes << " bytes; the rest is not read.";
            break;
        }
    }
    const URLProcessor::Result transfer = processor_->Finish();
    const int status = processor_->GetResponseCode();
    // The report is made before the result is examined, so stopped and failed transfers are
    // reported with their response code too.
    VadezuZozode::Instance().CounterCodeIfFailed(static_cast<unsigned>(transfer), "dispatcher", status, "");
    switch (transfer) {
        case URLProcessor::Succeeded: break;
        case URLProcessor::Stopped:
            LOG_INFO << "Stopped.";
            return Stopped;
        case URLProcessor::OtherFailed:
            LOG_WARNING << "Other failed.";
            return OtherFailed;
        case URLProcessor::NetworkFailed:
            LOG_WARNING << "Network failed.";
            return NetworkFailed;
        case URLProcessor::SslFailed:
            LOG_WARNING << "SSL failed.";
            return SslFailed;
        default:
            LOG_ERROR << "Invalid response code.";
            return InvalidResponse;
    }
    std::string url, ip;
    const Result parsed = ParseDispatcherAnswer(body, &url, &ip, counter);
    // A malformed body returns its error and leaves *out untouched; Lookup then hands back its own
    // empty url.
    if (parsed != Succeeded) return parsed;
    LOG_INFO << "Succeeded.";
    *out = DispatcherUrl(url, ip);
    return Succeeded;
}
