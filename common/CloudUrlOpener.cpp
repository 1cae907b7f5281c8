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

std::string HostOf(const std::string& url) { return QUrl(QString::fromStdString(url)).host().toLower().toStdString(); }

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

void CloudUrlOpenerProcessing::Close() {
    if (url_processor_) url_processor_->Close();
    url_processor_.reset();
    authorization_controller_.reset();
    opened_ = false;
}

bool CloudUrlOpenerProcessing::IsTrustedLink(const std::string& link) {
    const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    const QString home_scheme = QUrl(QString::fromStdString(ServiceEndpoints::Website())).scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != home_scheme) return false;
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return false;
    const std::string host = url.host().toLower().toStdString();
    return host == HostOf(ServiceEndpoints::Website()) || host == HostOf(ServiceEndpoints::WebLogin());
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
    std::vector<char> buffer(kReadBuffer);
    for (;;) {
        StreamBuffer chunk{buffer.data(), buffer.size()};
        uint64_t count = 0;
        if (url_processor_->Read(chunk, &count) != kStreamOk) break;
    }
    const URLProcessor::Result result = url_processor_->Finish();
    const int status = url_processor_->GetResponseCode();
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
    connect(&processing_, &CloudUrlOpenerProcessing::UrlReceived, this, &CloudUrlOpener::UrlReceived);
    // Direct: the thread object lives on the GUI thread, and a quit queued there would never run
    // while that thread waits for the worker in Close.
    connect(&processing_, &CloudUrlOpenerProcessing::UrlReceived, &thread_, &QThread::quit, Qt::DirectConnection);
    connect(this, &CloudUrlOpener::OnReceiveUrl, this, [this] { thread_.start(QThread::InheritPriority); },
            Qt::DirectConnection);
    connect(this, &CloudUrlOpener::OnReceiveUrl, &processing_, &CloudUrlOpenerProcessing::ReceiveUrl);
    processing_.moveToThread(&thread_);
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
    Q_EMIT OnReceiveUrl(refresh_token);
}
