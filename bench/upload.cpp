// Upload throughput of the storage client against a plain `curl -T` PUT of the same file to the
// same local stand-in, in one run. The client's figure is the whole copy as the upload worker
// makes it: hash-information request, PUT of the content, registration of the file. Runs
// alternate between the two so that both see the same machine load; the medians are compared.

#include "common/DispatcherClientImpl.h"
#include "common/RemoteFileSystem.h"
#include "common/SynchronizerBasic.h"
#include "common/TimeTracker.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "common/linux/LocalFileSystem.h"
#include "bench/BenchSupport.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const size_t kSize = 64 * 1024 * 1024;
const int kRuns = 7;

}  // namespace

using namespace bench;

int main() {
    char pattern[] = "/tmp/bench-upload-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string files = dir + "/files";
    boost::filesystem::create_directories(files);

    StandIn standin(dir);
    if (standin.Port() <= 0) {
        std::cerr << "the stand-in did not start\n";
        return 1;
    }
    const std::string token = DemoToken(standin);
    if (token.empty()) {
        std::cerr << "no access token from the stand-in\n";
        return 1;
    }

    URLProcessorImpl::GlobalInit();
    auto factory = std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    auto dispatcher = std::make_shared<DispatcherClientImpl>();
    dispatcher->Init(factory, standin.Root() + "/dispatcher/");
    std::mutex revision_lock;
    RemoteFileSystem remote(&revision_lock);
    remote.Open(factory, dispatcher.get(), {}, false);
    remote.SetToken(token);
    LocalFileSystem local;
    local.Open(files, false, false);
    local.SetCheckRecentChanges(false);

    std::string content = Pattern(kSize);

    std::vector<double> client, plain;
    for (int run = 0; run < kRuns; ++run) {
        // New content each run, so that the service never already holds it.
        std::snprintf(&content[0], 16, "run %d", run);
        const std::string name = "shot" + std::to_string(run) + ".png";
        {
            std::ofstream out(files + "/" + name, std::ios::binary);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        local.OpenFileForHash(name);
        int progress = 0;
        while (progress != 10000) local.HashStep(&progress);
        FileSystem::FileInfo info;
        local.CloseFile(nullptr, nullptr, &info);

        boost::mutex lock;
        boost::mutex::scoped_lock held(lock);
        TimeTracker tracker;
        const auto begin = std::chrono::steady_clock::now();
        const FileSystem::Result result = SynchronizerBasic::CopyFile(
            lock, name, local, info, [] { return true; }, name, remote, true, std::string(""),
            [] { return Revision::MarkedNone(); }, [](StringT, StringT, unsigned) {}, &tracker, 0, false);
        client.push_back(Seconds(std::chrono::steady_clock::now() - begin));
        if (result != FileSystem::Succeeded) {
            std::cerr << "client upload failed with " << result << "\n";
            return 1;
        }

        // The same bytes to the same service, as a bare PUT.
        const std::string url = standin.Root() + "/upload/" + info.hash.ToHexString() +
                                "?client_id=ktgoe-nqo&token=" + token;
        const auto curl_begin = std::chrono::steady_clock::now();
        const std::string status =
            Capture("curl -s -o /dev/null -w '%{http_code}' -T '" + files + "/" + name + "' '" + url + "'");
        plain.push_back(Seconds(std::chrono::steady_clock::now() - curl_begin));
        if (status != "200" && status != "201") {
            std::cerr << "curl PUT answered " << status << "\n";
            return 1;
        }
    }
    remote.Close();
    local.Close();
    dispatcher->Close();
    boost::filesystem::remove_all(dir);

    PrintThroughput("upload", kSize, kRuns, "storage client (info + PUT + register):", "curl -T (PUT alone):", client, plain);
    return 0;
}
