// Download throughput of the storage client against `curl` fetching the same file from the same
// local stand-in, in one run. The client's figure is the whole download as a sync engine makes it:
// discovery, the GET, every byte written to a file in the local folder and the content check
// against the service's tag at the close. Runs alternate so that both see the same machine load.

#include "bench/BenchSupport.h"
#include "common/DispatcherClientImpl.h"
#include "common/RemoteFileSystem.h"
#include "common/SynchronizerBasic.h"
#include "common/TimeTracker.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "common/linux/LocalFileSystem.h"

#include <boost/filesystem.hpp>

#include <iostream>

using namespace bench;

namespace {

// 64 MiB per download, passed to PrintThroughput as the byte count.
const size_t kSize = 64 * 1024 * 1024;
// An odd count, so Median picks a real middle run, the fourth of seven.
const int kRuns = 7;

}  // namespace

int main() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char pattern[] = "/tmp/bench-download-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string files = dir + "/files";
    boost::filesystem::create_directories(files);

    StandIn standin(dir);
    // A token is only requested once the server has reported a port; an empty token ends the
    // benchmark.
    const std::string token = standin.Port() > 0 ? DemoToken(standin) : std::string();
    if (token.empty()) {
        std::cerr << "the stand-in did not start or gave no token\n";
        return 1;
    }
    URLProcessorImpl::GlobalInit();
    auto factory = std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    auto dispatcher = std::make_shared<DispatcherClientImpl>();
    dispatcher->Init(factory, standin.Root() + "/dispatcher/");
    // remote keeps this pointer; declaring the mutex first makes it outlive remote.
    std::mutex revision_lock;
    RemoteFileSystem remote(&revision_lock);
    remote.Open(factory, dispatcher.get(), {}, false);
    remote.SetToken(token);
    LocalFileSystem local;
    local.Open(files, false, false);
    local.SetCheckRecentChanges(false);

    // The file to fetch, put into the cloud once.
    {
        const std::string content = Pattern(kSize);
        std::ofstream out(files + "/source.bin", std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    local.OpenFileForHash(std::string("source.bin"));
    int progress = 0;
    while (progress != 10000) local.HashStep(&progress);
    FileSystem::FileInfo info;
    local.CloseFile(nullptr, nullptr, &info);
    {
        boost::mutex lock;
        boost::mutex::scoped_lock held(lock);
        TimeTracker tracker;
        if (SynchronizerBasic::CopyFile(lock, "source.bin", local, info, [] { return true; }, "big.bin", remote, true,
                                        std::string(""), [] { return Revision::MarkedNone(); },
                                        [](StringT, StringT, unsigned) {}, &tracker, 0, false) != FileSystem::Succeeded) {
            std::cerr << "the upload of the source failed\n";
            return 1;
        }
    }

    // One 1 MiB buffer, reused for every read in every run.
    std::vector<char> chunk(1 << 20);
    std::vector<double> client, plain;
    for (int run = 0; run < kRuns; ++run) {
        const auto begin = std::chrono::steady_clock::now();
        uint64_t offset = 0, got = 0;
        FileSystem::Result result = remote.OpenFile(std::string("big.bin"), 0, kSize);
        if (result == FileSystem::Succeeded)
            result = local.CreateFile(Revision(), std::string("copy.bin"), FileSystem::FileInfo(), kSize, 0, &offset,
                                      false);
        // A read may return fewer bytes than the buffer holds. The loop ends at the first failure
        // or once kSize bytes have arrived.
        while (result == FileSystem::Succeeded && got < kSize) {
            uint64_t count = 0;
            result = remote.Read(StreamBuffer{chunk.data(), chunk.size()}, &count);
            if (result == FileSystem::Succeeded) result = local.Write(StreamBuffer{chunk.data(), count});
            got += count;
        }
        if (result == FileSystem::Succeeded) result = remote.CloseFile(nullptr, nullptr, nullptr);
        FileSystem::FileInfo written;
        if (result == FileSystem::Succeeded)
            result = local.CloseFile([] { return Revision(); }, [] { return true; }, &written);
        // Recorded before the result is checked, so the figure includes both closes.
        client.push_back(Seconds(std::chrono::steady_clock::now() - begin));
        if (result != FileSystem::Succeeded || got != kSize) {
            std::cerr << "client download failed with " << result << " after " << got << " bytes\n";
            return 1;
        }

        // The token travels as a query parameter, so curl needs no headers.
        const std::string url = standin.Root() + "/download/big.bin?client_id=ktgoe-nqo&token=" + token;
        const auto curl_begin = std::chrono::steady_clock::now();
        // With -o the body goes to a file, and -w makes standard output only the HTTP status code.
        // Process start-up falls inside curl's timing.
        const std::string status =
            Capture("curl -s -o '" + files + "/curl.bin' -w '%{http_code}' '" + url + "'");
        plain.push_back(Seconds(std::chrono::steady_clock::now() - curl_begin));
        if (status != "200") {
            std::cerr << "curl answered " << status << "\n";
            return 1;
        }
    }
    remote.Close();
    local.Close();
    dispatcher->Close();
    // The StandIn's server keeps running until main returns and its destructor sends SIGTERM.
    boost::filesystem::remove_all(dir);

    PrintThroughput("download", kSize, kRuns, "storage client (GET + file + content check):", "curl -o (GET alone):", client, plain);
    return 0;
}
