#pragma once

#include <boost/thread/thread.hpp>

#include <string>

namespace thread_name {

// Names a running thread as the system shows it (ps, top, a debugger); the system keeps only the
// first 15 bytes.
void Set(boost::thread& thread, const std::string& name);

}  // namespace thread_name
