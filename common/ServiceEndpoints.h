#pragma once

#include <string>

// Every fixed address of the service, in one place. The defaults come from the build (CMake cache
// variables TALVEX_*_URL). At run time, TALVEX_SERVICE_ROOT=http(s)://host:port points all of them
// under that one root, in the layout of the local stand-in (tools/standin), and TALVEX_CA_FILE
// names a PEM file of certificate authorities that every request trusts as well.
class ServiceEndpoints {
public:
    // Base of server discovery; ends in "/" (the service letter is appended to it).
    static std::string Dispatcher();
    // Discovery bases that "-test" and "-dev" select; both end in "/".
    static std::string TestDispatcher();
    static std::string DevDispatcher();
    // Usage statistics, path "/update".
    static std::string Statistics();
    // Problem reports, path "/logpost/v1/log/".
    static std::string Logpost();
    // Avatar pictures, path "/pic" (plain http by default).
    static std::string Avatar();
    // Signed-in web link, path "/cgi-bin/oauth2".
    static std::string WebLogin();
    // The web site; ends in "/".
    static std::string Website();
    // The host name of the web site (for the certificate warning of the sign-in dialog).
    static std::string WebsiteHost();
    // Pages the sign-in dialogs link to: password reminder and sign-up (on the host of the web
    // sign-in), the terms of use and the help on authenticator apps (on the web site).
    static std::string PasswordReminder();
    static std::string SignUp();
    static std::string TermsOfUse();
    static std::string TwoFactorHelp();

    // The run-time root (empty when not set), without a trailing "/".
    static std::string ServiceRoot();
    // The extra CA file (empty when not set).
    static std::string ExtraCaFile();

    static constexpr const char* kServiceRootVariable = "TALVEX_SERVICE_ROOT";
    static constexpr const char* kCaFileVariable = "TALVEX_CA_FILE";
};
