#include "common/Requestor.h"

#include "common/CloudUtils.h"
#include "common/CurlConnections.h"
#include "common/Logger.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <thread>
#include <vector>

const char Requestor::kThreadName[] = "requests_sender";

Requestor::Requestor() : processor_([this](const Metric& metric) { return ProcessMetric(metric); }, kCapacity) {}

Requestor::~Requestor() { Stop(); }

bool Requestor::Start(const std::shared_ptr<URLProcessorFactory>& factory, int mode, int postMode) {
    if (started_) return false;
    mode_ = mode;
    post_mode_ = postMode;
    CreateURLProcessor(factory, &processor_object_, false);
    started_ = processor_object_->Open(nullptr);
    if (!started_) return false;
    processor_.StartWorker(kThreadName);
    return true;
}

void Requestor::Stop() {
    if (!started_) return;
    // A dead or stalled endpoint must not hold up the caller (usually the program's shutdown): the
    // request in progress is cut short rather than waited for.
    processor_.RequestStop();
    processor_object_->Stop();
    processor_.StopWorker();
    processor_object_->Close();
    processor_object_->Resume();
    started_ = false;
}

bool Requestor::Push(const std::string& url, const std::string& body, bool flag) {
    Metric metric;
    metric.url = url;
    metric.body = body;
    metric.flag = flag;
    return Push(metric);
}

bool Requestor::Push(const std::string& url, const std::wstring& path) {
    Metric metric;
    metric.url = url;
    metric.path = path;
    return Push(metric);
}

bool Requestor::Push(const Metric& metric) {
    processor_.Push(metric);
    return true;
}

bool Requestor::WaitEmpty(int budgetMs) {
    for (;;) {
        if (processor_.IsStopped() || budgetMs <= 0) return false;
        if (processor_.Size() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        budgetMs -= 50;
    }
}

bool Requestor::SendMetric(const Metric& metric) {
    if (mode_ == 1) {
        processor_object_->Get(DispatcherUrl(metric.url + metric.body), false, metric.flag, ByteRange(), false);
        return true;
    }
    if (mode_ == 0 && post_mode_ == 0) {
        StreamBuffer body{const_cast<char*>(metric.body.data()), metric.body.size()};
        processor_object_->Post(DispatcherUrl(metric.url), body, false);
        return true;
    }
    if (mode_ == 0 && post_mode_ == 1) {
        processor_object_->PostFile(DispatcherUrl(metric.url), metric.path, true);
        return true;
    }
    return false;
}

bool Requestor::ProcessMetric(const Metric& metric) {
    const UncountedProblems uncounted(count_no_problems_);
    // Sent once the capture in progress has had its requests: a background request must never
    // take the open connection that the capture's next request is about to use. Stop ends the wait.
    while (CurlConnections::Instance().CaptureHeld() && !processor_object_->IsStopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!SendMetric(metric)) return false;
    std::vector<char> chunk(8192);
    for (;;) {
        StreamBuffer buffer{chunk.data(), chunk.size()};
        uint64_t count = 0;
        if (processor_object_->Read(buffer, &count) != 1) break;
    }
    const URLProcessor::Result result = processor_object_->Finish();
    // Cut short by Stop: the request was not sent, so it stays queued for the next start.
    if (result == URLProcessor::Stopped) return false;
    if (result == URLProcessor::Succeeded) ++delivered_;
    if (result == URLProcessor::Succeeded && post_mode_ == 1) {
        boost::system::error_code error;
        const std::string path = WideToUtf8(metric.path);
        if (!boost::filesystem::remove(path, error))
            LOG_WARNING << "Fail deleting file: \"" << path << "\", error: " << error.message();
    }
    return true;
}
