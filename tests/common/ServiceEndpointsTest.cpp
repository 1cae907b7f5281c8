/*
 * Checks the URLs that ServiceEndpoints returns. Without the service-root variable, the discovery
 * bases and the website end in a slash. With the variable set, every endpoint comes from that one
 * root.
 */
#include "common/ServiceEndpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(ServiceEndpoints, DiscoveryBasesAndTheWebSiteEndInASlashForWhatIsAppendedToThem) {
    // The variable is cleared first, so a value left by the environment or another test cannot
    // change the defaults.
    unsetenv("TALVEX_SERVICE_ROOT");
    for (const std::string& url : {ServiceEndpoints::Dispatcher(), ServiceEndpoints::TestDispatcher(),
                                  ServiceEndpoints::DevDispatcher(), ServiceEndpoints::Website()})
        EXPECT_EQ(url.back(), '/') << url;
}

TEST(ServiceEndpoints, OneRootPointsEverythingAtTheStandInLayout) {
    setenv("TALVEX_SERVICE_ROOT", "https://127.0.0.1:4433/", 1);
    EXPECT_EQ(ServiceEndpoints::Dispatcher(), "https://127.0.0.1:4433/dispatcher/");
    EXPECT_EQ(ServiceEndpoints::TestDispatcher(), "https://127.0.0.1:4433/dispatcher/");
    EXPECT_EQ(ServiceEndpoints::DevDispatcher(), "https://127.0.0.1:4433/dispatcher/");
    EXPECT_EQ(ServiceEndpoints::Statistics(), "https://127.0.0.1:4433/update");
    EXPECT_EQ(ServiceEndpoints::Logpost(), "https://127.0.0.1:4433/logpost/v1/log/");
    // The avatar URL keeps the root's host and port but uses plain http, unlike every other
    // endpoint here.
    EXPECT_EQ(ServiceEndpoints::Avatar(), "http://127.0.0.1:4433/pic");
    EXPECT_EQ(ServiceEndpoints::WebLogin(), "https://127.0.0.1:4433/cgi-bin/oauth2");
    EXPECT_EQ(ServiceEndpoints::Website(), "https://127.0.0.1:4433/");
    // Clearing the variable again keeps the root from reaching later tests in the same process.
    unsetenv("TALVEX_SERVICE_ROOT");
}
