/*
 * Opens connections ahead of use. For each distinct origin in the given URLs, it reserves a
 * warm-up in the shared CurlConnections registry and opens a processor from the factory. That
 * processor's WarmUp then runs on its own thread, which closes the processor, releases the
 * reservation and sets a done flag. Start must come first and Warm may be called repeatedly. Stop,
 * also run by the destructor, ends both and joins every thread outside the lock. lock_ guards the
 * factory, the running flag and the job list.
 */
#include "common/ConnectionWarmer.h"

#include "common/CloudUtils.h"
#include "common/CurlConnections.h"
#include "common/Logger.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"
#include "common/URLProcessorImpl.h"

#include <set>
#include <string>

ConnectionWarmer::~ConnectionWarmer() { Stop(); }

void ConnectionWarmer::Start(const std::shared_ptr<URLProcessorFactory>& factory) {
    std::lock_guard<std::mutex> guard(lock_);
    factory_ = factory;
    // A null factory leaves the warmer stopped, so Warm then does nothing.
    running_ = factory_ != nullptr;
}

void ConnectionWarmer::Warm(const std::vector<DispatcherUrl>& urls) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    // Threads whose warm-up is over are joined here, so that they never pile up.
    for (size_t i = jobs_.size(); i-- > 0;) {
        if (!*jobs_[i].done) continue;
        jobs_[i].thread.join();
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::set<std::string> seen;
    for (const DispatcherUrl& url : urls) {
        const std::string origin = CurlConnections::OriginOf(url.GetUrl());
        // Within one call, URLs that OriginOf maps to the same origin get a single warm-up.
        // Origins that give "" are skipped.
        if (origin.empty() || !seen.insert(origin).second) continue;
        // Reserved here, on the caller's thread, so that a request made right after this call
        // already waits for the warm-up instead of opening a connection of its own.
        if (!CurlConnections::Instance().BeginWarmUp(origin, URLProcessorImpl::GetWarmUpLimit())) continue;
        std::shared_ptr<URLProcessor> processor = factory_->Create(false);
        // When creating or opening fails, the reservation is released so later requests do not
        // wait on a warm-up that never runs.
        if (!processor || !processor->Open(nullptr)) {
            CurlConnections::Instance().EndWarmUp(origin);
            continue;
        }
        Job job;
        job.processor = processor;
        job.done = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> done = job.done;
        // The thread holds its own copies and shared pointers and never touches this object. It
        // sets done only after the reservation is released.
        job.thread = boost::thread([processor, url, origin, done] {
            processor->WarmUp(url);
            processor->Close();
            CurlConnections::Instance().EndWarmUp(origin);
            *done = true;
        });
        SetThreadName(job.thread, "warm-up");
        jobs_.push_back(std::move(job));
    }
}

// Processors are stopped under the lock, but the threads are joined after it is released, so Start
// and Warm callers are not held up by those joins.
void ConnectionWarmer::Stop() {
    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        factory_.reset();
        for (Job& job : jobs_) job.processor->Stop();
        jobs.swap(jobs_);
    }
    for (Job& job : jobs) job.thread.join();
}
