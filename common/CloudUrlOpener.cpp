#include "common/CloudUrlOpener.h"

#include "common/AuthorizationController.h"
#include "common/Logger.h"
#include "common/ServiceEndpoints.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"

#include <QUrl>

#include <sstream>

namespace {

const char kLocationKey[] = "LOCATION:";
const size_t kReadBuffer = 8192;

// The names of the received header lines, comma-separated: their values may hold cookies or
// tokens and never go into the log.
std::string HeaderKeys(const std::string& headers) {
    std::istringstream lines(headers);
    std::string line, keys;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        if (!keys.empty()) keys += ", ";
        keys += line.substr(0, std::min<size_t>(colon, 64));
    }
    return keys;
}

// Scheme, host and port of an http(s) address, the port the scheme's own when none is written; empty
// for anything else.
QString OriginOf(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    int default_port = 0;
    if (scheme == QLatin1String("https"))
        default_port = 443;
    else if (scheme == QLatin1String("http"))
        default_port = 80;
    if (!default_port || !url.isValid() || url.host().isEmpty()) return QString();
    return scheme + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') +
           QString::number(url.port(default_port));
}

QString OriginOf(const std::string& address) { return OriginOf(QUrl(QString::fromStdString(address))); }

}  // namespace

CloudUrlOpenerProcessing::CloudUrlOpenerProcessing() = default;
CloudUrlOpenerProcessing::~CloudUrlOpenerProcessing() = default;

bool CloudUrlOpenerProcessing::Open(const std::shared_ptr<URLProcessorFactory>& factory,
                                    const std::shared_ptr<AuthorizationController>& controller) {
    if (opened_) {
        LOG_ERROR << "CloudUrlOpenerProcessing Already opened";
        return true;
    }
    authorization_controller_ = controller;
    url_processor_ = factory ? factory->Create(true) : nullptr;
    opened_ = url_processor_ && url_processor_->Open(&response_headers_);
    return opened_;
}

void CloudUrlOpenerProcessing::Stop() {
    if (url_processor_) url_processor_->Stop();
}

void CloudUrlOpenerProcessing::Resume() {
    if (url_processor_) url_processor_->Resume();
}

void CloudUrlOpenerProcessing::Close() {
    if (url_processor_) url_processor_->Close();
    url_processor_.reset();
    authorization_controller_.reset();
    opened_ = false;
}

bool CloudUrlOpenerProcessing::IsTrustedLink(const std::string& link) {
    const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    if (!url.isValid() || !url.userInfo().isEmpty()) return false;
    // The whole origin counts: another port of the same host may be anybody's server.
    const QString origin = OriginOf(url);
    if (origin.isEmpty()) return false;
    return origin == OriginOf(ServiceEndpoints::Website()) || origin == OriginOf(ServiceEndpoints::WebLogin());
}

int CloudUrlOpenerProcessing::FinalStatus(const std::string& headers) {
    int final_status = 0, block_status = 0;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find('\n', start);
        if (end == std::string::npos) break;  // a line still coming
        std::string line = headers.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 5, "HTTP/") == 0) {
            const size_t space = line.find(' ');
            block_status = 0;
            if (space != std::string::npos && space + 4 <= line.size()) {
                int value = 0;
                for (size_t i = space + 1; i < space + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') {
                        value = 0;
                        break;
                    }
                    value = value * 10 + (line[i] - '0');
                }
                block_status = value;
            }
        } else if (line.empty()) {
            // An interim answer (100 Continue) is followed by the real one.
            if (block_status >= 200) final_status = block_status;
            block_status = 0;
        }
    }
    return final_status;
}

void CloudUrlOpenerProcessing::FallBack(const std::string& cause) {
    LOG_ERROR << "Failed getting cloud url: " << cause;
    Q_EMIT UrlReceived(ServiceEndpoints::Website());
}

void CloudUrlOpenerProcessing::ReceiveUrl(std::string refresh_token) {
    const std::string endpoint = ServiceEndpoints::WebLogin();
    TokenResult token;
    if (authorization_controller_) authorization_controller_->GetAccessToken(refresh_token, &token);
    if (!authorization_controller_ || token.status != AuthStatus::SUCCEEDED || token.access_token.empty() ||
        endpoint.empty() || !url_processor_) {
        FallBack("token_is_empty");
        return;
    }
    const std::string body = "access_token=" + token.access_token + "&page=" + ServiceEndpoints::Website();
    response_headers_.clear();
    url_processor_->Post(DispatcherUrl(endpoint), StreamBuffer{const_cast<char*>(body.data()), body.size()}, false);
    // The redirect is all that is wanted, and its headers come before the first byte of the body: one
    // read, and the rest of the answer is left, however slowly it drips or however long it goes on.
    // An answer whose body is slow to begin is cut by the opener's time limit (a Stop).
    std::vector<char> buffer(kReadBuffer);
    StreamBuffer chunk{buffer.data(), buffer.size()};
    uint64_t count = 0;
    (void)url_processor_->Read(chunk, &count);
    const URLProcessor::Result result = url_processor_->Finish();
    int status = url_processor_->GetResponseCode();
    // An answer left unread, or stopped after its headers, has its status in them only.
    if (status == 1) status = FinalStatus(response_headers_);
    if (result == URLProcessor::Stopped && status == 0) {
        LOG_WARNING << "Getting the sign-in link was stopped.";
        Q_EMIT UrlReceived(ServiceEndpoints::Website());
        return;
    }
    if (status == 401) {
        LOG_WARNING << "Invalid token.";
        FallBack("invalid_token");
        return;
    }
    if (status != 302) {
        LOG_WARNING << "Other failed. Result: " << static_cast<int>(result) << ". Response code: " << status << ".";
        FallBack("other_failed_" + std::to_string(status));
        return;
    }
    if (response_headers_.empty()) {
        LOG_ERROR << "Http header is empty.";
        FallBack("header_is_empty");
        return;
    }
    const std::string link = getValueFromHeader(response_headers_, kLocationKey, 0);
    if (link.empty()) {
        LOG_ERROR << "Failed getting page url from header. Header keys: \"" << HeaderKeys(response_headers_) << "\".";
        FallBack("failed_getting_location_from_header");
        return;
    }
    if (!IsTrustedLink(link)) {
        LOG_ERROR << "The sign-in link does not lead to the service's web site (" << link.size() << " characters).";
        FallBack("untrusted_location");
        return;
    }
    Q_EMIT UrlReceived(link);
}

CloudUrlOpener::CloudUrlOpener(QObject* parent) : QObject(parent) {
    // The answer is tagged, on the worker's thread, with the number of the request it answers, and
    // goes on to the GUI thread; a posted answer goes with this object if it is not delivered.
    connect(
        &processing_, &CloudUrlOpenerProcessing::UrlReceived, &processing_,
        [this](std::string url) {
            const uint64_t request = serving_;
            QMetaObject::invokeMethod(this, [this, url, request] { Deliver(url, request); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    // Direct: the thread object lives on the GUI thread, and a quit queued there would never run
    // while that thread waits for the worker in Close.
    connect(&processing_, &CloudUrlOpenerProcessing::UrlReceived, &thread_, &QThread::quit, Qt::DirectConnection);
    connect(this, &CloudUrlOpener::OnReceiveUrl, this, [this] { thread_.start(QThread::InheritPriority); },
            Qt::DirectConnection);
    connect(this, &CloudUrlOpener::OnReceiveUrl, &processing_, &CloudUrlOpenerProcessing::ReceiveUrl);
    processing_.moveToThread(&thread_);
    time_limit_timer_.setSingleShot(true);
    connect(&time_limit_timer_, &QTimer::timeout, this, &CloudUrlOpener::OnTimeLimit);
}

CloudUrlOpener::~CloudUrlOpener() {
    // A request still running would use the worker while it goes.
    processing_.Stop();
    thread_.quit();
    thread_.wait();
}

bool CloudUrlOpener::Open(const std::shared_ptr<URLProcessorFactory>& factory,
                          const std::shared_ptr<AuthorizationController>& controller) {
    return processing_.Open(factory, controller);
}

void CloudUrlOpener::Close() {
    // The worker's event loop is ended here, not by the answer: a request that is cut short, or
    // one whose answer came just before, must not leave this wait to a quit that never comes.
    processing_.Stop();
    thread_.quit();
    thread_.wait();
    processing_.Close();
}

void CloudUrlOpener::ReceiveUrl(std::string refresh_token) {
    if (thread_.isRunning()) {
        LOG_WARNING << "Thread already running.";
        return;
    }
    serving_ = ++issued_;
    // Nothing runs on the worker now: a Stop of a cancelled or timed-out request ends here.
    processing_.Resume();
    time_limit_timer_.start(static_cast<int>(time_limit_.count()));
    Q_EMIT OnReceiveUrl(refresh_token);
}

void CloudUrlOpener::Cancel() {
    cancelled_through_ = issued_;
    time_limit_timer_.stop();
    if (thread_.isRunning()) processing_.Stop();
}

void CloudUrlOpener::OnTimeLimit() {
    if (!thread_.isRunning()) return;
    LOG_WARNING << "No sign-in link within " << time_limit_.count() << " ms; the request is given up.";
    processing_.Stop();
}

void CloudUrlOpener::Deliver(const std::string& url, uint64_t request) {
    if (request == issued_) time_limit_timer_.stop();
    if (request <= cancelled_through_) {
        // The link would sign the browser in to an account that is no longer this program's.
        LOG_WARNING << "The web site is not opened: it was asked for before a logout or an account change.";
        return;
    }
    Q_EMIT UrlReceived(url);
}
