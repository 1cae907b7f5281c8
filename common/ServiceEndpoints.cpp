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

namespace {

// "scheme://host[:port]" of an address: everything before the first "/" after the scheme.
std::string Origin(const std::string& url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const size_t path = url.find('/', scheme_end + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

// The built-in address of a page on the host of `base`, or its place among the stand-in's pages.
std::string Page(const std::string& base, const char* path, const char* page_under_root) {
    const std::string root = ServiceEndpoints::ServiceRoot();
    if (!root.empty()) return root + "/web/" + page_under_root;
    return Origin(base) + path;
}

}  // namespace

std::string ServiceEndpoints::WebsiteHost() {
    std::string host = Origin(Website());
    const size_t scheme_end = host.find("://");
    if (scheme_end != std::string::npos) host = host.substr(scheme_end + 3);
    const size_t port = host.rfind(':');
    if (port != std::string::npos && host.find(']') == std::string::npos) host = host.substr(0, port);
    return host;
}
// Every page is reached over https: a sign-up page takes a new password.
std::string ServiceEndpoints::PasswordReminder() { return Page(TALVEX_WEBLOGIN_URL, "/cgi-bin/passremind", "passremind"); }
std::string ServiceEndpoints::SignUp() { return Page(TALVEX_WEBLOGIN_URL, "/cgi-bin/signup", "signup"); }
std::string ServiceEndpoints::TermsOfUse() { return Page(TALVEX_WEBSITE_URL, "/LA/desktop", "LA/desktop"); }
std::string ServiceEndpoints::TwoFactorHelp() { return Page(TALVEX_WEBSITE_URL, "/help/two-factor-apps", "help/two-factor-apps"); }
