#pragma once

#include "common/CloudUtils.h"

#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

class URLProcessor;
class URLProcessorFactory;

// A queue of items with one worker thread that hands them to a handler, oldest first. An item
// stays at the front while it is handled; a handler that returns false keeps it there for another
// try unless the queue has grown past its capacity.
template <typename Item>
class RequestProcessor {
public:
    using Handler = boost::function<bool(const Item&)>;

    RequestProcessor(const Handler& handler, size_t capacity) : handler_(handler), capacity_(capacity) {}
    ~RequestProcessor() { StopWorker(); }

    void StartWorker(const std::string& thread_name) {
        boost::mutex::scoped_lock lock(lock_);
        stop_ = false;
        worker_ = boost::thread([this] { Run(); });
        SetThreadName(worker_, thread_name);
    }

    // Asks the worker to end after the item it may be handling; it takes no further item.
    void RequestStop() {
        {
            boost::mutex::scoped_lock lock(lock_);
            stop_ = true;
        }
        condition_.notify_all();
    }

    void StopWorker() {
        RequestStop();
        if (worker_.joinable()) worker_.join();
    }

    // Never blocks for longer than the queue lock is held. Beyond the capacity the oldest items go.
    void Push(const Item& item) {
        {
            boost::mutex::scoped_lock lock(lock_);
            while (queue_.size() > capacity_) queue_.pop_front();
            queue_.push_back(item);
        }
        condition_.notify_all();
    }

    size_t Size() {
        boost::mutex::scoped_lock lock(lock_);
        return queue_.size();
    }

    bool IsStopped() {
        boost::mutex::scoped_lock lock(lock_);
        return stop_;
    }

private:
    void Run() {
        for (;;) {
            Item item;
            {
                boost::mutex::scoped_lock lock(lock_);
                while (!stop_ && queue_.empty()) condition_.wait(lock);
                if (stop_) return;
                item = queue_.front();
            }
            const bool handled = handler_(item);
            boost::mutex::scoped_lock lock(lock_);
            if (!queue_.empty() && (handled || queue_.size() > capacity_)) queue_.pop_front();
        }
    }

    boost::mutex lock_;
    Handler handler_;
    std::deque<Item> queue_;
    boost::condition_variable condition_;
    boost::thread worker_;
    bool stop_ = true;
    const size_t capacity_;
};

// Fire-and-forget HTTP requests sent in the background by one worker thread over one transfer
// object. Mode 1 sends GET url + body; mode 0 with post mode 0 POSTs the body; mode 0 with post
// mode 1 POSTs a file and deletes it once sent. A sent request is never retried; one that Stop
// cut short stays queued for the next start.
class Requestor {
public:
    struct Metric {
        std::string url;
        std::string body;
        std::wstring path;
        bool flag = true;
    };
    static const size_t kCapacity = 1000;
    // The worker thread's name, as the system shows it.
    static const char kThreadName[];

    Requestor();
    ~Requestor();

    // For the requestor of the usage counters themselves, before Start: what is logged while it
    // sends counts no problem (UncountedProblems), so that a counter that fails sends none.
    void CountNoProblems() { count_no_problems_ = true; }
    bool Start(const std::shared_ptr<URLProcessorFactory>& factory, int mode, int postMode);
    // Ends the worker: a request being sent is cut short, what is still queued stays queued.
    void Stop();
    bool Push(const std::string& url, const std::string& body, bool flag);
    bool Push(const std::string& url, const std::wstring& path);
    bool Push(const Metric& metric);
    // Polls every 50 ms until the queue is empty (true) or the budget is spent or the queue stops.
    bool WaitEmpty(int budgetMs);
    bool IsStarted() const { return started_; }
    size_t QueueSize() { return processor_.Size(); }
    // How many requests the server answered with success since the object was made. A request
    // leaves the queue whatever its answer, so an empty queue alone does not mean delivered.
    size_t Delivered() const { return delivered_.load(); }

private:
    bool SendMetric(const Metric& metric);
    bool ProcessMetric(const Metric& metric);

    std::atomic<bool> started_{false};
    bool count_no_problems_ = false;
    std::atomic<size_t> delivered_{0};
    RequestProcessor<Metric> processor_;
    int post_mode_ = 0;
    int mode_ = 1;
    std::shared_ptr<URLProcessor> processor_object_;
};
