#include "common/URLProcessorImpl.h"

#include "common/CloudUtils.h"
#include "common/CurlConnections.h"
#include "common/Logger.h"
#include "common/SilenceBudget.h"
#include "common/linux/SocketQueue.h"
#include "common/ServiceEndpoints.h"
#include "common/VadezuZozode.h"

#include <curl/curl.h>

#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace {

// Serialises every curl_multi_perform of every object; exists for the whole run.
boost::mutex& CurlLock() {
    static boost::mutex* lock = new boost::mutex();
    return *lock;
}

std::string& ClientId() {
    static std::string* id = new std::string("ktgoe-nqo");
    return *id;
}

std::atomic<long long> g_stall_limit_ms{30000};
std::atomic<long long> g_answer_wait_base_ms{URLProcessorImpl::kDefaultAnswerWaitBase.count()};
std::atomic<long long> g_warm_up_limit_ms{URLProcessorImpl::kDefaultWarmUpLimit.count()};
std::atomic<long long> g_lookup_first_byte_ms{URLProcessorImpl::kDefaultLookupFirstByteLimit.count()};
const long long kAnswerWaitPerMiBMs = 1000;
std::atomic<uint64_t> g_answer_bound_rate{URLProcessorImpl::kDefaultAnswerBoundBytesPerSecond};

// The most of a PUT's body kept for a rewind. A kept connection found dead is found so at the
// request's start, long before this much is out; a body larger than this that met a dead
// connection fails, and the upload worker tries again.
const size_t kReplayBytes = 1u << 20;

// A peer that sends a byte now and then keeps a transfer busy for ever although nothing useful
// arrives: a transfer that moves fewer bytes per second than this over the whole stall window is
// cut like a silent one.
const long kLowSpeedBytesPerSecond = 64;

const size_t kLoggableUrlBytes = 1024;

// Query parameters whose values never reach a log line or a counter text.
// Never destroyed: transfers may still log while the process ends through exit().
const std::vector<std::string>& SecretNames() {
    static const auto* names = new std::vector<std::string>{"token",     "access_token", "refresh_token",
                                                           "password",  "passwd",       "tsa_token",
                                                           "code",      "secret",       "client_secret"};
    return *names;
}

// A line of libcurl's cookie list (Netscape form: seven tab-separated fields, the value last)
// with the value hidden.
std::string RedactCookieListLine(const std::string& line) {
    const size_t tab = line.rfind('\t');
    if (tab == std::string::npos) return RedactCookies(line);
    return line.substr(0, tab + 1) + "***";
}

size_t ReceiveTrampoline(char* data, size_t size, size_t count, void* self) {
    return static_cast<URLProcessorImpl*>(self)->OnReceive(data, size * count);
}

size_t SendTrampoline(char* buffer, size_t size, size_t count, void* self) {
    return static_cast<URLProcessorImpl*>(self)->OnSend(buffer, size * count);
}

size_t HeaderTrampoline(char* data, size_t size, size_t count, void* self) {
    return static_cast<URLProcessorImpl*>(self)->OnHeader(data, size * count);
}

int SeekTrampoline(void* self, curl_off_t offset, int origin) {
    return static_cast<URLProcessorImpl*>(self)->OnSeek(static_cast<int64_t>(offset), origin);
}

int ProgressTrampoline(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<URLProcessorImpl*>(self)->OnProgress();
}

// Whether a header line is the status line of an interim answer ("HTTP/1.1 100 Continue",
// "HTTP/2 103"): a 1xx status other than 101, which switches protocols and ends the exchange.
bool IsInterimStatusLine(const char* data, size_t size) {
    const char* end = data + size;
    const char* space = std::find(data, end, ' ');
    if (end - space < 4 || space[1] != '1') return false;
    const bool digits = space[2] >= '0' && space[2] <= '9' && space[3] >= '0' && space[3] <= '9';
    return digits && !(space[2] == '0' && space[3] == '1');
}

bool IsStatusLine(const char* data, size_t size) { return size >= 5 && std::memcmp(data, "HTTP/", 5) == 0; }

bool IsBlankLine(const char* data, size_t size) {
    return (size == 2 && data[0] == '\r' && data[1] == '\n') || (size == 1 && data[0] == '\n');
}

int VerboseTrampoline(CURL*, curl_infotype type, char* data, size_t size, void*) {
    const std::string bytes(data, size);
    std::string text;
    switch (type) {
        case CURLINFO_TEXT: text = "CURL: == Info: " + bytes + "\n"; break;
        case CURLINFO_HEADER_IN: text = "<= Recv header\nCURL: " + bytes + "\n"; break;
        case CURLINFO_HEADER_OUT: text = "=> Send header\nCURL: " + bytes + "\n"; break;
        case CURLINFO_DATA_IN: text = "<= Recv data\n"; break;
        case CURLINFO_DATA_OUT: text = "=> Send data\n"; break;
        case CURLINFO_SSL_DATA_IN: text = "<= Recv SSL data\n"; break;
        case CURLINFO_SSL_DATA_OUT: text = "=> Send SSL data\n"; break;
        default: return 0;
    }
    LOG_INFO << "[CURL_VERBOSE] " << text;
    return 0;
}

}  // namespace

std::string GetClientId() { return ClientId(); }
void SetClientId(const std::string& id) { ClientId() = id; }

void URLProcessorImpl::SetStallLimit(std::chrono::milliseconds limit) { g_stall_limit_ms = limit.count(); }
std::chrono::milliseconds URLProcessorImpl::GetStallLimit() { return std::chrono::milliseconds(g_stall_limit_ms); }

void URLProcessorImpl::SetAnswerWaitBase(std::chrono::milliseconds base) { g_answer_wait_base_ms = base.count(); }

void URLProcessorImpl::SetWarmUpLimit(std::chrono::milliseconds limit) { g_warm_up_limit_ms = limit.count(); }
void URLProcessorImpl::SetLookupFirstByteLimit(std::chrono::milliseconds limit) {
    g_lookup_first_byte_ms = limit.count();
}

std::chrono::milliseconds URLProcessorImpl::GetWarmUpLimit() { return std::chrono::milliseconds(g_warm_up_limit_ms); }

std::chrono::milliseconds URLProcessorImpl::AnswerWaitLimit(uint64_t body_bytes) {
    const long long mib = static_cast<long long>(body_bytes >> 20);
    return std::chrono::milliseconds(g_answer_wait_base_ms + mib * kAnswerWaitPerMiBMs);
}

void URLProcessorImpl::SetAnswerBoundRate(uint64_t bytes_per_second) {
    g_answer_bound_rate = std::max<uint64_t>(1, bytes_per_second);
}

std::chrono::milliseconds URLProcessorImpl::AnswerBound(uint64_t cap) {
    const uint64_t rate = g_answer_bound_rate;
    const uint64_t carried_ms = cap / rate * 1000 + cap % rate * 1000 / rate;
    return std::chrono::milliseconds(static_cast<long long>(carried_ms));
}

void URLProcessorImpl::LimitNextAnswer(uint64_t cap) {
    boost::mutex::scoped_lock lock(operation_lock_);
    next_answer_cap_ = cap;
}

void URLProcessorImpl::AnswerUnusable() {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (answer_unspent_) {
        // Its wait was kept with the try; it is spent now, with the answer's bytes.
        SilenceBudget::ForgetForTryOnThisThread(sent_at_, kept_until_);
        SilenceBudget::SpendOnThisThread(sent_at_, std::min(moved_at_, watched_until_));
    }
    answer_unspent_ = false;
}

void URLProcessorImpl::MarkNextAsLookup() {
    boost::mutex::scoped_lock lock(operation_lock_);
    next_is_lookup_ = true;
}

URLProcessorImpl::URLProcessorImpl(const boost::function<bool()>& spare_callback, bool counters_on,
                                   const boost::function<void()>& forbidden_callback, const std::string& user_agent)
    : spare_callback_(spare_callback),
      forbidden_callback_(forbidden_callback),
      counters_on_(counters_on),
      user_agent_(user_agent),
      ssl_errors_{CURLE_SSL_CONNECT_ERROR, CURLE_SSL_ENGINE_NOTFOUND, CURLE_SSL_CERTPROBLEM, CURLE_SSL_CIPHER,
                  CURLE_PEER_FAILED_VERIFICATION, CURLE_USE_SSL_FAILED, CURLE_SSL_ENGINE_INITFAILED,
                  CURLE_SSL_CACERT_BADFILE, CURLE_SSL_CRL_BADFILE, CURLE_SSL_ISSUER_ERROR} {}

// Owners close their objects; an object released while still open gives its handles back here
// rather than leaking them.
URLProcessorImpl::~URLProcessorImpl() {
    if (easy_ || multi_) Close();
    ReleaseRequestResources();
}

// The handles are made with the first request: an object opened at start (discovery's) then
// keeps the network library out of a program that makes no request for hours.
bool URLProcessorImpl::Open(std::string* headersOut) {
    headers_ = headersOut;
    cookie_engine_on_ = false;
    open_ = true;
    state_ = Ready;
    return true;
}

bool URLProcessorImpl::MakeHandles() {
    if (!easy_) easy_ = curl_easy_init();
    return easy_ != nullptr;
}

// The multi handle (and with it the open connections) comes from the process-wide cache for
// each request and goes back when the request is finished, for whoever talks to that origin next.
bool URLProcessorImpl::TakeMulti(const std::string& origin) {
    if (multi_ && origin == multi_origin_) return true;
    GiveMultiBack();
    multi_ = CurlConnections::Instance().Take(origin);
    multi_origin_ = origin;
    return multi_ != nullptr;
}

void URLProcessorImpl::GiveMultiBack() {
    if (!multi_) return;
    Detach();
    CurlConnections::Instance().Give(multi_origin_, multi_);
    multi_ = nullptr;
}

void URLProcessorImpl::Close() {
    GiveMultiBack();
    attached_ = false;
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    open_ = false;
    state_ = Closed;
}

void URLProcessorImpl::Resume() {
    boost::mutex::scoped_lock lock(operation_lock_);
    stopped_ = false;
}

void URLProcessorImpl::Stop() { stopped_ = true; }

void URLProcessorImpl::SetToken(const std::string& token) {
    boost::mutex::scoped_lock lock(operation_lock_);
    token_ = token;
}

void URLProcessorImpl::SetNetworkSettings(const NetworkSettings& settings) {
    boost::mutex::scoped_lock lock(settings_lock_);
    settings_ = settings;
}

NetworkSettings URLProcessorImpl::GetNetworkSettings() {
    boost::mutex::scoped_lock lock(settings_lock_);
    return settings_;
}

bool URLProcessorImpl::GetVerifySsl() {
    boost::mutex::scoped_lock lock(settings_lock_);
    return !settings_.noVerifySsl;
}

void URLProcessorImpl::SetVerifySsl(bool verify) {
    boost::mutex::scoped_lock lock(settings_lock_);
    settings_.noVerifySsl = !verify;
}

void URLProcessorImpl::ResetCallbacks() {
    boost::mutex::scoped_lock lock(callback_lock_);
    spare_callback_.clear();
    forbidden_callback_.clear();
}

unsigned int URLProcessorImpl::GetSpeed() {
    boost::mutex::scoped_lock lock(speed_lock_);
    return std::max(1u, speed_);
}

std::string URLProcessorImpl::LoggableUrl() const {
    // Discovered addresses come from a server: bounded and escaped like any server text.
    const std::string redacted = RedactQuery(url_, SecretNames());
    return LoggableBytes(redacted.data(), redacted.size(), kLoggableUrlBytes);
}

bool URLProcessorImpl::Setup(const DispatcherUrl& url, bool addAuth, bool followRedirects, Kind kind) {
    if (!open_ || !MakeHandles()) return false;
    Detach();
    ReleaseRequestResources();
    ResetHandle();
    // A HEAD runs on the easy handle alone (curl_easy_perform), outside the shared connections.
    if (kind == KindHead) {
        GiveMultiBack();
    } else if (!TakeMulti(kind == KindMail ? std::string() : CurlConnections::OriginOf(url.GetUrl()))) {
        return false;
    }
    CurlConnections::Instance().Install(easy_, &multi_);
    if (followRedirects) {
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 7L);
    } else {
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    }
    std::string full_url = url.GetUrl();
    if (addAuth) {
        full_url += full_url.find('?') == std::string::npos ? "?" : "&";
        // Percent-encoded like every value in a url: the token is the service's text, and a "+",
        // "&", "#" or "%" in it must reach the service unchanged.
        full_url += "client_id=";
        UrlEncode(GetClientId(), &full_url);
        full_url += "&token=";
        UrlEncode(token_, &full_url);
    }
    curl_easy_setopt(easy_, CURLOPT_URL, full_url.c_str());
    // Nothing but http and https, also where a redirect points.
    if (kind == KindMail) {
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    } else {
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // libcurl's own age check for the connections inside one multi handle; the pool checks the
    // handles themselves (CurlConnections::MaxIdleAge).
    const long long age_ms = CurlConnections::MaxIdleAge().count();
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max(1LL, age_ms / 1000)));
    const long long stall_ms = GetStallLimit().count();
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1LL, (stall_ms + 999) / 1000)));

    NetworkSettings settings;
    {
        boost::mutex::scoped_lock lock(settings_lock_);
        settings = settings_;
    }
    const long verify = settings.noVerifySsl ? 0L : 1L;
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
    const std::string ca_file = ServiceEndpoints::ExtraCaFile();
    if (!ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file.c_str());

    if (kind == KindHead) {
        // The progress callback lets Stop abort a HEAD, which runs outside the poll loops.
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &ProgressTrampoline);
        curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    }
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &ReceiveTrampoline);
    if (kind == KindMail) {
        curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &VerboseTrampoline);
        curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    }
    if (url.IsValid()) {
        curl_slist_free_all(resolve_list_);
        resolve_list_ = curl_slist_append(nullptr, url.ToResolveEntry().c_str());
        if (resolve_list_) curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_list_);
        else LOG_ERROR << "Failed to set host resolver.";
    }
    if (headers_) {
        headers_->clear();
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HeaderTrampoline);
    }
    // A proxy's answer to the tunnel request (CONNECT) is the proxy's, not the service's: it must
    // neither start the answer's time bound nor stand among the answer's headers.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    switch (settings.mode) {
        case NetworkSettings::NoProxy:
            curl_easy_setopt(easy_, CURLOPT_PROXY, "");
            break;
        case NetworkSettings::SystemProxy:
            // Left unset, libcurl takes the proxy from the environment (http_proxy, https_proxy,
            // all_proxy, no_proxy), which is where the desktop puts the system's proxy settings.
            break;
        case NetworkSettings::ManualProxy: {
            long type = CURLPROXY_HTTP;
            if (settings.proxyType == NetworkSettings::Socks4) type = CURLPROXY_SOCKS4;
            else if (settings.proxyType == NetworkSettings::Socks5) type = CURLPROXY_SOCKS5;
            curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, type);
            curl_easy_setopt(easy_, CURLOPT_PROXY, settings.host.c_str());
            curl_easy_setopt(easy_, CURLOPT_PROXYPORT, static_cast<long>(settings.port));
            // SOCKS4 has no password; the name and password go separately so a ":" in either
            // stays part of it.
            if (settings.auth && settings.proxyType != NetworkSettings::Socks4) {
                curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, settings.user.c_str());
                curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, settings.password.c_str());
            }
            break;
        }
        default:
            break;
    }
    return true;
}

bool URLProcessorImpl::BeginRequest(const DispatcherUrl& url, bool addAuth, bool followRedirects, Kind kind) {
    answer_cap_ = next_answer_cap_;
    next_answer_cap_ = 0;
    lookup_ = next_is_lookup_;
    next_is_lookup_ = false;
    url_ = url.GetUrl();
    answer_timed_out_ = false;
    sent_again_ = false;
    silence_open_ = false;
    answer_unspent_ = false;
    whole_time_ = SilenceBudget::WholeTimeOnThisThread();
    if (stopped_) {
        state_ = StoppedState;
        return false;
    }
    // The work this request serves has no silence left to meet: it is not sent at all.
    const auto now = std::chrono::steady_clock::now();
    if (SilenceBudget::ExhaustedOnThisThread(now, now)) {
        LOG_WARNING << "Not sent: the time of the work it serves is up.";
        state_ = Failed;
        return false;
    }
    if (!Setup(url, addAuth, followRedirects, kind)) {
        state_ = Failed;
        return false;
    }
    return true;
}

// Back to libcurl's defaults, keeping the cookies that earlier answers set. libcurl 7.88 drops the
// cookie engine's file list on reset without freeing it; clearing the engine first (which also
// empties the jar) and putting the cookies back afterwards keeps that from leaking per request.
void URLProcessorImpl::ResetHandle() {
    if (!cookie_engine_on_) {
        curl_easy_reset(easy_);
        return;
    }
    struct curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) cookies = nullptr;
    curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");
    for (struct curl_slist* c = cookies; c; c = c->next)
        if (c->data) curl_easy_setopt(easy_, CURLOPT_COOKIELIST, c->data);
    curl_slist_free_all(cookies);
}

void URLProcessorImpl::StartTransfer(State state) {
    received_ = 0;
    hasher_.reset();
    done_known_ = false;
    answer_bytes_ = 0;
    answer_begun_ = false;
    interim_block_ = false;
    request_started_ = std::chrono::steady_clock::now();
    untaken_ = -1;
    // A request sent again goes on with the silence its first copy met.
    if (!sent_again_) {
        moved_at_ = request_started_;
        sent_at_ = request_started_;
        progress_at_ = request_started_;
        watched_until_ = request_started_;
        silence_open_ = true;
    }
    if (curl_multi_add_handle(multi_, easy_) == CURLM_OK) {
        attached_ = true;
        state_ = state;
    } else {
        state_ = Failed;
    }
}

void URLProcessorImpl::LogCookies() {
    struct curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return;
    for (struct curl_slist* c = cookies; c; c = c->next)
        LOG_INFO << "cookie: \"" << RedactCookieListLine(c->data ? c->data : "") << "\".";
    curl_slist_free_all(cookies);
}

void URLProcessorImpl::Get(const DispatcherUrl& url, bool addAuth, bool, ByteRange range, bool followRedirects) {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (!BeginRequest(url, addAuth, followRedirects, KindGet)) return;
    if (!cookie_engine_on_) {
        curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");
        cookie_engine_on_ = true;
    }
    if (range.IsSet()) {
        curl_slist_free_all(header_list_);
        const std::string line = "Range: bytes=" + NumberToString(range.from) + "-" + NumberToString(range.to);
        header_list_ = curl_slist_append(nullptr, line.c_str());
        if (header_list_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
        else LOG_ERROR << "Failed to add range header.";
    }
    if (url_.find("Password=") != std::string::npos) LOG_INFO << "performing get.";
    else LOG_INFO << "performing get on \"" << LoggableUrl() << "\".";
    StartTransfer(Receiving);
    LogCookies();
    overflow_pos_ = 0;
}

URLProcessor::Result URLProcessorImpl::Head(const DispatcherUrl& url, uint64_t* contentLength, bool addAuth) {
    boost::mutex::scoped_lock lock(operation_lock_);
    url_ = url.GetUrl();
    response_code_ = 1;
    if (stopped_) return Stopped;
    if (!Setup(url, addAuth, false, KindHead)) return NetworkFailed;
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 30L);
    LOG_INFO << "performing head on \"" << LoggableUrl() << "\".";
    in_head_ = true;
    const CURLcode performed = curl_easy_perform(easy_);
    in_head_ = false;
    long status = 0;
    Result result = NetworkFailed;
    if (performed == CURLE_ABORTED_BY_CALLBACK && stopped_) {
        result = Stopped;
    } else if (performed == CURLE_OK && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        response_code_ = static_cast<int>(status);
        curl_off_t length = -1;
        if (status != 200) {
            result = OtherFailed;
        } else if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
            // No announced length reads as -1, that is 2^64 - 1.
            *contentLength = static_cast<uint64_t>(static_cast<int64_t>(length));
            result = Succeeded;
        }
    }
    ReleaseRequestResources();
    return result;
}

// libcurl keeps a connection for later requests once a transfer on it is done, and gives one up
// when a transfer on it is aborted; a CONNECT_ONLY connection is never reused. A request that
// libcurl itself refuses to write is neither: a time condition whose date cannot be written (a
// time value past any calendar year) fails the request after the connection (TCP and TLS) is made
// and before a byte of the request is sent, and the connection goes back to the pool. So nothing
// is sent (libcurl 7.88; the connection tests notice a libcurl that behaves otherwise). Should a
// libcurl write the date after all, the server sees a HEAD of its root with an unusual condition,
// whose answer is ignored as well.
void URLProcessorImpl::WarmUp(const DispatcherUrl& url) {
    boost::mutex::scoped_lock lock(operation_lock_);
    const std::string origin = CurlConnections::OriginOf(url.GetUrl());
    if (origin.empty() || stopped_ || !open_ || !MakeHandles()) return;
    GiveMultiBack();
    multi_ = CurlConnections::Instance().Take(origin, false);
    multi_origin_ = origin;
    const DispatcherUrl root = url.IsValid() ? DispatcherUrl(origin + "/", url.GetIp()) : DispatcherUrl(origin + "/");
    url_ = root.GetUrl();
    if (!multi_ || !Setup(root, false, false, KindGet)) {
        GiveMultiBack();
        return;
    }
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
    curl_easy_setopt(easy_, CURLOPT_TIMEVALUE_LARGE, std::numeric_limits<curl_off_t>::max());
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(GetWarmUpLimit().count()));
    const auto started = std::chrono::steady_clock::now();
    StartTransfer(Receiving);
    int running = 1;
    while (state_ == Receiving && !stopped_ && Step(&running) && running > 0) WaitForActivity();
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    if (!stopped_ && running == 0) {
        CURLMsg* message = curl_multi_info_read(multi_, &left);
        while (message && message->msg != CURLMSG_DONE) message = curl_multi_info_read(multi_, &left);
        if (message) code = message->data.result;
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started).count();
    Detach();
    ReleaseRequestResources();
    state_ = open_ ? Ready : Closed;
    GiveMultiBack();
    if (code == CURLE_BAD_FUNCTION_ARGUMENT || code == CURLE_OK)
        LOG_INFO << "Connection to " << origin << " opened ahead of the requests (" << ms << " ms).";
    else
        LOG_INFO << "The warm-up of " << origin << " ended without a connection (" << ms << " ms, result "
                 << static_cast<int>(code) << ").";
}

void URLProcessorImpl::Post(const DispatcherUrl& url, const StreamBuffer& body, bool addAuth) {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (!BeginRequest(url, addAuth, false, KindPost)) return;
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data);
    SetNoExpect();
    LOG_INFO << "performing post on \"" << LoggableUrl() << "\".";
    StartTransfer(Receiving);
    LogCookies();
    overflow_pos_ = 0;
}

void URLProcessorImpl::PostFile(const DispatcherUrl& url, const std::wstring& path, bool addAuth) {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (!BeginRequest(url, addAuth, false, KindPostFile)) return;
    if (post_file_) fclose(post_file_);
    post_file_ = OpenFile(path, false);
    struct stat info;
    if (!post_file_ || fstat(fileno(post_file_), &info) != 0) {
        LOG_WARNING << "Failed open \"" << WideToUtf8(path) << "\"";
        state_ = Failed;
        return;
    }
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_READDATA, post_file_);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    SetNoExpect();
    LOG_INFO << "performing post on \"" << LoggableUrl() << "\".";
    StartTransfer(Receiving);
    LogCookies();
    overflow_pos_ = 0;
}

void URLProcessorImpl::Put(const DispatcherUrl& url, uint64_t size, bool addAuth) {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (!BeginRequest(url, addAuth, false, KindPut)) return;
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &SendTrampoline);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &SeekTrampoline);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    SetNoExpect();
    LOG_INFO << "performing put on \"" << LoggableUrl() << "\".";
    replay_.clear();
    replay_pos_ = 0;
    replay_on_ = true;
    pending_ = nullptr;
    pending_left_ = 0;
    consumed_ = false;
    StartTransfer(Sending);
    LogCookies();
}

void URLProcessorImpl::SendMail(const DispatcherUrl& url, const std::string& from, const std::string& recipient) {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (!BeginRequest(url, false, false, KindMail)) return;
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist_free_all(recipients_);
    recipients_ = curl_slist_append(nullptr, recipient.c_str());
    if (recipients_) curl_easy_setopt(easy_, CURLOPT_MAIL_RCPT, recipients_);
    else LOG_ERROR << "Failed to add recipients.";
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &SendTrampoline);
    LOG_INFO << "performing put on \"" << LoggableUrl() << "\".";
    pending_ = nullptr;
    pending_left_ = 0;
    consumed_ = false;
    StartTransfer(Sending);
}

// libcurl asks for a "100 Continue" before the body of every PUT (and of a large POST), which
// costs a round trip per request; the service reads every body it is sent, so the body goes along
// with the headers.
void URLProcessorImpl::SetNoExpect() {
    curl_slist* list = curl_slist_append(header_list_, "Expect:");
    if (!list) {
        LOG_ERROR << "Failed to add a header.";
        return;
    }
    header_list_ = list;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

// ---- the engine ----

// Takes the transfer's end from the multi handle's queue (once); false while it has not ended.
bool URLProcessorImpl::TakeDoneMessage() {
    if (done_known_) return true;
    int left = 0;
    CURLMsg* message = curl_multi_info_read(multi_, &left);
    while (message && message->msg != CURLMSG_DONE) message = curl_multi_info_read(multi_, &left);
    if (!message) return false;
    done_known_ = true;
    done_code_ = static_cast<int>(message->data.result);
    return true;
}

// A request goes to the server once. libcurl itself sends one again when the kept connection it
// went out on turns out closed or reset before any answer byte (the server closed it while idle,
// so it never read the request); that needs nothing from here but a body that can be rewound.
// Beyond that, only a lookup, which changes nothing on the server, goes again once on a new
// connection: when its kept connection failed, or stayed silent past the lookup's first-byte
// limit (a connection the network dropped without a word). Slowness is no reason to send
// anything else again: the server may be acting on it.
bool URLProcessorImpl::MaySendAgain() {
    // Nothing goes out once the work it serves has met all the silence it may, not even a lookup
    // again.
    const auto now = std::chrono::steady_clock::now();
    if (SilenceBudget::ExhaustedOnThisThread(SilentSince(now), now)) return false;
    if (!lookup_ || sent_again_ || state_ != Receiving || answer_bytes_ > 0 || !easy_) return false;
    long connects = 1, header_bytes = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
    return curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &header_bytes) == CURLE_OK && header_bytes == 0;
}

void URLProcessorImpl::SendAgainOnNewConnection(const char* why) {
    LOG_INFO << "The kept connection " << why << " before an answer; the lookup goes again on a new one.";
    // Taken off before its end, the transfer's connection is closed and not kept.
    Detach();
    sent_again_ = true;
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    if (post_file_) std::rewind(post_file_);
    if (headers_) headers_->clear();
    StartTransfer(Receiving);
}

// libcurl sends a request again by itself when its kept connection turns out dead while it waits
// for the answer, but not when the failure comes while it is still sending: an upload that a
// kept connection's reset met in the middle of its body fails there with a send error. Such an
// upload (no answer byte came, the body so far is still at hand) goes again once on a new
// connection from the start of its body, as libcurl's own retry would have sent it. Uploads go to
// an address named by their content, so even a server that read part of the first copy keeps the
// same bytes.
bool URLProcessorImpl::MaySendUploadAgain() {
    const auto now = std::chrono::steady_clock::now();
    if (SilenceBudget::ExhaustedOnThisThread(SilentSince(now), now)) return false;
    if (!replay_on_ || sent_again_ || answer_bytes_ > 0 || !easy_ || !TakeDoneMessage()) return false;
    if (done_code_ != CURLE_SEND_ERROR && done_code_ != CURLE_RECV_ERROR) return false;
    long connects = 1;
    return curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

void URLProcessorImpl::SendUploadAgainOnNewConnection() {
    LOG_INFO << "The kept connection failed during the upload before an answer; it goes again on a new one ("
             << replay_.size() << " bytes sent so far).";
    Detach();
    sent_again_ = true;
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    replay_pos_ = 0;
    StartTransfer(Sending);
}

bool URLProcessorImpl::Step(int* running) {
    CURLMcode code;
    {
        boost::mutex::scoped_lock lock(CurlLock());
        code = curl_multi_perform(multi_, running);
    }
    if (code != CURLM_OK) {
        LOG_ERROR << "curl_multi_perform returned " << static_cast<int>(code) << ".";
        Detach();
        state_ = Failed;
        return false;
    }
    return true;
}

void URLProcessorImpl::Detach() {
    if (attached_ && multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
}

// Waits up to 10 ms for the transfer's sockets; returns at once when something arrives.
void URLProcessorImpl::WaitForActivity() {
    int ready = 0;
    if (curl_multi_poll(multi_, nullptr, 0, 10, &ready) != CURLM_OK)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void URLProcessorImpl::ClearOverflow() {
    overflow_.clear();
    overflow_.shrink_to_fit();
    overflow_pos_ = 0;
}

int URLProcessorImpl::DeliverOverflow(StreamBuffer& buffer, uint64_t* count) {
    const size_t unread = overflow_.size() - overflow_pos_;
    const size_t take = std::min(buffer.size, unread);
    std::memcpy(buffer.data, overflow_.data() + overflow_pos_, take);
    overflow_pos_ += take;
    if (overflow_pos_ == overflow_.size()) {
        overflow_.clear();
        overflow_pos_ = 0;
    }
    *count = take;
    return 1;
}

int URLProcessorImpl::Read(StreamBuffer& buffer, uint64_t* count) {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (state_ == StoppedState) return 2;
    if (stopped_) {
        Detach();
        ClearOverflow();
        state_ = StoppedState;
        return 2;
    }
    if (buffer.size == 0 || !buffer.data) return 3;
    if (overflow_pos_ < overflow_.size()) return DeliverOverflow(buffer, count);
    if (state_ == ReceiveDone) {
        state_ = Done;
        return 3;
    }
    if (state_ != Receiving) return 3;

    target_ = buffer.data;
    target_left_ = buffer.size;
    const WatchedUntilReturn watched(this);
    auto last_change = std::chrono::steady_clock::now();
    uint64_t seen_activity = activity_;
    int empty_steps = 0;
    for (;;) {
        if (stopped_) {
            Detach();
            ClearOverflow();
            target_ = nullptr;
            target_left_ = 0;
            state_ = StoppedState;
            return 2;
        }
        int running = 0;
        if (!Step(&running)) {
            target_ = nullptr;
            target_left_ = 0;
            return 3;
        }
        const size_t delivered = buffer.size - target_left_;
        const auto now = std::chrono::steady_clock::now();
        if (running > 0 && !answer_begun_) NoteBodyLeaving(now);
        // Checked before anything is handed out: a drip hands out a byte on every call.
        if (running > 0) {
            const char* why = AnswerTooSlow(now);
            // The work it serves has met all the silence it may: the wait ends. An answer coming at
            // the floor rate is no silence, and neither are the bytes of a body still leaving.
            if (!why && SilenceBudget::ExhaustedOnThisThread(SilentSince(now), now))
                why = "Given up: the time of the work it serves is up.";
            if (why) {
                LOG_WARNING << why;
                Detach();
                ClearOverflow();
                target_ = nullptr;
                target_left_ = 0;
                state_ = Failed;
                return 3;
            }
        }
        if (delivered > 0) {
            target_ = nullptr;
            target_left_ = 0;
            *count = delivered;
            if (running == 0) state_ = ReceiveDone;
            return 1;
        }
        if (running == 0) {
            if (MaySendAgain() && TakeDoneMessage() && done_code_ != CURLE_OK) {
                SendAgainOnNewConnection("failed");
                if (state_ != Receiving) return 3;
                last_change = now;
                continue;
            }
            target_ = nullptr;
            state_ = Done;
            return 3;
        }
        if (now - request_started_ > std::chrono::milliseconds(g_lookup_first_byte_ms.load()) && MaySendAgain()) {
            SendAgainOnNewConnection("stayed silent");
            if (state_ != Receiving) return 3;
            last_change = now;
            continue;
        }
        if (activity_ != seen_activity) {
            seen_activity = activity_;
            last_change = now;
        } else if (now - last_change > GetStallLimit()) {
            LOG_WARNING << "read timed out.";
            Detach();
            target_ = nullptr;
            target_left_ = 0;
            state_ = Failed;
            return 3;
        }
        if (++empty_steps >= 2) WaitForActivity();
    }
}

// Before the first byte of an answer the server may think for as long as the stall limit allows;
// from it on, the answer must keep coming: within the bound its cap gives, and at the floor rate
// over every stall window. Returns the warning that cuts the transfer, or nullptr.
const char* URLProcessorImpl::AnswerTooSlow(std::chrono::steady_clock::time_point now) {
    if (!answer_begun_) return nullptr;
    if (answer_cap_ > 0 && now - answer_began_ > AnswerBound(answer_cap_))
        return "The answer did not come whole in time after its first byte.";
    const auto window = GetStallLimit();
    if (now - floor_window_start_ >= window) {
        const uint64_t window_bytes = answer_bytes_ - floor_window_bytes_;
        const uint64_t window_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - floor_window_start_).count());
        if (window_bytes * 1000 < kAnswerFloorBytesPerSecond * window_ms) return "The answer came too slowly.";
        floor_window_start_ = now;
        floor_window_bytes_ = answer_bytes_;
    }
    return nullptr;
}

void URLProcessorImpl::NoteAnswerBytes(size_t size) {
    if (!answer_begun_) {
        answer_begun_ = true;
        answer_began_ = std::chrono::steady_clock::now();
        floor_window_start_ = answer_began_;
        floor_window_bytes_ = answer_bytes_;
        // The server has begun to answer: libcurl sends nothing again from here on.
        replay_on_ = false;
        replay_.clear();
        replay_.shrink_to_fit();
        replay_pos_ = 0;
    }
    answer_bytes_ += size;
}

size_t URLProcessorImpl::OnReceive(const char* data, size_t size) {
    ++activity_;
    moved_at_ = std::chrono::steady_clock::now();
    NoteAnswerBytes(size);
    NoteAnswerProgress(moved_at_);
    if (state_ != Receiving) {
        LOG_INFO << "Additinal data received: \"" << LoggableBytes(data, size) << "\".";
        return size;
    }
    if (!hasher_) {
        hasher_ = std::make_shared<ContentHasher>();
        hasher_->Init();
        received_ = 0;
    }
    hasher_->Update(data, size);
    received_ += size;
    const size_t take = std::min(size, target_left_);
    if (take > 0) {
        std::memcpy(target_, data, take);
        target_ += take;
        target_left_ -= take;
    }
    if (take < size) {
        overflow_.insert(overflow_.end(), data + take, data + size);
        target_left_ = 0;
    }
    return size;
}

// libcurl hands over the header lines of every answer of the exchange: a redirect chain's answers
// (all kept in the record) and interim (1xx) answers ahead of the real one, which are not the
// answer: they are left out of the record, and their end leaves the answer not yet begun.
size_t URLProcessorImpl::OnHeader(const char* data, size_t size) {
    ++activity_;
    if (IsStatusLine(data, size)) interim_block_ = IsInterimStatusLine(data, size);
    // An interim answer tells that the server is at work, not what it answers: no silence ends.
    if (!interim_block_) moved_at_ = std::chrono::steady_clock::now();
    NoteAnswerBytes(size);
    if (!interim_block_) NoteAnswerProgress(moved_at_);
    if (headers_ && !interim_block_) headers_->append(data, size);
    if (interim_block_ && IsBlankLine(data, size)) {
        // An interim answer says that the server is at work, not that its answer has begun: until
        // the answer's own first byte the server thinks, bounded by the stall limit alone.
        interim_block_ = false;
        answer_begun_ = false;
    }
    return size;
}

int URLProcessorImpl::OnProgress() { return in_head_ && stopped_ ? 1 : 0; }

// libcurl rewinds the body to its start before it sends the request again on a new connection.
// What it had taken is served once more from the copy, then the caller's bytes go on.
int URLProcessorImpl::OnSeek(int64_t offset, int origin) {
    if (offset != 0 || origin != SEEK_SET || !replay_on_) return CURL_SEEKFUNC_CANTSEEK;
    LOG_INFO << "The body goes again from its start (" << replay_.size() << " bytes).";
    replay_pos_ = 0;
    return CURL_SEEKFUNC_OK;
}

size_t URLProcessorImpl::OnSend(char* buffer, size_t size) {
    ++activity_;
    moved_at_ = std::chrono::steady_clock::now();
    sent_at_ = moved_at_;
    progress_at_ = moved_at_;
    if (replay_pos_ < replay_.size()) {
        const size_t count = std::min(size, replay_.size() - replay_pos_);
        std::memcpy(buffer, replay_.data() + replay_pos_, count);
        replay_pos_ += count;
        return count;
    }
    if (consumed_) {
        LOG_WARNING << "writing paused.";
        state_ = SendPaused;
        return CURL_READFUNC_PAUSE;
    }
    const size_t count = std::min(size, pending_left_);
    if (count > 0) std::memcpy(buffer, pending_, count);
    if (replay_on_) {
        if (replay_.size() + count <= kReplayBytes) {
            replay_.insert(replay_.end(), pending_, pending_ + count);
            replay_pos_ = replay_.size();
        } else {
            replay_on_ = false;
            replay_.clear();
            replay_.shrink_to_fit();
            replay_pos_ = 0;
        }
    }
    pending_ += count;
    pending_left_ -= count;
    if (pending_left_ == 0) consumed_ = true;
    return count;
}

int URLProcessorImpl::Write(const StreamBuffer& buffer) {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (state_ == StoppedState) return 2;
    if (stopped_) {
        Detach();
        state_ = StoppedState;
        return 2;
    }
    if (state_ == SendDone) {
        state_ = Done;
        return 3;
    }
    if (state_ == SendPaused) {
        if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) {
            LOG_ERROR << "curl_easy_pause failed.";
            Detach();
            state_ = Failed;
            return 3;
        }
        if (state_ == SendPaused) state_ = Sending;
    }
    if (state_ != Sending) return 3;
    // The empty write that finishes an upload waits for the server's answer, which may be long in
    // coming for a large body: libcurl's speed floor no longer applies, a limit that grows with the
    // body does, counted from the body's last byte leaving. Once the answer has begun it follows
    // the rules of every answer (AnswerTooSlow): its bytes do not move that limit.
    std::chrono::steady_clock::time_point answer_deadline;
    std::chrono::milliseconds answer_limit(0);
    if (buffer.size == 0) {
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, 0L);
        curl_off_t sent = 0;
        curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
        answer_limit = AnswerWaitLimit(static_cast<uint64_t>(std::max<curl_off_t>(0, sent)));
        answer_deadline = std::chrono::steady_clock::now() + answer_limit;
    }
    pending_ = buffer.data;
    pending_left_ = buffer.size;
    consumed_ = false;

    const WatchedUntilReturn watched(this);
    auto last_change = std::chrono::steady_clock::now();
    uint64_t seen_activity = activity_;
    int unchanged_steps = 0;
    for (;;) {
        if (stopped_) {
            Detach();
            state_ = StoppedState;
            return 2;
        }
        int running = 0;
        if (!Step(&running)) return 3;
        if (running == 0 && MaySendUploadAgain()) {
            SendUploadAgainOnNewConnection();
            if (state_ != Sending) return 3;
            last_change = std::chrono::steady_clock::now();
            continue;
        }
        if (running == 0) {
            if (consumed_ && buffer.size > 0) {
                state_ = SendDone;
                return 1;
            }
            state_ = Done;
            return 3;
        }
        if (consumed_) return 1;
        // A stalled upload gives up like a stalled read, so that nothing can hang on a dead peer.
        // Once the whole body is handed over (the empty write that finishes it), the server has
        // the answer limit from the moment the body has left the system's buffers, or until Stop.
        const auto now = std::chrono::steady_clock::now();
        NoteBodyLeaving(now);
        const bool time_up = SilenceBudget::ExhaustedOnThisThread(SilentSince(now), now);
        if (buffer.size == 0) {
            answer_deadline = std::max(answer_deadline, sent_at_ + answer_limit);
            const char* why = AnswerTooSlow(now);
            if (!why && time_up) {
                // Said of the service only when it kept silent after taking the body.
                answer_timed_out_ = !answer_begun_;
                why = answer_begun_ ? "Given up: the time of the work it serves is up."
                                    : "No answer after the body was sent before the time of the work it serves was up.";
            } else if (!why && !answer_begun_ && now > answer_deadline) {
                LOG_WARNING << "No answer within " << answer_limit.count() << " ms after the body was sent.";
                answer_timed_out_ = true;
            }
            if (why || answer_timed_out_) {
                if (why) LOG_WARNING << why;
                Detach();
                state_ = Failed;
                return 3;
            }
            WaitForActivity();
        } else if (activity_ != seen_activity) {
            seen_activity = activity_;
            last_change = now;
            unchanged_steps = 0;
        } else {
            if (now - last_change > GetStallLimit() || time_up) {
                LOG_WARNING << (time_up ? "Given up: the time of the work it serves is up." : "write timed out.");
                Detach();
                state_ = Failed;
                return 3;
            }
            if (++unchanged_steps >= 2) WaitForActivity();
        }
    }
}

// The socket of the transfer in flight: a multi handle carries one transfer at a time.
int URLProcessorImpl::TransferSocket() {
    fd_set reading, writing, other;
    FD_ZERO(&reading);
    FD_ZERO(&writing);
    FD_ZERO(&other);
    int highest = -1;
    {
        boost::mutex::scoped_lock lock(CurlLock());
        if (curl_multi_fdset(multi_, &reading, &writing, &other, &highest) != CURLM_OK) return -1;
    }
    for (int fd = 0; fd <= highest; ++fd)
        if (FD_ISSET(fd, &reading) || FD_ISSET(fd, &writing)) return fd;
    return -1;
}

// libcurl counts a body as sent once the system has taken it, and the system's buffers can hold
// megabytes of it: on a slow link the body is still going out long after the last write, while
// the request looks as if it waited for its answer. The buffers emptying is that body leaving.
void URLProcessorImpl::NoteBodyLeaving(std::chrono::steady_clock::time_point now) {
    const int64_t untaken = socket_queue::UntakenBytes(TransferSocket());
    if (untaken >= 0 && untaken_ >= 0 && untaken < untaken_) {
        // Seen only now, the body's last bytes may have left before the answer's first byte came
        // (their acknowledgement arrives with it): once the answer has begun, its pace moves the
        // work on, and the body's leaving dates from no later than its first byte.
        const auto at = answer_begun_ ? std::min(now, answer_began_) : now;
        moved_at_ = std::max(moved_at_, at);
        sent_at_ = std::max(sent_at_, at);
        progress_at_ = std::max(progress_at_, at);
        ++activity_;
    }
    untaken_ = untaken;
}

// An answer on its way moves the work on while it keeps coming at the floor rate (at least that
// many bytes a second since its first byte, and a floor's second's worth in all): a byte now and
// then, a header line every few seconds or a first byte alone do not hold off the end of the wait.
void URLProcessorImpl::NoteAnswerProgress(std::chrono::steady_clock::time_point now) {
    if (!answer_begun_ || answer_bytes_ < kAnswerFloorBytesPerSecond) return;
    const uint64_t ms = static_cast<uint64_t>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - answer_began_).count()));
    if (answer_bytes_ * 1000 >= kAnswerFloorBytesPerSecond * ms) progress_at_ = now;
}

std::chrono::steady_clock::time_point URLProcessorImpl::SilentSince(std::chrono::steady_clock::time_point now) const {
    if (!silence_open_) return now;
    return whole_time_ ? sent_at_ : progress_at_;
}

URLProcessorImpl::WatchedUntilReturn::~WatchedUntilReturn() { owner_->watched_until_ = std::chrono::steady_clock::now(); }

// A request the service answered with something its caller can use spent its wait on the answer:
// only what followed the answer's last byte, until the engine stopped waiting for it, is silence
// (next to nothing), and its wait for the answer (from its last byte that went out until the
// answer's first byte, or its last where the answer came below the floor rate) is the try's: silence
// only if the try fails. One that ended without such an answer (given up, cut for dripping, failed,
// or answered with an error) moved the work on only by what went out: all its wait after its last
// byte that went out is silence, the answer's bytes included. So is a request's whole time while
// the work counts it whole.
void URLProcessorImpl::SpendSilence(bool answered) {
    if (!silence_open_) return;
    silence_open_ = false;
    const bool forgiven = answered && !whole_time_;
    const auto from = forgiven ? moved_at_ : sent_at_;
    if (watched_until_ > from) SilenceBudget::SpendOnThisThread(from, watched_until_);
    if (forgiven) {
        const bool kept_pace = answer_begun_ && progress_at_ >= moved_at_;
        kept_until_ = std::max(sent_at_, std::min(kept_pace ? answer_began_ : moved_at_, watched_until_));
        SilenceBudget::SpendIfTryFailsOnThisThread(sent_at_, kept_until_);
    }
    // An answer its caller then finds unusable (AnswerUnusable) spends the rest too.
    answer_unspent_ = forgiven;
}

URLProcessor::Result URLProcessorImpl::Finish() {
    boost::mutex::scoped_lock lock(operation_lock_);
    if (hasher_) {
        hasher_->Finish(received_, &last_hash_);
        hasher_.reset();
        received_ = 0;
    }
    response_code_ = 1;
    if (state_ == Sending) {
        lock.unlock();
        StreamBuffer empty{nullptr, 0};
        Write(empty);
        lock.lock();
    }
    const int ended_in = state_;
    std::string detail;
    Result result = NetworkFailed;
    switch (state_) {
        case Receiving: {
            // Not read to its end: abandoned, and judged by the status already received (one
            // given up before any answer counts as done, as it always has).
            long status = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
            Detach();
            result = Succeeded;
            if (status > 0) {
                response_code_ = static_cast<int>(status);
                result = MapStatus(status);
            }
            break;
        }
        case ReceiveDone:
        case SendDone:
        case Done:
            result = Classify(&detail);
            break;
        case StoppedState:
            result = Stopped;
            break;
        default:
            detail = "4_" + std::to_string(state_.load());
            break;
    }
    // An answer that came whole is one the program acts on, unless it tells a failure that only
    // leads to another try or to the end of the step.
    const bool whole = ended_in == ReceiveDone || ended_in == SendDone || ended_in == Done;
    SpendSilence(whole && result != NetworkFailed && result != OtherFailed && result != SslFailed);
    RecordSpeed();
    Detach();
    ReleaseRequestResources();
    ClearOverflow();
    target_ = nullptr;
    target_left_ = 0;
    state_ = open_ ? Ready : Closed;
    GiveMultiBack();
    if (counters_on_) {
        VadezuZozode::Instance().Counter("req", 1,
                                         (MakeFormat("%1%_%2%_%3%_%4%") % static_cast<int>(result) %
                                          response_code_.load() % detail % LoggableUrl())
                                             .str());
    }
    return result;
}

URLProcessor::Result URLProcessorImpl::Classify(std::string* detail) {
    if (!TakeDoneMessage()) {
        LOG_ERROR << "curl_multi_info_read found no end of the transfer.";
        *detail = "3_0";
        return NetworkFailed;
    }
    const CURLcode code = static_cast<CURLcode>(done_code_);
    if (code != CURLE_OK) {
        LOG_INFO << "curl_multi_info_read failed with result=" << static_cast<int>(code) << ".";
        // A proxy that refused the tunnel (407 wants credentials, 403 forbids the destination)
        // answered the proxy's status, not the service's: the request failed on the way. Every
        // request meets it while it lasts: a warning once a minute for each status, else info.
        long proxy_status = 0;
        static RecentKeys refusals_told(8, 60);
        if (curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &proxy_status) == CURLE_OK && proxy_status >= 300)
            TALVEX_LOG(refusals_told.Admit(std::to_string(proxy_status), std::time(nullptr)) ? Warning : Info)
                << "The proxy refused the tunnel with status " << proxy_status << ".";
        if (ssl_errors_.count(code)) return SslFailed;
        *detail = "2_" + std::to_string(static_cast<int>(code));
        return NetworkFailed;
    }
    long status = 0;
    const CURLcode info = curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK) {
        LOG_INFO << "curl_easy_getinfo failed with result=" << static_cast<int>(info) << ".";
        *detail = "1_" + std::to_string(static_cast<int>(info));
        return NetworkFailed;
    }
    LOG_INFO << "curl_easy_getinfo returned response code " << status << ".";
    response_code_ = static_cast<int>(status);
    // Whatever the server leaves on this connection from now on is no answer of ours.
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
        CurlConnections::Instance().MarkAnswered(static_cast<int>(fd));
    return MapStatus(status);
}

URLProcessor::Result URLProcessorImpl::MapStatus(long status) {
    switch (status) {
        case 200:
        case 206: return Succeeded;
        case 201: return Created;
        case 204: return NoContent;
        case 250: return Status250;
        case 403: {
            boost::mutex::scoped_lock lock(callback_lock_);
            if (!forbidden_callback_.empty()) forbidden_callback_();
            return Forbidden;
        }
        case 404: return NotFound;
        case 429: return TooManyRequests;
        case 451: return Blocked;
        default: return OtherFailed;
    }
}

void URLProcessorImpl::RecordSpeed() {
    if (!easy_) return;
    curl_off_t down = 0, up = 0, micros = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy_, CURLINFO_TOTAL_TIME_T, &micros);
    const curl_off_t bytes = std::max(down, up);
    boost::mutex::scoped_lock lock(speed_lock_);
    if (bytes > 0 && micros > 0) {
        const long double per_second = static_cast<long double>(bytes) * 1000000.0L / micros;
        speed_ = per_second >= 4294967295.0L ? 4294967295u : std::max(1u, static_cast<unsigned>(per_second));
    }
}

void URLProcessorImpl::ReleaseRequestResources() {
    replay_on_ = false;
    replay_.clear();
    replay_.shrink_to_fit();
    replay_pos_ = 0;
    if (post_file_) {
        fclose(post_file_);
        post_file_ = nullptr;
    }
    curl_slist_free_all(resolve_list_);
    resolve_list_ = nullptr;
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    curl_slist_free_all(recipients_);
    recipients_ = nullptr;
}

void URLProcessorImpl::SetReceiveTargetForTest(char* target, size_t size, State state) {
    target_ = target;
    target_left_ = size;
    state_ = state;
}

int URLProcessorImpl::ReadOverflowForTest(StreamBuffer& buffer, uint64_t* count) {
    if (overflow_pos_ >= overflow_.size()) return 3;
    return DeliverOverflow(buffer, count);
}
