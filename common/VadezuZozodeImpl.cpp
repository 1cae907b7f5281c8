#include "common/VadezuZozodeImpl.h"

#include "common/CloudUtils.h"
#include "common/Requestor.h"
#include "common/ServiceEndpoints.h"

#include <algorithm>

namespace {
const size_t kAddLimitUrl = 200;
const size_t kAddCut = 260;
}  // namespace

VadezuZozodeImpl::VadezuZozodeImpl() = default;

VadezuZozodeImpl::~VadezuZozodeImpl() { Stop(); }

std::string VadezuZozodeImpl::StatisticsBase() { return ServiceEndpoints::Statistics() + "?p=cloud&t=linux"; }

bool VadezuZozodeImpl::Start(const std::shared_ptr<URLProcessorFactory>& factory, const std::string& version) {
    std::string digits = version;
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    {
        boost::mutex::scoped_lock lock(lock_);
        version_ = digits;
    }
    auto requestor = std::make_shared<Requestor>();
    requestor->CountNoProblems();
    const bool started = factory && requestor->Start(factory, 1, 0);
    {
        boost::mutex::scoped_lock lock(lock_);
        requestor_ = started ? requestor : nullptr;
    }
    started_ = started;
    return started;
}

void VadezuZozodeImpl::Stop() {
    if (!started_) return;
    std::shared_ptr<Requestor> requestor;
    {
        boost::mutex::scoped_lock lock(lock_);
        requestor.swap(requestor_);
    }
    started_ = false;
    if (requestor) requestor->Stop();
}

std::string VadezuZozodeImpl::SanitizeName(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) c = '_';
    }
    return out;
}

// "&e=" and the extra text (the signed-in e-mail), percent-encoded: "+", "&", "#" or "%" in an
// address must neither change the query nor end it, and a blank would make the url one that the
// network library refuses, so that the counter would never be sent.
void VadezuZozodeImpl::AppendExtra(const std::string& extra, std::string* url) {
    if (extra.empty()) return;
    *url += "&e=";
    UrlEncode(extra, url);
}

std::string VadezuZozodeImpl::BuildCounterUrl(const std::string& name, int value, const std::string& additional) {
    std::string version, extra;
    {
        boost::mutex::scoped_lock lock(lock_);
        version = version_;
        extra = extra_;
    }
    std::string url = StatisticsBase() + "_" + version + "&i=" + name + ":" + std::to_string(value) + "&v=0";
    AppendExtra(extra, &url);
    if (!additional.empty() && url.size() < kAddLimitUrl) {
        url += "&add=";
        UrlEncode(additional.data(), std::min(additional.size(), kAddCut), &url);
    }
    return url;
}

std::string VadezuZozodeImpl::BuildParamsUrl(const Params& params) {
    std::string version, extra;
    {
        boost::mutex::scoped_lock lock(lock_);
        version = version_;
        extra = extra_;
    }
    std::string url = StatisticsBase() + "_" + version + "&v=0&bc=1";
    AppendExtra(extra, &url);
    // The keys are the program's own words; the values may be anything.
    for (const auto& pair : params) {
        url += "&" + pair.first + "=";
        UrlEncode(pair.second, &url);
    }
    return url;
}

// Called from every thread that logs (the logger holds its own lock meanwhile): no logging here,
// and nothing that waits for more than the queue's lock.
void VadezuZozodeImpl::PushUrl(const std::string& url) {
    std::shared_ptr<Requestor> requestor;
    {
        boost::mutex::scoped_lock lock(lock_);
        requestor = requestor_;
    }
    if (requestor) requestor->Push(url, std::string(), true);
}

void VadezuZozodeImpl::Counter(const std::string& name, int value, const std::string& additional) {
    if (!started_) return;
    PushUrl(BuildCounterUrl(SanitizeName(name), value, additional));
}

void VadezuZozodeImpl::SslFailed() {
    if (!started_) return;
    PushUrl(BuildCounterUrl("ssl_failed", 1, std::string()));
}

void VadezuZozodeImpl::SendParams(const Params& params) {
    if (!started_) return;
    PushUrl(BuildParamsUrl(params));
}

void VadezuZozodeImpl::SetExtra(const std::string& text) {
    boost::mutex::scoped_lock lock(lock_);
    extra_ = text;
}

std::string VadezuZozodeImpl::GetExtra() {
    boost::mutex::scoped_lock lock(lock_);
    return extra_;
}

size_t VadezuZozodeImpl::QueueSizeForTest() {
    std::shared_ptr<Requestor> requestor;
    {
        boost::mutex::scoped_lock lock(lock_);
        requestor = requestor_;
    }
    return requestor ? requestor->QueueSize() : 0;
}
