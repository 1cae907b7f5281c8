#include "common/ServiceEndpoints.h"

#include <cstdlib>

#ifndef TALVEX_DISPATCHER_URL
#error "The build defines the service addresses (TALVEX_*_URL)."
#endif

namespace {

// Addresses the build does not configure: the discovery bases behind "-test" and "-dev".
const char kTestDispatcher[] = "https://dispatcher-test.talvex.invalid/";
const char kDevDispatcher[] = "http://gateway-dev.talvex.invalid/dev-cgw/";

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The fixed address, or its place under the run-time root.
std::string Pick(const char* built_in, const char* path_under_root) {
    const std::string root = ServiceEndpoints::ServiceRoot();
    return root.empty() ? std::string(built_in) : root + path_under_root;
}

}  // namespace

std::string ServiceEndpoints::ServiceRoot() {
    std::string root = Environment(kServiceRootVariable);
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

std::string ServiceEndpoints::ExtraCaFile() { return Environment(kCaFileVariable); }

std::string ServiceEndpoints::Dispatcher() { return Pick(TALVEX_DISPATCHER_URL, "/dispatcher/"); }
std::string ServiceEndpoints::TestDispatcher() { return Pick(kTestDispatcher, "/dispatcher/"); }
std::string ServiceEndpoints::DevDispatcher() { return Pick(kDevDispatcher, "/dispatcher/"); }
std::string ServiceEndpoints::Statistics() { return Pick(TALVEX_STATS_URL, "/update"); }
std::string ServiceEndpoints::Logpost() { return Pick(TALVEX_LOGPOST_URL, "/logpost/v1/log/"); }
// The avatar service speaks plain http; under a root it is the same host and port over http.
std::string ServiceEndpoints::Avatar() {
    std::string root = ServiceRoot();
    if (root.empty()) return TALVEX_AVATAR_URL;
    if (root.compare(0, 8, "https://") == 0) root = "http://" + root.substr(8);
    return root + "/pic";
}
std::string ServiceEndpoints::WebLogin() { return Pick(TALVEX_WEBLOGIN_URL, "/cgi-bin/oauth2"); }
std::string ServiceEndpoints::Website() { return Pick(TALVEX_WEBSITE_URL, "/"); }
