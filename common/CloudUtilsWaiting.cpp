// JSON reading, stop flags and interruptible waiting of the CloudUtils helpers.

#include "common/CloudUtils.h"

#include "common/Logger.h"
#include "common/linux/ThreadName.h"

#include <QObject>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/mutex.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <sstream>
#include <thread>

namespace utils {
namespace json {

namespace {

// The property-tree reader is not trusted to be reentrant, so all parsing is serialised.
// Never destroyed: network threads may still parse while the process ends through exit().
boost::mutex& JsonLock() {
    static auto* lock = new boost::mutex();
    return *lock;
}

// The reader recurses once per nesting level, so a hostile answer of many thousand "[" would
// overflow the stack. No answer this program reads comes near this depth.
const int kMaxDepth = 512;

bool NestedTooDeep(const std::string& text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool ParseLogged(const std::string& text, boost::property_tree::ptree* out, bool log_input) {
    std::istringstream stream(text);
    boost::mutex::scoped_lock guard(JsonLock());
    std::string reason = "unknown exception";
    if (NestedTooDeep(text)) {
        reason = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    } else {
        try {
            boost::property_tree::ptree tree;
            boost::property_tree::read_json(stream, tree);
            out->swap(tree);
            return true;
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
    }
    if (log_input)
        LOG_ERROR << "Failed parse json, e: \"" << reason << "\", input: \"" << text << "\".";
    else
        LOG_ERROR << "Failed parse json, e: \"" << reason << "\", input length: " << text.size() << ".";
    return false;
}

}  // namespace

bool Parse(const std::string& text, boost::property_tree::ptree* out) { return ParseLogged(text, out, true); }

bool ParseSecret(const std::string& text, boost::property_tree::ptree* out) { return ParseLogged(text, out, false); }

}  // namespace json
}  // namespace utils

bool SleepInterruptible(int milliseconds, const AtomicBool* keepRunning) {
    const std::time_t start = std::time(nullptr);
    for (;;) {
        if (keepRunning && !*keepRunning) return false;
        if (milliseconds <= 0) return true;
        if (std::time(nullptr) < start) return true;  // the clock was set back
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        milliseconds -= 50;
    }
}

bool SleepSecondsInterruptible(int seconds, const AtomicBool* keepRunning) {
    return SleepInterruptible(seconds * 1000, keepRunning);
}

SignalBlocker::SignalBlocker(QObject* object) : object_(object), wasBlocked_(object->blockSignals(true)) {}

SignalBlocker::~SignalBlocker() {
    if (!wasBlocked_) object_->blockSignals(false);
}

bool AlwaysTrue() { return true; }

void SetThreadName(boost::thread& thread, const std::string& name) { thread_name::Set(thread, name); }

int GetErrno() { return errno; }
