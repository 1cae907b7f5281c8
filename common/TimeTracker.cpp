/*
 * Accumulates per-name amounts and elapsed real-time seconds: Start stamps the clock and marks the
 * metric running, and Stop adds the elapsed seconds and ends the run. BlockDuration calls Start
 * when it is built and Stop when it is destroyed, unless Remove erased the metric first.
 * last_started_ names the metric most recently started, and StopLast, AddAmount and RemoveLast act
 * on that name. Log and Report read the resulting speeds.
 */
#include "common/TimeTracker.h"

#include "common/Logger.h"
#include "common/VadezuZozode.h"

#include <climits>
#include <ctime>

namespace {

int64_t NowNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole seconds are scaled to nanoseconds and the fraction is added, e.g. 2 s and 500000000 ns
    // give 2500000000.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

BlockDuration::BlockDuration(TimeTracker* tracker, const std::string& name) : name_(name), tracker_(tracker) {
    tracker_->Start(name_);
}

BlockDuration::~BlockDuration() {
    // Amount 0 adds only time; an amount given to StartBlock was already added before the clock
    // started.
    if (!removed_) tracker_->Stop(name_, 0);
}

void BlockDuration::Remove() {
    if (removed_) {
        LOG_ERROR << "Already removed.";
        return;
    }
    tracker_->Remove(name_);
    removed_ = true;
}

// E.g. StartBlock("upload", 3) held for 2 seconds leaves amount 3, seconds 2 and speed 1.5.
std::shared_ptr<BlockDuration> TimeTracker::StartBlock(const std::string& name, double amount) {
    Add(name, amount);
    return StartBlock(name);
}

std::shared_ptr<BlockDuration> TimeTracker::StartBlock(const std::string& name) {
    return std::make_shared<BlockDuration>(this, name);
}

void TimeTracker::Start(const std::string& name) {
    Metric& metric = metrics_[name];
    metric.start = NowNanoseconds();
    // Starting a running metric again moves its start stamp, so the time since the earlier start
    // is never counted.
    metric.running = true;
    last_started_ = name;
}

void TimeTracker::Stop(const std::string& name, double amount) {
    Metric& metric = metrics_[name];
    if (!metric.running) {
        LOG_ERROR << "Time metric is not running.";
        return;
    }
    // Seconds accumulate over every Start/Stop pair, e.g. 1500000000 ns adds 1.5.
    metric.seconds += static_cast<double>(NowNanoseconds() - metric.start) / 1000000000.0;
    if (amount != 0) metric.amount += amount;
    metric.running = false;
}

void TimeTracker::StopLast(double amount) {
    if (last_started_.empty()) {
        LOG_ERROR << "Failed to stop metric. Not fount last running metric.";
        return;
    }
    Stop(last_started_, amount);
}

void TimeTracker::AddAmount(double amount) {
    if (last_started_.empty()) {
        LOG_ERROR << "Failed to append capacity. Last metric is null.";
        return;
    }
    metrics_[last_started_].amount += amount;
}

void TimeTracker::Add(const std::string& name, double amount) { metrics_[name].amount += amount; }

// Only totals are merged; the running flags and start stamps of other stay behind, so a run still
// open in other adds nothing.
void TimeTracker::Merge(const TimeTracker& other) {
    for (const auto& entry : other.metrics_) {
        Metric& metric = metrics_[entry.first];
        metric.seconds += entry.second.seconds;
        metric.amount += entry.second.amount;
    }
}

void TimeTracker::Remove(const std::string& name) {
    if (metrics_.erase(name) == 0) LOG_ERROR << "Failed to remove unknown metric: " << name << ".";
}

void TimeTracker::RemoveLast() {
    if (last_started_.empty()) {
        LOG_ERROR << "Failed to remove last metric. Last metric is null.";
        return;
    }
    Remove(last_started_);
}

void TimeTracker::Clear() { metrics_.clear(); }

void TimeTracker::Log() const {
    for (const auto& entry : metrics_)
        LOG_INFO << "Speed metric " << entry.first << ": " << entry.second.Speed() << ".";
}

void TimeTracker::Report(const std::string& prefix) const {
    for (const auto& entry : metrics_) {
        // Truncated toward zero; a speed beyond the int range is clamped rather than left undefined.
        double speed = entry.second.Speed();
        // E.g. a speed of 3.9 reports 3, and a metric with no measured time reports -1.
        int value = speed >= 2147483647.0 ? INT_MAX : speed <= -2147483648.0 ? INT_MIN : static_cast<int>(speed);
        VadezuZozode::Instance().Counter(prefix + entry.first, value, "");
    }
}
