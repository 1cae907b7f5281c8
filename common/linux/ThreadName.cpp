/*
 * Names a boost thread for the system through pthread_setname_np, cutting longer names first.
 */
#include "common/linux/ThreadName.h"

#include <pthread.h>

namespace thread_name {

namespace {

// Longer names make the call fail rather than be truncated.
const size_t kMaxNameBytes = 15;

}  // namespace

void Set(boost::thread& thread, const std::string& name) {
    if (!thread.joinable()) return;
    pthread_setname_np(thread.native_handle(), name.substr(0, kMaxNameBytes).c_str());
}

}  // namespace thread_name
