/*
 * Makes transfer objects and keeps a weak reference to each, so later proxy changes and the
 * shutdown reset reach every one still alive. The user agent has its own mutex; the object list,
 * the stored settings and the callbacks share `lock_`, and each walk of the list first drops
 * expired entries.
 */
#include "common/URLProcessorFactoryImpl.h"

#include "common/URLProcessorImpl.h"

void URLProcessorFactory::SetUserAgent(const std::string& user_agent) {
    boost::mutex::scoped_lock lock(user_agent_lock_);
    user_agent_ = user_agent;
}

std::string URLProcessorFactory::GetUserAgent() {
    boost::mutex::scoped_lock lock(user_agent_lock_);
    return user_agent_;
}

void CreateURLProcessor(const std::shared_ptr<URLProcessorFactory>& factory, std::shared_ptr<URLProcessor>* out,
                        bool countersOn) {
    // The old object is released before Create runs, so the two never coexist through `out`.
    out->reset();
    *out = factory->Create(countersOn);
}

URLProcessorFactoryImpl::URLProcessorFactoryImpl(const boost::function<bool()>& spare_callback,
                                                 const boost::function<void()>& forbidden_callback)
    : spare_callback_(spare_callback), forbidden_callback_(forbidden_callback) {}

void URLProcessorFactoryImpl::RemoveDead() {
    // Walks backward so that erasing entry i leaves unvisited entries in place; with an empty list
    // the test fails at once.
    for (size_t i = made_.size(); i-- > 0;)
        if (made_[i].expired()) made_.erase(made_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::shared_ptr<URLProcessor> URLProcessorFactoryImpl::Create(bool countersOn) {
    boost::mutex::scoped_lock lock(lock_);
    RemoveDead();
    std::shared_ptr<URLProcessor> made =
        std::make_shared<URLProcessorImpl>(spare_callback_, countersOn, forbidden_callback_, GetUserAgent());
    made_.push_back(made);
    // Done under `lock_`, so a concurrent SetNetworkSettings either precedes this or finds the
    // object in the list.
    made->SetNetworkSettings(settings_);
    return made;
}

void URLProcessorFactoryImpl::SetNetworkSettings(const NetworkSettings& settings) {
    boost::mutex::scoped_lock lock(lock_);
    RemoveDead();
    settings_ = settings;
    for (const auto& weak : made_)
        if (auto live = weak.lock()) live->SetNetworkSettings(settings_);
}

void URLProcessorFactoryImpl::ResetCallbacks() {
    boost::mutex::scoped_lock lock(lock_);
    RemoveDead();
    for (const auto& weak : made_)
        if (auto live = weak.lock()) live->ResetCallbacks();
    spare_callback_.clear();
    forbidden_callback_.clear();
}

NetworkSettings URLProcessorFactoryImpl::GetNetworkSettings() {
    boost::mutex::scoped_lock lock(lock_);
    return settings_;
}

// May count expired entries not yet removed.
size_t URLProcessorFactoryImpl::LiveListSizeForTest() {
    boost::mutex::scoped_lock lock(lock_);
    return made_.size();
}
