#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class TimeTracker;

// Times one block of work for one metric, from its creation until the last shared pointer to it
// goes away. Made only by TimeTracker::StartBlock; the tracker must outlive it.
class BlockDuration {
public:
    BlockDuration(TimeTracker* tracker, const std::string& name);
    ~BlockDuration();
    // Drops the metric now; the end of the block then stops nothing.
    void Remove();

    BlockDuration(const BlockDuration&) = delete;
    BlockDuration& operator=(const BlockDuration&) = delete;

private:
    std::string name_;
    bool removed_ = false;
    TimeTracker* tracker_;
};

// Named speed metrics: an amount (files, bytes) and the seconds spent on it, per name. Used by one
// thread at a time; it has no lock.
class TimeTracker {
public:
    struct Metric {
        double amount = 0;
        double seconds = 0;
        bool running = false;
        int64_t start = 0;  // nanoseconds of the real-time clock
        // Amount per second, or -1 while no time has been measured.
        double Speed() const { return seconds != 0 ? amount / seconds : -1; }
    };

    std::shared_ptr<BlockDuration> StartBlock(const std::string& name, double amount);
    std::shared_ptr<BlockDuration> StartBlock(const std::string& name);

    void Start(const std::string& name);
    void Stop(const std::string& name, double amount);
    void StopLast(double amount);
    void AddAmount(double amount);
    void Add(const std::string& name, double amount);
    void Merge(const TimeTracker& other);
    void Remove(const std::string& name);
    void RemoveLast();
    void Clear();

    void Log() const;
    void Report(const std::string& prefix) const;

    const std::map<std::string, Metric>& Metrics() const { return metrics_; }

private:
    std::map<std::string, Metric> metrics_;
    std::string last_started_;
};
