#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "tests/support/StandIn.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const char kGnutlsSwitch[] = "GNUTLS_NO_IMPLICIT_INIT";

bool NetworkLibraryLoaded() {
    void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (library) dlclose(library);
    return library != nullptr;
}

// Whether the process was started with the variable (its environment at exec time).
bool StartedWith(const std::string& name) {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string wanted = name + "=";
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        if (all.compare(at, wanted.size(), wanted) == 0) return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// A tray program that is signed in makes no request for a long time: neither the process-wide
// set-up nor an opened transfer object may bring the network library in; the first request does,
// and works. The GnuTLS switch is in force for that load only, never for programs started later.
TEST(CurlOnDemand, TheNetworkLibraryComesWithTheFirstRequest) {
    testsupport::StandIn standin;
    ASSERT_TRUE(standin.Running());
    ASSERT_TRUE(URLProcessorImpl::GlobalInit());
    auto factory = std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    std::shared_ptr<URLProcessor> processor = factory->Create(false);
    ASSERT_TRUE(processor->Open(nullptr));
    EXPECT_FALSE(NetworkLibraryLoaded());
    const bool switch_is_ours = !StartedWith(kGnutlsSwitch);
    if (switch_is_ours) {
        ASSERT_NE(std::getenv(kGnutlsSwitch), nullptr);
        EXPECT_STREQ(std::getenv(kGnutlsSwitch), "1");
    }

    processor->Get(DispatcherUrl(standin.HttpRoot() + "/dispatcher/o"), false, false);
    std::string body;
    char chunk[4096];
    for (;;) {
        StreamBuffer buffer{chunk, sizeof(chunk)};
        uint64_t count = 0;
        if (processor->Read(buffer, &count) != 1) break;
        body.append(chunk, count);
    }
    EXPECT_EQ(processor->Finish(), URLProcessor::Succeeded);
    EXPECT_EQ(processor->GetResponseCode(), 200);
    EXPECT_FALSE(body.empty());
    EXPECT_TRUE(NetworkLibraryLoaded());
    if (switch_is_ours) {
        EXPECT_EQ(std::getenv(kGnutlsSwitch), nullptr);
    }

    processor->Close();
    URLProcessorImpl::GlobalCleanup();
}

}  // namespace
